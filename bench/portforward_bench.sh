#!/usr/bin/env bash
# Throughput and CPU time of a 500 MiB transfer (BENCH_MIB to change) through the tool's port forward
# and through kubectl port-forward in SPDY mode, against the same SPDY test server and target.
# Usage: bash bench/portforward_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
if [ ! -x "$BUILD/tests/portforward_driver" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j2 --target portforward_driver
fi
ORVANE_BUILD_DIR="$(cd "$BUILD" && pwd)" exec python3 bench/portforward_bench.py
