#!/usr/bin/env bash
# Memory of idle peers after large relayed replies, through real peer cores
# and the test fakes (bench/relay_memory.mjs): the local road (a peer's own
# server) and the remote road (a consumer, a swarm provider and its server),
# each asked for N replies of 10 MB at once, streamed (ten events of 1 MB) or
# whole. Figures: resident memory before, at the peak, right after and 15 s
# after the replies, per peer.
#
#   bench/relay_memory.sh [replies] [stream|whole] [zurera-peer]
#     replies: default 32; zurera-peer: default the dev build's (another
#     build's binary measures that build: before and after a change). Needs
#     the dev build with its tests (the fakes) and npm.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "load: $(uptime | sed 's/.*load average: //')   cores: $(nproc)"
exec bench/e2e_bench.sh bench/relay_memory.mjs "${3:-}" "${1:-32}" "${2:-stream}"
