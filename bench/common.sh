# Shared by the benchmark scripts (sourced): a scratch folder $work removed at
# exit with every process whose pid is in $pids, free loopback ports, the
# static files that play the lobby and the location service and the server of
# them, the configuration of a set-up peer, and the start of such a peer.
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

# Serves the lobby's and the location service's files on a free port; sets $lobby_port.
start_lobby() {
  write_lobby_files
  lobby_port="$(free_port)"
  python3 -m http.server "$lobby_port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
  pids+=($!)
  wait_for "http://127.0.0.1:$lobby_port/api/public/config"
}

# Starts a set-up peer in $work/$1 with the upstream attached; sets $peer_pid and $peer_port.
start_peer() {
  local dir="$work/$1"
  mkdir -p "$dir"
  set_up_config "127.0.0.1:$up_port" >"$dir/client_config.json"
  peer_port="$(free_port)"
  ZURERA_CONFIG_PATH="$dir/client_config.json" ZURERA_TX_DB_PATH="$dir/zurera_transactions.db" ZURERA_GPU_PROBE=off \
    ZURERA_LOBBY_HOST="127.0.0.1:$lobby_port" ZURERA_GEO_LOOKUP_URL="http://127.0.0.1:$lobby_port/json/" \
    "$peer_bin" "$peer_port" >"$dir/out" 2>"$dir/err" &
  peer_pid=$!
  pids+=($peer_pid)
  wait_for "http://127.0.0.1:$peer_port/health"
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$peer_port/v1/models" | grep -q bench-model && break
    sleep 0.1
  done
}
