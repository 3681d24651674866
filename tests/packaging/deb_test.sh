#!/usr/bin/env bash
# Builds the Debian package from the build tree with cpack and checks its
# files and dependencies (packaging/check-deb.sh). Skipped (77) without the
# Debian tools. Usage: deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=${1:?} source=${2:?}
for tool in dpkg-deb dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
"$source/packaging/check-deb.sh" "$out"/velumo_*.deb
