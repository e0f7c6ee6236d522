#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite: the optimised build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build and the ThreadSanitizer build of the
# threaded subsystems. Exits non-zero when any suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

status=0
run_suite() {
  local preset=$1; shift
  echo "=== suite: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)"
  ctest --preset "$preset" "$@" || status=1
}

run_suite release
run_suite asan
# ThreadSanitizer covers the subsystems whose code runs on worker threads.
run_suite tsan -R '^(platform|config|patch|apply|launch|e2e)\.'
exit $status
