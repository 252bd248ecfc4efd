#!/usr/bin/env bash
# Installs what is missing, builds the release, asan and fuzz presets and runs
# the tests: every test under ASan+UBSan, the release preset's own checks
# (K_RELEASE_TESTS below) and each libFuzzer target for a short smoke time.
# Exit code non-zero on any failure.
#
#   K_PRESETS="release asan fuzz"   presets to build and test (default: all three)
#   K_JOBS=N                        parallel build jobs (default: nproc)
#   K_TEST_JOBS=N                   parallel test jobs (default: three times K_JOBS;
#                                   the fuzz smoke runs K_JOBS at a time)
#   K_FUZZ_SECONDS=N                smoke time per fuzz target (default: 5)
#   K_RELEASE_TESTS=all             build and run every test in the release
#                                   preset too (default: the release preset
#                                   builds the product, its tools and its
#                                   benchmarks and runs the tests that need
#                                   the release build, labelled "release";
#                                   every test runs in the asan preset)
#
# Each phase prints its wall time and the CPU time it took (user+sys of the
# compiler and test processes), so a slow CI run shows where the time went.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh

presets=${K_PRESETS:-"release asan fuzz"}
jobs=${K_JOBS:-$(nproc)}
# Most tests spend their time waiting on the programs they drive (pravine,
# kalvex-sim, kdsim, Xvfb): three times as many as cores keeps the cores
# busy. The tests wait on conditions (a record line, a log line, a status
# answer, a simulator event), never on a time window, so a loaded machine
# makes them slower, not wrong.
# The fuzz targets are busy all their smoke time: one per core.
test_jobs=${K_TEST_JOBS:-$((3 * jobs))}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

TIMEFORMAT="=== %R s wall, %U s user, %S s sys"
status=0
failed_presets=()
# The failed tests of preset $1 with the end of each one's output, from
# CTest's log of the run: printed again at the very end, where a CI that
# keeps only the tail of the output still shows what failed and why.
failures() {
  local dir=build/$1/Testing/Temporary name
  [ -s "$dir/LastTestsFailed.log" ] || return 0
  while IFS= read -r name; do
    name=${name#*:}
    echo "=== preset $1: $name failed; the end of its output:"
    awk -v t="$name" '$0 ~ /^[0-9]+\/[0-9]+ Test: / { on = (substr($0, index($0, ": ") + 2) == t) }
      on && /^<end of output>$/ { on = 0 }
      on' "$dir/LastTest.log" | tail -n 60
  done < "$dir/LastTestsFailed.log"
}
for p in $presets; do
  echo "=== preset $p: configure and build"
  cmake --preset "$p" >/dev/null
  # The fuzz preset runs only the fuzz targets: build those and what they link.
  targets=()
  filter=()
  [ "$p" = fuzz ] && targets=(--target fuzz_all)
  if [ "$p" = release ] && [ "${K_RELEASE_TESTS:-}" != all ]; then
    targets=(--target k_product)
    filter=(-L '^release$')
  fi
  time cmake --build --preset "$p" -j "$jobs" "${targets[@]}"
  echo "=== preset $p: test"
  ok=1
  tj=$test_jobs
  [ "$p" = fuzz ] && tj=$jobs
  rm -f "build/$p/Testing/Temporary/LastTestsFailed.log"
  time ctest --preset "$p" -j "$tj" --timeout 900 --output-on-failure "${filter[@]}" || ok=0
  if [ $ok = 0 ]; then
    echo "=== preset $p: FAILED"
    failed_presets+=("$p")
    status=1
  fi
done
for p in "${failed_presets[@]}"; do
  failures "$p"
done
[ $status = 0 ] || echo "=== FAILED in preset(s): ${failed_presets[*]}"
exit $status
