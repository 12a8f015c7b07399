#!/usr/bin/env bash
# timed_stage.sh REPORTS NAME COMMAND...: runs COMMAND and leaves its wall
# time in seconds and its exit status in REPORTS/times/NAME (one line,
# "<seconds> <status>"), which the summary of `make test` lists in the
# order the stages ran. The command's own exit status is passed on.
set -u
reports=$1 name=$2
shift 2
mkdir -p "$reports/times"
start=$(date +%s.%N)
"$@"
status=$?
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v st="$status" 'BEGIN { printf "%.1f %d %.3f\n", e - s, st, s }' > "$reports/times/$name"
exit $status
