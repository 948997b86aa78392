#!/usr/bin/env bash
# Builds the Debian package build-deb/orvane_<version>_amd64.deb: the tool alone (no tests, so no GoogleTest),
# its man page and its shell completions. Needs the packages of scripts/install-deps.sh.
# -O2 (RelWithDebInfo, stripped when packed), not the -O3 of a Release build: g++ 12 at -O3 raises false
# -Wrestrict warnings in std::string code (cid.cpp, ipfs_path.cpp), which a package build should not print, and
# which an ORVANE_WERROR build turns into a failed one.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-deb}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)"
rm -f "$BUILD"/orvane_*.deb
(cd "$BUILD" && cpack -G DEB)
ls "$BUILD"/orvane_*_amd64.deb
