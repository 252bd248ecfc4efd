#!/usr/bin/env bash
# Installs what is missing, builds the release, asan and fuzz presets and runs
# every test of each (the fuzz preset runs each libFuzzer target for a short
# smoke time). Exit code non-zero on any failure.
#
#   K_PRESETS="release asan fuzz"   presets to build and test (default: all three)
#   K_JOBS=N                        parallel build jobs (default: nproc)
#   K_TEST_JOBS=N                   parallel test jobs (default: twice K_JOBS;
#                                   the fuzz smoke runs K_JOBS at a time)
#   K_FUZZ_SECONDS=N                smoke time per fuzz target (default: 10)
#
# Each phase prints its wall time and the CPU time it took (user+sys of the
# compiler and test processes), so a slow CI run shows where the time went.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh

presets=${K_PRESETS:-"release asan fuzz"}
jobs=${K_JOBS:-$(nproc)}
# Most tests spend their time waiting on the programs they drive (pravine,
# kalvex-sim, kdsim, Xvfb): twice as many as cores keeps the cores busy.
# The fuzz targets are busy all their smoke time: one per core.
test_jobs=${K_TEST_JOBS:-$((2 * jobs))}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

TIMEFORMAT="=== %R s wall, %U s user, %S s sys"
status=0
for p in $presets; do
  echo "=== preset $p: configure and build"
  cmake --preset "$p" >/dev/null
  # The fuzz preset runs only the fuzz targets: build those and what they link.
  targets=()
  [ "$p" = fuzz ] && targets=(--target fuzz_all)
  time cmake --build --preset "$p" -j "$jobs" "${targets[@]}"
  echo "=== preset $p: test"
  ok=1
  tj=$test_jobs
  [ "$p" = fuzz ] && tj=$jobs
  time ctest --preset "$p" -j "$tj" --timeout 900 || ok=0
  if [ $ok = 0 ]; then
    echo "=== preset $p: FAILED"
    status=1
  fi
done
exit $status
