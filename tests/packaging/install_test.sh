#!/usr/bin/env bash
# Installs the build tree into a DESTDIR under /usr and checks what lands
# there: exactly the files of packaging/file-list.txt, a unit and a desktop
# entry that name the installed program, icons of the sizes their folders
# say, manual pages that render without warnings.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=${1:?} source=${2:?}
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
usr=$dest/usr

if ! out=$(diff <(LC_ALL=C sort "$source/packaging/file-list.txt") \
               <(cd "$dest" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)); then
  fail "installed files differ from packaging/file-list.txt (< expected, > installed):"$'\n'"$out"
fi
for program in velumo velumo-cli; do
  [[ -x $usr/bin/$program ]] || fail "bin/$program is not executable"
done
"$usr/bin/velumo-cli" --help | grep -q '^  serve' || fail "installed velumo-cli --help does not list serve"
version=$("$usr/bin/velumo-cli" --version | awk '{ print $2 }')

# The unit starts the installed receiver and is enabled by nothing.
unit=$usr/lib/systemd/user/velumo-serve.service
grep -qx 'ExecStart=/usr/bin/velumo-cli serve' "$unit" || fail "unit: $(grep ExecStart "$unit")"
grep -qx 'WantedBy=default.target' "$unit" || fail "unit is not wanted by default.target"
[[ -z $(find "$dest" -path '*.wants*') ]] || fail "the install enables the unit"
if command -v systemd-analyze >/dev/null; then
  # verify looks for ExecStart's program and the Documentation page on this
  # machine: point both at the DESTDIR.
  check=$(mktemp -d)
  sed "s|/usr/bin/|$usr/bin/|" "$unit" >"$check/velumo-serve.service"
  if ! out=$(MANPATH=$usr/share/man XDG_RUNTIME_DIR=$check \
             systemd-analyze --user verify "$check/velumo-serve.service" 2>&1) || [[ -n $out ]]; then
    fail "systemd-analyze verify: $out"
  fi
  # The unit's confinement, as systemd rates it (0 safe .. 10 unconfined).
  exposure=$(XDG_RUNTIME_DIR=$check systemd-analyze security --offline=true --user "$check/velumo-serve.service" 2>&1 |
             sed -n 's/.*Overall exposure level for velumo-serve.service: \([0-9.]*\).*/\1/p')
  if [[ -z $exposure ]] || awk -v e="$exposure" 'BEGIN { exit !(e > 4.0) }'; then
    fail "unit exposure '${exposure}' is above 4.0"
  else
    echo "unit exposure: $exposure"
  fi
  rm -rf "$check"
else
  echo "note: no systemd-analyze, unit not verified"
fi
# And under that confinement it still receives.
set +e
out=$("$source/tests/packaging/unit_sandbox.sh" "$unit" "$usr/bin" "$build/bin/only-families" 2>&1)
status=$?
set -e
case $status in
  0) echo "$out" ;;
  77) echo "note: $out" ;;
  *) fail "unit sandbox: $out" ;;
esac

desktop=$usr/share/applications/velumo.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[[ -x $usr/bin/${exec_line%% *} ]] || fail "desktop entry runs '$exec_line', not an installed program"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[[ -f $usr/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "no scalable icon named '$icon'"
# The application entry claims no file type: the send-with entries of the
# file managers do that, and a claim on folders can make us their opener.
! grep -q '^MimeType=' "$desktop" || fail "desktop entry claims MIME types: $(grep '^MimeType=' "$desktop")"
if command -v desktop-file-validate >/dev/null; then
  out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
  [[ -z $out ]] || fail "desktop-file-validate: $out"
fi

# A PNG's width and height are the big-endian words at bytes 16 and 20.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $1*2^24+$2*2^16+$3*2^8+$4, $5*2^24+$6*2^16+$7*2^8+$8 }'; }
pngs=0
for png in "$usr"/share/icons/hicolor/*/apps/*.png; do
  folder=$(basename "$(dirname "$(dirname "$png")")")
  [[ $(png_size "$png") == "$folder" ]] || fail "$png is $(png_size "$png")"
  pngs=$((pngs + 1))
done
(( pngs >= 4 )) || fail "only $pngs PNG icons"

for page in velumo.1 velumo-cli.1; do
  gz=$usr/share/man/man1/$page.gz
  text=$(MANWIDTH=80 man --warnings -l "$gz" 2>"$dest/warnings") || fail "man -l $page failed"
  [[ ! -s $dest/warnings ]] || fail "man -l $page warns: $(cat "$dest/warnings")"
  grep -q '^NAME' <<<"$text" || fail "$page has no NAME section"
  if grep -q '@[A-Z_]*@' <<<"$text"; then fail "$page holds an unreplaced @VARIABLE@"; fi
  # The footer names the version the programs say they are.
  grep -q "velumo $version" <<<"$text" || fail "$page does not name velumo $version"
done
zcat "$usr/share/man/man1/velumo-cli.1.gz" | grep -q '^\.B serve' || fail "velumo-cli.1 lacks serve"

(( failures == 0 )) || { echo "$failures failure(s)" >&2; exit 1; }
echo "install into DESTDIR: ok"
