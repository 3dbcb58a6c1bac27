#!/usr/bin/env bash
# Added latency of the local LLM proxy, side by side with nginx. One fake
# OpenAI-compatible upstream (bench/proxy_upstream.cpp); the load client
# (bench/proxy_load.cpp) calls it directly, through nginx as a reverse proxy
# (upstream keep-alive, no buffering) and through zurera-peer with the upstream
# attached as an OpenAI-compatible server. Whole and streamed chat completions
# at 1 and 64 concurrent clients. "Added" is a figure through a proxy minus the
# same figure of the direct calls; each figure is the median of the rounds.
# Last, the Ollama route: POST /api/chat streamed through zurera-peer (the same
# upstream events converted to NDJSON lines) beside the SSE relay of
# /v1/chat/completions, each event's added latency against the direct calls.
#
#   bench/proxy_latency.sh [rounds]     (default 3; installs nginx and builds the dev preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
scripts/deps bench
scripts/build dev >/dev/null
bin="$PWD/build/dev"
peer_bin="$bin/peer/zurera-peer"

source bench/common.sh

# The upstream: 32 events 2 ms apart per stream.
up_port="$(free_port)"
"$bin/bench/proxy_upstream" "$up_port" 32 2000 >/dev/null &
pids+=($!)
wait_for "http://127.0.0.1:$up_port/v1/models"

# nginx in front of it.
nginx_port="$(free_port)"
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
# As many workers as zurera-peer has event loops (one per core).
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  upstream llm { server 127.0.0.1:$up_port; keepalive 256; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$nginx_port;
    keepalive_requests 1000000;
    location / {
      proxy_pass http://llm;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/v1/models"

# zurera-peer, set up, with the upstream attached. A static file server plays
# the lobby and the location service.
start_lobby
start_peer peer

# One figure line per (clients, mode, target): the median of each column over the rounds.
measure() {
  local port="$1" clients="$2" requests="$3" mode="$4"
  local lines=() i
  for _ in $(seq "$rounds"); do
    lines+=("$("$bin/bench/proxy_load" "$port" "$clients" "$requests" "$mode")")
  done
  for i in $(seq 9); do
    printf '%s\n' "${lines[@]}" | cut -d' ' -f"$i" | sort -n | awk '{ v[NR] = $1 } END { printf "%s ", v[int((NR + 1) / 2)] }'
  done
  echo
}

echo "load: $(uptime | sed 's/.*load average: //')   cores: $(nproc)   rounds: $rounds"
echo "threads: zurera-peer $(ls /proc/"$peer_pid"/task | wc -l) in all, $(nproc) of them event loops;" \
  "nginx $(pgrep -c -f 'nginx: worker') workers"
echo "upstream stream: 32 events, 2 ms apart. Figures in µs; added = through the proxy minus direct."
printf '%-7s %-6s %-6s | %9s %9s | %9s %9s | %9s %9s | %7s %8s\n' \
  clients mode via total_p50 total_p99 first_p50 first_p99 event_p50 event_p99 requests req/s
for clients in 1 64; do
  for mode in whole stream; do
    if [ "$mode" = whole ]; then requests=$((clients == 1 ? 2000 : 200)); else requests=$((clients == 1 ? 60 : 15)); fi
    direct="$(measure "$up_port" "$clients" "$requests" "$mode")"
    nginx="$(measure "$nginx_port" "$clients" "$requests" "$mode")"
    peer="$(measure "$peer_port" "$clients" "$requests" "$mode")"
    for row in "direct $direct" "nginx $nginx" "peer $peer"; do
      set -- $row
      printf '%-7s %-6s %-6s | %9s %9s | %9s %9s | %9s %9s | %7s %8s\n' "$clients" "$mode" "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" \
        "$(awk -v n="$8" -v s="${10}" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')"
    done
    # Added latency and the ratio peer/nginx of each column.
    awk -v c="$clients" -v m="$mode" -v d="$direct" -v n="$nginx" -v p="$peer" 'BEGIN {
      split(d, D); split(n, N); split(p, P)
      names[1] = "total_p50"; names[2] = "total_p99"; names[3] = "first_p50"; names[4] = "first_p99"
      names[5] = "event_p50"; names[6] = "event_p99"
      line = sprintf("%-7s %-6s added:", c, m)
      for (i = 1; i <= 6; ++i) {
        if (m == "whole" && i > 2) break
        if (m == "stream" && i < 3) continue
        an = N[i] - D[i]; ap = P[i] - D[i]
        line = line sprintf("  %s nginx %d peer %d (%s)", names[i], an, ap, an > 0 ? sprintf("%.2fx", ap / an) : "n/a")
      }
      print line
    }'
  done
done

echo
echo "/api/chat streamed (NDJSON) beside /v1/chat/completions streamed (SSE), both through zurera-peer:"
printf '%-7s %-7s | %9s %9s | %9s %9s | %9s %9s\n' clients route first_p50 first_p99 event_p50 event_p99 added_p50 added_p99
for clients in 1 64; do
  requests=$((clients == 1 ? 60 : 15))
  direct="$(measure "$up_port" "$clients" "$requests" stream)"
  sse="$(measure "$peer_port" "$clients" "$requests" stream)"
  ndjson="$(measure "$peer_port" "$clients" "$requests" ollama)"
  for row in "sse $sse" "ndjson $ndjson"; do
    set -- $row
    awk -v c="$clients" -v r="$1" -v d="$direct" -v f="$2 $3 $4 $5 $6 $7" 'BEGIN {
      split(d, D); split(f, F)
      printf "%-7s %-7s | %9s %9s | %9s %9s | %9d %9d\n", c, r, F[3], F[4], F[5], F[6], F[5] - D[5], F[6] - D[6]
    }'
  done
done
