#!/usr/bin/env bash
# Installs, builds and runs every test; the exit code is the tests' result.
set -euo pipefail
cd "$(dirname "$0")"
scripts/build.sh
jobs=$(nproc)
scripts/in-netns.sh ctest --test-dir build --output-on-failure -j "$jobs" "$@"
