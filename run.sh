#!/usr/bin/env bash
# Installs, builds and starts the program. Discovery sweeps the local
# subnets; on a shared machine run it as: unshare --net ./run.sh
set -euo pipefail
cd "$(dirname "$0")"
scripts/build.sh
exec build/bin/velumo-cli serve "$@"
