# Shared by the benchmark scripts (sourced): a scratch folder $work removed at
# exit with every process whose pid is in $pids, free loopback ports, and the
# static files that play the lobby and the location service.
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Writes the lobby's and the location service's answers under $work/www.
write_lobby_files() {
  mkdir -p "$work/www/api/public" "$work/www/json"
  echo '{"peer_registration":"open"}' >"$work/www/api/public/config"
  echo '{"status":"success","lat":52.5,"lon":13.4,"as":"AS0 Bench","city":"Berlin","country":"Germany"}' \
    >"$work/www/json/index.html"
}
