#!/usr/bin/env bash
# Runs clang-tidy 16 with the tree's .clang-tidy over the sources of src/ and tools/ (or over the
# files and directories named, or with --all over those of src/, tools/, tests/ and bench/), for
# developers (not part of `make test`).
#   scripts/tidy.sh [--all | file or directory...]
# A file takes the .clang-tidy nearest to it: tests/ has its own, which inherits the root one.
# It reads the compile database of a configured g++ build (TIDYBUILD, default build/; the top
# CMakeLists exports compile_commands.json, so configuring is enough: no header is generated).
# TIDY_JOBS files run at once (default 2). Each file's output goes to <logs>/<path>.log (TIDYLOGS,
# default <build>/tidy, emptied first: give two runs side by side their own); the
# findings are printed at the end once each (a header's finding shows up in every file including
# it) with a count by check, and the script fails when there is any finding or a file does not parse.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TIDYBUILD:-$root/build}
jobs=${TIDY_JOBS:-2}
tidy=${CLANG_TIDY:-$(command -v clang-tidy-16 || true)}

if [ -z "$tidy" ] || [ ! -x "$tidy" ]; then
  echo "clang-tidy 16 is missing: install the Debian package clang-tidy-16 (apt-get install clang-tidy-16)," >&2
  echo "or set CLANG_TIDY to its binary. clang-tidy 14 cannot parse the tree (see .clang-tidy)." >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure the build first" \
       "(cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release) or set TIDYBUILD" >&2
  exit 2
fi

cd "$root" || exit 2
if [ "${1:-}" = --all ]; then
  [ $# -eq 1 ] || { echo "--all takes no file or directory" >&2; exit 2; }
  set -- src tools tests bench
fi
[ $# -gt 0 ] || set -- src tools
# Only the files the build compiles: a source outside the database has no flags to parse with.
files=$(python3 - "$build/compile_commands.json" "$@" <<'EOF'
import json, os, sys
database, wanted = sys.argv[1], [os.path.abspath(p) for p in sys.argv[2:]]
seen = set()
for entry in json.load(open(database)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path not in seen and any(path == w or path.startswith(w.rstrip("/") + "/") for w in wanted):
        seen.add(path)
        print(os.path.relpath(path))
EOF
)
if [ -z "$files" ]; then
  echo "no file of the compile database under: $*" >&2
  exit 2
fi

logs=${TIDYLOGS:-$build/tidy}
rm -rf "$logs"
mkdir -p "$logs"
# The extra arguments: clang 16 reads the g++ flags of the database; the Asio switches are needed
# because Boost 1.74 finds co_await support only through the coroutines TS macro, which clang 16
# no longer sets in C++20 mode, and without them no coroutine of the tree parses. The tests' and
# benchmarks' commands carry g++-only warning switches (-Wno-stringop-overread) that clang does not
# know and counts as an error in every file.
export tidy build logs
printf '%s\n' $files | xargs -P "$jobs" -I{} sh -c '
  log="$logs/{}.log"
  mkdir -p "$(dirname "$log")"
  "$tidy" -p "$build" --quiet \
    --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L \
    --extra-arg=-Wno-builtin-macro-redefined --extra-arg=-Wno-macro-redefined \
    --extra-arg=-Wno-unknown-warning-option \
    --extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT=1 --extra-arg=-DBOOST_ASIO_HAS_STD_COROUTINE=1 \
    "{}" >"$log" 2>&1 || echo "clang-tidy failed on {}" >>"$log"'

findings=$(cat $(find "$logs" -name '*.log') |
           grep -E '(warning|error): .*\[[a-z0-9.,-]+\]$|^clang-tidy failed on ' | sort -u)
count=$(printf '%s' "$findings" | grep -c . || true)
echo "$(printf '%s\n' $files | wc -l) files, $count findings (logs in $logs)"
if [ "$count" -gt 0 ]; then
  printf '%s\n' "$findings"
  echo "by check:"
  printf '%s\n' "$findings" | sed -nE 's/.*\[([a-z0-9.,-]+)\]$/\1/p' | sort | uniq -c | sort -rn
  exit 1
fi
