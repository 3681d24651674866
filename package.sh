#!/usr/bin/env bash
# Builds the Debian package of Velumo into build-package/ and checks it: its
# file list and dependencies, then lintian. Installs what it needs when run
# as root (the build's packages plus dpkg-dev, lintian, fakeroot).
set -euo pipefail
cd "$(dirname "$0")"

tools=(dpkg-dev lintian file)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if (( ${#missing[@]} )); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "package.sh: missing packages; run: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
scripts/install-deps.sh

# Debian's hardening and optimisation flags, as a package build would use.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS; _FORTIFY_SOURCE is in there.
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
build_dir=${BUILD_DIR:-build-package}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build_dir"
rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB)
deb=$(ls "$build_dir"/velumo_*.deb)

packaging/check-deb.sh "$deb"
echo "== lintian"
lintian --fail-on error,warning --info "$deb"
echo "package.sh: $deb"
