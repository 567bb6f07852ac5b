#!/usr/bin/env bash
# Runs every test layer that exists and ends with one line "N passed, N failed" summing them.
# Each layer is a script in scripts/test-layers/ that prints its own counts as its last line in
# the form "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
total_pass=0
total_fail=0
for layer in scripts/test-layers/*.sh; do
  name=$(basename "$layer" .sh)
  echo "==== test layer: $name"
  log=$(mktemp)
  bash "$layer" "$build" 2>&1 | tee "$log"
  code=${PIPESTATUS[0]}
  counts=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$counts" ]; then
    echo "layer $name printed no counts (exit $code)"
    total_fail=$((total_fail + 1))
    continue
  fi
  p=$(echo "$counts" | sed -E 's/^([0-9]+) passed.*/\1/')
  f=$(echo "$counts" | sed -E 's/^[0-9]+ passed, ([0-9]+) failed.*/\1/')
  if [ "$code" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  total_pass=$((total_pass + p))
  total_fail=$((total_fail + f))
done
echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
