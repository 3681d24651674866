#!/usr/bin/env bash
# scripts/check-layers.sh on small trees: a clean one passes, and one with a
# fault of each kind fails with exactly those files and lines.
# Usage: check_layers_test.sh SOURCE_DIR
set -euo pipefail
check=${1:?}/scripts/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# put TREE PATH LINE...: writes a file of include lines.
put() {
  local file=$1/$2
  shift 2
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" > "$file"
}

# What the layers allow, at every edge of the order.
clean=$work/clean/src
put "$clean" platform/tick.h '#pragma once' '#include <cstdint>' '#include "platform/event.h"'
put "$clean" app/ini_file.cpp '#include "app/ini_file.h"' '#include "platform/tick.h"'
put "$clean" transfer/DiskFile.cpp '  #  include "hosts/host_record.h"' '#include "net/tcp_socket.h"'
put "$clean" discovery/discovery_manager.h '#include "transfer/receive_registry.h"' '#include "hosts/host_table.h"'
put "$clean" web/link_fetch.cpp '#include "hosts/host_record.h"' '#include "net/tcp_socket.h"' '#include <queue>'
put "$clean" server/NetworkServer.cpp '#include "discovery/connection_engine.h"' '#include "web/link_bar.h"'
put "$clean" ui/main_window.cpp '#include <QWidget>' '#include <QtCore/qglobal.h>' '#include "server/session.h"' \
  '#include "app/settings_store.h"' '#include "platform/tick.h"' '#include "ui/popup.h"' '#include "local.h"'
put "$clean" cli/main.cpp '#include "server/session.h"' '#include "gtest/gtest.h"' '#include "server/web_content.h"'
# The public header reaches only clean headers; the core's own inside and
# the server/ gateways may include what is behind the session.
put "$clean" server/session.h '#pragma once' '#include "server/session_views.h"' '#include <memory>'
put "$clean" server/session_views.h '#include "platform/failure_reason.h"' '#include "server/missing_here.h"'
put "$clean" server/session_internals.h '#include "server/session.h"' '#include "transfer/receive_registry.h"'
put "$clean" server/web_content.h '#include "web/link_bar.h"'
put "$clean" CMakeLists.txt 'add_subdirectory(ui)'
if ! out=$("$check" "$clean" 2>&1); then
  fail "the clean tree fails:"$'\n'"$out"
fi

# One fault of each kind.
bad=$work/bad/src
put "$bad" platform/event.h '#include "app/desktop_entries.h"'
put "$bad" net/TcpSocket.cpp '#include "platform/tick.h"' '#include "transfer/disk_file.h"'
put "$bad" web/link_fetch.cpp '#include "net/tcp_socket.h"' '#include "discovery/connection_engine.h"'
put "$bad" server/NetworkServer.cpp '#include "ui/window.h"'
put "$bad" cli/main.cpp '#include "ui/window.h"'
put "$bad" hosts/host_table.cpp '#include <QString>'
put "$bad" web/http_client.cpp '#include <QtNetwork/QTcpSocket>'
put "$bad" transfer/sender.cpp '#include "../hosts/host_table.h"'
put "$bad" ui/main_window.cpp '#include "server/session.h"' '#include "transfer/receive_registry.h"'
put "$bad" ui/transfer_log.cpp '#include "transfer/transfer_record.h"'
put "$bad" ui/size_text.cpp '#include "transfer/disk_file.h"'
put "$bad" ui/web_side.h '#include "web/http_client.h"' '#include "discovery/discovery_manager.h"'
put "$bad" cli/serve_command.cpp '// a comment' '#include "hosts/host_table.h"'
put "$bad" cli/message_command.cpp '#include "net/tcp_socket.h"' '#include "app/settings_store.h"'
put "$bad" extras/thing.cpp '#include "platform/tick.h"'
# Behind the session, once directly and once two headers down.
put "$bad" server/session.h '#pragma once' '#include "server/front_end_session.h"' '#include "transfer/receive_registry.h"'
put "$bad" server/front_end_session.h '#include "server/session_views.h"' '#include "server/session.h"'
put "$bad" server/session_views.h '#include <string>' '#include "hosts/host_record.h"'
expected=$(cat <<'LIST'
Includes against the layers (18):
  src/extras/: a folder with no place in the layers (add it here)
  src/cli/main.cpp:1: "ui/window.h" points up: cli/ may include only platform app server
  src/cli/message_command.cpp:1: "net/tcp_socket.h" is behind the session; cli/ reaches net/ through server/
  src/cli/serve_command.cpp:2: "hosts/host_table.h" is behind the session; cli/ reaches hosts/ through server/
  src/hosts/host_table.cpp:1: <QString> is Qt, and hosts/ is core (no Qt)
  src/net/TcpSocket.cpp:2: "transfer/disk_file.h" points up: net/ may include only platform app
  src/platform/event.h:1: "app/desktop_entries.h" points up: platform/ may include only its own folder
  src/server/NetworkServer.cpp:1: "ui/window.h" points up: server/ may include only platform app net hosts transfer discovery web
  src/transfer/sender.cpp:1: "../hosts/host_table.h" climbs out of its folder; name the folder instead
  src/ui/main_window.cpp:2: "transfer/receive_registry.h" is behind the session; ui/ reaches transfer/ through server/
  src/ui/size_text.cpp:1: "transfer/disk_file.h" is behind the session; ui/ reaches transfer/ through server/
  src/ui/transfer_log.cpp:1: "transfer/transfer_record.h" is behind the session; ui/ reaches transfer/ through server/
  src/ui/web_side.h:1: "web/http_client.h" is behind the session; ui/ reaches web/ through server/
  src/ui/web_side.h:2: "discovery/discovery_manager.h" is behind the session; ui/ reaches discovery/ through server/
  src/web/http_client.cpp:1: <QtNetwork/QTcpSocket> is Qt, and web/ is core (no Qt)
  src/web/link_fetch.cpp:2: "discovery/connection_engine.h" points up: web/ may include only platform app net hosts
  src/server/session.h:3: "transfer/receive_registry.h" is behind the session; the public server/session.h names no core type
  src/server/session_views.h:2: "hosts/host_record.h" is behind the session; the public server/session.h names no core type
LIST
)
status=0
out=$("$check" "$bad" 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "the faulty tree: exit $status, not 1"
if [[ "$out" != "$expected" ]]; then
  fail "the faulty tree's list differs (< expected, > got):"$'\n'"$(diff <(echo "$expected") <(echo "$out"))"
fi

status=0
"$check" "$work/none" >/dev/null 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "a missing tree: exit $status, not 2"

[[ $failures -eq 0 ]] || exit 1
echo "check-layers: clean tree passes, each kind of fault is listed"
