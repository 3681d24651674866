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
# Last, wifi: the delay line as a Wi-Fi link (LAN_WIFI_LINE), with the large
# file of the loopback rows and a folder of 1 MiB files besides.
LAN_DELAYS=${BENCH_LAN_DELAYS:-0.5 LR1 line240 wifi}
if ((${BENCH_QUICK:-0})); then LAN_FILE_MIB=64 LAN_MIB_FILES=50; else LAN_FILE_MIB=256 LAN_MIB_FILES=200; fi
LAN_FILE_PEERS="velumo velumonospin socat socat1m"
LAN_FOLDER_PEERS="velumo velumonospin velumostrict tarsocat rsync"
# 1.5 ms +- 0.5 ms each way (a ping about 3 ms, +- 1 ms), 0.5 % of the
# frames lost and 200 Mbit/s, each way; a frame that would wait more than
# 20 ms for the link drops (the line's default), as a bulk copy fills that.
LAN_WIFI_LINE="1500 --jitter 500 --loss 0.5 --rate 200"
LAN_WIFI_FILE_PEERS="velumo socat socat1m"
LAN_WIFI_FOLDER_PEERS="velumo velumostrict tarsocat rsync"
LAN_TX=vlm-lan-tx LAN_RX=vlm-lan-rx
LAN_FAIL='' LAN_LINE_PID='' LAN_LINE_CHECK='' LAN_LINE_CHECK_FAIL=''
declare -A LAN_RTT LAN_RTT_LOADED LAN_LINE_COUNTS

# What a block measures: LAN_B_FILE (and its MiB), LAN_B_FILE_PEERS,
# LAN_B_FOLDER_PEERS and LAN_B_MIB_PEERS (the folder of 1 MiB files; none
# but over Wi-Fi).
lan_block() {  # DELAY
  if [[ $1 == wifi ]]; then
    LAN_B_FILE=$TMPFS/src/bigfile.bin LAN_B_MIB=$FILE_MIB LAN_B_FILE_PEERS=$LAN_WIFI_FILE_PEERS
    LAN_B_FOLDER_PEERS=$LAN_WIFI_FOLDER_PEERS LAN_B_MIB_PEERS=$LAN_WIFI_FOLDER_PEERS
  else
    LAN_B_FILE=$TMPFS/src/lanfile.bin LAN_B_MIB=$LAN_FILE_MIB LAN_B_FILE_PEERS=$LAN_FILE_PEERS
    LAN_B_FOLDER_PEERS=$LAN_FOLDER_PEERS LAN_B_MIB_PEERS=''
  fi
}

lan_tmpfs_mib() {  # what lan_sources and the copies of it take on the tmpfs
  part lan && echo $((2 * LAN_FILE_MIB + 2 * LAN_MIB_FILES)) || echo 0
}

lan_sources() {  # DIR: the LAN rows' file and folder of 1 MiB files, cut from the large file
  head -c $((LAN_FILE_MIB << 20)) "$1/src/bigfile.bin" >"$1/src/lanfile.bin" &&
    mkdir -p "$1/src/mibfiles" &&
    head -c $((LAN_MIB_FILES << 20)) "$1/src/bigfile.bin" | split -b 1M -a 4 -d - "$1/src/mibfiles/m"
}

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

lan_ping() {  # COUNT INTERVAL: "loss-% min avg max mdev" of that many pings, in ms
  ip netns exec "$LAN_TX" ping -c "$1" -i "$2" -W 1 -q "$LAN_ADDR" 2>/dev/null |
    awk '/packet loss/ { for (i = 1; i <= NF; i++) if ($i ~ /%$/) loss = $i + 0 }
         /^rtt/ { split($4, v, "/"); rtt = v[1] " " v[2] " " v[3] " " v[4] }
         END { print loss + 0, (rtt == "" ? "- - - -" : rtt) }'
}

lan_line_args() {  # DELAY: the delay line's arguments for that block, or nothing
  case $1 in
    wifi) echo "$LAN_WIFI_LINE" ;;
    line*) echo "${1#line}" ;;
  esac
}

# lan_line_start ARGS...: the delay line with ARGS (delay and options) in
# place of the switch and filter, with a ping through it.
lan_line_start() {
  local d=$WORK/lan
  lan_line_stop
  ip link set vlm-ta down && ip link set vlm-tb down || return 1
  "$d/delay_line" vlm-da vlm-db "$@" 3600 </dev/null >"$d/delay_line.log" 2>&1 &
  LAN_LINE_PID=$!
  PIDS+=("$LAN_LINE_PID")
  ip link set vlm-da up && ip link set vlm-db up || return 1
  ip netns exec "$LAN_TX" ping -c 3 -W 1 -q "$LAN_ADDR" >/dev/null 2>&1
}

# Ends the delay line, if one runs; LAN_LINE_TOLD: what it said it carried.
lan_line_stop() {
  [[ -n $LAN_LINE_PID ]] || return 0
  kill -TERM "$LAN_LINE_PID" 2>/dev/null
  wait "$LAN_LINE_PID" 2>/dev/null
  LAN_LINE_PID=''
  LAN_LINE_TOLD=$(grep -E '^(A2B|B2A): ' "$WORK/lan/delay_line.log" | paste -sd ';' | sed 's/;/; /g')
  ip link set vlm-da down && ip link set vlm-db down
}

lan_delay() {  # DELAY: wirefilter's delay from now on, as -d takes it, or a line's block
  local d=$WORK/lan args
  args=$(lan_line_args "$1")
  if [[ -n $args ]]; then
    # shellcheck disable=SC2086  # the arguments, split
    lan_line_start $args
    return
  fi
  lan_line_stop
  ip link set vlm-ta up && ip link set vlm-tb up || return 1
  printf 'delay %s\n' "$1" | socat -t 1 - "UNIX-CONNECT:$d/wirefilter.ctl" 2>/dev/null |
    grep -q '^VDEwf\$ 1000 Success'
}

lan_link_text() {  # DELAY: what carries the link at that delay
  case $1 in
    wifi) echo "the bench's delay line as Wi-Fi ($LAN_WIFI_LINE)" ;;
    line*) echo "the bench's delay line, ${1#line} us each way" ;;
    *) echo "vde_switch + wirefilter -d $1" ;;
  esac
}

# The delay line's options, checked once before a block that uses them, by
# what crosses the line: pings through 1 ms +- 0.5 ms each way with a tenth
# of the frames lost one way only must show that delay, that spread and that
# loss; a TCP copy through a line of 100 Mbit/s must keep to that rate, and
# with a jitter of 90 us on frames 121 us apart none may overtake another
# (its queue long enough to drop none, no segment may come out of order).
# LAN_LINE_CHECK says what was seen; LAN_LINE_CHECK_FAIL what was wrong.
lan_line_check() {
  local p rx t0 t1 i mbit ofo bytes=$((16 << 20)) port=9002
  LAN_LINE_CHECK_FAIL=''
  lan_line_start 1000 --jitter 500 --loss 10/0 || { LAN_LINE_CHECK_FAIL="the line did not start"; return 1; }
  # "loss-% min first-quartile median third-quartile share-within-1-3-ms"
  read -ra p <<<"$(ip netns exec "$LAN_TX" ping -c 400 -i 0.005 -W 1 -n "$LAN_ADDR" 2>/dev/null |
    awk '/ time=/ { sub(/.*time=/, ""); print $1 + 0 }' | sort -g |
    awk '{ t[++n] = $1; if ($1 >= 0.95 && $1 <= 3.2) in13++ }
         END { if (!n) { print 100, "- - - - 0"; exit }
               printf "%.1f %s %s %s %s %.0f\n", (400 - n) / 4, t[1], t[int(n / 4) + 1], t[int(n / 2) + 1],
                 t[int(3 * n / 4) + 1], in13 / n * 100 }')"
  lan_line_stop
  LAN_LINE_CHECK="ping through 1 ms +- 0.5 ms, 10 % lost one way: median ${p[3]} ms (quartiles ${p[2]}-${p[4]},"
  LAN_LINE_CHECK+=" least ${p[1]}, ${p[5]} % within 1-3 ms), ${p[0]} % lost; the line: $LAN_LINE_TOLD"
  LAN_LINE_CHECK_FAIL=$(awk -v loss="${p[0]}" -v min="${p[1]}" -v q1="${p[2]}" -v med="${p[3]}" -v q3="${p[4]}" \
    -v within="${p[5]}" -v told="$LAN_LINE_TOLD" '
    BEGIN {
      # 400 pings: 40 lost, sd 6; the round trip 2 ms +- 1 ms, two even
      # spreads added: quartiles 1.71 and 2.29 ms. Not the mean nor the
      # longest: on a busy machine a ping may wait for a core.
      if (med == "-") { print "no ping came back"; exit }
      if (loss < 5 || loss > 16) print "loss " loss " %, not near 10 %"
      if (min < 0.95) print "a round trip of " min " ms, under 1 ms"
      if (med < 1.8 || med > 2.3) print "median round trip " med " ms, not near 2 ms"
      if (q3 - q1 < 0.35 || q3 - q1 > 0.85) print "quartiles " q1 "-" q3 " ms, not near 1.71-2.29 ms"
      if (within < 85) print "only " within " % of round trips within 1-3 ms"
      n = split(told, w, /[ ,;]+/)
      for (i = 1; i <= n; i++) if (w[i] ~ /^(A2B|B2A):$/) { d = substr(w[i], 1, 3); f[d] = w[i + 1] + 0; l[d] = w[i + 3] + 0 }
      if (f["A2B"] == 0 || l["B2A"] != 0 || l["A2B"] < f["A2B"] * 0.05 || l["A2B"] > f["A2B"] * 0.16)
        print "the line lost frames in other shares than 10 % and none (" told ")"
    }' | paste -sd ';' | sed 's/;/; /g')
  [[ -z $LAN_LINE_CHECK_FAIL ]] || return 1
  lan_line_start 100 --rate 100 --jitter 90 --queue-ms 2000 || { LAN_LINE_CHECK_FAIL="the line did not start"; return 1; }
  ofo=$(lan_out_of_order)
  ip netns exec "$LAN_RX" socat -u "TCP-LISTEN:$port,bind=$LAN_ADDR,reuseaddr" STDOUT >/dev/null 2>&1 &
  rx=$!
  for ((i = 0; i < 100; i++)); do
    ip netns exec "$LAN_RX" ss -Hltn "sport = :$port" 2>/dev/null | grep -q . && break
    sleep 0.02
  done
  t0=$EPOCHREALTIME
  head -c "$bytes" "$TMPFS/src/bigfile.bin" |
    timeout 20 ip netns exec "$LAN_TX" socat -u STDIN "TCP:$LAN_ADDR:$port" 2>/dev/null
  wait_within 20 "$rx"   # the receiver has it all when it ends
  t1=$EPOCHREALTIME
  lan_line_stop
  mbit=$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f", b * 8 / (z - a) / 1e6 }')
  ofo=$(($(lan_out_of_order) - ofo))
  LAN_LINE_CHECK+="; TCP through 100 Mbit/s +- 90 us: $mbit Mbit/s, $ofo segments out of order; the line: $LAN_LINE_TOLD"
  # TCP's payload is 1448 of each 1514-byte frame: 95.6 Mbit/s at most
  awk -v m="$mbit" 'BEGIN { exit !(m < 80 || m > 97) }' &&
    LAN_LINE_CHECK_FAIL="TCP through a line of 100 Mbit/s: $mbit Mbit/s"
  [[ $LAN_LINE_TOLD == *" 0 dropped; "*" 0 dropped" ]] || LAN_LINE_CHECK_FAIL+="${LAN_LINE_CHECK_FAIL:+; }the line dropped frames"
  ((ofo == 0)) || LAN_LINE_CHECK_FAIL+="${LAN_LINE_CHECK_FAIL:+; }$ofo segments came out of order"
  [[ -z $LAN_LINE_CHECK_FAIL ]]
}

lan_out_of_order() {  # the segments the receiver's TCP has queued out of order so far
  ip netns exec "$LAN_RX" cat /proc/net/netstat |
    awk '$1 == "TcpExt:" && !named++ { for (i = 2; i <= NF; i++) col[$i] = i; next }
         $1 == "TcpExt:" { print $col["TCPOFOQueue"] }'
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
    if [[ $(lan_line_args "$delay") == *--* && -z $LAN_LINE_CHECK ]]; then
      progress "checking the delay line's options"
      lan_line_check || FAILED=1
    fi
    # From no delay: a direction the setting leaves out keeps none.
    if [[ $(lan_line_args "$delay") == *--* && -n $LAN_LINE_CHECK_FAIL ]]; then
      LAN_RTT[$delay]="(delay line check failed)"
      continue
    fi
    if { [[ -z $(lan_line_args "$delay") ]] && ! lan_delay 0; } || ! lan_delay "$delay"; then
      LAN_RTT[$delay]="(delay not set)"
      continue
    fi
    LAN_RTT[$delay]=$(lan_ping 50 0.02)
    lan_block "$delay"
    for k in $LAN_B_FILE_PEERS; do measure "lan$delay:file:$k" "$k" "$LAN_B_FILE"; done
    for k in $LAN_B_FOLDER_PEERS; do measure "lan$delay:folder:$k" "$k" "$TMPFS/src/smallfiles"; done
    for k in $LAN_B_MIB_PEERS; do measure "lan$delay:mibfolder:$k" "$k" "$TMPFS/src/mibfiles"; done
    LAN_RTT_LOADED[$delay]=$(lan_ping 50 0.02)
    LAN_LINE_TOLD=''
    lan_line_stop
    LAN_LINE_COUNTS[$delay]=$LAN_LINE_TOLD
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
  local delay before after
  if [[ -n $LAN_FAIL ]]; then
    echo
    echo "delayed link: not measured ($LAN_FAIL)"
    return
  fi
  for delay in $LAN_DELAYS; do
    echo
    read -ra before <<<"${LAN_RTT[$delay]:-}"
    read -ra after <<<"${LAN_RTT_LOADED[$delay]:-}"
    if ((${#before[@]} < 5)); then
      echo "delayed link: two namespaces, $(lan_link_text "$delay"); not measured ${LAN_RTT[$delay]:-}"
      [[ -n $LAN_LINE_CHECK_FAIL ]] && echo "  delay line check failed: $LAN_LINE_CHECK_FAIL ($LAN_LINE_CHECK)"
      continue
    fi
    echo "delayed link: two namespaces, $(lan_link_text "$delay");" \
         "mean ping round trip ${before[2]} ms before, ${after[2]:-?} ms after the rows; data on tmpfs"
    if [[ $delay == wifi ]]; then
      echo "  pings before the rows: ${before[1]}-${before[3]} ms, mdev ${before[4]} ms, ${before[0]} % lost"
      echo "  delay line check: $LAN_LINE_CHECK"
    fi
    [[ -n ${LAN_LINE_COUNTS[$delay]:-} ]] &&
      echo "  the delay line over the rows (B2A carries the data): ${LAN_LINE_COUNTS[$delay]}"
    lan_block "$delay"
    print_file_rows "lan$delay" "$((LAN_B_MIB << 20))" "$LAN_B_FILE_PEERS"
    print_folder_rows "lan$delay" folder "$FILES" "4 KiB" "$LAN_B_FOLDER_PEERS"
    lan_cpu_per_file "lan$delay" folder "$FILES" "$LAN_B_FOLDER_PEERS"
    if [[ -n $LAN_B_MIB_PEERS ]]; then
      print_folder_rows "lan$delay" mibfolder "$LAN_MIB_FILES" "1 MiB" "$LAN_B_MIB_PEERS" \
        $((1 << 20)) "$((LAN_B_MIB << 20))"
      lan_cpu_per_file "lan$delay" mibfolder "$LAN_MIB_FILES" "$LAN_B_MIB_PEERS"
    fi
  done
}

# CPU per file of the folder rows of PLACE:KIND, each side, the packets per
# file on the link and the CPU of what forwards them.
lan_cpu_per_file() {  # PLACE KIND FILES PEERS
  local k cols
  printf '\n  %-24s %14s %14s %14s %14s\n' "per file, delayed link" "send CPU" "receive CPU" \
    "link packets" "link CPU"
  # link CPU: of the switch and filter or the delay line, 100 % = one core
  for k in $4; do
    [[ -n ${RESULT[$1:$2:$k]:-} ]] || continue
    read -ra cols <<<"${RESULT[$1:$2:$k]}"
    awk -v l="${LABELS[$k]}" -v n="$3" -v s="${cols[0]}" -v a="${cols[2]}" -v b="${cols[4]}" \
      -v p="${cols[5]:--}" -v t="${cols[6]:--}" -v hz="$LAN_TICKS" '
      function us(c) { return c == "-" ? "?" : sprintf("%.0f us", c / n * 1e6) }
      BEGIN { printf "  %-24s %14s %14s %14s %14s\n", l, us(a), us(b),
                p == "-" ? "?" : sprintf("%.1f", p / n),
                t == "-" ? "?" : sprintf("%.0f %%", t / hz / s * 100) }'
  done
}
