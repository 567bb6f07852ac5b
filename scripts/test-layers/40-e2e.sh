#!/usr/bin/env bash
# End-to-end checks of the real window: quellora-raza under Xvfb, driven by WebKitWebDriver.
set -uo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
if [ ! -x "$build/quellora-raza" ]; then
  echo "e2e: $build/quellora-raza is missing"
  echo "0 passed, 1 failed"
  exit 1
fi
export QUELLORA_BUILD_DIR="$build" E2E_ARTIFACTS="$build/e2e-artifacts" NO_AT_BRIDGE=1
log=$(mktemp)
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node --test --test-concurrency=1 --test-reporter=tap tests/e2e/*.e2e.js 2>&1 | tee "$log"
code=${PIPESTATUS[0]}
pass=$(grep -E '^# pass [0-9]+' "$log" | tail -n 1 | awk '{print $3}')
fail=$(grep -E '^# fail [0-9]+' "$log" | tail -n 1 | awk '{print $3}')
rm -f "$log"
pass=${pass:-0}
fail=${fail:-0}
if [ "$code" -ne 0 ] && [ "$fail" -eq 0 ]; then fail=1; fi
echo "$pass passed, $fail failed"
exit $code
