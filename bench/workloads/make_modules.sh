#!/bin/sh
# Compiles the C workloads the wasm_reference benchmark runs into bench/workloads/modules/, which
# are committed so that a clone without a wasm32 compiler runs the benchmark too. Run it after
# changing a workload's source.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
clang=$(command -v clang-16 || command -v clang)
ld=$(command -v wasm-ld-16 || command -v wasm-ld)
mkdir -p "$here/modules"
for w in fib sum64 sum32 memloop sha256 bytesieve matmul quicksort; do
  "$clang" --target=wasm32 -O2 -nostdlib -ffreestanding -mbulk-memory -fuse-ld="$ld" -Wl,--no-entry \
    -Wl,-z,stack-size=1048576 -o "$here/modules/$w.wasm" "$here/$w.c"
done
