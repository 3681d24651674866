#!/usr/bin/env bash
# Discovery figures for velumo-cli serve: hosts in network namespaces of their
# own on a private bridge (no link to any real network, no forwarding), each
# with its own MAC, disk serial, home and runtime folders, so each looks like
# a different machine.
#
#   bench/discovery.sh [--quick]
#
# Measures: 5 hosts meeting, a sixth joining, the idle cost of an instance
# with 5 peers, and how soon the others notice a host that stops (SIGTERM) or
# dies (SIGKILL). Then 50 hosts on a /26: time until all see all, and per
# idle instance its CPU, connections per minute and memory. The full run
# (not --quick) adds an office: 250 hosts on a /24 started 25 a second (one
# never announces, as a Windows peer, and counts what reaches it), 25 that
# stop, 25 that die, 25 new machines, and 60 hosts over a /22. Prints
# figures only; exits non-zero only when a host does not come up. Uses
# $BENCH_CLI, else build/bin/velumo-cli; $BENCH_SCALE_HOSTS changes the 50,
# $BENCH_OFFICE_HOSTS the 250; BENCH_DISCOVERY_ONLY=office runs the office
# alone. $BENCH_KEEP_LOGS=DIR keeps every host's stamped output there (per
# section), and BENCH_DEBUG=1 adds the developers' diagnostic lines to it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

quick=${BENCH_QUICK:-0}
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,21s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "discovery.sh: unknown argument '$arg'" >&2; exit 2 ;;
  esac
done
export BENCH_QUICK=$quick
export BENCH_CLI=${BENCH_CLI:-$(cd "$here/.." && pwd)/build/bin/velumo-cli}

# Everything runs in fresh network, mount and pid namespaces: the host
# namespaces' names, the mounts and every process vanish with this script.
if [[ ${VELUMO_DISC_INNER:-} != 1 ]]; then
  [[ -x $BENCH_CLI ]] || { echo "discovery.sh: no $BENCH_CLI (build first)" >&2; exit 1; }
  [[ $(id -u) -eq 0 ]] || { echo "discovery.sh: needs root (network namespaces)" >&2; exit 1; }
  exec unshare --net --mount --pid --fork --mount-proc --kill-child=TERM -- \
    env VELUMO_DISC_INNER=1 "$0" "$@"
fi

die() { echo "discovery: $*" >&2; exit 1; }

HOSTS=5                    # the first group; one more joins later
SCALE_HOSTS=${BENCH_SCALE_HOSTS:-50}   # the second network, on a /26
if ((quick)); then
  IDLE_SECS=5 KILL_LIMIT=90 SCALE_IDLE_SECS=30
else
  IDLE_SECS=20 KILL_LIMIT=90 SCALE_IDLE_SECS=120
fi
SCALE_MEET_LIMIT=180
UP_LIMIT=15                # a host that does not listen by then has failed
MEET_LIMIT=60
BYE_LIMIT=15

WORK=$(mktemp -d /tmp/velumo-disc.XXXXXX) || die "no work folder"
TAG=$$-$RANDOM
SUBNET=$((RANDOM % 256))
BRIDGE=vd-$TAG-br
declare -a NS PID
RUNDIR_MOUNTED=0

# shellcheck disable=SC2317  # called from the trap
cleanup() {
  local i
  ((BASHPID == $$)) || return 0
  for i in "${!PID[@]}"; do kill -TERM "${PID[$i]}" 2>/dev/null; done
  sleep 0.3
  for i in "${!PID[@]}"; do kill -KILL "${PID[$i]}" 2>/dev/null; done
  wait 2>/dev/null
  for i in "${!NS[@]}"; do ip netns del "${NS[$i]}" 2>/dev/null; done
  ip netns del "$BRIDGE" 2>/dev/null
  ((RUNDIR_MOUNTED)) && umount -l /run 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# A private /run: the namespace handles and anything else written there stay
# in this mount namespace.
mount --make-rprivate / 2>/dev/null
mount -t tmpfs velumo-disc-run /run || die "cannot mount a tmpfs on /run"
RUNDIR_MOUNTED=1
mkdir -p /run/netns
ip link set lo up || die "cannot bring up loopback"
[[ $(ip -o link show | wc -l) -eq 1 ]] || die "not inside a private network namespace"

# The network of a section: its prefix, its mask length and the names of
# its namespaces.
NET_BASE=10.213.$SUBNET MASK_LEN=28 NS_PREFIX=vd-$TAG PORT_PREFIX=p
declare -a ADDR GEN   # ADDR[I]: an address of host I off the NET_BASE.I plan
address() { if [[ -n ${ADDR[$1]:-} ]]; then echo "${ADDR[$1]}"; else echo "$NET_BASE.$1"; fi; }

# --- the network ------------------------------------------------------------------

ip netns add "$BRIDGE" || die "cannot add a network namespace"
{ ip -n "$BRIDGE" link add br0 type bridge && ip -n "$BRIDGE" link set br0 up; } || die "cannot make the bridge"

add_host() {  # I
  local i=$1 ns=$NS_PREFIX-$1 mac
  mac=$(printf '02:76:64:%02x:%02x:%02x' "$SUBNET" "$MASK_LEN" "$i")
  ip netns add "$ns" || return 1
  NS[i]=$ns
  # The veth is made in the bridge's namespace with its peer moved straight
  # into the host's, so it never appears here.
  ip -n "$BRIDGE" link add "$PORT_PREFIX$i" type veth peer name eth0 netns "$ns" &&
    ip -n "$BRIDGE" link set "$PORT_PREFIX$i" master br0 up &&
    ip -n "$ns" link set eth0 address "$mac" &&
    ip -n "$ns" addr add "$(address "$i")/$MASK_LEN" dev eth0 &&
    ip -n "$ns" link set eth0 up &&
    ip -n "$ns" link set lo up || return 1
  make_home "$i"
}

make_home() {  # I: a fresh home, configuration and save folder
  local d=$WORK/h$1
  rm -rf "$d"
  mkdir -p "$d/home" "$d/config/velumo-cli/data" "$d/run" "$d/save" || return 1
  chmod 700 "$d/run"
  printf '[server]\nsavedir=%s/\n[discovery]\nscan=1\n' "$d/save" >"$d/config/velumo-cli/data/config.ini"
}

# Inside the host's own mount namespace (ip netns exec makes one): a disk of
# its own under /sys/block, then serve. Output lines get a time stamp.
HOST_SH='mount -t tmpfs velumo-disk /sys/block || exit 97
mkdir -p /sys/block/vda/device &&
echo 252:0 >/sys/block/vda/dev &&
echo "$SERIAL" >/sys/block/vda/device/serial &&
echo BENCHDISK >/sys/block/vda/device/model || exit 97
exec "$0" serve'

stamp() { local l; while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done; }

start_host() {  # I: starts serve and waits for it to listen
  launch_host "$1" && wait_listening "$1"
}

launch_host() {  # I: starts serve; GEN[I]=1 makes it another machine (a disk of its own)
  local i=$1 d=$WORK/h$1 serial
  : >"$d/out"
  # The disk number is the serial's last eight digits: they differ for
  # every host, section and generation, so no two hosts share an identity.
  serial=$(printf 'VD%s%02d%d%05d' "$SUBNET" "$MASK_LEN" "${GEN[$i]:-0}" "$i")
  HOME=$d/home XDG_CONFIG_HOME=$d/config XDG_RUNTIME_DIR=$d/run SERIAL=$serial VELUMO_DEBUG=${BENCH_DEBUG:-0} \
    ip netns exec "${NS[$i]}" /bin/sh -c "$HOST_SH" "$BENCH_CLI" \
    > >(stamp >"$d/out") 2> >(stamp >"$d/err") </dev/null &
  PID[i]=$!
  disown   # no job report when a host is killed on purpose
}

wait_listening() {  # I
  local i=$1 d=$WORK/h$1 k
  for ((k = 0; k < UP_LIMIT * 50; k++)); do
    if grep -q ' listening on port 8683$' "$d/out"; then
      [[ $(cat "/proc/${PID[$i]}/comm" 2>/dev/null) == velumo-cli ]] && return 0
      FAIL="host $i: process ${PID[$i]} is not velumo-cli"
      return 1
    fi
    kill -0 "${PID[$i]}" 2>/dev/null || break
    sleep 0.02
  done
  FAIL="host $i ($(address "$i")) did not listen within $UP_LIMIT s: $(head -c 200 "$d/err")"
  return 1
}

# first_stamp I TEXT: the stamp of the first line of host I that is TEXT
first_stamp() {
  awk -v t="$2" 'substr($0, index($0, " ") + 1) == t { print $1; exit }' "$WORK/h$1/out"
}
# first_stamp_re I EREGEX: the same for a line matching the regex
first_stamp_re() {
  awk -v re="$2" '{ l = substr($0, index($0, " ") + 1) } l ~ re { print $1; exit }' "$WORK/h$1/out"
}
re_of() { printf '%s' "$1" | sed 's/[.]/[.]/g'; }
online_re() { echo "^host online: .* at $(re_of "$(address "$1")")\$"; }
offline_re() { echo "^host offline: .* at $(re_of "$(address "$1")")\$"; }

# latest KIND SECS WATCHERS TARGETS: waits up to SECS until every watcher has
# printed the KIND (online|offline) line of every other target; prints the
# latest stamp, or nothing when that did not happen in time.
latest() {
  local kind=$1 secs=$2 deadline w t s max all
  read -ra W <<<"$3"
  read -ra T <<<"$4"
  deadline=$(awk -v n="$EPOCHREALTIME" -v s="$secs" 'BEGIN { printf "%.3f", n + s }')
  while :; do
    all=1 max=0
    for w in "${W[@]}"; do
      for t in "${T[@]}"; do
        ((w == t)) && continue
        s=$(first_stamp_re "$w" "$("${kind}_re" "$t")")
        if [[ -z $s ]]; then all=0; break 2; fi
        max=$(awk -v a="$max" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
      done
    done
    ((all)) && { echo "$max"; return 0; }
    awk -v n="$EPOCHREALTIME" -v d="$deadline" 'BEGIN { exit !(n >= d) }' && return 1
    sleep 0.05
  done
}

since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f s", b - a }'; }
now() { echo "$EPOCHREALTIME"; }

declare -A ROW
row() { printf '  %-52s %s\n' "$1" "$2"; }
seq_of() { seq -s ' ' "$1" "$2"; }

progress() { [[ -t 2 ]] && printf '\r\033[K  discovery: %s ' "$*" >&2; }


# --- measuring ----------------------------------------------------------------------

tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# meet_stamp I COUNT: the stamp at which host I had printed COUNT distinct
# hosts online (nothing when it has not yet).
meet_stamp() {
  awk -v n="$2" '{ l = substr($0, index($0, " ") + 1) }
    l ~ /^host online: / { a = l; sub(/^.* at /, "", a); if (!(a in seen)) { seen[a] = 1; if (++c == n) { print $1; exit } } }' \
    "$WORK/h$1/out"
}

# Idle figures of one instance: TCP connections it opened and accepted and the
# datagrams it sent, from its namespace's own counters.
snmp() {  # I: active opens, passive opens, UDP datagrams sent
  ip netns exec "${NS[$1]}" awk '$1 == "Tcp:" && $2 ~ /^[0-9]/ { a = $6; p = $7 }
    $1 == "Udp:" && $2 ~ /^[0-9]/ { u = $5 } END { print a, p, u }' /proc/net/snmp
}

summary() {  # FIELD FORMAT: mean and highest (with its host) of one column of the idle rows (the array scale)
  printf '%s\n' "${scale[@]}" | awk -v f="$1" -v fmt="$2" '
    { s += $f; if (NR == 1 || $f > h) { h = $f; at = $6 } }
    END { if (NR) printf "mean " fmt ", highest " fmt " (host %s)", s / NR, h, at }'
}

# measure_idle PREFIX SECS: over SECS, the CPU and resident memory of every
# running instance, the TCP connections it opened and accepted and the
# datagrams it sent; ROW[PREFIX_cpu|rss|out|in|udp] get mean and highest.
measure_idle() {
  local prefix=$1 secs=$2 i c1 w0 w1
  declare -gA c0 s0
  for i in "${!PID[@]}"; do c0[$i]=$(cpu_ticks "${PID[$i]}"); s0[$i]=$(snmp "$i"); done
  w0=$(now)
  sleep "$secs"
  w1=$(now)
  scale=()
  for i in "${!PID[@]}"; do
    c1=$(cpu_ticks "${PID[$i]}")
    [[ -n $c1 && -n ${c0[$i]} ]] || continue
    scale+=("$(awk -v a="${c0[$i]}" -v b="$c1" -v t="$tck" -v w0="$w0" -v w1="$w1" -v r="$(rss_kib "${PID[$i]}")" \
      -v s0="${s0[$i]}" -v s1="$(snmp "$i")" -v host="$i" 'BEGIN { split(s0, x); split(s1, y); m = (w1 - w0) / 60
        printf "%.3f %.1f %.1f %.1f %.1f %s", 100 * (b - a) / t / (w1 - w0), r / 1024,
          (y[1] - x[1]) / m, (y[2] - x[2]) / m, (y[3] - x[3]) / m, host }')")
  done
  ((${#scale[@]})) || return 0
  ROW[${prefix}_cpu]="$(summary 1 '%.2f') % of one core"
  ROW[${prefix}_rss]="$(summary 2 '%.1f') MiB"
  ROW[${prefix}_out]=$(summary 3 '%.0f')
  ROW[${prefix}_in]=$(summary 4 '%.0f')
  ROW[${prefix}_udp]=$(summary 5 '%.1f')
}

# --- the run ----------------------------------------------------------------------

FAIL=''

# keep_logs: with $BENCH_KEEP_LOGS, the hosts' stamped output of this section
# goes there, with each host's address.
keep_logs() {
  [[ -n ${BENCH_KEEP_LOGS:-} ]] || return 0
  local dir=$BENCH_KEEP_LOGS/$NS_PREFIX i
  mkdir -p "$dir" || return 0
  for i in "${!NS[@]}"; do
    [[ -d $WORK/h$i ]] || continue
    cp "$WORK/h$i/out" "$dir/h$i.out" 2>/dev/null
    cp "$WORK/h$i/err" "$dir/h$i.err" 2>/dev/null
    echo "$i $(address "$i")" >>"$dir/addresses"
  done
}

# clear_network: every instance ends, then its namespace goes; the bridge stays.
clear_network() {
  keep_logs
  for i in "${!PID[@]}"; do kill -TERM "${PID[$i]}" 2>/dev/null; done
  # Let them end before their namespaces go.
  for ((k = 0; k < 250; k++)); do
    alive=0
    for i in "${!PID[@]}"; do kill -0 "${PID[$i]}" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.02
  done
  for i in "${!NS[@]}"; do ip netns del "${NS[$i]}" 2>/dev/null; done
  PID=() NS=()
}

# --- 5 hosts, a sixth joining --------------------------------------------------------
run_small() {
for ((i = 1; i <= HOSTS + 1; i++)); do
  add_host "$i" || die "cannot set up host $i"
done

progress "starting $HOSTS hosts"
for ((i = 1; i <= HOSTS; i++)); do
  start_host "$i" || die "$FAIL"
done
t0=$(first_stamp "$HOSTS" "listening on port 8683")
progress "waiting for $HOSTS hosts to meet"
if t=$(latest online "$MEET_LIMIT" "$(seq_of 1 $HOSTS)" "$(seq_of 1 $HOSTS)"); then
  ROW[meet]=$(since "$t0" "$t")
else
  ROW[meet]="not within $MEET_LIMIT s"
fi

J=$((HOSTS + 1))
progress "a sixth host joins"
start_host "$J" || die "$FAIL"
t0=$(first_stamp "$J" "listening on port 8683")
if t=$(latest online "$MEET_LIMIT" "$(seq_of 1 $J)" "$J") &&
   u=$(latest online "$MEET_LIMIT" "$J" "$(seq_of 1 $J)"); then
  ROW[join_seen]=$(since "$t0" "$t")
  ROW[join_sees]=$(since "$t0" "$u")
else
  ROW[join_seen]="not within $MEET_LIMIT s" ROW[join_sees]=''
fi

# Idle: CPU time of every instance over the window, while nothing happens.
progress "idle for $IDLE_SECS s"
declare -gA c0
for ((i = 1; i <= J; i++)); do c0[$i]=$(cpu_ticks "${PID[$i]}"); done
w0=$(now)
sleep "$IDLE_SECS"
w1=$(now)
idle=()
for ((i = 1; i <= J; i++)); do
  c1=$(cpu_ticks "${PID[$i]}")
  [[ -n $c1 && -n ${c0[$i]} ]] || continue
  idle+=("$(awk -v a="${c0[$i]}" -v b="$c1" -v t="$tck" -v w0="$w0" -v w1="$w1" -v r="$(rss_kib "${PID[$i]}")" \
    'BEGIN { printf "%.2f %.1f", 100 * (b - a) / t / (w1 - w0), r / 1024 }')")
done
if ((${#idle[@]})); then
  read -r cpu1 rss1 <<<"${idle[0]}"
  ROW[idle_cpu]="$cpu1 % of one core"
  ROW[idle_rss]="$rss1 MiB"
  ROW[idle_all]=$(printf '%s\n' "${idle[@]}" | awk '
    NR == 1 { cl = ch = $1; rl = rh = $2 }
    { if ($1 < cl) cl = $1; if ($1 > ch) ch = $1; if ($2 < rl) rl = $2; if ($2 > rh) rh = $2 }
    END { printf "CPU %.2f-%.2f %%, RSS %.1f-%.1f MiB", cl, ch, rl, rh }')
fi

# A normal stop: the others hear its goodbye.
progress "host $J stops (SIGTERM)"
others=$(seq_of 1 $((J - 1)))
ts=$(now)
kill -TERM "${PID[$J]}"
if t=$(latest offline "$BYE_LIMIT" "$others" "$J"); then
  ROW[term]=$(since "$ts" "$t")
else
  ROW[term]="not within $BYE_LIMIT s"
fi
unset 'PID[$J]'

# A crash: nothing is said; the others must find out by themselves.
K=$HOSTS
progress "host $K dies (SIGKILL), waiting up to $KILL_LIMIT s"
others=$(seq_of 1 $((K - 1)))
ts=$(now)
kill -KILL "${PID[$K]}"
if t=$(latest offline "$KILL_LIMIT" "$others" "$K"); then
  ROW[kill]=$(since "$ts" "$t")
else
  ROW[kill]="not within $KILL_LIMIT s"
fi
unset 'PID[$K]'

}

# --- 50 hosts -----------------------------------------------------------------------
run_scale() {
NET_BASE=10.214.$SUBNET MASK_LEN=26 NS_PREFIX=vs-$TAG PORT_PREFIX=s
N=$SCALE_HOSTS
progress "setting up $N hosts"
for ((i = 1; i <= N; i++)); do
  add_host "$i" || die "cannot set up host $i of $N"
done
# The last one never announces, as a Windows peer, and counts what reaches it.
echo "announce=0" >>"$WORK/h$N/config/velumo-cli/data/config.ini"
count_port "$N" || die "no nft counters on host $N"
for ((i = 1; i <= N; i++)); do
  progress "starting host $i of $N"
  start_host "$i" || die "$FAIL"
done
t0=$(first_stamp "$N" "listening on port 8683")

progress "waiting for $N hosts to see each other"
deadline=$(awk -v n="$EPOCHREALTIME" -v s="$SCALE_MEET_LIMIT" 'BEGIN { printf "%.3f", n + s }')
ROW[scale_meet]="not within $SCALE_MEET_LIMIT s"
while :; do
  max=0 all=1
  for ((i = 1; i <= N; i++)); do
    s=$(meet_stamp "$i" $((N - 1)))
    if [[ -z $s ]]; then all=0; break; fi
    max=$(awk -v a="$max" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
  done
  if ((all)); then ROW[scale_meet]=$(since "$t0" "$max"); break; fi
  awk -v n="$EPOCHREALTIME" -v d="$deadline" 'BEGIN { exit !(n >= d) }' && break
  sleep 0.5
done

progress "$N hosts idle for $SCALE_IDLE_SECS s"
windows_view_begin "$N"
measure_idle scale "$SCALE_IDLE_SECS"
ROW[scale_windows]=$(windows_view_end "$N" "$SCALE_IDLE_SECS")
}

# --- 250 hosts on a /24, 60 on a /22 -------------------------------------------------
# An office: 250 instances on one /24, started 25 a second; one of them never
# announces, as a Windows peer, and counts what reaches it. Then 25 stop,
# 25 die, 25 new machines join, and 60 instances scattered over a /22 meet.
OFFICE_HOSTS=${BENCH_OFFICE_HOSTS:-250}
OFFICE_GROUP=${BENCH_OFFICE_GROUP:-25} OFFICE_START_GAP=0.04
OFFICE_MEET_LIMIT=150 OFFICE_IDLE_SECS=${BENCH_OFFICE_IDLE_SECS:-60} OFFICE_BYE_LIMIT=30 OFFICE_KILL_LIMIT=90 OFFICE_JOIN_LIMIT=60
WIDE_HOSTS=${BENCH_WIDE_HOSTS:-60} WIDE_MEET_LIMIT=120

# meet_stamps COUNT HOSTS...: per host, the stamp at which it had printed
# COUNT distinct hosts online, or NA.
meet_stamps() {
  local n=$1 i files=()
  shift
  for i in "$@"; do files+=("$WORK/h$i/out"); done
  awk -v n="$n" 'FNR == 1 { if (f) print (done ? done : "NA"); f = FILENAME; done = ""; c = 0; delete seen }
    done == "" { l = substr($0, index($0, " ") + 1)
      if (l ~ /^host online: /) { a = l; sub(/^.* at /, "", a); if (!(a in seen)) { seen[a] = 1; if (++c == n) done = $1 } } }
    END { if (f) print (done ? done : "NA") }' "${files[@]}"
}

# meet_all N LIMIT FROM: waits up to LIMIT s until each of the hosts 1..N
# lists all others; their stamps go to $WORK/meet, the summary of the times
# since FROM to standard output.
meet_all() {
  local n=$1 limit=$2 from=$3 deadline
  deadline=$(awk -v n="$EPOCHREALTIME" -v s="$limit" 'BEGIN { printf "%.3f", n + s }')
  while :; do
    meet_stamps $((n - 1)) $(seq_of 1 "$n") >"$WORK/meet"
    grep -q '^NA$' "$WORK/meet" || break
    awk -v n="$EPOCHREALTIME" -v d="$deadline" 'BEGIN { exit !(n >= d) }' && break
    sleep 1
  done
  awk -v t="$from" '$1 != "NA" { print $1 - t } $1 == "NA" { print "NA" }' "$WORK/meet" |
    NA_COUNT=$(grep -c '^NA$' "$WORK/meet") delay_stats "$limit"
}

# pair_delays KIND "ADDRESS:FROM..." HOSTS...: for every watcher host and
# every target, the seconds from the target's FROM to the watcher's first
# "host KIND" line about it after FROM, or NA.
pair_delays() {
  local kind=$1 targets=$2 i files=()
  shift 2
  for i in "$@"; do files+=("$WORK/h$i/out"); done
  awk -v targets="$targets" -v kind="host $kind: " '
    function flush(   k) { for (k = 1; k <= n; k++) print (t[k] in seen) ? seen[t[k]] : "NA" }
    BEGIN { n = split(targets, pair, " "); for (k = 1; k <= n; k++) { split(pair[k], x, ":"); t[k] = x[1]; from[x[1]] = x[2] } }
    FNR == 1 { if (f) flush(); f = FILENAME; delete seen }
    { l = substr($0, index($0, " ") + 1) }
    index(l, kind) == 1 { a = l; sub(/^.* at /, "", a); if ((a in from) && !(a in seen) && $1 > from[a]) seen[a] = $1 - from[a] }
    END { if (f) flush() }' "${files[@]}"
}

# delay_stats LIMIT [WITHIN]: p50, p99 and last of the delays on standard
# input (NA: not seen, counted as above any), the share within WITHIN s, and
# how many were not seen within LIMIT s.
delay_stats() {
  grep -v '^NA$' | sort -g >"$WORK/delays"
  awk -v lim="$1" -v within="${2:-}" -v na="$NA_COUNT" '
    { d[++n] = $1; if (within != "" && $1 <= within) w++ }
    function q(p,   k) { k = int((n + na - 1) * p) + 1; return k <= n ? sprintf("%.2f s", d[k]) : "> " lim " s" }
    END { m = n + na; if (!m) { print "n/a"; exit }
      printf "p50 %s, p99 %s, last %s", q(0.5), q(0.99), na ? "> " lim " s" : sprintf("%.2f s", d[n])
      if (within != "") printf "; %.1f %% within %s s", 100 * w / m, within
      if (na) printf "; %d of %d (%.1f %%) not within %s s", na, m, 100 * na / m, lim }' "$WORK/delays"
}

# wait_pairs KIND TARGETS LIMIT HOSTS...: waits until every watcher saw
# every target, or LIMIT s; leaves the delays in $WORK/pairs.
wait_pairs() {
  local kind=$1 targets=$2 limit=$3 deadline
  shift 3
  deadline=$(awk -v n="$EPOCHREALTIME" -v s="$limit" 'BEGIN { printf "%.3f", n + s }')
  while :; do
    pair_delays "$kind" "$targets" "$@" >"$WORK/pairs"
    grep -q '^NA$' "$WORK/pairs" || return 0
    awk -v n="$EPOCHREALTIME" -v d="$deadline" 'BEGIN { exit !(n >= d) }' && return 1
    sleep 1
  done
}
pairs_summary() {  # LIMIT [WITHIN]
  NA_COUNT=$(grep -c '^NA$' "$WORK/pairs") delay_stats "$@" <"$WORK/pairs"
}

# The peer that never announces counts the bytes of port 8683 both ways.
count_port() {  # I
  ip netns exec "${NS[$1]}" nft -f - <<'EOF'
table inet vbench {
  chain in { type filter hook input priority 0; tcp dport 8683 counter; }
  chain out { type filter hook output priority 0; tcp sport 8683 counter; }
}
EOF
}
# listen_drops HOSTS...: connects the listeners of these hosts dropped
# (a full queue), from their namespaces' own counters.
listen_drops() {
  local i sum=0 n
  for i in "$@"; do
    n=$(ip netns exec "${NS[$i]}" awk '$1 == "TcpExt:" && $2 !~ /^[0-9]/ { for (k = 2; k <= NF; k++) f[k] = $k }
      $1 == "TcpExt:" && $2 ~ /^[0-9]/ { for (k = 2; k <= NF; k++) if (f[k] == "ListenDrops") print $k }' /proc/net/netstat)
    sum=$((sum + ${n:-0}))
  done
  echo "$sum"
}
port_bytes() {  # I: bytes in, bytes out
  ip netns exec "${NS[$1]}" nft list table inet vbench |
    awk '/counter/ { for (k = 1; k < NF; k++) if ($k == "bytes") b[++n] = $(k + 1) } END { print b[1] + 0, b[2] + 0 }'
}

# windows_view_begin I / windows_view_end I SECS: what reached host I (the
# peer that never announces) in between, per other instance per minute.
windows_view_begin() { VIEW0="$(port_bytes "$1") $(snmp "$1")"; }
windows_view_end() {
  awk -v a="$VIEW0" -v b="$(port_bytes "$1") $(snmp "$1")" -v n="$((${#PID[@]} - 1))" -v s="$2" '
    BEGIN { split(a, x); split(b, y); m = s / 60 * n
      printf "%.2f connections, %.0f bytes in and %.0f out per instance per minute", (y[4] - x[4]) / m,
        (y[1] - x[1]) / m, (y[2] - x[2]) / m }'
}

alive_hosts() {  # the hosts that run, but EXCEPT...
  local i x skip
  for i in "${!PID[@]}"; do
    skip=0
    for x in "$@"; do ((i == x)) && skip=1; done
    ((skip)) || printf '%s ' "$i"
  done
}
targets_of() {  # FROM HOSTS...: "ADDRESS:FROM" of each
  local from=$1 i
  shift
  for i in "$@"; do printf '%s:%s ' "$(address "$i")" "$from"; done
}

run_office() {
  NET_BASE=10.215.$SUBNET MASK_LEN=24 NS_PREFIX=vo-$TAG PORT_PREFIX=o
  N=$OFFICE_HOSTS
  local W=$N i t tf tl s stamps
  progress "setting up $N hosts"
  for ((i = 1; i <= N; i++)); do
    add_host "$i" || die "cannot set up host $i of $N"
  done
  echo "announce=0" >>"$WORK/h$W/config/velumo-cli/data/config.ini"
  count_port "$W" || die "no nft counters on host $W"
  for ((i = 1; i <= N; i++)); do
    progress "starting host $i of $N"
    launch_host "$i"
    sleep "$OFFICE_START_GAP"
  done
  for ((i = 1; i <= N; i++)); do wait_listening "$i" || die "$FAIL"; done
  tf=$(first_stamp 1 "listening on port 8683") tl=$tf
  for ((i = 2; i <= N; i++)); do
    s=$(first_stamp "$i" "listening on port 8683")
    tl=$(awk -v a="$tl" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
  done

  progress "waiting for $N hosts to see each other"
  ROW[office_meet]=$(meet_all "$N" "$OFFICE_MEET_LIMIT" "$tf")
  NA_COUNT=$(grep -c '^NA$' "$WORK/meet")
  ROW[office_meet_last]=$(awk -v t="$tl" '$1 != "NA" && $1 - t > m { m = $1 - t } END { printf "%.2f s", m }' "$WORK/meet")
  ((NA_COUNT)) && ROW[office_meet_last]="$NA_COUNT hosts not within $OFFICE_MEET_LIMIT s"

  progress "$N hosts idle for $OFFICE_IDLE_SECS s"
  windows_view_begin "$W"
  measure_idle office "$OFFICE_IDLE_SECS"
  ROW[office_windows]=$(windows_view_end "$W" "$OFFICE_IDLE_SECS")
  # Every host still runs: each offline line so far was wrong.
  ROW[office_false]=$(cat "$WORK"/h*/out | grep -c ' host offline: ')

  # Two groups of 25, neither holding the peer that never announces.
  local group=() stopped killed
  read -ra group <<<"$(shuf -i 1-$((N - 1)) -n $((2 * OFFICE_GROUP)) | tr '\n' ' ')"
  stopped=("${group[@]:0:OFFICE_GROUP}") killed=("${group[@]:OFFICE_GROUP}")

  progress "$OFFICE_GROUP hosts stop (SIGTERM)"
  t=$(now)
  for i in "${stopped[@]}"; do kill -TERM "${PID[$i]}"; unset "PID[$i]"; done
  wait_pairs offline "$(targets_of "$t" "${stopped[@]}")" "$OFFICE_BYE_LIMIT" $(alive_hosts "$W")
  ROW[office_term]=$(pairs_summary "$OFFICE_BYE_LIMIT" 2)

  progress "$OFFICE_GROUP hosts die (SIGKILL), waiting up to $OFFICE_KILL_LIMIT s"
  t=$(now)
  for i in "${killed[@]}"; do kill -KILL "${PID[$i]}"; unset "PID[$i]"; done
  wait_pairs offline "$(targets_of "$t" "${killed[@]}")" "$OFFICE_KILL_LIMIT" $(alive_hosts "$W")
  ROW[office_kill]=$(pairs_summary "$OFFICE_KILL_LIMIT" 30)

  # New machines where the killed ones were: a disk and a home of their own.
  progress "$OFFICE_GROUP new instances join"
  local joined="" drops0
  drops0=$(listen_drops "${killed[@]}")
  for i in "${killed[@]}"; do
    GEN[i]=1
    make_home "$i"
    launch_host "$i"
    sleep "$OFFICE_START_GAP"
  done
  for i in "${killed[@]}"; do
    wait_listening "$i" || die "$FAIL"
    joined+="$(address "$i"):$(first_stamp "$i" "listening on port 8683") "
  done
  wait_pairs online "$joined" "$OFFICE_JOIN_LIMIT" $(alive_hosts "$W" "${killed[@]}")
  ROW[office_join]=$(pairs_summary "$OFFICE_JOIN_LIMIT" 5)
  ROW[office_join_drops]=$(($(listen_drops "${killed[@]}") - drops0))

  clear_network
  progress "setting up $WIDE_HOSTS hosts on a /22"
  NET_BASE=10.216.$((SUBNET % 64 * 4)) MASK_LEN=22 NS_PREFIX=vw-$TAG PORT_PREFIX=w
  local k=0 o
  for o in $(shuf -i 1-1022 -n $((WIDE_HOSTS + 10))); do
    ((o % 256 == 0 || o % 256 == 255)) && continue
    ((++k > WIDE_HOSTS)) && break
    ADDR[k]=10.216.$((SUBNET % 64 * 4 + o / 256)).$((o % 256))
  done
  for ((i = 1; i <= WIDE_HOSTS; i++)); do add_host "$i" || die "cannot set up host $i on the /22"; done
  for ((i = 1; i <= WIDE_HOSTS; i++)); do launch_host "$i"; sleep "$OFFICE_START_GAP"; done
  for ((i = 1; i <= WIDE_HOSTS; i++)); do wait_listening "$i" || die "$FAIL"; done
  tf=$(first_stamp 1 "listening on port 8683")
  ROW[wide_meet]=$(meet_all "$WIDE_HOSTS" "$WIDE_MEET_LIMIT" "$tf")
  ADDR=()
}

if [[ ${BENCH_DISCOVERY_ONLY:-} != office ]]; then
  run_small
  clear_network
  run_scale
  clear_network
fi
((quick)) && [[ ${BENCH_DISCOVERY_ONLY:-} != office ]] || { run_office; clear_network; }
[[ -t 2 ]] && printf '\r\033[K' >&2

echo "Velumo discovery benchmark$( ((quick)) && echo ' (quick)')"
if [[ -n ${ROW[meet]:-} ]]; then
echo "hosts: network namespaces on one private bridge, 10.213.$SUBNET.0/28; times from the serve lines' arrival"
row "$HOSTS hosts: last listening -> all see all online" "${ROW[meet]}"
row "a 6th host joins: listening -> all others see it" "${ROW[join_seen]}"
[[ -n ${ROW[join_sees]} ]] && row "a 6th host joins: listening -> it sees all others" "${ROW[join_sees]}"
row "idle with 5 peers, host 1, CPU over $IDLE_SECS s" "${ROW[idle_cpu]:-n/a}"
row "idle with 5 peers, host 1, resident memory (VmRSS)" "${ROW[idle_rss]:-n/a}"
row "idle, all 6 instances" "${ROW[idle_all]:-n/a}"
row "SIGTERM: -> offline on the 5 others (goodbye)" "${ROW[term]}"
row "SIGKILL: -> offline on the 4 others" "${ROW[kill]}"
echo "$SCALE_HOSTS hosts: 10.214.$SUBNET.0/26, idle figures per instance once all see all"
row "$SCALE_HOSTS hosts: last listening -> all see all online" "${ROW[scale_meet]}"
row "idle, CPU over $SCALE_IDLE_SECS s" "${ROW[scale_cpu]:-n/a}"
row "idle, resident memory (VmRSS)" "${ROW[scale_rss]:-n/a}"
row "idle, TCP connections opened per minute" "${ROW[scale_out]:-n/a}"
row "idle, TCP connections accepted per minute" "${ROW[scale_in]:-n/a}"
row "idle, UDP datagrams sent per minute" "${ROW[scale_udp]:-n/a}"
row "what host $SCALE_HOSTS (never announces) sees" "${ROW[scale_windows]:-n/a}"
fi
if [[ -n ${ROW[office_meet]:-} ]]; then
echo "$OFFICE_HOSTS hosts: 10.215.$SUBNET.0/24, started $OFFICE_GROUP a second; host $OFFICE_HOSTS never announces (a Windows peer)"
echo "  pair figures: every instance that runs and announces, about every host of the group"
row "every host lists all others, after the first start" "${ROW[office_meet]}"
row "every host lists all others, after the last start" "${ROW[office_meet_last]}"
row "live hosts shown offline (meet and idle)" "${ROW[office_false]} lines"
row "idle, CPU over $OFFICE_IDLE_SECS s" "${ROW[office_cpu]:-n/a}"
row "idle, resident memory (VmRSS)" "${ROW[office_rss]:-n/a}"
row "idle, TCP connections opened per minute" "${ROW[office_out]:-n/a}"
row "idle, TCP connections accepted per minute" "${ROW[office_in]:-n/a}"
row "idle, UDP datagrams sent per minute" "${ROW[office_udp]:-n/a}"
row "what the peer that never announces sees" "${ROW[office_windows]:-n/a}"
row "$OFFICE_GROUP stop (SIGTERM): -> offline, pairs" "${ROW[office_term]}"
row "$OFFICE_GROUP die (SIGKILL): -> offline, pairs" "${ROW[office_kill]}"
row "$OFFICE_GROUP new machines: listening -> seen, pairs" "${ROW[office_join]}"
row "$OFFICE_GROUP new machines: connects their listeners dropped" "${ROW[office_join_drops]}"
row "$WIDE_HOSTS hosts over a /22: all see all, after the first start" "${ROW[wide_meet]}"
fi
exit 0
