#!/usr/bin/env bash
# Installs, builds and starts the desktop program. Discovery sweeps the local
# subnets; on a shared machine run it in a namespace of its own, as root:
#   unshare --net sh -c 'ip link set lo up; exec ./run.sh'
set -euo pipefail
cd "$(dirname "$0")"
scripts/build.sh
exec build/bin/velumo "$@"
