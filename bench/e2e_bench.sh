#!/usr/bin/env bash
# Runs a benchmark written on the end-to-end scenarios' runner
# (peer/tests/e2e/runner.mjs): copies it beside the scenarios in the dev build,
# whose npm packages it installs first, and runs it with node against a
# zurera-peer and the test fakes. Needs the dev build with its tests.
#
#   bench/e2e_bench.sh <bench/name.mjs> <zurera-peer, or "" for the dev build's> [arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
script="$1"
bin="$PWD/build/dev"
peer="$(realpath "${2:-$bin/peer/zurera-peer}")"
shift 2
e2e="$bin/interop/e2e"
scripts/npm-deps peer/tests/e2e "$e2e" >/dev/null
name="$(basename "$script" .mjs).bench.mjs"
cp "$script" "$e2e/$name"
cd "$e2e"
ZURERA_PEER="$peer" ZURERA_FAKES="$(find "$bin/peer/tests" -name zurera-fake-servers -type f | head -1)" \
  ZURERA_SOURCE_DIR="$OLDPWD" node "$name" "$@"
