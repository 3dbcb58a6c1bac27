#!/usr/bin/env bash
# Usage records under load, through the real zurera-peer: 200 concurrent
# streamed chat completions against bench/proxy_upstream for a while (60 s by
# default), the peer's resident memory sampled every 5 s, then a SIGTERM. The
# figures: requests answered, "local" rows in zurera_transactions.db after the
# stop (every answered request must have one), the time the stop took, and the
# memory over time. A second, shorter run ends with kill -9 right after its
# load, and counts what the file kept of the requests already answered.
#
# Short streams (8 events 0.5 ms apart) keep the request rate high, where the
# records pile up when the writer cannot keep pace.
#
#   bench/usage_records.sh [seconds] [clients] [events] [µs between events]
#       (default 60, 200, 8, 500; builds the dev preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
clients="${2:-200}"
events="${3:-8}"
gap_us="${4:-500}"
scripts/build dev >/dev/null
bin="$PWD/build/dev"
peer_bin="$bin/peer/zurera-peer"

source bench/common.sh

up_port="$(free_port)"
"$bin/bench/proxy_upstream" "$up_port" "$events" "$gap_us" >/dev/null &
pids+=($!)
wait_for "http://127.0.0.1:$up_port/v1/models"

start_lobby

rss_mb() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "-"; }

# Rounds of streamed requests until $1 seconds have passed; prints "<answered> <errors>".
load() {
  local until=$((SECONDS + $1)) answered=0 errors=0 line
  while ((SECONDS < until)); do
    line="$("$bin/bench/proxy_load" "$peer_port" "$clients" 50 stream 0 || true)"
    set -- $line
    answered=$((answered + ${7:-0}))
    errors=$((errors + ${8:-1}))
  done
  echo "$answered $errors"
}

rows() { sqlite3 "$1" 'SELECT count(*) FROM "2_1_req_id"'; }

echo "load: $(uptime | sed 's/.*load average: //')   cores: $(nproc)   clients: $clients   streams of $events events, $gap_us µs apart"

# 1. The load, memory sampled, then SIGTERM.
start_peer run
echo "RSS of zurera-peer (MB), every 5 s:"
(
  t=0
  while kill -0 "$peer_pid" 2>/dev/null; do
    printf '  %3ss %s\n' "$t" "$(rss_mb "$peer_pid")"
    sleep 5
    t=$((t + 5))
  done
) &
sampler=$!
read -r answered errors < <(load "$seconds")
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
echo "after the load: RSS $(rss_mb "$peer_pid") MB"
start_ns="$(date +%s%N)"
kill -TERM "$peer_pid"
wait "$peer_pid" || true
stop_ms=$((($(date +%s%N) - start_ns) / 1000000))
stored="$(rows "$work/run/zurera_transactions.db")"
echo "answered $answered streamed requests (errors $errors) in ${seconds} s: $((answered / seconds))/s"
echo "SIGTERM to exit: ${stop_ms} ms; rows in zurera_transactions.db: $stored of $answered answered"
echo "record error lines on stderr: $(grep -c "record error" "$work/run/err" || true)"

# 2. A shorter load, then kill -9 at once.
short=$((seconds / 3))
start_peer crash
read -r answered errors < <(load "$short")
kill -KILL "$peer_pid"
wait "$peer_pid" 2>/dev/null || true
stored="$(rows "$work/crash/zurera_transactions.db")"
echo "kill -9 right after ${short} s of load: rows $stored of $answered answered ($((answered - stored)) lost)"
