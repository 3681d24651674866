# shellcheck shell=bash
# The peers of each transfer, sourced by run.sh. For a peer NAME:
#   NAME_receiver DST SRC    starts the receiving side for SRC into folder DST
#                            (with start_receiver) and waits until it is ready
#   NAME_sender SRC DST      sets TX to the sending command for path SRC
# Each receiver gets its own configuration under $WORK; nothing of the
# machine's own (sshd config, ~/.ssh, nginx sites) is read or written.

# PEER_ADDR is where the receiver listens (127.0.0.1 unless the LAN rows say
# otherwise); RX_IN and TX_IN put a side into a namespace of its own.
PEER_ADDR=${PEER_ADDR:-127.0.0.1}
RX_IN=() TX_IN=()
# velumo's brief spins: VELUMO_BRIEF_SPIN_US for both sides, empty: as built.
VELUMO_SPIN=''
# 1: the sender takes every peer for a strict one (one file of a folder
# after another, as towards a receiver that is not ours).
VELUMO_STRICT=''

readonly SOCAT_PORT=9001 SSH_PORT=2222 HTTP_PORT=8080 RSYNC_PORT=8873 VELUMO_PORT=8683
readonly SOCAT_BLOCK=131072   # socat's default of 8 KiB would slow the reference

# --- velumo -----------------------------------------------------------------

# A home of its own for each side: both read and, on a first run, write
# config.ini under $XDG_CONFIG_HOME/velumo-cli/data/.
velumo_env() {  # HOME
  VENV=(env "HOME=$1" "XDG_CONFIG_HOME=$1/.config" "XDG_RUNTIME_DIR=$1/run")
  [[ -n $VELUMO_SPIN ]] && VENV+=("VELUMO_BRIEF_SPIN_US=$VELUMO_SPIN")
  [[ -n $VELUMO_STRICT ]] && VENV+=("VELUMO_ASSUME_STRICT_PEERS=$VELUMO_STRICT")
  mkdir -p "$1/.config/velumo-cli/data" "$1/run"
  chmod 700 "$1/run"
}

velumo_receiver() {
  local home=$WORK/velumo-serve
  rm -rf "$home"
  velumo_env "$home"
  # A config.ini beside the binary would win over ours.
  if [[ -e $(dirname "$BENCH_CLI")/data/config.ini ]]; then
    FAIL="$(dirname "$BENCH_CLI")/data/config.ini exists and would be used instead"
    return 1
  fi
  printf '[server]\nsavedir=%s/\n[discovery]\nscan=0\n' "$1" \
    >"$home/.config/velumo-cli/data/config.ini"
  start_receiver 0 "${VENV[@]}" "$BENCH_CLI" serve || return 1
  wait_for_line "listening on port $VELUMO_PORT" || return 1
  wait_port "$VELUMO_PORT"
}

velumo_sender() {
  local home=$WORK/velumo-send
  rm -rf "$home"
  velumo_env "$home"
  TX=("${VENV[@]}" "$BENCH_CLI" send "$PEER_ADDR" "$1")
}

# The same without the brief spins on either side.
velumonospin_receiver() { VELUMO_SPIN=0 velumo_receiver "$@"; }
velumonospin_sender() { VELUMO_SPIN=0 velumo_sender "$@"; }
velumonospin_wait_stored() { velumo_wait_stored; }
velumonospin_check_stop() { velumo_check_stop; }

# The sender as towards a strict peer.
velumostrict_receiver() { velumo_receiver "$@"; }
velumostrict_sender() { VELUMO_STRICT=1 velumo_sender "$@"; }
velumostrict_wait_stored() { velumo_wait_stored; }
velumostrict_check_stop() { velumo_check_stop; }

# send ends once serve has stored the copy and closed the data connection;
# serve's line says the same a tick later.
velumo_wait_stored() {
  local i
  for ((i = 0; i < LIMIT * 100; i++)); do
    grep -q '^finished task ' "$RX_OUT" 2>/dev/null && return 0
    if grep -q '^failed task ' "$RX_OUT" 2>/dev/null; then
      FAIL="serve: $(grep -m1 '^failed task ' "$RX_OUT")"
      return 1
    fi
    sleep 0.01
  done
  FAIL="serve did not store it within $LIMIT s"
  return 1
}

# serve stops on SIGTERM with status 0; anything else is a fault of the receiver.
velumo_check_stop() {
  [[ $RX_RC -eq 0 ]] || { FAIL="serve ended with status $RX_RC$(first_line "$RX_ERR")"; return 1; }
}

# --- socat: the raw TCP copy, file to file ------------------------------------

# SOCAT_BUF: the block of both ends, $SOCAT_BLOCK unless set.
socat_receiver() {
  start_receiver 1 socat -u -b "${SOCAT_BUF:-$SOCAT_BLOCK}" \
    "TCP-LISTEN:$SOCAT_PORT,bind=$PEER_ADDR,reuseaddr" "CREATE:$1/$(basename "$2")" || return 1
  wait_port "$SOCAT_PORT"
}

socat_sender() {
  TX=(socat -u -b "${SOCAT_BUF:-$SOCAT_BLOCK}" "OPEN:$1,rdonly" "TCP:$PEER_ADDR:$SOCAT_PORT")
}

# The same with 1 MiB blocks, the stronger reference for a large file.
socat1m_receiver() { SOCAT_BUF=1048576 socat_receiver "$@"; }
socat1m_sender() { SOCAT_BUF=1048576 socat_sender "$@"; }

# --- cp: the same file copied on this machine, its own limit (no network) ----

cp_receiver() { RX_ONESHOT=0; }   # none: the receiving side's columns stay empty
cp_sender() { TX=(cp "$1" "$2/"); }

# --- socat, then the copy flushed: the durability a finished velumo file has --

socatsync_receiver() {
  start_receiver 1 bash -c \
    'socat -u -b "$1" "TCP-LISTEN:$2,bind=$3,reuseaddr" "CREATE:$4" && sync "$4"' \
    _ "$SOCAT_BLOCK" "$SOCAT_PORT" "$PEER_ADDR" "$1/$(basename "$2")" || return 1
  wait_port "$SOCAT_PORT"
}

socatsync_sender() { socat_sender "$@"; }

# --- tar | socat: the raw TCP copy of a folder --------------------------------

tarsocat_receiver() {
  start_receiver 1 bash -c \
    'socat -u -b "$1" "TCP-LISTEN:$2,bind=$4,reuseaddr" STDOUT | tar -C "$3" -xf -' \
    _ "$SOCAT_BLOCK" "$SOCAT_PORT" "$1" "$PEER_ADDR" || return 1
  wait_port "$SOCAT_PORT"
}

tarsocat_sender() {
  TX=(bash -c 'tar -C "$1" -cf - "$2" | socat -u -b "$3" STDIN "TCP:$5:$4"'
      _ "$(dirname "$1")" "$(basename "$1")" "$SOCAT_BLOCK" "$SOCAT_PORT" "$PEER_ADDR")
}

# --- scp to an sshd of the run's own ------------------------------------------

# Keys and configs for both ends, made once per run.
ssh_setup() {
  local d=$WORK/ssh user
  user=$(id -un)
  mkdir -p "$d"
  ssh-keygen -q -t ed25519 -N '' -C velumo-bench-host -f "$d/host_key" || return 1
  ssh-keygen -q -t ed25519 -N '' -C velumo-bench-client -f "$d/client_key" || return 1
  cp "$d/client_key.pub" "$d/authorized_keys"
  echo "[127.0.0.1]:$SSH_PORT $(cat "$d/host_key.pub")" >"$d/known_hosts"
  cat >"$d/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $d/host_key
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys
AllowUsers $user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
# the run's folders sit under /tmp, which is world-writable
StrictModes no
Subsystem sftp internal-sftp
EOF
  # -F keeps ssh away from ~/.ssh/config and the system's ssh_config.
  cat >"$d/ssh_config" <<EOF
Host bench
  HostName 127.0.0.1
  Port $SSH_PORT
  User $user
  IdentityFile $d/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $d/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
EOF
  # sshd insists on its privilege separation folder; in this mount namespace
  # a private /run provides it without touching the machine's.
  if [[ ! -d /run/sshd ]]; then
    mount -t tmpfs -o size=1m,mode=755 bench-run /run && mkdir -m 755 /run/sshd || return 1
  fi
}

scp_receiver() {
  [[ -z ${SSH_FAIL:-} ]] || { FAIL=$SSH_FAIL; return 1; }
  start_receiver 0 /usr/sbin/sshd -D -e -f "$WORK/ssh/sshd_config" || return 1
  wait_port "$SSH_PORT"
}

scp_sender() {
  TX=(scp -q -F "$WORK/ssh/ssh_config" "$1" "bench:$2/")
}

# --- curl -T to nginx with WebDAV PUT -----------------------------------------

http_receiver() {
  local d=$WORK/nginx body=$LOC/nginx-body
  rm -rf "$d" "$body"
  mkdir -p "$d" "$body"   # the upload's temp file sits on the destination's file system
  cat >"$d/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $body;
  proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi;
  scgi_temp_path $d/scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$HTTP_PORT;
    root $1;
    location / {
      dav_methods PUT;
      dav_access user:rw;
    }
  }
}
EOF
  start_receiver 0 nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf" || return 1
  wait_port "$HTTP_PORT"
}

http_sender() {
  TX=(curl -sS --fail --noproxy '*' -T "$1" "http://127.0.0.1:$HTTP_PORT/$(basename "$1")")
}

# --- rsync to an rsync daemon of the run's own --------------------------------

rsync_receiver() {
  local d=$WORK/rsyncd
  rm -rf "$d"
  mkdir -p "$d"
  cat >"$d/rsyncd.conf" <<EOF
address = $PEER_ADDR
port = $RSYNC_PORT
pid file = $d/rsyncd.pid
log file = $d/rsyncd.log
use chroot = no
[dst]
  path = $1
  read only = no
  uid = $(id -u)
  gid = $(id -g)
EOF
  start_receiver 0 rsync --daemon --no-detach "--config=$d/rsyncd.conf" || return 1
  wait_port "$RSYNC_PORT"
}

rsync_sender() {
  TX=(rsync -a "$1" "rsync://$PEER_ADDR:$RSYNC_PORT/dst/")
}
