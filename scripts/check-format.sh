#!/usr/bin/env bash
# Checks that every C++ file of the tool, its unit tests, its fuzz targets and its C++ test peers is laid out
# as clang-format lays it out with the project's .clang-format. Lists the files that differ and exits 1 when
# there are any; `clang-format -i <file>` puts one right. Needs clang-format (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
mapfile -t files < <({ find src tests/unit tests/support fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \); \
  find tests/peers -maxdepth 1 -type f -name '*.cpp'; } | LC_ALL=C sort)
differing=()
for f in "${files[@]}"; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then differing+=("$f"); fi
done
if [ ${#differing[@]} -gt 0 ]; then
  echo "Not formatted as .clang-format says (${#differing[@]} of ${#files[@]} files):"
  printf '  %s\n' "${differing[@]}"
  exit 1
fi
echo "All ${#files[@]} C++ files are formatted."
