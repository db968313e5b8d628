# Sourced by scripts/test, scripts/bench and scripts/run: starts the named test peers, sources their
# env files and stops, on exit, those its start found not running (in reverse order).
export KESTRUNE_PEERS_DIR=${KESTRUNE_PEERS_DIR:-$root/build/peers}
started_peers=()
stop_peers() {
  for ((i=${#started_peers[@]}-1; i>=0; i--)); do tests/peers/"${started_peers[i]}" stop || true; done
}
trap stop_peers EXIT
start_peers() {
  for p in "$@"; do
    tests/peers/"$p" start || { tests/peers/"$p" stop; exit 1; }
    [ "$(cat "$KESTRUNE_PEERS_DIR/$p.was-running")" = yes ] || started_peers+=("$p")
    # shellcheck disable=SC1090
    source "$KESTRUNE_PEERS_DIR/$p.env"
  done
}
