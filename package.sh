#!/usr/bin/env bash
# Builds the Debian package of Velumo into build-package/ and checks it: its
# file list and dependencies, then lintian. Installs what it needs when run
# as root (the build's packages plus dpkg-dev, lintian, fakeroot).
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
scripts/install-deps.sh packaging/packages.txt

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
