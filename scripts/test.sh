#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite: the optimised build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build and the ThreadSanitizer build of the
# subsystems whose code runs on worker threads, the Windows builds (64-bit tests under wine64,
# 32-bit built only), then a short run of every fuzz harness (scripts/fuzz.sh). Exits non-zero
# when any suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
status=0
passed=0
failed=0
failures=()  # "suite: test" of every failed test, repeated at the end where a log's tail shows it
log=$(mktemp)
details=$(mktemp)  # what the failed tests said, also repeated at the end
trap 'rm -f "$log" "$details"' EXIT

run_suite() {
  local preset=$1; shift
  echo "=== suite: $preset (started $(date -u +%T))"
  cmake --preset "$preset" >/dev/null
  if ! cmake --build --preset "$preset" -j"$jobs"; then
    echo "=== suite $preset: build failed"
    failures+=("$preset: the build")
    status=1
    return
  fi
  echo "=== suite $preset: built $(date -u +%T)"
  ctest --preset "$preset" "$@" 2>&1 | tee "$log" || true
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "=== suite $preset: no test summary"
    failures+=("$preset: no test summary")
    status=1
    return
  fi
  local nfail total
  nfail=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
  [ "$nfail" -eq 0 ] || status=1
  local name
  while read -r name; do
    failures+=("$preset: $name")
  done < <(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
           sed -E 's/^[[:space:]]+[0-9]+ - //')
  # Each assertion that failed with the lines that explain it, and Wine's own errors; bounded.
  if [ "$nfail" -ne 0 ]; then
    { echo "--- $preset: what the failed tests said"
      grep -E -A6 ': Failure$|^err:|Sanitizer|terminate called' "$log" | cut -c1-300 | head -n 120
    } >>"$details"
  fi
}

# The layering rules first: they take a second and say at once what a build would hide.
echo "=== check: tree (started $(date -u +%T))"
if bash scripts/check_tree.sh; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  failures+=("check: tree")
  status=1
fi

# Wine runs the Windows game client in the launch tests of every Linux suite and the Windows
# suite's tests. One wineserver is kept for all of them, so that each Windows program starts warm
# (~0.1 s instead of ~2 s); it is ended at the end. Wine's own background programs are started
# here first, with no pipe of ours open: started by a test, they would keep its output pipe open
# for as long as the server lives, and the test would never end.
export WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver
if [ -x "$wineserver" ]; then
  wine_warm() { /usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1 || true; }
  wine_warm              # makes the prefix on a machine that has none yet
  # That server ends a few seconds after its last program; one kept running by someone else
  # (wineserver -p) never does, and is then used as it is.
  timeout 60 "$wineserver" -w || true
  "$wineserver" -p || true
  wine_warm
fi

run_suite release
run_suite asan
# ThreadSanitizer covers the subsystems whose code runs on worker threads, the server and tools:
# its presets build and run those test programs only.
run_suite tsan

# Windows: the 64-bit build's tests run under wine64; the 32-bit build (the players' target) is
# built only, since 32-bit programs cannot run on these machines, so that a 32-bit break fails here.
# Wine's background programs end a while after their last client: started again by the first
# Windows test, they would hold its output pipe (and ctest with it) to the end of the suite.
[ -x "$wineserver" ] && wine_warm
run_suite windows-x64
# The main job on Windows: the release build's e2e program drives scripts/run.sh --windows (the
# launcher's Windows build under wine64 against the Linux patch server and nginx) and compares
# the game folder with the published version byte for byte. One entry; a skip counts as failed.
echo "=== windows: main job (started $(date -u +%T))"
mainjob=build/release/tests/e2e_tests
if [ -x "$mainjob" ] && VIRELDA_WINDOWS_BIN="$PWD/build/windows-x64/bin" "$mainjob" \
     --gtest_filter=MainJob.RunScriptWithTheWindowsLauncherUnderWine 2>&1 | tee "$log" &&
   grep -q '^\[  PASSED  \] 1 test' "$log" && ! grep -q '^\[  SKIPPED \]' "$log"; then
  passed=$((passed + 1))
else
  echo "=== windows main job: failed"
  failures+=("windows: MainJob.RunScriptWithTheWindowsLauncherUnderWine")
  failed=$((failed + 1))
  status=1
fi
[ -x "$wineserver" ] && "$wineserver" -k || true
echo "=== build: windows-x86 (started $(date -u +%T))"
cmake --preset windows-x86 >/dev/null
if cmake --build --preset windows-x86 -j"$jobs"; then
  passed=$((passed + 1))
else
  echo "=== build windows-x86: failed"
  failures+=("windows-x86: the build")
  failed=$((failed + 1))
  status=1
fi

# Every fuzz harness briefly (clang, libFuzzer, ASan + UBSan), so that a parser that breaks on
# the seeds or on what a few seconds of mutation find shows here; each harness is one entry.
echo "=== suite: fuzz (started $(date -u +%T))"
fuzz_log=$(mktemp)
trap 'rm -f "$log" "$details" "$fuzz_log"' EXIT
bash scripts/fuzz.sh "${FUZZ_SECONDS:-5}" 2>&1 | tee "$fuzz_log" || true
harnesses=$(find fuzz -maxdepth 1 -name '*_fuzzer.cpp' | wc -l)
fuzz_passed=$(grep -cE '^fuzz [a-z0-9_]+: .*findings 0$' "$fuzz_log" || true)
# A harness that printed no line (the build failed, the run was cut off) counts as failed.
fuzz_failed=$((harnesses - fuzz_passed))
passed=$((passed + fuzz_passed))
failed=$((failed + fuzz_failed))
[ "$fuzz_failed" -eq 0 ] || { status=1; failures+=("fuzz: $fuzz_failed harness(es), see above"); }

echo
cat "$details"
for name in "${failures[@]}"; do echo "failed: $name"; done
echo "=== ended $(date -u +%T)"
echo "all suites: $passed passed, $failed failed"
exit $status
