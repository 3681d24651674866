#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 14, ASan + UBSan) into
# fuzz/build/, writes their seeds and dictionaries with the program's own
# encoders, and runs every target for the given time inside a fresh network
# namespace with only loopback. Each run starts from the seeds, the merged
# corpus (fuzz/corpus/<target>) and every input that once failed
# (fuzz/regressions/<target>). Prints per target: executions, executions a
# second, coverage (libFuzzer's edges and features; with FUZZ_LINES=1 also
# the lines of the code the target is for) and findings. The exit status is
# non-zero when a target found a crash, leak, time-out or out-of-memory input
# (kept in fuzz/build/findings/<target>/) or did not run. A time-out that does
# not happen again when its input runs alone is listed as "slow" and kept in
# not-repeated/.
#
#   ./fuzz.sh [seconds]          seconds per target, default 60
#   FUZZ_TARGETS="xml_reader ini_reader" ./fuzz.sh 10
#   FUZZ_JOBS=2 ./fuzz.sh 30     targets at a time (default: all at once)
#   FUZZ_LINES=1 ./fuzz.sh 600   also the lines reached, from a coverage build
#   FUZZ_MERGE=1 ./fuzz.sh 300   and merges what the runs found into fuzz/corpus/
set -euo pipefail
cd "$(dirname "$0")"

seconds=${1:-60}
if [[ ! $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  sed -n '2,20s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
build=fuzz/build
lines_build=fuzz/build-lines

if [[ "${FUZZ_STAGE:-}" != "run" ]]; then
  scripts/install-deps.sh fuzz/packages.txt
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
  cmake --build "$build" >&2
  if [[ -n "${FUZZ_LINES:-}" ]]; then
    cmake -S fuzz -B "$lines_build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DFUZZ_LINE_COVERAGE=ON >/dev/null
    cmake --build "$lines_build" >&2
  fi
  rm -rf "$build/seeds"
  "$build/make_seeds" "$build/seeds"
  FUZZ_STAGE=run exec scripts/in-netns.sh "$0" "$seconds"
fi

targets=()
for bin in "$build"/bin/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
if [[ -n "${FUZZ_TARGETS:-}" ]]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi
jobs=${FUZZ_JOBS:-${#targets[@]}}

# Inputs of the receiving target hold several connections' records; the
# largest record of record_decoders is a 676-byte host item, a change message
# is a 376-byte host record, and bytes past them would only slow the search.
max_len() {
  case $1 in
  receive_transfer) echo 16384 ;;
  record_decoders) echo 1024 ;;
  host_list_change) echo 512 ;;
  *) echo 8192 ;;
  esac
}

# The code each target is for, as counted in FUZZ_LINES.
lines_of() {
  case $1 in
  receive_transfer) echo transfer/receive_service.cpp transfer/receiving_socket.cpp transfer/partial_file_writer.cpp ;;
  presence_service) echo discovery/presence_service.cpp ;;
  presence_client) echo discovery/presence_client.cpp ;;
  presence_reader) echo discovery/presence_messages.cpp ;;
  neighbour_dump) echo discovery/neighbours.cpp ;;
  announce_datagram) echo discovery/announce_datagram.cpp ;;
  host_query_reply) echo server/host_query.cpp ;;
  record_decoders) echo transfer/records.cpp hosts/host_record.cpp ;;
  host_list_change) echo hosts/host_list_file.cpp ;;
  ini_reader) echo app/ini_file.cpp ;;
  xml_reader) echo app/xml_document.cpp ;;
  link_document) echo web/link_bar.cpp ;;
  http_response) echo web/http_client.cpp ;;
  esac
}

run_target() {
  local t=$1 work=$build/corpus/$1 findings=$build/findings/$1
  rm -rf "$findings" "$work"
  mkdir -p "$work" "$findings"
  for seeds in "$build/seeds/$t" "fuzz/corpus/$t" "fuzz/regressions/$t"; do
    [[ -d $seeds ]] && cp -f "$seeds"/* "$work"/ 2>/dev/null || true
  done
  local dict=()
  [[ -f $build/seeds/$t.dict ]] && dict=(-dict="$build/seeds/$t.dict")
  # Slow-unit reports are noise here; -timeout is what counts as a hang.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
    -report_slow_units=100000 -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" \
    "$work" >"$build/$t.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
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

if [[ -n "${FUZZ_MERGE:-}" ]]; then
  for t in "${targets[@]}"; do
    mkdir -p "fuzz/corpus/$t"
    "$build/bin/fuzz_$t" -merge=1 -max_len="$(max_len "$t")" "fuzz/corpus/$t" "$build/corpus/$t" \
      >>"$build/$t.merge.log" 2>&1 || echo "merge of $t failed (see $build/$t.merge.log)" >&2
  done
fi

# The share of lines of each target's code that its whole corpus reaches.
declare -A reached
if [[ -n "${FUZZ_LINES:-}" ]]; then
  for t in "${targets[@]}"; do
    profile=$lines_build/$t.profraw
    LLVM_PROFILE_FILE=$profile "$lines_build/bin/fuzz_$t" -runs=0 -max_len="$(max_len "$t")" \
      "$build/corpus/$t" >"$lines_build/$t.log" 2>&1 || true
    llvm-profdata-14 merge -sparse "$profile" -o "$lines_build/$t.profdata" 2>/dev/null || continue
    files=()
    for f in $(lines_of "$t"); do files+=("src/$f"); done
    ((${#files[@]})) || continue
    # The TOTAL line of the report: lines, missed, cover.
    reached[$t]=$(llvm-cov-14 report "$lines_build/bin/fuzz_$t" -instr-profile="$lines_build/$t.profdata" \
      "${files[@]}" | awk '$1 == "TOTAL" { print $(NF-3) }')
    llvm-cov-14 report "$lines_build/bin/fuzz_$t" -instr-profile="$lines_build/$t.profdata" "${files[@]}" \
      >"$lines_build/$t.lines.txt"
    llvm-cov-14 report -show-functions -Xdemangler=c++filt "$lines_build/bin/fuzz_$t" \
      -instr-profile="$lines_build/$t.profdata" "${files[@]}" >"$lines_build/$t.functions.txt"
  done
fi

status=0
printf '%-18s %11s %8s %6s %7s %6s %5s %4s %4s %5s %5s  %s\n' \
  target executions exec/s edges feature lines crash leak oom tmout slow result
for t in "${targets[@]}"; do
  log=$build/$t.log findings=$build/findings/$t
  runs=$(grep -oP 'stat::number_of_executed_units:\s*\K[0-9]+' "$log" | tail -1 || true)
  speed=$(grep -oP 'stat::average_exec_per_sec:\s*\K[0-9]+' "$log" | tail -1 || true)
  edges=$(grep -oP '\bcov: \K[0-9]+' "$log" | tail -1 || true)
  features=$(grep -oP '\bft: \K[0-9]+' "$log" | tail -1 || true)
  count() { find "$findings" -maxdepth 1 -name "$1-*" | wc -l; }
  crash=$(count crash) leak=$(count leak) oom=$(count oom) timeout=$(count timeout)
  slow=0
  [[ -d $findings/not-repeated ]] && slow=$(find "$findings/not-repeated" -name 'timeout-*' | wc -l)
  result=ok
  if ((crash + leak + oom + timeout)) || [[ -z $runs ]]; then
    result="FOUND (see $log)"
    [[ -z $runs ]] && result="DID NOT RUN (see $log)"
    status=1
  fi
  printf '%-18s %11s %8s %6s %7s %6s %5s %4s %4s %5s %5s  %s\n' "$t" "${runs:-?}" "${speed:-?}" \
    "${edges:-?}" "${features:-?}" "${reached[$t]:--}" "$crash" "$leak" "$oom" "$timeout" "$slow" "$result"
done
[[ -n "${FUZZ_LINES:-}" ]] && echo "lines: per file in $lines_build/<target>.lines.txt, per function in <target>.functions.txt"
exit $status
