#!/usr/bin/env bash
# Start-up benchmark of zurera-peer: time from exec to the first answer of
# GET /health, the CPU time spent until then, and the resident memory once
# idle. Three kinds of start:
#   fresh      the program alone, with no configuration;
#   set-up     the program alone, with a stored identity and one attached
#              OpenAI-compatible server;
#   scripts/run  a fresh peer started through scripts/run with everything
#              installed and built (dpkg and the build tool asked at most
#              once each): what a user waits for, beside the program's own start.
# The lobby, the geolocation service and the LLM server are played by one
# static file server on 127.0.0.1 (python3's http.server): it answers the
# lobby probe, the location lookup and the model list; it refuses the identity
# refresh (501), which only prints a warning.
#
# The program alone is the one scripts/run starts (build/run), so that the
# two figures differ by the script's own steps only.
#
#   bench/startup.sh [runs]     (default 20; builds scripts/run's program first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-20}"
scripts/deps peer >/dev/null
scripts/build run zurera-peer >/dev/null
peer_bin="$PWD/build/run/peer/zurera-peer"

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
ticks="$(getconf CLK_TCK)"
# CPU time in ms of process $1 and of the children it waited for (the steps of
# scripts/run before it became the peer, for a start through it).
cpu_ms() { awk -v t="$ticks" '{ sub(/.*\) /, ""); printf "%d", ($12 + $13 + $14 + $15) * 1000 / t }' "/proc/$1/stat"; }

# One start: prints "<ms to first /health> <CPU ms until then> <RSS kB after 2 s idle>".
measure() {
  local kind="$1" dir port start pid ms cpu rss
  dir="$(mktemp -d -p "$work")"
  port="$(free_port)"
  [[ "$kind" == set-up ]] && set_up_config "127.0.0.1:$fake_port" >"$dir/client_config.json"
  local program=("$peer_bin")
  [[ "$kind" == scripts/run ]] && program=(scripts/run)
  start="$(now_ns)"
  ZURERA_CONFIG_PATH="$dir/client_config.json" ZURERA_TX_DB_PATH="$dir/tx.db" ZURERA_GPU_PROBE=off \
    ZURERA_LOBBY_HOST="127.0.0.1:$fake_port" ZURERA_GEO_LOOKUP_URL="http://127.0.0.1:$fake_port/json/" \
    "${program[@]}" "$port" >"$dir/out" 2>"$dir/err" &
  pid=$!
  until curl -fs -o /dev/null --max-time 1 "http://127.0.0.1:$port/health"; do
    kill -0 "$pid" 2>/dev/null || { echo "$kind exited: $(cat "$dir/err")" >&2; return 1; }
    sleep 0.001
  done
  ms=$(( ($(now_ns) - start) / 1000000 ))
  cpu="$(cpu_ms "$pid")"
  sleep 2
  rss="$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$ms $cpu $rss"
}

# The median of column $2 of file $1.
median() { cut -d' ' -f"$2" "$1" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

summary() {
  local kind="$1" figures="$work/figures"
  cat >"$figures"
  printf "%-12s runs=%d  first /health: median %d ms, max %d ms   CPU until then: median %d ms   idle RSS: max %.1f MB\n" \
    "$kind" "$(wc -l <"$figures")" "$(median "$figures" 1)" "$(cut -d' ' -f1 "$figures" | sort -n | tail -1)" \
    "$(median "$figures" 2)" "$(cut -d' ' -f3 "$figures" | sort -n | tail -1 | awk '{print $1/1024}')"
}

echo "load: $(uptime | sed 's/.*load average: //')  cores: $(nproc)"
for kind in fresh set-up scripts/run; do
  for _ in $(seq "$runs"); do measure "$kind"; done | summary "$kind"
done
echo "load: $(uptime | sed 's/.*load average: //')"
