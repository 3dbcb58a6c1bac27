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
rounds="${1:-20}"
bin="$PWD/build/dev"
peer="$(realpath "${2:-$bin/peer/zurera-peer}")"
e2e="$bin/interop/e2e"
scripts/npm-deps peer/tests/e2e "$e2e" >/dev/null
cp bench/cluster_road.mjs "$e2e/cluster_road.bench.mjs"
cd "$e2e"
ZURERA_PEER="$peer" ZURERA_FAKES="$(find "$bin/peer/tests" -name zurera-fake-servers -type f | head -1)" \
  ZURERA_SOURCE_DIR="$OLDPWD" node cluster_road.bench.mjs "$rounds"
