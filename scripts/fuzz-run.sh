#!/usr/bin/env bash
# Runs every built libFuzzer target for a while, a few at a time, for developers (not part of
# `make test`). Build them first with `make fuzz`.
#   scripts/fuzz-run.sh [seconds per target, default 60] [targets at once, default 3] [name...]
# Seeds come from fuzz/corpus/<name>/ when it exists; what a run finds is kept in
# <build>/corpus/<name>/, and a crash, leak, timeout or out-of-memory input is written to
# <build>/findings/<name>/ and its log to <build>/logs/<name>.log. FUZZ_FLAGS adds libFuzzer
# flags (for instance -max_len=65536 for inputs past the default 4 KiB).
set -u
seconds=${1:-60}
parallel=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZBUILD:-$root/build-fuzz}
rss=${FUZZ_RSS_MB:-2048}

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
  "$bin" -max_total_time="$seconds" -rss_limit_mb="$rss" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" ${FUZZ_FLAGS:-} "$corpus" "${seeds[@]}" >"$log" 2>&1
  local rc=$?
  local execs
  execs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  if [ $rc -eq 0 ]; then
    echo "ok       $name (${execs:-?} runs)"
  else
    echo "FINDING  $name (exit $rc): $(grep -m1 -E '==ERROR|SUMMARY|ALARM|out-of-memory|leak' "$log")"
    echo "         inputs in $findings, log $log"
  fi
  return $rc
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
