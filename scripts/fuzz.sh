#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, ASan+UBSan) into build-fuzz/, replays every kept
# regression input of fuzz/regressions/<target>/, then runs each target in turn for ORVANE_FUZZ_SECONDS
# seconds (default 25) from its seed corpus fuzz/corpus/<target>/, one fuzzer process at a time. New
# corpus entries go to build-fuzz/corpus/<target>/, findings to build-fuzz/findings/<target>/.
# ORVANE_FUZZ_TARGETS="cid proxy" runs only those targets. Prints per target the executions, the
# coverage reached (cov: edges, ft: features) and the findings; exits 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=build-fuzz
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DORVANE_FUZZ=ON \
  -DORVANE_TESTS=OFF -DORVANE_WERROR=ON >/dev/null
cmake --build "$BUILD" -j2

SECONDS_EACH="${ORVANE_FUZZ_SECONDS:-25}"
export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
targets=()
if [ -n "${ORVANE_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$ORVANE_FUZZ_TARGETS"
else
  for bin in "$BUILD"/fuzz/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
fi

failed=0
summary=()
for name in "${targets[@]}"; do
  bin="$BUILD/fuzz/fuzz_$name"
  logs="$BUILD/fuzz-logs"
  mkdir -p "$BUILD/corpus/$name" "$BUILD/findings/$name" "$logs" "fuzz/corpus/$name"
  findings="none"
  regressions=(fuzz/regressions/"$name"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! "$bin" "${regressions[@]}" >"$logs/$name.regressions.log" 2>&1; then
      findings="a kept regression input fails again (see $logs/$name.regressions.log)"
      failed=1
    fi
  fi
  rc=0
  "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD/findings/$name/" "$BUILD/corpus/$name" "fuzz/corpus/$name" \
    >"$logs/$name.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    found=$(ls "$BUILD/findings/$name" | tr '\n' ' ')
    findings="exit $rc, ${found:-no input kept} (see $logs/$name.log)"
    failed=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$logs/$name.log" | tail -1)
  summary+=("$(printf '%-18s execs %-10s %-28s findings: %s' "$name" "${execs:-?}" "${cov:-?}" "$findings")")
done
printf '%s\n' "${summary[@]}"
exit "$failed"
