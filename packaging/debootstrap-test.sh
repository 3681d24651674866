#!/usr/bin/env bash
# Installs a built velumo .deb into a throwaway Debian bookworm root made
# with debootstrap, then, inside a network namespace of its own (loopback
# only), starts velumo-cli serve there and sends it a file with velumo-cli
# send. Needs root and the Debian mirror; slow (minutes), so it is not part
# of ./test.sh. Usage: packaging/debootstrap-test.sh [PACKAGE.deb]
# KEEP_ROOT=1 keeps the root folder for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:-$(ls build-package/velumo_*.deb 2>/dev/null | head -1)}
[[ -f $deb ]] || { echo "debootstrap-test: no package; run ./package.sh first" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "debootstrap-test: needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y debootstrap
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

root=$(mktemp -d /var/tmp/velumo-root.XXXXXX)
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  if [[ ${KEEP_ROOT:-0} == 1 ]]; then echo "root kept: $root"; else rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT

echo "== debootstrap bookworm into $root"
timeout 900 debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -20 "$root.log"; exit 1; }
rm -f "$root.log"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/velumo.deb"

echo "== apt-get install ./velumo.deb (without recommends: the CJK font is large)"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
timeout 900 in_root sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/velumo.deb' >/dev/null
in_root dpkg -s velumo | grep -E '^(Status|Version|Depends):'
in_root dpkg -L velumo | grep -E '^/usr/(bin|lib/systemd)/'
in_root velumo-cli --help >/dev/null
mount -t proc proc "$root/proc"

# A settings file that puts received files into /srv/incoming.
mkdir -p "$root/root/.config/velumo-cli/data" "$root/srv/incoming" "$root/tmp/out"
printf '[server]\nsavedir=/srv/incoming/\n' >"$root/root/.config/velumo-cli/data/config.ini"
head -c 300000 /dev/urandom >"$root/tmp/out/payload.bin"

echo "== serve and send inside unshare --net"
export root
unshare --net -- bash -euo pipefail -c '
  ip link set lo up
  in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
  in_root velumo-cli serve >"$root/tmp/serve.log" 2>&1 &
  serve=$!
  for _ in $(seq 100); do grep -q "^listening on port" "$root/tmp/serve.log" && break; sleep 0.1; done
  timeout 60 chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp velumo-cli send 127.0.0.1 /tmp/out/payload.bin
  for _ in $(seq 100); do grep -q "^finished task" "$root/tmp/serve.log" && break; sleep 0.1; done
  kill -TERM "$serve"
  wait "$serve" && echo "serve exited 0 on SIGTERM" || { echo "serve exited $?"; exit 1; }
'
echo "-- serve output:"
cat "$root/tmp/serve.log"
cmp "$root/tmp/out/payload.bin" "$root/srv/incoming/payload.bin"
grep -q '^finished task [0-9]*: /srv/incoming/payload.bin$' "$root/tmp/serve.log"
grep -qx stopped "$root/tmp/serve.log"
echo "debootstrap-test: ok (the file arrived intact in the fresh root)"
