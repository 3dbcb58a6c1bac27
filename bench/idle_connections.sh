#!/usr/bin/env bash
# Memory of a peer core around many idle connections to its local port
# (bench/idle_connections.mjs): resident memory at the start, with all of
# them open, right after they closed and every 5 s while it settles.
#
#   bench/idle_connections.sh [connections] [settle seconds] [zurera-peer]
#     connections: default 15000 (the open-file limit must allow them, in
#     this shell and in the peer); settle: default 30; zurera-peer: default
#     the dev build's (another build's binary measures that build).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "load: $(uptime | sed 's/.*load average: //')   cores: $(nproc)   open files: $(ulimit -n)"
exec node bench/idle_connections.mjs "${3:-build/dev/peer/zurera-peer}" "${1:-15000}" "${2:-30}"
