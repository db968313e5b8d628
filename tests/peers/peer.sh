# Sourced by the peer scripts: where a checkout's peers live, and how their servers are started and
# stopped. Each server runs in a session of its own (setsid), recorded in a pid file as its process
# id and start time, and is stopped by that id only; a pid file that outlived its process (a
# reboot) never names another program. Nothing is ended by name.

# State, logs and env files: the checkout's own folder.
peers=$(realpath -m "${KESTRUNE_PEERS_DIR:-$(dirname "${BASH_SOURCE[0]}")/../../build/peers}")
# Folders the servers' unprivileged accounts (firebird, the FTP and SFTP accounts) must reach: one
# per checkout, outside it, because a checkout in a home folder is closed to them.
peer_tag=$(printf %s "$peers" | sha256sum | cut -c1-8)
served=/var/tmp/kestrune-peers-$peer_tag

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

random_password() { head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# The start time of a live process (not a zombie), from /proc/<pid>/stat.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # shellcheck disable=SC2086
  set -- ${stat##*) }
  [ "$1" != Z ] && echo "${20}"
}

# spawn <pid file> <log file> <command...>: starts the command in a session of its own.
spawn() {
  local pidfile=$1 log=$2
  shift 2
  setsid "$@" >"$log" 2>&1 </dev/null &
  echo "$! $(start_time $! || true)" >"$pidfile"
}

alive() {
  local pid time
  read -r pid time 2>/dev/null <"$1" || return 1
  [ -n "$time" ] && [ "$(start_time "$pid" || true)" = "$time" ]
}

# stop_pid <pid file>: ends the session the pid file names: SIGTERM, then SIGKILL after 10 s.
stop_pid() {
  local pid time
  if alive "$1"; then
    read -r pid time <"$1"
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 100); do alive "$1" || break; sleep 0.1; done
    if alive "$1"; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  fi
  rm -f "$1"
}

# wait_ready <pid file> <command...>: waits, 30 s at most, until the command succeeds while the
# server lives.
wait_ready() {
  local pidfile=$1
  shift
  for _ in $(seq 300); do
    alive "$pidfile" || return 1
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# already_running <name> <pid file...>: true when an earlier start left the peer's env file and
# servers there. Either way the start notes in <name>.was-running whether it found them running,
# so that scripts/peers.sh stops only what its own start began.
already_running() {
  local name=$1 running=yes f
  shift
  [ -f "$peers/$name.env" ] || running=no
  for f in "$@"; do alive "$f" || running=no; done
  mkdir -p "$peers"
  echo "$running" >"$peers/$name.was-running"
  [ "$running" = yes ] && echo "$name: already running"
}

# ensure_account <name> <home>: a system account of this checkout's own, without a login shell.
ensure_account() {
  id -u "$1" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir "$2" --shell /usr/sbin/nologin "$1"
  usermod --home "$2" "$1" >/dev/null
}
