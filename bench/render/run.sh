#!/usr/bin/env bash
# The render benchmark: ours against Blender's Cycles (installed here with apt-get when missing),
# on the demo's scene and a scene of a million triangles. Usage, from the project's folder:
#   bench/render/run.sh [THREADS]      (default: every core)
# Prints the figures of bench/README.md ("render").
set -euo pipefail
cd "$(dirname "$0")/../.."
THREADS=${1:-$(nproc)}
if ! command -v blender >/dev/null; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends blender
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRDG_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build -j "$THREADS" --target rdg-bench-render lmnx-render >/dev/null
DIR=$(mktemp -d /tmp/rdg-bench-render.XXXXXX)
TMPDIR=$DIR build/bin/rdg-bench-render prepare "$DIR" "$THREADS" "$PWD" "$PWD/build/share/VELRdgBatchClient"
for scene in demo million; do
  blender -b --factory-startup -noaudio -P bench/render/cycles.py -- "$DIR/$scene" "$THREADS" | grep '^cycles'
done
build/bin/rdg-bench-render compare "$DIR"
echo "(renders and scenes in $DIR)"
