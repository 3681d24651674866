#!/usr/bin/env bash
# The measurements behind ./bench.sh. It runs as the first process of the
# network, mount and pid namespaces that bench.sh creates, so the tmpfs is
# private and no process of the run can outlive it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/peers.sh"
source "$here/lan.sh"

die() { echo "bench: $*" >&2; exit 1; }

[[ -n ${BENCH_CLI:-} && -n ${BENCH_DISK_DIR:-} && -d ${BENCH_WORK:-} ]] || die "start it through ./bench.sh"
ip link set lo up || die "cannot bring up loopback"
# Only loopback here, or serve's subnet sweep could reach a real network.
[[ $(ip -o link show | wc -l) -eq 1 ]] || die "not inside a private network namespace"

if ((${BENCH_QUICK:-0})); then
  FILE_MIB=128 FILES=500 REPS=1 LIMIT=60
else
  FILE_MIB=1024 FILES=2000 REPS=3 LIMIT=300
fi
FILE_BYTES=$((FILE_MIB << 20))
SMALL_BYTES=4096

# --- processes, clean-up ------------------------------------------------------

PIDS=()          # every receiver and sender started, for the clean-up
WORK=$BENCH_WORK
TMPFS=$WORK/tmpfs
RUN=$WORK/run    # logs of the current transfer

cleanup() {
  local p
  ((BASHPID == $$)) || return 0   # not in a subshell that inherited the trap
  for p in "${PIDS[@]}"; do
    # shellcheck disable=SC2046
    kill -TERM "$p" $(descendants "$p") 2>/dev/null
  done
  sleep 0.2
  for p in "${PIDS[@]}"; do
    # shellcheck disable=SC2046
    kill -KILL "$p" $(descendants "$p") 2>/dev/null
  done
  if mountpoint -q "$TMPFS"; then umount "$TMPFS" 2>/dev/null || umount -l "$TMPFS"; fi
  rm -rf "$WORK" "$BENCH_DISK_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

alive() {  # PID: running (a zombie counts as ended)
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $st != Z* ]]
}

# wait_within SECS PID [PID...]: waits for PID, a child of this shell, and
# kills it and the other PIDs when it takes longer. Returns PID's status.
wait_within() {
  local pid=$2 rc sleeper ended=''
  sleep "$1" &
  sleeper=$!
  wait -n -p ended "$pid" "$sleeper"
  rc=$?
  if [[ $ended == "$sleeper" ]]; then
    kill -KILL "${@:2}" 2>/dev/null
    wait "$pid"
    rc=$?
  else
    kill -KILL "$sleeper" 2>/dev/null
    wait "$sleeper" 2>/dev/null
  fi
  return $rc
}

first_line() {  # FILE: ": its first non-empty line", shortened, or nothing
  local l
  l=$(grep -v -m 1 '^[[:space:]]*$' "$1" 2>/dev/null | cut -c 1-90)
  [[ -n $l ]] && printf ': %s' "$l"
}

# --- receivers ----------------------------------------------------------------

# start_receiver ONESHOT CMD...: starts CMD under GNU time. A one-shot
# receiver ends by itself after one transfer; the others are stopped.
start_receiver() {
  RX_ONESHOT=$1
  shift
  RX_TIME=$RUN/rx.time RX_OUT=$RUN/rx.out RX_ERR=$RUN/rx.err
  /usr/bin/time -v -o "$RX_TIME" "${RX_IN[@]}" "$@" >"$RX_OUT" 2>"$RX_ERR" </dev/null &
  RX_TPID=$!
  PIDS+=("$RX_TPID")
}

wait_port() {  # PORT: the receiver listens on it within 10 s
  local i
  for ((i = 0; i < 500; i++)); do
    "${RX_IN[@]}" ss -Hltn "sport = :$1" 2>/dev/null | grep -q . && return 0
    alive "$RX_TPID" || { FAIL="it exited$(first_line "$RX_ERR")"; return 1; }
    sleep 0.02
  done
  FAIL="nothing listens on port $1 after 10 s$(first_line "$RX_ERR")"
  return 1
}

wait_for_line() {  # TEXT: printed by the receiver within 15 s
  local i
  for ((i = 0; i < 750; i++)); do
    grep -qF "$1" "$RX_OUT" 2>/dev/null && return 0
    alive "$RX_TPID" || { FAIL="it exited$(first_line "$RX_ERR")"; return 1; }
    sleep 0.02
  done
  FAIL="no '$1' after 15 s$(first_line "$RX_ERR")"
  return 1
}

descendants() {  # PID: every process below it
  local c
  for c in $(pgrep -P "$1"); do
    echo "$c"
    descendants "$c"
  done
}

# Ends the receiver; RX_RC is its status. A server gets a moment to reap the
# process that served the connection, so that its CPU time is counted; a
# one-shot receiver is only stopped here when its transfer failed, and then
# all of it goes (a pipeline's socat would hold the port).
stop_receiver() {
  local spid i
  RX_RC=0
  [[ -n $RX_TPID ]] || return 0
  spid=$(pgrep -P "$RX_TPID" | head -n 1)
  if ((RX_ONESHOT)); then
    # shellcheck disable=SC2046
    kill -TERM $(descendants "$RX_TPID") 2>/dev/null
  elif [[ -n $spid ]]; then
    for ((i = 0; i < 150; i++)); do
      pgrep -P "$spid" >/dev/null || break
      sleep 0.02
    done
    kill -TERM "$spid" 2>/dev/null
  fi
  # shellcheck disable=SC2046
  wait_within 10 "$RX_TPID" $(descendants "$RX_TPID")
  RX_RC=$?
}

# --- one transfer ---------------------------------------------------------------

time_stats() {  # GNU-time-FILE: "peak-RSS-KiB CPU-seconds", or "- -"
  awk -F': ' '/Maximum resident set size/ { r = $2 }
              /User time/ { u = $2 } /System time/ { s = $2 }
              END { if (r == "") print "- -"; else printf "%d %.2f\n", r, u + s }' "$1" 2>/dev/null ||
    echo "- -"
}

verify() {  # SRC GOT
  if [[ ! -e $2 ]]; then
    FAIL="nothing arrived at ${2#"$LOC"/}"
  elif [[ -d $1 ]]; then
    diff -r "$1" "$2" >"$RUN/diff" 2>&1 ||
      FAIL="received folder differs (diff -r: $(wc -l <"$RUN/diff") lines)"
  elif ! cmp -s "$1" "$2"; then
    FAIL="received copy differs ($(stat -c %s "$2") of $(stat -c %s "$1") bytes)"
  fi
  [[ -z $FAIL ]]
}

# transfer PEER SRC: sends SRC from $LOC/src to $LOC/dst and checks the copy.
# Sets SECS and STATS ("send-RSS send-CPU recv-RSS recv-CPU", then what
# $COUNTERS counted meanwhile, when set), or FAIL.
COUNTERS=''
transfer() {
  local peer=$1 src=$2 dst=$LOC/dst t0 t1 rc checked counted=''
  FAIL='' RX_TPID='' RX_TIME=/dev/null
  rm -rf "$dst" "$RUN"
  mkdir -p "$dst" "$RUN"
  sync   # the disk starts each run with nothing left to write back
  if ! "${peer}_receiver" "$dst" "$src"; then
    FAIL="receiver did not start ($FAIL)"
    stop_receiver
    return 1
  fi
  "${peer}_sender" "$src" "$dst"
  [[ -n $COUNTERS ]] && counted=$($COUNTERS)
  t0=$EPOCHREALTIME
  timeout -k 5 "$LIMIT" /usr/bin/time -v -o "$RUN/tx.time" "${TX_IN[@]}" "${TX[@]}" \
    >"$RUN/tx.out" 2>"$RUN/tx.err" </dev/null &
  PIDS+=($!)
  wait $!
  rc=$?
  t1=$EPOCHREALTIME
  [[ -n $COUNTERS ]] && counted=$(paste -d' ' <(echo "$counted") <(echo "$($COUNTERS)") | awk '{ print $3 - $1, $4 - $2 }')
  checked=0
  # A peer with a _wait_stored ends its sender only once the receiver has
  # stored the copy: it must be whole right then, and the receiver must say
  # so after (serve prints on a tick of 0.1 s, which is not counted).
  if ((rc == 0)) && [[ $(type -t "${peer}_wait_stored") == function ]]; then
    if verify "$src" "$dst/$(basename "$src")"; then
      checked=1
      "${peer}_wait_stored" || rc=1
    else
      FAIL="when the sender ended: $FAIL"
    fi
  fi
  if ((rc == 0 && RX_ONESHOT)) && [[ -z $FAIL ]]; then
    # shellcheck disable=SC2046
    wait_within "$LIMIT" "$RX_TPID" $(descendants "$RX_TPID")
    RX_RC=$?
    t1=$EPOCHREALTIME
  fi
  if ((rc != 0 || !RX_ONESHOT)) || [[ -n $FAIL ]]; then stop_receiver; fi
  if ((rc == 124)); then
    FAIL="timed out after $LIMIT s"
  elif [[ -n $FAIL ]]; then
    :
  elif ((rc != 0)); then
    FAIL="sender exited $rc$(first_line "$RUN/tx.err")"
  elif ((RX_RC != 0 && RX_ONESHOT)); then
    FAIL="receiver exited $RX_RC$(first_line "$RX_ERR")"
  elif ((checked)) || verify "$src" "$dst/$(basename "$src")"; then
    [[ $(type -t "${peer}_check_stop") == function ]] && "${peer}_check_stop"
  fi
  rm -rf "$dst"
  [[ -z $FAIL ]] || return 1
  SECS=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  STATS="$(time_stats "$RUN/tx.time") $(time_stats "$RX_TIME")${counted:+ $counted}"
}

# --- repetitions and results ----------------------------------------------------

declare -A RESULT FAILED_WHY
FAILED=0

progress() { [[ -t 2 ]] && printf '\r\033[K  %s ' "$*" >&2; }

# measure KEY PEER SRC: REPS transfers; keeps the median by time.
measure() {
  local key=$1 i runs=()
  for ((i = 1; i <= REPS; i++)); do
    progress "$key, run $i of $REPS"
    if ! transfer "$2" "$3"; then
      FAILED_WHY[$key]=$FAIL
      FAILED=1
      return
    fi
    runs+=("$SECS $STATS")
  done
  RESULT[$key]=$(printf '%s\n' "${runs[@]}" | sort -g | sed -n "$(((REPS + 1) / 2))p")
}

secs_of() { local r=${RESULT[$1]:-}; echo "${r%% *}"; }

ratio() {  # SECS-REFERENCE SECS: how many times faster than the reference
  [[ -n $1 && -n $2 ]] || { echo n/a; return; }
  awk -v r="$1" -v s="$2" 'BEGIN { printf "%.2f", r / s }'
}

stats_cols() {  # SECS TX-RSS TX-CPU RX-RSS RX-CPU
  awk -v t1="$2" -v c1="$3" -v t2="$4" -v c2="$5" '
    function mib(k) { return k == "-" ? "?" : sprintf("%.1f MiB", k / 1024) }
    function cpu(c) { return c == "-" ? "?" : sprintf("%.2f s", c) }
    BEGIN { printf "%11s %9s %11s %9s", mib(t1), cpu(c1), mib(t2), cpu(c2) }'
}

print_row() {  # LABEL KEY FIGURE RATIO...
  local label=$1 key=$2 figure=$3 cols
  shift 3
  if [[ -n ${FAILED_WHY[$key]:-} ]]; then
    printf '  %-24s n/a (failed: %s)\n' "$label" "${FAILED_WHY[$key]}"
    return
  fi
  [[ -n ${RESULT[$key]:-} ]] || { printf '  %-24s n/a (not run)\n' "$label"; return; }
  printf '  %-24s %9s' "$label" "$figure"
  printf ' %11s' "$@"
  read -ra cols <<<"${RESULT[$key]}"
  printf ' %s\n' "$(stats_cols "${cols[@]}")"
}

declare -A REF_NAMES=([socat]="socat" [socat1m]="socat 1M" [cp]="cp")

# print_file_rows PLACE FILE-BYTES PEERS: one large file, with a ratio to
# each reference among PEERS.
print_file_rows() {
  local l=$1 bytes=$2 refs=() r k secs ratios
  for r in socat socat1m cp; do [[ " $3 " == *" $r "* ]] && refs+=("$r"); done
  printf '\n  %-24s %9s' "one file of $((bytes >> 20)) MiB" "MB/s"
  for r in "${refs[@]}"; do printf ' %11s' "vs ${REF_NAMES[$r]}"; done
  printf ' %11s %9s %11s %9s\n' "send RSS" "send CPU" "recv RSS" "recv CPU"
  for k in $3; do
    secs=$(secs_of "$l:file:$k") ratios=()
    for r in "${refs[@]}"; do ratios+=("$(ratio "$(secs_of "$l:file:$r")" "$secs")"); done
    print_row "${LABELS[$k]}" "$l:file:$k" \
      "$([[ -n $secs ]] && awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.1f", b / s / 1e6 }')" \
      "${ratios[@]}"
  done
}

# print_folder_rows PLACE KIND FILES SIZE PEERS [EACH-BYTES FILE-BYTES]: a
# folder of FILES files of SIZE, its results under PLACE:KIND; with the
# bytes of each file and of the place's large file, its bytes a second also
# against socat -b 1 MiB's on that file.
print_folder_rows() {
  local l=$1 kind=$2 n=$3 tar rsync k secs big='' more=()
  tar=$(secs_of "$l:$kind:tarsocat") rsync=$(secs_of "$l:$kind:rsync")
  [[ -n ${7:-} ]] && big=$(secs_of "$l:file:socat1m")
  printf '\n  %-24s %9s %11s %11s' "folder of $n x $4" "files/s" "vs tar|socat" "vs rsync"
  [[ -n ${7:-} ]] && printf ' %11s' "vs socat 1M"
  printf ' %11s %9s %11s %9s\n' "send RSS" "send CPU" "recv RSS" "recv CPU"
  for k in $5; do
    secs=$(secs_of "$l:$kind:$k")
    [[ -n ${7:-} ]] && more=("$([[ -n $big && -n $secs ]] &&
      awk -v t="$big" -v b="$7" -v s="$secs" -v f="$((n * $6))" 'BEGIN { printf "%.2f", f / s / (b / t) }' ||
      echo n/a)")
    print_row "${LABELS[$k]}" "$l:$kind:$k" \
      "$([[ -n $secs ]] && awk -v n="$n" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')" \
      "$(ratio "$tar" "$secs")" "$(ratio "$rsync" "$secs")" "${more[@]}"
  done
}

# print_location PLACE FILE-BYTES FILE-PEERS FOLDER-PEERS: the rows of one place.
print_location() {
  print_file_rows "$1" "$2" "$3"
  print_folder_rows "$1" folder "$FILES" "4 KiB" "$4"
}

declare -A LABELS=(
  [velumo]="velumo send -> serve" [socat]="socat file -> file" [scp]="scp -> sshd"
  [http]="curl -T -> nginx PUT" [tarsocat]="tar | socat" [rsync]="rsync -> rsync daemon"
  [socatsync]="socat, then sync of copy" [velumonospin]="velumo, no brief spins"
  [velumostrict]="velumo, as to a strict peer" [socat1m]="socat -b 1 MiB"
  [cp]="cp, on this machine"
)
# cp's copy on disk is not synced: it shows what the machine copies, and
# socatsync what a durable copy costs.
FILE_PEERS="velumo socat socat1m cp socatsync scp http"
FOLDER_PEERS="velumo velumostrict tarsocat rsync"

# BENCH_PARTS: which parts run, by default all of them.
PARTS=" ${BENCH_PARTS:-tmpfs disk lan discovery} "
part() { [[ $PARTS == *" $1 "* ]]; }
for p in $PARTS; do
  [[ " tmpfs disk lan discovery " == *" $p "* ]] || die "BENCH_PARTS: no part '$p' (tmpfs disk lan discovery)"
done

# --- the run --------------------------------------------------------------------

make_sources() {  # DIR: the large file and the folder of small files, random bytes
  mkdir -p "$1/src/smallfiles" || return 1
  head -c "$FILE_BYTES" /dev/urandom >"$1/src/bigfile.bin" &&
    head -c $((FILES * SMALL_BYTES)) /dev/urandom |
    split -b "$SMALL_BYTES" -a 5 -d - "$1/src/smallfiles/f"
}

mkdir -p "$TMPFS" "$BENCH_DISK_DIR" || die "cannot make the data folders"
mount -t tmpfs -o size=$((2 * FILE_MIB + 2 * FILES * SMALL_BYTES / 1048576 + $(lan_tmpfs_mib) + 64))m \
  velumo-bench "$TMPFS" || die "cannot mount a tmpfs"
if part disk; then
  need=$((2 * FILE_MIB + 64))
  free=$(df --output=avail -BM "$BENCH_DISK_DIR" | tail -n 1 | tr -dc 0-9)
  ((free >= need)) || die "$BENCH_DISK_DIR has $free MiB free, the run needs $need MiB"
fi
progress "making $FILE_MIB MiB of test data"
make_sources "$TMPFS" || die "cannot write the test data to tmpfs"
if part lan; then lan_sources "$TMPFS" || die "cannot write the test data to tmpfs"; fi
if part disk; then cp -a "$TMPFS/src" "$BENCH_DISK_DIR/" || die "cannot write the test data to $BENCH_DISK_DIR"; fi
ssh_setup >"$WORK/ssh-setup.log" 2>&1 || SSH_FAIL="ssh set-up failed$(first_line "$WORK/ssh-setup.log")"

declare -A PLACE=([tmpfs]=$TMPFS [disk]=$BENCH_DISK_DIR)
for l in tmpfs disk; do
  part "$l" || continue
  LOC=${PLACE[$l]}
  for k in $FILE_PEERS; do measure "$l:file:$k" "$k" "$LOC/src/bigfile.bin"; done
  for k in $FOLDER_PEERS; do measure "$l:folder:$k" "$k" "$LOC/src/smallfiles"; done
done
part lan && lan_measure
[[ -t 2 ]] && printf '\r\033[K' >&2

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "Velumo transfer benchmark$( ((BENCH_QUICK)) && echo ' (quick)')$([[ -n ${BENCH_PARTS:-} ]] && echo "; parts: $BENCH_PARTS")"
echo "cores: $(nproc) (${cpu:-unknown CPU}); kernel $(uname -r)"
echo "every peer on 127.0.0.1 in a private network namespace; file and folder of random bytes"
echo "median of $REPS run(s) each, every transfer bounded by $LIMIT s and checked against its source"
echo "MB = 10^6 bytes; vs X = times as fast as X; RSS = peak of the largest process of that side;"
echo "CPU = user+system time of that side (a server's includes its start-up)"
for l in tmpfs disk; do
  part "$l" || continue
  echo
  if [[ $l == tmpfs ]]; then
    echo "data on tmpfs"
  else
    echo "data on disk: $BENCH_DISK_DIR ($(findmnt -n -o FSTYPE -T "$BENCH_DISK_DIR"), written back before each run;" \
         "cp's copy is not synced)"
  fi
  print_location "$l" "$FILE_BYTES" "$FILE_PEERS" "$FOLDER_PEERS"
done
part lan && lan_rows
if part discovery; then
  echo
  "$here/discovery.sh" || FAILED=1
fi
exit "$FAILED"
