# shellcheck shell=bash
# The LAN rows of ./bench.sh, sourced by run.sh: the receiver and the sender
# in network namespaces of their own, joined by a bridge inside the bench's
# own namespace, with the receiver's link running through vde_switch and
# wirefilter, which delay each direction (this kernel has no netem). No link
# leads out of the bench's namespace. The round trip is measured with ping
# and printed with the rows; velumo runs with and without its brief spins,
# and for the folder also as towards a strict peer (one file after another).

# wirefilter keeps packets for whole milliseconds only: -d 0.25 to 0.75
# give no delay beyond the path through the switch (0.15-0.3 ms round
# trip here), -d 1 about 2.4 ms. So the rows run at -d 0.5 and with 1 ms one
# way only (LR1, about 1.3 ms), on either side of a 0.5 ms round trip, and
# then over the bench's own delay line (bench/delay_line.cpp, line240: 240 us
# each way, a ping takes 0.5 ms) in place of the switch and filter. The
# delay changes through wirefilter's management socket; the round trip of
# each is measured and printed with its rows. Under the load of a folder the
# switch and wirefilter queue: a ping during such a send took 1.4 ms on
# average with no delay set at all, 1.6 ms with LR1.
LAN_DELAYS=${BENCH_LAN_DELAYS:-0.5 LR1 line240}
if ((${BENCH_QUICK:-0})); then LAN_FILE_MIB=64; else LAN_FILE_MIB=256; fi
LAN_FILE_PEERS="velumo velumonospin socat"
LAN_FOLDER_PEERS="velumo velumonospin velumostrict tarsocat rsync"
LAN_TX=vlm-lan-tx LAN_RX=vlm-lan-rx
LAN_FAIL=''
declare -A LAN_RTT LAN_RTT_LOADED

# Two hosts on 10.213.N.0/29: the sender .1 straight on the bridge, the
# receiver .2 behind its vde_switch and wirefilter. Static neighbour entries:
# no ARP has to cross the delayed link first.
lan_setup() {
  local n=$((RANDOM % 256)) d=$WORK/lan mac_tx mac_rx i
  local net=10.213.$n
  mkdir -p "$d"
  # The names of the namespaces live in this mount namespace only, and go
  # with it: nothing is left in the machine's /run.
  mkdir -p /run/netns && mount -t tmpfs -o size=1m,mode=755 lan-netns /run/netns || return 1
  ip netns add "$LAN_TX" && ip netns add "$LAN_RX" || return 1
  ip link add vlm-br type bridge && ip link set vlm-br up || return 1
  ip link add vlm-tx type veth peer name vlm-tx-h &&
    ip link set vlm-tx netns "$LAN_TX" && ip link set vlm-tx-h master vlm-br up || return 1
  # the receiver: veth -> its own bridge -> tap A -> vde_switch -> wirefilter -> tap B -> the bridge
  ip link add vlm-rx type veth peer name vlm-rx-h && ip link set vlm-rx netns "$LAN_RX" || return 1
  ip link add vlm-rxbr type bridge && ip link set vlm-rxbr up && ip link set vlm-rx-h master vlm-rxbr up || return 1
  ip tuntap add dev vlm-ta mode tap && ip tuntap add dev vlm-tb mode tap || return 1
  ip link set vlm-ta master vlm-rxbr up && ip link set vlm-tb master vlm-br up || return 1
  vde_switch --daemon --hub --tap vlm-ta --sock "$d/switch" </dev/null >"$d/switch.log" 2>&1 || return 1
  for ((i = 0; i < 100; i++)); do [[ -S $d/switch/ctl ]] && break; sleep 0.05; done
  setsid -f sh -c 'sleep infinity | wirefilter -v "$1:tap://vlm-tb" -M "$2"' _ "$d/switch" "$d/wirefilter.ctl" \
    </dev/null >"$d/wirefilter.log" 2>&1 || return 1
  for ((i = 0; i < 100; i++)); do [[ -S $d/wirefilter.ctl ]] && break; sleep 0.05; done
  # the delay line's path between the same two bridges, down while the
  # switch's is up (both up would make a loop)
  g++ -O2 -pthread -o "$d/delay_line" "$here/delay_line.cpp" || return 1
  ip tuntap add dev vlm-da mode tap multi_queue && ip tuntap add dev vlm-db mode tap multi_queue || return 1
  ip link set vlm-da master vlm-rxbr && ip link set vlm-db master vlm-br || return 1
  ip -n "$LAN_TX" addr add "$net.1/29" dev vlm-tx && ip -n "$LAN_TX" link set vlm-tx up &&
    ip -n "$LAN_TX" link set lo up || return 1
  ip -n "$LAN_RX" addr add "$net.2/29" dev vlm-rx && ip -n "$LAN_RX" link set vlm-rx up &&
    ip -n "$LAN_RX" link set lo up || return 1
  mac_tx=$(ip -n "$LAN_TX" -br link show vlm-tx | awk '{ print $3 }')
  mac_rx=$(ip -n "$LAN_RX" -br link show vlm-rx | awk '{ print $3 }')
  ip -n "$LAN_TX" neigh replace "$net.2" lladdr "$mac_rx" dev vlm-tx nud permanent &&
    ip -n "$LAN_RX" neigh replace "$net.1" lladdr "$mac_tx" dev vlm-rx nud permanent || return 1
  LAN_ADDR=$net.2
  # wirefilter needs a moment to join its plugs
  for ((i = 0; i < 50; i++)); do
    ip netns exec "$LAN_TX" ping -c 1 -W 1 -q "$LAN_ADDR" >/dev/null 2>&1 && return 0
  done
  echo "no ping across the delayed link" >&2
  return 1
}

lan_rtt() {  # the mean round trip in ms of 50 pings
  ip netns exec "$LAN_TX" ping -c 50 -i 0.02 -q "$LAN_ADDR" 2>/dev/null |
    awk -F'[/ ]' '/^rtt/ { print $8 }'
}

lan_delay() {  # DELAY: wirefilter's delay from now on, as -d takes it, or lineUS
  local d=$WORK/lan
  if [[ $1 == line* ]]; then
    ip link set vlm-ta down && ip link set vlm-tb down || return 1
    pkill -f -- "$d/delay_line" && sleep 0.1
    "$d/delay_line" vlm-da vlm-db "${1#line}" 3600 </dev/null >"$d/delay_line.log" 2>&1 &
    ip link set vlm-da up && ip link set vlm-db up || return 1
    ip netns exec "$LAN_TX" ping -c 3 -W 1 -q "$LAN_ADDR" >/dev/null 2>&1
    return
  fi
  pkill -f -- "$d/delay_line" || true
  ip link set vlm-da down && ip link set vlm-db down && ip link set vlm-ta up && ip link set vlm-tb up || return 1
  printf 'delay %s\n' "$1" | socat -t 1 - "UNIX-CONNECT:$d/wirefilter.ctl" 2>/dev/null |
    grep -q '^VDEwf\$ 1000 Success'
}

lan_link_text() {  # DELAY: what carries the link at that delay
  if [[ $1 == line* ]]; then
    echo "the bench's delay line, ${1#line} us each way"
  else
    echo "vde_switch + wirefilter -d $1"
  fi
}

lan_measure() {
  local k delay saved_peer=$PEER_ADDR
  progress "setting up the delayed link"
  if ! lan_setup >"$WORK/lan-setup.log" 2>&1; then
    LAN_FAIL="set-up failed$(first_line "$WORK/lan-setup.log")"
    return
  fi
  PEER_ADDR=$LAN_ADDR RX_IN=(ip netns exec "$LAN_RX") TX_IN=(ip netns exec "$LAN_TX") LOC=$TMPFS COUNTERS=lan_counters
  for delay in $LAN_DELAYS; do
    # From no delay: a direction the setting leaves out keeps none.
    if { [[ $delay != line* ]] && ! lan_delay 0; } || ! lan_delay "$delay"; then
      LAN_RTT[$delay]="(delay not set)"
      continue
    fi
    LAN_RTT[$delay]=$(lan_rtt)
    for k in $LAN_FILE_PEERS; do measure "lan$delay:file:$k" "$k" "$TMPFS/src/lanfile.bin"; done
    for k in $LAN_FOLDER_PEERS; do measure "lan$delay:folder:$k" "$k" "$TMPFS/src/smallfiles"; done
    LAN_RTT_LOADED[$delay]=$(lan_rtt)
  done
  PEER_ADDR=$saved_peer RX_IN=() TX_IN=() COUNTERS=''
}

# "packets CPU-ticks": the packets the link carried both ways so far, and the
# CPU that the switch and the filter (or the delay line) used, which forward
# each one in user space: the switch and the filter near a core each under
# the load of a folder; the delay line a core whenever frames come, since it
# looks instead of sleeping.
lan_counters() {
  local ticks=0 pid
  for pid in $(pgrep -f -- "$WORK/lan/"); do
    ticks=$((ticks + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$(awk '$1 == "vlm-tb:" || $1 == "vlm-db:" { n += $3 + $11 } END { print n }' /proc/net/dev) $ticks"
}
LAN_TICKS=$(getconf CLK_TCK)

lan_rows() {
  local delay
  if [[ -n $LAN_FAIL ]]; then
    echo
    echo "delayed link: not measured ($LAN_FAIL)"
    return
  fi
  for delay in $LAN_DELAYS; do
    echo
    echo "delayed link: two namespaces, $(lan_link_text "$delay");" \
         "mean ping round trip ${LAN_RTT[$delay]:-?} ms before, ${LAN_RTT_LOADED[$delay]:-?} ms after the rows; data on tmpfs"
    print_location "lan$delay" "$((LAN_FILE_MIB << 20))" "$LAN_FILE_PEERS" "$LAN_FOLDER_PEERS"
    lan_cpu_per_file "lan$delay"
  done
}

# CPU per file of the folder rows of PLACE, each side, the packets per file
# on the link and the CPU of what forwards them.
lan_cpu_per_file() {  # PLACE
  local k cols
  printf '\n  %-24s %14s %14s %14s %14s\n' "per file, delayed link" "send CPU" "receive CPU" \
    "link packets" "link CPU"
  # link CPU: of the switch and filter or the delay line, 100 % = one core
  for k in $LAN_FOLDER_PEERS; do
    [[ -n ${RESULT[$1:folder:$k]:-} ]] || continue
    read -ra cols <<<"${RESULT[$1:folder:$k]}"
    awk -v l="${LABELS[$k]}" -v n="$FILES" -v s="${cols[0]}" -v a="${cols[2]}" -v b="${cols[4]}" \
      -v p="${cols[5]:--}" -v t="${cols[6]:--}" -v hz="$LAN_TICKS" '
      function us(c) { return c == "-" ? "?" : sprintf("%.0f us", c / n * 1e6) }
      BEGIN { printf "  %-24s %14s %14s %14s %14s\n", l, us(a), us(b),
                p == "-" ? "?" : sprintf("%.1f", p / n),
                t == "-" ? "?" : sprintf("%.0f %%", t / hz / s * 100) }'
  done
}
