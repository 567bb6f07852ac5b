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
exit $status
