# Shared by the benchmark scripts (sourced): a scratch folder $work removed at
# exit with every process whose pid is in $pids, free loopback ports, and the
# static files that play the lobby and the location service, and the
# configuration of a set-up peer.
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 10 s for a 2xx answer at the URL $1.
wait_for() { for _ in $(seq 200); do curl -fs -o /dev/null --max-time 1 "$1" && return 0; sleep 0.05; done; echo "no answer at $1" >&2; return 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Writes the lobby's and the location service's answers under $work/www.
write_lobby_files() {
  mkdir -p "$work/www/api/public" "$work/www/json"
  echo '{"peer_registration":"open"}' >"$work/www/api/public/config"
  echo '{"status":"success","lat":52.5,"lon":13.4,"as":"AS0 Bench","city":"Berlin","country":"Germany"}' \
    >"$work/www/json/index.html"
}

# A set-up peer's client_config.json with one attached OpenAI-compatible server at $1 (host:port).
set_up_config() {
  cat <<JSON
{"setup_complete": true,
 "peer_id": "0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11",
 "service_id": "4a1d2c3b-0000-4000-8000-000000000001",
 "llm_servers": [{"id": "srv-1", "kind": "openai", "url": "http://$1",
                  "attached": true, "order": 0}]}
JSON
}
