#!/usr/bin/env bash
# Runs a road script (scripts/road.sh, scripts/stack_road.sh) in a fresh folder under the
# build tree; removes it when the road passes and keeps it (for its files and listings)
# when it does not.
#
#   road_test.sh ROAD BUILD_DIR [ARGS...]
set -uo pipefail
road=$1
build=$2
shift 2
work=$(mktemp -d "$build/tests/e2e/road.XXXXXX")
"$(dirname "$0")/../../scripts/$road" "$build" "$work" "$@"
status=$?
if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "road files kept in $work"; fi
exit "$status"
