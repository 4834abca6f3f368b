#!/bin/sh
# A bounded libFuzzer run of the project-file loader: seeds are written afresh by
# the target itself, and any crash, leak, sanitizer report or time-out fails.
set -eu
fuzzer=$1
work=$2
seconds=${3:-60}
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus" "$work/tmp"
# The log file and the inputs stay inside the work folder.
export TMPDIR="$work/tmp"
"$fuzzer" --write-seeds "$work/seeds"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$(dirname "$0")/lsan.supp
exec "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$work/seeds"
