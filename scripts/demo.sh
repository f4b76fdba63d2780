#!/usr/bin/env bash
# The main job: builds everything, then runs the operator's road: the simulated scanner
# holds a stack of 20 answer sheets, zerik_scan scans and reads them into build/demo
# (results.csv, results.jsonl, overlays/, pages/, summary.txt), and everything read and
# every sorter decision is checked against what was drawn on each sheet.
#
#   scripts/demo.sh                the stack road (optionally: SHEETS [SEED])
#   scripts/demo.sh --tools [FORM] the road of one sheet through the engineer's tools
#                                  (dspmon, sheetsim, prtview, mapgen) into build/demo-tools
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

if [ "${1:-}" = "--tools" ]; then
  shift
  exec "$root/scripts/road.sh" "$root/build" "$root/build/demo-tools" "$@"
fi
exec "$root/scripts/stack_road.sh" "$root/build" "$root/build/demo" "$@"
