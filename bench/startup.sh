#!/usr/bin/env bash
# Start-up benchmark of zurera-peer: time from exec to the first answer of
# GET /health, and the resident memory once idle. Two peers: a fresh one (no
# configuration) and a set-up one with a stored identity and one attached
# OpenAI-compatible server. The lobby, the geolocation service and the LLM
# server are played by one static file server on 127.0.0.1 (python3's
# http.server): it answers the lobby probe, the location lookup and the model
# list; it refuses the identity refresh (501), which only prints a warning.
#
#   bench/startup.sh [runs]     (default 20; builds the dev preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-20}"
scripts/build dev >/dev/null
peer_bin="$PWD/build/dev/peer/zurera-peer"

source bench/common.sh

# The static replies.
write_lobby_files
mkdir -p "$work/www/v1"
echo '{"object":"list","data":[{"id":"m1","object":"model"},{"id":"m2","object":"model"}]}' >"$work/www/v1/models"
fake_port="$(free_port)"
python3 -m http.server "$fake_port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$fake_port/api/public/config"

now_ns() { date +%s%N; }

# One start: prints "<ms to first /health> <RSS kB after 2 s idle>".
measure() {
  local kind="$1" dir port start pid ms rss
  dir="$(mktemp -d -p "$work")"
  port="$(free_port)"
  [[ "$kind" == set-up ]] && set_up_config "127.0.0.1:$fake_port" >"$dir/client_config.json"
  start="$(now_ns)"
  ZURERA_CONFIG_PATH="$dir/client_config.json" ZURERA_TX_DB_PATH="$dir/tx.db" ZURERA_GPU_PROBE=off \
    ZURERA_LOBBY_HOST="127.0.0.1:$fake_port" ZURERA_GEO_LOOKUP_URL="http://127.0.0.1:$fake_port/json/" \
    "$peer_bin" "$port" >"$dir/out" 2>"$dir/err" &
  pid=$!
  until curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$port/health"; do
    kill -0 "$pid" 2>/dev/null || { echo "peer exited: $(cat "$dir/err")" >&2; return 1; }
    sleep 0.001
  done
  ms=$(( ($(now_ns) - start) / 1000000 ))
  sleep 2
  rss="$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$ms $rss"
}

summary() {
  sort -n -k1 | awk -v kind="$1" '{ms[NR]=$1; rss[NR]=$2; if ($2>maxrss) maxrss=$2}
    END { printf "%-8s runs=%d  first /health: median %d ms, max %d ms   idle RSS: max %.1f MB\n",
          kind, NR, ms[int((NR+1)/2)], ms[NR], maxrss/1024 }'
}

echo "load: $(uptime | sed 's/.*load average: //')"
for kind in fresh set-up; do
  for _ in $(seq "$runs"); do measure "$kind"; done | summary "$kind"
done
