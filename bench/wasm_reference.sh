#!/bin/sh
# Builds the reference interpreter the wasm_reference benchmark times our engine against, from its
# release tarball, into a directory of the build tree. It is never linked into anything: the
# benchmark runs its command-line program as a separate process, and without it when the tarball
# is absent.
#   wasm_reference.sh <tarball> <output dir>
# Leaves <output dir>/reference, the program, and prints its path. The modules it runs import
# nothing, so it is built without a system interface (which would be fetched from the network).
set -eu
tarball=$1
out=$2
if [ -x "$out/reference" ]; then
  echo "$out/reference"
  exit 0
fi
mkdir -p "$out"
rm -rf "$out/src" "$out/build"
mkdir -p "$out/src"
tar -xzf "$tarball" -C "$out/src" --strip-components=1
cc=cc
command -v clang >/dev/null 2>&1 && cc=clang
generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# shellcheck disable=SC2086
cmake -S "$out/src" -B "$out/build" $generator -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$cc" -DBUILD_WASI=none >"$out/configure.log" 2>&1
cmake --build "$out/build" -j3 >"$out/build.log" 2>&1
program=$(find "$out/build" -type f -name wasm3 -perm -u+x | head -n 1)
if [ -z "$program" ]; then
  echo "wasm_reference.sh: no program was built (see $out/build.log)" >&2
  exit 1
fi
cp "$program" "$out/reference"
echo "$out/reference"
