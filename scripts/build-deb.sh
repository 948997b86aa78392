#!/usr/bin/env bash
# Builds the Debian package build-deb/orvane_<version>_amd64.deb: the tool alone (no tests, so no GoogleTest),
# its man page, its shell completions and its copyright file. Needs the packages of scripts/install-deps.sh.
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
deb=$(ls "$BUILD"/orvane_*_amd64.deb)
# Debian wants the licence in every package, where a user finds it: /usr/share/doc/<package>/copyright.
if ! dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/orvane/copyright | cmp -s - doc/copyright; then
  echo "$deb lacks /usr/share/doc/orvane/copyright as doc/copyright has it" >&2
  exit 1
fi
echo "$deb"
