#!/usr/bin/env bash
# Runs every benchmark program of the bench build.
set -euo pipefail
build=${1:-build-bench}
status=0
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
exit $status
