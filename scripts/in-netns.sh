#!/usr/bin/env bash
# Runs a command inside a fresh network namespace that has only loopback, so
# that nothing it starts (discovery sweeps above all) can reach a real network.
# Root uses a plain new namespace; other users try a user namespace. When
# neither works the command runs as it is, with VELUMO_NETNS=0 in its
# environment, so that tests which would sweep a network skip themselves.
set -euo pipefail
if [[ "${VELUMO_NETNS:-}" == "1" ]]; then
  exec "$@"   # already isolated
fi
run_inside='ip link set lo up && export VELUMO_NETNS=1 && exec "$@"'
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c "$run_inside" bash "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- bash -c "$run_inside" bash "$@"
fi
echo "warning: no network namespace available; tests that need one will skip" >&2
export VELUMO_NETNS=0
exec "$@"
