#!/usr/bin/env bash
# End-to-end checks of the real window: quellora-raza under Xvfb, driven by WebKitWebDriver.
# Nothing here can hang the run: every WebDriver call has its own deadline (tests/e2e/harness.js),
# every test a time-out, and the whole layer a last one; it always ends with a pass/fail count.
set -uo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
if [ ! -x "$build/quellora-raza" ]; then
  echo "e2e: $build/quellora-raza is missing"
  echo "0 passed, 1 failed"
  exit 1
fi
export QUELLORA_BUILD_DIR="$build" E2E_ARTIFACTS="$build/e2e-artifacts" NO_AT_BRIDGE=1
test_timeout_ms=${E2E_TEST_TIMEOUT_MS:-180000}
layer_timeout_s=${E2E_LAYER_TIMEOUT_S:-1500}
log=$(mktemp)
timeout --kill-after=20 "$layer_timeout_s" \
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node --test --test-concurrency=1 --test-timeout="$test_timeout_ms" --test-force-exit --test-reporter=tap \
  tests/e2e/*.e2e.js 2>&1 | tee "$log"
code=${PIPESTATUS[0]}
pass=$(grep -E '^# pass [0-9]+' "$log" | tail -n 1 | awk '{print $3}')
fail=$(grep -E '^# fail [0-9]+' "$log" | tail -n 1 | awk '{print $3}')
if [ -z "$pass" ] || [ -z "$fail" ]; then
  # No summary: the run was cut short. Count the tests that reported, and the cut as a failure.
  pass=$(grep -cE '^ok [0-9]+ ' "$log")
  fail=$(( $(grep -cE '^not ok [0-9]+ ' "$log") + 1 ))
  echo "e2e: the run was stopped before its end (status $code)"
fi
rm -f "$log"
if [ "$code" -ne 0 ] && [ "$fail" -eq 0 ]; then fail=1; fi
echo "$pass passed, $fail failed"
exit $code
