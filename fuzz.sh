#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 14, ASan + UBSan) into
# fuzz/build/ and runs every target for the given time, all at once, inside a
# fresh network namespace with only loopback. Prints a table of executions
# and findings per target; the exit status is non-zero when any target found
# a crash, leak, time-out or out-of-memory input (kept in
# fuzz/build/findings/<target>/). A time-out that does not happen again when
# its input is run alone is listed as "slow" and kept in not-repeated/.
#
#   ./fuzz.sh [seconds]     seconds per target, default 60
#   FUZZ_TARGETS="xml_reader ini_reader" ./fuzz.sh 10
set -euo pipefail
cd "$(dirname "$0")"

seconds=${1:-60}
if [[ ! $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  sed -n '2,10s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
build=fuzz/build

if [[ "${FUZZ_STAGE:-}" != "run" ]]; then
  scripts/install-deps.sh fuzz/packages.txt
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
  cmake --build "$build" >&2
  FUZZ_STAGE=run exec scripts/in-netns.sh "$0" "$seconds"
fi

targets=()
for bin in "$build"/bin/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
if [[ -n "${FUZZ_TARGETS:-}" ]]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi

for t in "${targets[@]}"; do
  work=$build/corpus/$t findings=$build/findings/$t
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  # Seeds and every input that once failed go into each run.
  for seeds in fuzz/corpus/$t fuzz/regressions/$t; do
    [[ -d $seeds ]] && cp -f "$seeds"/* "$work"/ 2>/dev/null || true
  done
  # Slow-unit reports are noise here; -timeout is what counts as a hang.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=8192 \
    -report_slow_units=100000 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" >"$build/$t.log" 2>&1 &
done
wait || true

# A time-out on a loaded machine may be the machine's: each one is run once
# more on its own and counts only when it times out again.
for t in "${targets[@]}"; do
  findings=$build/findings/$t
  for unit in "$findings"/timeout-*; do
    [[ -e $unit ]] || continue
    if "$build/bin/fuzz_$t" -timeout=10 "$unit" >>"$build/$t.log" 2>&1; then
      mkdir -p "$findings/not-repeated"
      mv "$unit" "$findings/not-repeated/"
    fi
  done
done

status=0
printf '%-18s %12s %9s %6s %5s %5s %8s %5s  %s\n' target executions exec/s crash leak oom timeout slow result
for t in "${targets[@]}"; do
  log=$build/$t.log findings=$build/findings/$t
  runs=$(grep -oP 'stat::number_of_executed_units:\s*\K[0-9]+' "$log" | tail -1 || true)
  speed=$(grep -oP 'stat::average_exec_per_sec:\s*\K[0-9]+' "$log" | tail -1 || true)
  count() { find "$findings" -maxdepth 1 -name "$1-*" | wc -l; }
  crash=$(count crash) leak=$(count leak) oom=$(count oom) timeout=$(count timeout)
  slow=0
  [[ -d $findings/not-repeated ]] && slow=$(find "$findings/not-repeated" -name 'timeout-*' | wc -l)
  result=ok
  if ((crash + leak + oom + timeout)) || [[ -z $runs ]]; then
    result="FOUND (see $log)"
    status=1
  fi
  printf '%-18s %12s %9s %6s %5s %5s %8s %5s  %s\n' "$t" "${runs:-?}" "${speed:-?}" "$crash" "$leak" "$oom" "$timeout" "$slow" "$result"
done
exit $status
