#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite (unit and end-to-end).
# ORVANE_SANITIZE=1 builds and runs it under AddressSanitizer and UndefinedBehaviorSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The Go test peers (the Kubernetes control plane, the IPFS node) are built once into one folder that the normal and the
# sanitizer suites share; ORVANE_PEERS_DIR / ORVANE_GO_CACHE may point elsewhere.
export ORVANE_PEERS_DIR="${ORVANE_PEERS_DIR:-$PWD/build/peers}"
if [ "${ORVANE_SANITIZE:-0}" = "1" ]; then
  BUILD=build-sanitize
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
else
  BUILD=build
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" -j"$(nproc)"
ORVANE_SOURCE_DIR="$PWD" ORVANE_BUILD_DIR="$PWD/$BUILD" python3 tests/e2e/kubereal.py
ORVANE_SOURCE_DIR="$PWD" ORVANE_BUILD_DIR="$PWD/$BUILD" python3 tests/e2e/ipfs_real_node.py --build
cd "$BUILD"
ctest --output-on-failure -j2 --timeout 1500
