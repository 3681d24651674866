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
# Services do not start inside the throwaway root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
timeout 900 chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/velumo.deb' \
  >"$root.apt.log" 2>&1 || { tail -30 "$root.apt.log"; rm -f "$root.apt.log"; exit 1; }
rm -f "$root.apt.log"
in_root dpkg -s velumo | grep -E '^(Status|Version|Depends):'
in_root dpkg -L velumo | grep -E '^/usr/(bin|lib/systemd)/'
in_root velumo-cli --help >/dev/null
# Everything the window needs to start on X11 is there: the programs' and
# the xcb platform plugin's libraries.
plugin=("$root"/usr/lib/*/qt6/plugins/platforms/libqxcb.so)
[[ -e ${plugin[0]} ]] || { echo "debootstrap-test: no Qt xcb platform plugin in the root" >&2; exit 1; }
for elf in /usr/bin/velumo /usr/bin/velumo-cli "${plugin[0]#"$root"}"; do
  libs=$(in_root ldd "$elf")
  missing=$(grep 'not found' <<<"$libs" || true)
  [[ -z $missing ]] || { echo "debootstrap-test: $elf lacks: $missing" >&2; exit 1; }
done
mount -t proc proc "$root/proc"

# A settings file that puts received files into /srv/incoming.
mkdir -p "$root/root/.config/velumo-cli/data" "$root/srv/incoming" "$root/tmp/out"
printf '[server]\nsavedir=/srv/incoming/\n' >"$root/root/.config/velumo-cli/data/config.ini"
head -c 300000 /dev/urandom >"$root/tmp/out/payload.bin"

echo "== serve and send inside unshare --net"
export root
unshare --net -- bash -euo pipefail -c '
  ip link set lo up
  # chroot and env exec, so $! is velumo-cli itself.
  chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 velumo-cli serve >"$root/tmp/serve.log" 2>&1 &
  serve=$!
  trap "kill -KILL $serve 2>/dev/null || true" EXIT
  for _ in $(seq 100); do grep -q "^listening on port" "$root/tmp/serve.log" && break; sleep 0.1; done
  timeout 60 chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp velumo-cli send 127.0.0.1 /tmp/out/payload.bin
  for _ in $(seq 100); do grep -q "^finished task" "$root/tmp/serve.log" && break; sleep 0.1; done
  kill -TERM "$serve"
  status=0
  timeout 20 tail --pid="$serve" -f /dev/null || { echo "serve still runs 20 s after SIGTERM"; exit 1; }
  wait "$serve" || status=$?
  echo "serve exited $status on SIGTERM"
  [[ $status -eq 0 ]]
'
echo "-- serve output:"
cat "$root/tmp/serve.log"
cmp "$root/tmp/out/payload.bin" "$root/srv/incoming/payload.bin"
grep -q '^finished task [0-9]*: /srv/incoming/payload.bin$' "$root/tmp/serve.log"
grep -qx stopped "$root/tmp/serve.log"
echo "debootstrap-test: ok (the file arrived intact in the fresh root)"
