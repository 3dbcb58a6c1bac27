#!/usr/bin/env bash
# What a provider whose server answers every chat with a 500 costs a swarm and
# a cluster consumer that ask every second (bench/broken_provider.mjs): the
# requests that failed and when, the chats each server read, the connection
# requests the cluster consumer sent its lobby.
#
#   bench/broken_provider.sh [runs] [minutes] [zurera-peer ...]
#     runs: default 1 per program; minutes: default 5; zurera-peer: default
#     the dev build's. With two programs (a build before a change and one
#     after) the runs alternate between them, side by side on the same load.
#     Needs the dev build with its tests (the fakes) and npm.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-1}"
minutes="${2:-5}"
shift 2 || shift $#
programs=()
for program in "$@"; do programs+=("$(realpath "$program")"); done
count=$((runs * (${#programs[@]} > 0 ? ${#programs[@]} : 1)))
exec bench/e2e_bench.sh bench/broken_provider.mjs "${programs[0]:-}" "$count" "$minutes" "${programs[@]}"
