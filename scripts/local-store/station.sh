# Sourced by scripts/run and scripts/bench: runs the local store's station (its agent and the
# guardian the agent starts) and stops it.

# The processes running the executable at $1 (also after the guardian replaced the file).
station_pids() {
  # Processes that end while find looks make it fail; what it found still stands.
  { find /proc/[0-9]*/exe -maxdepth 0 \( -lname "$1" -o -lname "$1 (deleted)" \) 2>/dev/null ||
    true; } | cut -d/ -f3
}

# Ends the processes of the executable at $1: SIGTERM, then SIGKILL after $2 seconds.
end_program() {
  local pids
  pids=$(station_pids "$1")
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq "$(($2 * 5))"); do
    [ -n "$(station_pids "$1")" ] || return 0
    sleep 0.2
  done
  pids=$(station_pids "$1")
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}

# Starts the agent of the station folder $1 with the arguments that follow and waits until it and
# its guardian have ended, or until SIGINT or SIGTERM.
run_station() {
  local station=$1
  shift
  mkdir -p "$station/bus"
  KESTRUNE_BUS_DIR=$station/bus "$station/bin/Kestrune" "$@" &
  trap 'return 0' INT TERM
  while [ -n "$(station_pids "$station/bin/Kestrune")$(station_pids "$station/bin/kestruneguard")" ]; do
    sleep 1
  done
}

# Stops the guardian first (else it would start the agent again), then the agent, which finishes
# its running job; removes the station's head office.
stop_station() {
  local station=$1
  end_program "$station/bin/kestruneguard" 10
  end_program "$station/bin/Kestrune" 120
  if [ -f "$station/local-store.env" ]; then
    # shellcheck disable=SC1091
    source "$station/local-store.env"
    curl -sf -X DELETE "$KESTRUNE_HO_CONTROL/offices/$KESTRUNE_LOCAL_STORE_OFFICE" >/dev/null || true
    rm -f "$station/local-store.env"
  fi
}
