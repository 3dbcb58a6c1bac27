#!/usr/bin/env bash
# Usage records when the data folder fills, through the real zurera-peer:
# streamed chat completions from 64 clients against bench/proxy_upstream,
# first with room, then while no file of the program can grow (its file-size
# limit drops to one byte: every write fails, as on a full disk) for long
# enough that the usage queue fills, then with room again. The figures:
# requests answered and refused in each phase, "local" rows after the stop
# (every answered request must have one), the records the program named as
# lost, and the database's integrity. (The program's own output files are
# under the same limit: what it prints while the disk is full is lost.) A second run ends with kill -9 under
# load and counts what the file kept of the requests already answered (the
# records of the last group commit are lost, by design).
#
#   bench/full_disk_records.sh [seconds while full] [clients]   (default 40, 64)
#
# Needs a dev build (cmake --build --preset dev); builds nothing itself.
set -euo pipefail
cd "$(dirname "$0")/.."
full_seconds="${1:-40}"
clients="${2:-64}"
bin="$PWD/build/dev"
peer_bin="${ZURERA_PEER_BIN:-$bin/peer/zurera-peer}"

source bench/common.sh

up_port="$(free_port)"
"$bin/bench/proxy_upstream" "$up_port" 4 200 >/dev/null &
pids+=($!)
wait_for "http://127.0.0.1:$up_port/v1/models"
start_lobby

# Rounds of streamed requests until $1 seconds have passed; prints "<answered> <refused or failed>".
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

echo "load: $(uptime | sed 's/.*load average: //')   cores: $(nproc)   clients: $clients"

# A write past the limit raises SIGXFSZ; the program inherits it ignored, so
# the write fails with EFBIG instead of ending it.
trap '' XFSZ
start_peer run
trap - XFSZ
db="$work/run/zurera_transactions.db"
read -r before_ok before_err < <(load 5)
prlimit --pid "$peer_pid" --fsize=1:unlimited
read -r full_ok full_err < <(load "$full_seconds")
prlimit --pid "$peer_pid" --fsize=unlimited:unlimited
read -r after_ok after_err < <(load 10)
sleep 5
kill -TERM "$peer_pid"
wait "$peer_pid" || true
answered=$((before_ok + full_ok + after_ok))
echo "with room: answered $before_ok, failed $before_err"
echo "disk full for ${full_seconds} s: answered $full_ok, refused or failed $full_err"
echo "room again: answered $after_ok, failed $after_err"
echo "rows after the stop: $(rows "$db") of $answered answered"
echo "records named as lost: $(grep -c 'not recorded' "$work/run/err" || true);" \
  "record error lines: $(grep -c 'record error' "$work/run/err" || true); integrity: $(sqlite3 "$db" 'PRAGMA integrity_check')"

# kill -9 under load.
start_peer crash
read -r answered errors < <(load 20)
kill -KILL "$peer_pid"
wait "$peer_pid" 2>/dev/null || true
stored="$(rows "$work/crash/zurera_transactions.db")"
echo "kill -9 right after 20 s of load: rows $stored of $answered answered ($((answered - stored)) lost)"
