#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite (unit and end-to-end). Every compiler warning
# is an error here. ORVANE_SANITIZE=1 builds and runs it under AddressSanitizer and UndefinedBehaviorSanitizer
# instead (build-sanitize/); ORVANE_TSAN=1 builds under ThreadSanitizer (build-tsan/) and runs only the tests that
# run threads (ctest label "threads": the unit tests, the parallel re-publish, the state lock, the port forward).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The Go test peers (tests/peers: the SPDY server, the fake API server, the control plane, the IPFS node) are built once into one folder that the normal and the
# sanitizer suites share; ORVANE_PEERS_DIR / ORVANE_GO_CACHE may point elsewhere.
export ORVANE_PEERS_DIR="${ORVANE_PEERS_DIR:-$PWD/build/peers}"
select=()
if [ "${ORVANE_SANITIZE:-0}" = "1" ] && [ "${ORVANE_TSAN:-0}" = "1" ]; then
  echo "ORVANE_SANITIZE and ORVANE_TSAN cannot be combined: run them one after the other" >&2
  exit 2
elif [ "${ORVANE_SANITIZE:-0}" = "1" ]; then
  BUILD=build-sanitize
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
elif [ "${ORVANE_TSAN:-0}" = "1" ]; then
  BUILD=build-tsan
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DORVANE_TSAN=ON -DORVANE_WERROR=ON
  # The first report ends the process with exit status 66, so the test that ran it fails.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
  select=(-L threads)
else
  BUILD=build
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WERROR=ON
fi
cmake --build "$BUILD" -j"$(nproc)"
# Every Go test peer, built (or found current) before the tests run, so that no test's time limit covers a cold build.
ORVANE_SOURCE_DIR="$PWD" ORVANE_BUILD_DIR="$PWD/$BUILD" PYTHONPATH=tests/e2e python3 -m support.gopeers
# A test killed before its end (a time limit) leaves what its real node changed on the machine: tidied up here.
ROOT="$PWD"
trap 'ORVANE_SOURCE_DIR="$ROOT" ORVANE_BUILD_DIR="$ROOT/$BUILD" PYTHONPATH="$ROOT/tests/e2e" python3 -m support.kubenode --sweep' EXIT
cd "$BUILD"
ctest --output-on-failure -j2 --timeout 1500 "${select[@]}"
