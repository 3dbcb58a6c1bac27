#!/usr/bin/env bash
# The cluster road beside the swarm road and the local road through real peer
# cores and the test fakes (bench/cluster_road.mjs): whole-request latency on
# open sessions and 8 concurrent requests to one provider against one.
#
#   bench/cluster_road.sh [rounds] [zurera-peer]
#     rounds: default 20; zurera-peer: default the dev build's (another build's
#     binary measures that build: before and after a change). Needs the dev
#     build with its tests (the fakes) and npm.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/e2e_bench.sh bench/cluster_road.mjs "${2:-}" "${1:-20}"
