#!/usr/bin/env bash
# Runs the installed velumo-cli serve as the user unit confines it, as far
# as a test without a user manager can: the unit's ReadWritePaths the only
# writable places of a read-only file system (ProtectSystem=strict), a
# /tmp of its own (PrivateTmp), no new privileges, the unit's UMask; in a
# network namespace of its own, and only the unit's address families
# (RestrictAddressFamilies, through ONLY_FAMILIES). A file sent to it must
# arrive.
# Usage: unit_sandbox.sh UNIT_FILE BIN_DIR ONLY_FAMILIES   (root; 77 = skipped)
set -euo pipefail
unit=${1:?} bin=${2:?} only_families=${3:?}
[[ $(id -u) == 0 ]] || { echo "skip: needs root for mount and network namespaces"; exit 77; }
# Not below /tmp: the sandbox puts a /tmp of its own over it.
work=$(mktemp -d -p /var/tmp)
trap 'rm -rf "$work"' EXIT
home=$work/home runtime=$work/run
mkdir -p "$home" "$runtime" "$work/bin" && chmod 700 "$runtime"
# The program may be installed below /tmp, which the sandbox hides.
cp "$bin/velumo-cli" "$only_families" "$work/bin/"
bin=$work/bin

setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
[[ $(setting ProtectSystem) == strict ]] || { echo "FAIL: the unit is not ProtectSystem=strict"; exit 1; }
[[ $(setting PrivateTmp) == yes ]] || { echo "FAIL: the unit has no PrivateTmp"; exit 1; }
[[ $(setting NoNewPrivileges) == yes ]] || { echo "FAIL: the unit allows new privileges"; exit 1; }
writable=$(setting ReadWritePaths)
writable=${writable//%h/$home}
writable=${writable//%t/$runtime}
umask_value=$(setting UMask)
families=$(setting RestrictAddressFamilies)
[[ -n $families ]] || { echo "FAIL: the unit allows every address family"; exit 1; }

unshare --net --mount bash -euo pipefail -s -- "$bin" "$home" "$runtime" "$umask_value" "$families" $writable <<'SANDBOX'
bin=$1 home=$2 runtime=$3 umask_value=$4 families=$5
shift 5
ip link set lo up
mount --make-rprivate /
# Every mount read-only but the kernel's own, then the unit's writable
# places writable again.
findmnt -rno TARGET | sort -r | while read -r target; do
  case $target in /proc*|/sys*|/dev*) continue ;; esac
  mount -o remount,bind,ro "$target" 2>/dev/null || mount --bind -o ro "$target" "$target" 2>/dev/null || true
done
for path in "$@"; do
  mount --bind "$path" "$path"
  mount -o remount,bind,rw "$path"
done
mount -t tmpfs tmpfs /tmp
if touch /usr/velumo-probe 2>/dev/null || touch "$home/../outside" 2>/dev/null; then
  echo "FAIL: the sandbox left the system writable"; exit 1
fi
umask "$umask_value"
out=$home/serve.out
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$runtime \
  setpriv --no-new-privs "$bin/only-families" $families -- "$bin/velumo-cli" serve >"$out" 2>"$home/serve.err" &
serve=$!
for _ in $(seq 100); do grep -q '^listening on port 8683' "$out" && break; sleep 0.1; done
grep -q '^listening on port 8683' "$out" || { echo "FAIL: serve did not listen: $(cat "$home/serve.err")"; exit 1; }
printf 'from the unit test\n' >/tmp/unit-sent.txt
HOME=/tmp XDG_CONFIG_HOME=/tmp/.config "$bin/velumo-cli" send 127.0.0.1 /tmp/unit-sent.txt >/dev/null
stored=$(sed -n 's/^finished task [0-9]*: //p' "$out" | head -n 1)
for _ in $(seq 50); do [[ -n $stored ]] && break; sleep 0.1; stored=$(sed -n 's/^finished task [0-9]*: //p' "$out" | head -n 1); done
kill -TERM "$serve"; wait "$serve" || { echo "FAIL: serve ended with $?: $(cat "$home/serve.err")"; exit 1; }
[[ $stored == "$home"/* ]] || { echo "FAIL: stored as '$stored': $(cat "$out")"; exit 1; }
[[ $(cat "$stored") == 'from the unit test' ]] || { echo "FAIL: $stored holds something else"; exit 1; }
echo "received under the unit's confinement: $stored (mode $(stat -c %a "$stored")); $(head -n 1 "$out")"
SANDBOX
