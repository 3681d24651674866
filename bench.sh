#!/usr/bin/env bash
# Builds Velumo, installs the reference tools and measures transfers over
# loopback: one large file against socat (with 128 KiB and 1 MiB blocks), a
# local cp of it, scp and an HTTP PUT, and a folder of small files against
# tar|socat and rsync, with the data on tmpfs and then on the disk (with
# socat followed by a sync of the copy as the durable reference). Every peer
# runs on 127.0.0.1 inside a private network namespace.
# Then the same over a delayed link between two namespaces of the run
# (bench/lan.sh: vde_switch + wirefilter), at two delays on either side of a
# 0.5 ms round trip (wirefilter keeps packets for whole milliseconds only),
# velumo with and without its brief spins, with CPU per file of each side,
# the packets per file on the link and the CPU its switch and filter used;
# then over the bench's own delay line: a 0.5 ms round trip, and Wi-Fi
# (3 ms +- 1 ms, 0.5 % loss, 200 Mbit/s) with the large file, the small
# files and 200 files of 1 MiB, once the line's options pass their check.
# Then the discovery rows (bench/discovery.sh): hosts on a private bridge of
# network namespaces meeting, leaving and dying, an idle instance's cost, and
# 50 instances on one network.
# Figures are ratios to the references measured in the same run; the exit
# status is non-zero only when a transfer failed, a discovery host did not come
# up, a run could not be set up, or the delay line failed its check.
#
#   ./bench.sh            1 GiB file, 2000 files of 4 KiB, median of 3 runs
#   ./bench.sh --quick    128 MiB file, 500 files, 50 of 1 MiB, one run
#
# Parts of it alone, by environment:
#   BENCH_PARTS="tmpfs disk lan discovery"   the parts that run (default all)
#   BENCH_LAN_DELAYS="0.5 LR1 line240 wifi"  the delayed-link blocks
# e.g. the Wi-Fi block alone: BENCH_PARTS=lan BENCH_LAN_DELAYS=wifi ./bench.sh
set -euo pipefail
cd "$(dirname "$0")"

usage() { sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; }

quick=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "bench.sh: unknown argument '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done

scripts/build.sh >&2   # the table alone on stdout

# The reference tools: a list of its own, so the project's build list stays lean.
scripts/install-deps.sh bench/packages.txt

build_dir=$(cd "${BUILD_DIR:-build}" && pwd)
export BENCH_QUICK=$quick
export BENCH_CLI=$build_dir/bin/velumo-cli
export BENCH_DISK_DIR=$build_dir/bench-data
rm -rf "$BENCH_DISK_DIR"
BENCH_WORK=$(mktemp -d /tmp/velumo-bench.XXXXXX)
export BENCH_WORK
# The tmpfs and the processes die with the namespaces; the folders are
# visible from here, so they go here too, whatever happened inside.
trap 'rm -rf "$BENCH_DISK_DIR" "$BENCH_WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# net: only loopback, so nothing can reach a real network (serve sweeps
# subnets); mount: the tmpfs is private; pid: nothing outlives the run.
namespaces=(--net --mount --pid --fork --mount-proc --kill-child=TERM)
if [[ $(id -u) -ne 0 ]]; then
  namespaces=(--user --map-root-user "${namespaces[@]}")
fi
if ! unshare "${namespaces[@]}" true 2>/dev/null; then
  echo "bench.sh: cannot create a private network namespace (unshare ${namespaces[*]});" \
       "run it as root" >&2
  exit 1
fi
rc=0
unshare "${namespaces[@]}" -- bench/run.sh || rc=$?
exit "$rc"
