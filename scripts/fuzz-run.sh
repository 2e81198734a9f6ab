#!/usr/bin/env bash
# Runs every built libFuzzer target for a while, a few at a time, for developers (not part of
# `make test`). Build them first with `make fuzz`.
#   scripts/fuzz-run.sh [seconds per target, default 60] [targets at once, default 3] [name...]
# Seeds come from fuzz/corpus/<name>/ when it exists; what a run finds is kept in
# <build>/corpus/<name>/, and a crash, leak, timeout or out-of-memory input is written to
# <build>/findings/<name>/ and its log to <build>/logs/<name>.log. FUZZ_FLAGS adds libFuzzer
# flags (for instance -max_len=65536 for inputs past the default 4 KiB); fuzz/options/<name>.flags
# holds the flags one target always needs. Stacks are symbolized with LLVM_SYMBOLIZER, or the
# llvm-symbolizer of clang 16 when found. A run is a finding when the target fails or when its log
# holds any sanitizer report, even one the run went on after.
set -u
seconds=${1:-60}
parallel=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZBUILD:-$root/build-fuzz}
rss=${FUZZ_RSS_MB:-2048}

# The symbolizer that matches the fuzz build's clang, for stacks with function names and lines.
symbolizer=${LLVM_SYMBOLIZER:-}
if [ -z "$symbolizer" ]; then
  for candidate in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer-16)" \
                   "$(command -v llvm-symbolizer)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then symbolizer=$candidate; break; fi
  done
fi
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}symbolize=1:external_symbolizer_path=$symbolizer"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}symbolize=1:print_stacktrace=1:external_symbolizer_path=$symbolizer"
else
  echo "no llvm-symbolizer found (set LLVM_SYMBOLIZER): stacks stay unsymbolized" >&2
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"
fi
# What sanitizers print when they report, whether or not the run stopped there.
sanitizer_lines='runtime error:|ERROR: AddressSanitizer|LeakSanitizer|ERROR: UndefinedBehaviorSanitizer'

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] && names+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets under $build/fuzz: run 'make fuzz' first" >&2
  exit 2
fi

run_one() {
  local name=$1 bin="$build/fuzz/fuzz_$1"
  local corpus="$build/corpus/$name" findings="$build/findings/$name" log="$build/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  local seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  local own_flags=""
  [ -f "$root/fuzz/options/$name.flags" ] && own_flags=$(grep -v '^#' "$root/fuzz/options/$name.flags")
  # shellcheck disable=SC2086  # the flags are words
  "$bin" -max_total_time="$seconds" -rss_limit_mb="$rss" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" $own_flags ${FUZZ_FLAGS:-} "$corpus" "${seeds[@]}" >"$log" 2>&1
  local rc=$?
  local execs report
  execs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  report=$(grep -m1 -E "$sanitizer_lines" "$log")
  if [ $rc -eq 0 ] && [ -z "$report" ]; then
    echo "ok       $name (${execs:-?} runs)"
    return 0
  fi
  [ -n "$report" ] || report=$(grep -m1 -E '==ERROR|SUMMARY|ALARM|out-of-memory|leak|deadly signal' "$log")
  echo "FINDING  $name (exit $rc): $report"
  echo "         inputs in $findings, log $log"
  return 1
}

failed=0
running=0
for name in "${names[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$name" ]; then
    echo "missing  $name (not built)"; failed=1; continue
  fi
  run_one "$name" &
  running=$((running + 1))
  if [ $running -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
