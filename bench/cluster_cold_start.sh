#!/usr/bin/env bash
# The cold start of eight cluster friends asking each other at once
# (bench/cluster_cold_start.mjs): request latency (p50/p90/p99/max), failures,
# the transaction rows, and per WebRTC session the time from an offer or answer
# to gathering and from "connected" to the channel's opening.
#
#   bench/cluster_cold_start.sh [runs] [zurera-peer ...]
#     runs: default 3 per program; zurera-peer: default the dev build's. With
#     two programs (a build before a change and one after) the runs alternate
#     between them, side by side on the same load. Needs the dev build with
#     its tests (the fakes) and npm.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
shift || true
programs=()
for program in "$@"; do programs+=("$(realpath "$program")"); done
exec bench/e2e_bench.sh bench/cluster_cold_start.mjs "${programs[0]:-}" "$runs" "${programs[@]}"
