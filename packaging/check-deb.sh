#!/usr/bin/env bash
# Checks a built velumo .deb: the files it holds (exactly the list in
# file-list.txt beside this script), their owners and modes, and the
# dependencies the programs need at run time.
set -euo pipefail
deb=${1:?usage: check-deb.sh PACKAGE.deb}
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() { echo "check-deb: $*" >&2; failures=$((failures + 1)); }

listing=$(dpkg-deb --contents "$deb")
files=$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' <<<"$listing" | LC_ALL=C sort)
if ! diff_out=$(diff <(LC_ALL=C sort "$here/file-list.txt") <(echo "$files")); then
  fail "file list differs from file-list.txt (< expected, > in the package):"$'\n'"$diff_out"
fi
while read -r mode owner _ _ _ path _; do
  [[ $owner == root/root ]] || fail "$path is owned by $owner"
  case $mode in
    d*) want=drwxr-xr-x ;;
    *) [[ $path == ./usr/bin/* ]] && want=-rwxr-xr-x || want=-rw-r--r-- ;;
  esac
  [[ $mode == "$want" ]] || fail "$path has mode $mode, wants $want"
done <<<"$listing"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == velumo ]] || fail "Package is '$(field Package)'"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
# The package names alone, without versions or alternatives' bars.
names=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/^ +//; s/ +$//')
# Every shared library the programs load must come from a package in Depends
# (zlib and JsonCpp show up here once a program links code that uses them).
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
cache=$(ldconfig -p)
for program in "$unpacked"/usr/bin/*; do
  for soname in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    lib=$(awk -v n="$soname" '$1 == n && $NF ~ /^\// { print $NF; exit }' <<<"$cache")
    [[ -n $lib ]] || { fail "$(basename "$program") needs $soname, which is not installed here"; continue; }
    owner=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | head -1 | cut -d: -f1) || true
    [[ -n $owner ]] || owner=$(dpkg -S "$lib" 2>/dev/null | head -1 | cut -d: -f1) || true
    grep -Fqx "$owner" <<<"$names" || fail "$(basename "$program") needs $soname of '$owner', not in Depends"
  done
done
for want in libqt6widgets6 libqt6gui6 libqt6core6 libqt6dbus6; do
  grep -Fqx "$want" <<<"$names" || fail "Depends lacks $want: $depends"
done
# What the dynamic section cannot show: Qt loads its X11 platform plugin at
# run time; the package that holds it here must be a dependency.
xcb_owner=$(dpkg -S '*/qt6/plugins/platforms/libqxcb.so' 2>/dev/null | head -1 | cut -d: -f1) || true
if [[ -z $xcb_owner ]]; then
  fail "no Qt xcb platform plugin installed here to check against"
elif ! grep -Fqx "$xcb_owner" <<<"$names"; then
  fail "Depends lacks $xcb_owner, which holds the Qt xcb platform plugin"
fi
grep -q 'fonts-noto-cjk' <<<"$(field Recommends) $depends" || fail "neither Depends nor Recommends names fonts-noto-cjk"

echo "== $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Architecture Installed-Size Depends Recommends Suggests Section
echo "$files"
if (( failures )); then
  echo "check-deb: $failures problem(s)" >&2
  exit 1
fi
echo "check-deb: ok"
