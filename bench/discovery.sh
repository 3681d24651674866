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
# idle instance its CPU, connections per minute and memory. Prints figures
# only; exits non-zero only when a host does not come up. Uses $BENCH_CLI,
# else build/bin/velumo-cli; $BENCH_SCALE_HOSTS changes the 50.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

quick=${BENCH_QUICK:-0}
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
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
address() { echo "$NET_BASE.$1"; }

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
  local d=$WORK/h$i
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
  local i=$1 d=$WORK/h$1 k
  : >"$d/out"
  HOME=$d/home XDG_CONFIG_HOME=$d/config XDG_RUNTIME_DIR=$d/run SERIAL=VD$SUBNET$$X$MASK_LEN$i \
    ip netns exec "${NS[$i]}" /bin/sh -c "$HOST_SH" "$BENCH_CLI" \
    > >(stamp >"$d/out") 2>"$d/err" </dev/null &
  PID[i]=$!
  disown   # no job report when a host is killed on purpose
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

# --- the run ----------------------------------------------------------------------

FAIL=''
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
tck=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
declare -A c0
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

# --- 50 hosts -----------------------------------------------------------------------
# The first network goes; a larger one takes its place on the same bridge.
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
NET_BASE=10.214.$SUBNET MASK_LEN=26 NS_PREFIX=vs-$TAG PORT_PREFIX=s
N=$SCALE_HOSTS
progress "setting up $N hosts"
for ((i = 1; i <= N; i++)); do
  add_host "$i" || die "cannot set up host $i of $N"
done
for ((i = 1; i <= N; i++)); do
  progress "starting host $i of $N"
  start_host "$i" || die "$FAIL"
done
t0=$(first_stamp "$N" "listening on port 8683")

# meet_stamp I COUNT: the stamp at which host I had printed COUNT distinct
# hosts online (nothing when it has not yet).
meet_stamp() {
  awk -v n="$2" '{ l = substr($0, index($0, " ") + 1) }
    l ~ /^host online: / { a = l; sub(/^.* at /, "", a); if (!(a in seen)) { seen[a] = 1; if (++c == n) { print $1; exit } } }' \
    "$WORK/h$1/out"
}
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

# Idle: CPU and resident memory of every instance, and the TCP connections
# it opened and accepted and the datagrams it sent, from its namespace's
# own counters, over the window.
progress "$N hosts idle for $SCALE_IDLE_SECS s"
snmp() {  # I: active opens, passive opens, UDP datagrams sent
  ip netns exec "${NS[$1]}" awk '$1 == "Tcp:" && $2 ~ /^[0-9]/ { a = $6; p = $7 }
    $1 == "Udp:" && $2 ~ /^[0-9]/ { u = $5 } END { print a, p, u }' /proc/net/snmp
}
declare -A s0
for ((i = 1; i <= N; i++)); do c0[$i]=$(cpu_ticks "${PID[$i]}"); s0[$i]=$(snmp "$i"); done
w0=$(now)
sleep "$SCALE_IDLE_SECS"
w1=$(now)
scale=()
for ((i = 1; i <= N; i++)); do
  c1=$(cpu_ticks "${PID[$i]}")
  [[ -n $c1 && -n ${c0[$i]} ]] || continue
  scale+=("$(awk -v a="${c0[$i]}" -v b="$c1" -v t="$tck" -v w0="$w0" -v w1="$w1" -v r="$(rss_kib "${PID[$i]}")" \
    -v s0="${s0[$i]}" -v s1="$(snmp "$i")" 'BEGIN { split(s0, x); split(s1, y); m = (w1 - w0) / 60
      printf "%.3f %.1f %.1f %.1f %.1f", 100 * (b - a) / t / (w1 - w0), r / 1024,
        (y[1] - x[1]) / m, (y[2] - x[2]) / m, (y[3] - x[3]) / m }')")
done
summary() {  # FIELD FORMAT: mean and highest of one column of the idle rows
  printf '%s\n' "${scale[@]}" | awk -v f="$1" -v fmt="$2" '
    { s += $f; if (NR == 1 || $f > h) h = $f } END { if (NR) printf "mean " fmt ", highest " fmt, s / NR, h }'
}
if ((${#scale[@]})); then
  ROW[scale_cpu]="$(summary 1 '%.2f') % of one core"
  ROW[scale_rss]="$(summary 2 '%.1f') MiB"
  ROW[scale_out]=$(summary 3 '%.0f')
  ROW[scale_in]=$(summary 4 '%.0f')
  ROW[scale_udp]=$(summary 5 '%.1f')
fi
for i in "${!PID[@]}"; do kill -TERM "${PID[$i]}" 2>/dev/null; done
[[ -t 2 ]] && printf '\r\033[K' >&2

echo "Velumo discovery benchmark$( ((quick)) && echo ' (quick)')"
echo "hosts: network namespaces on one private bridge, 10.213.$SUBNET.0/28; times from the serve lines' arrival"
row "$HOSTS hosts: last listening -> all see all online" "${ROW[meet]}"
row "a 6th host joins: listening -> all others see it" "${ROW[join_seen]}"
[[ -n ${ROW[join_sees]} ]] && row "a 6th host joins: listening -> it sees all others" "${ROW[join_sees]}"
row "idle with 5 peers, host 1, CPU over $IDLE_SECS s" "${ROW[idle_cpu]:-n/a}"
row "idle with 5 peers, host 1, resident memory (VmRSS)" "${ROW[idle_rss]:-n/a}"
row "idle, all 6 instances" "${ROW[idle_all]:-n/a}"
row "SIGTERM: -> offline on the 5 others (goodbye)" "${ROW[term]}"
row "SIGKILL: -> offline on the 4 others" "${ROW[kill]}"
echo "$N hosts: 10.214.$SUBNET.0/26, idle figures per instance once all see all"
row "$N hosts: last listening -> all see all online" "${ROW[scale_meet]}"
row "idle, CPU over $SCALE_IDLE_SECS s" "${ROW[scale_cpu]:-n/a}"
row "idle, resident memory (VmRSS)" "${ROW[scale_rss]:-n/a}"
row "idle, TCP connections opened per minute" "${ROW[scale_out]:-n/a}"
row "idle, TCP connections accepted per minute" "${ROW[scale_in]:-n/a}"
row "idle, UDP datagrams sent per minute" "${ROW[scale_udp]:-n/a}"
exit 0
