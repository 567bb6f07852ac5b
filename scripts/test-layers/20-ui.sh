#!/usr/bin/env bash
# The web interface: Vitest (pure modules), svelte-check, and Playwright against the built page in
# headless Chromium. Prints "N passed, N failed" as its last line (Vitest and Playwright counts; a
# failing svelte-check counts as one failed test).
set -uo pipefail
export NO_COLOR=1 FORCE_COLOR=0 CI=${CI:-1}
cd "$(dirname "$0")/../../ui"
passed=0
failed=0
code=0

count() { # $1 = log, $2 = regex with one number group
  grep -oE "$2" "$1" | tail -n 1 | grep -oE '[0-9]+' | head -n 1
}

echo "== build"
if ! npm run --silent build >/dev/null 2>&1; then
  echo "ui build failed"
  npm run --silent build 2>&1 | tail -n 20
  echo "0 passed, 1 failed"
  exit 1
fi

echo "== vitest"
log=$(mktemp)
npx vitest run --reporter=default 2>&1 | tee "$log"
[ "${PIPESTATUS[0]}" -eq 0 ] || code=1
p=$(grep -E '^\s*Tests\s' "$log" | grep -oE '[0-9]+ passed' | grep -oE '[0-9]+'); f=$(grep -E '^\s*Tests\s' "$log" | grep -oE '[0-9]+ failed' | grep -oE '[0-9]+')
passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
if [ "$code" -ne 0 ] && [ -z "$f" ]; then failed=$((failed + 1)); fi

echo "== svelte-check"
npx svelte-check --tsconfig ./tsconfig.json --fail-on-warnings --output human 2>&1 | tail -n 20
if [ "${PIPESTATUS[0]}" -ne 0 ]; then
  failed=$((failed + 1)); code=1
fi

echo "== playwright"
# A free loopback port for the test server, so runs in parallel on one machine do not collide.
if [ -z "${UI_TEST_PORT:-}" ]; then
  UI_TEST_PORT=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
fi
export UI_TEST_PORT
npx playwright test 2>&1 | tee "$log"
pw=${PIPESTATUS[0]}
p=$(count "$log" '[0-9]+ passed'); f=$(count "$log" '[0-9]+ failed')
passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
if [ "$pw" -ne 0 ]; then code=1; [ -z "$f" ] && failed=$((failed + 1)); fi
rm -f "$log"

echo "$passed passed, $failed failed"
exit $code
