#!/usr/bin/env bash
# Builds and runs the soak: bench/soak/run-soak.sh [BUILD_DIR] [-- rdg-bench-soak options]
# (default build folder build-bench). Prints the client's and the server's resident memory and
# open file descriptors every 100 Sends, and whether the targets are met (exit status 0).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-bench
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
[ "${1:-}" = "--" ] && shift

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRDG_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target rdg-bench-soak VELQelServer >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rdg-soak-XXXXXX")
monitor=
cleanup() {
  [ -n "$monitor" ] && kill "$monitor" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Outside test mode every Send starts the queue monitor unless a process of that name runs: a
# sleeping stand-in of that name keeps the soak to the uploads and posts.
mkdir -p "$scratch/programs"
cp "$(command -v sleep)" "$scratch/programs/VELQelMonitor.exe"
"$scratch/programs/VELQelMonitor.exe" 86400 &
monitor=$!

env -u WEX_TSR_IN -u VELRdgDebug -u ReplayPurify -u ReplayPurcov VELTemp="$scratch" \
  PATH="$scratch/programs:$PATH" "$build/bin/rdg-bench-soak" --server "$build/bin/VELQelServer.exe" "$@"
