#!/usr/bin/env bash
# The operator's road: the simulated scanner holds a stack of answer sheets in its hopper,
# zerik_scan scans and reads them all, and every identity, answer, flag, status, sorter
# decision and imprint is compared with what the simulator drew on each sheet.
#
#   scripts/stack_road.sh BUILD_DIR WORK_DIR [SHEETS [SEED]]
#
# BUILD_DIR holds bin/ with the programs; WORK_DIR (created, emptied of earlier results)
# gets the job folder (job/: the form, c5502.par, the tables and positions, truth.csv), the
# outputs of zerik_scan (results.csv, results.jsonl, overlays/, pages/, summary.txt) and
# the simulator's sorter log. SHEETS defaults to 20, SEED to 1. Exit status 0 when
# everything matches the truth, 1 when something differs, 2 when a step failed.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR WORK_DIR [SHEETS [SEED]]" >&2
  exit 2
fi
bin=$(cd "$1/bin" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
sheets=${3:-20}
seed=${4:-1}

fail() { echo "stack road: $*" >&2; exit 2; }
step() { printf '\n== %s\n' "$*"; }
# shellcheck source=road_common.sh
. "$(dirname "$0")/road_common.sh"

cd "$work"
rm -rf dev job pages overlays results.csv results.jsonl summary.txt device.log sorter.log \
  zerik_sim.out zerik_scan.out
road_private_device

step "zerik_sim: the simulated scanner, $sheets answer sheets in its hopper (seed $seed)"
road_start_scanner "$bin/zerik_sim" --dir "$ZERIK_DEVICE_DIR" --stack "$sheets" \
  --stack-seed "$seed" --write-demo-files "$work/job" --sorter-log "$work/sorter.log"
echo "serving $ZERIK_DEVICE_DIR/ZERIK-0; job folder $work/job:" $(cd job && ls)

step "zerik_scan --form job/form.txt --key job/key.txt --job job --out $work"
status=0
"$bin/zerik_scan" --form job/form.txt --key job/key.txt --job job --out "$work" > zerik_scan.out 2>&1 || status=$?
cat zerik_scan.out
[ "$status" -eq 0 ] || fail "zerik_scan ended with status $status"
[ -s results.csv ] || fail "zerik_scan wrote no results.csv"

step "results.csv, the first rows"
head -n 4 results.csv | cut -c 1-110

step "overlay pictures"
ls overlays | head -n 5
echo "... $(ls overlays | wc -l) in $work/overlays"

step "against the truth of the stack"
grep -q '"' results.csv job/truth.csv && fail "quoted CSV fields: this comparison does not read them"
differences=$(awk -F, '
  FNR == 1 && FILENAME ~ /\.csv$/ { next }
  FILENAME ~ /truth.csv$/ { truth[$1] = $0; next }
  FILENAME ~ /results.csv$/ {
    read[$1] = $0; status[$1] = $4; sheets++
    if (!($1 in truth)) { print "sheet " $1 ": not in the truth"; bad++; next }
    split(truth[$1], want, ",")
    for (i = 2; i <= NF; i++) if ($i != want[i]) {
      print "sheet " $1 ", column " i ": read \"" $i "\", drawn \"" want[i] "\""; bad++ }
    next }
  {  # the sorter log: "sheet N bin accept|review", "sheet N imprint TEXT"
    if ($0 ~ /^sheet [0-9]+ bin /) {
      split($0, w, " "); bins[w[2]] = w[4]
    } else if ($0 ~ /^sheet [0-9]+ imprint /) {
      split($0, w, " "); imprints[w[2]] = w[4]
    } }
  END {
    for (s in truth) if (!(s in read)) { print "sheet " s ": drawn but not read"; bad++ }
    for (s in status) {
      want_bin = status[s] == "ok" ? "accept" : "review"
      if (bins[s] != want_bin) { print "sheet " s ": sorted to \"" bins[s] "\", status " status[s]; bad++ }
      if (imprints[s] != sprintf("%04d", s)) { print "sheet " s ": imprinted \"" imprints[s] "\""; bad++ }
    }
    print bad + 0 > "/dev/stderr" }' FS=, job/truth.csv FS=, results.csv FS='\n' sorter.log 2>&1 >compare.out | tail -n 1)
cat compare.out

step "result"
total=$(($(wc -l < job/truth.csv) - 1))
if [ "$differences" -eq 0 ]; then
  echo "all $total sheets match the truth: identities, answers, flags and statuses in" \
       "results.csv, sorter bins and imprints in sorter.log"
  exit 0
fi
echo "$differences DIFFERENCES between the truth and what zerik_scan read or the sorter did"
exit 1
