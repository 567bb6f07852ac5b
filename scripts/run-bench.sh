#!/usr/bin/env bash
# Runs every benchmark program of the bench build.
set -euo pipefail
build=${1:-build-bench}
status=0
# The media server is measured against nginx on loopback; only the benchmarks need it.
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light >/dev/null 2>&1 \
    || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx >/dev/null 2>&1 \
    || echo "nginx could not be installed; the media server bench prints only its own figure"
fi
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  echo "== ${b##*/}"
  "$b" || status=1
done
# Benchmarks of the real window (need node and the e2e harness's modules).
for b in bench/*.mjs; do
  [ -f "$b" ] || continue
  echo "== ${b##*/}"
  QUELLORA_BUILD_DIR="$(realpath "$build")" xvfb-run -a -s "-screen 0 1600x1000x24" node "$b" || status=1
done
# The page's render measurements in Chromium against the built page (ui/bench).
echo "== ui/bench"
if ! command -v chromium >/dev/null 2>&1; then
  echo "skipped: chromium is not installed"
elif ! (cd ui && npm run --silent build >/dev/null 2>&1); then
  echo "ui build failed"; status=1
else
  port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
  (cd ui && UI_TEST_PORT=$port npx playwright test -c bench/playwright.config.ts --reporter=list) || status=1
fi
exit $status
