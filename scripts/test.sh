#!/usr/bin/env bash
# Installs what is missing, builds the release, asan and fuzz presets and runs
# every test of each (the fuzz preset runs each libFuzzer target for a short
# smoke time). Exit code non-zero on any failure.
#
#   K_PRESETS="release asan fuzz"   presets to build and test (default: all three)
#   K_JOBS=N                        parallel build and test jobs (default: nproc)
#   K_FUZZ_SECONDS=N                smoke time per fuzz target (default: 15)
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/deps.sh

presets=${K_PRESETS:-"release asan fuzz"}
jobs=${K_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

status=0
for p in $presets; do
  echo "=== preset $p: configure and build"
  cmake --preset "$p" >/dev/null
  # The fuzz preset runs only the fuzz targets: build those and what they link.
  targets=()
  [ "$p" = fuzz ] && targets=(--target fuzz_all)
  cmake --build --preset "$p" -j "$jobs" "${targets[@]}"
  echo "=== preset $p: test"
  if ! ctest --preset "$p" -j "$jobs" --timeout 900; then
    echo "=== preset $p: FAILED"
    status=1
  fi
done
exit $status
