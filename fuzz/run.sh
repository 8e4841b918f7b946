#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its seed corpus, with its
# dictionary, and prints the executions per target.  New corpus entries and
# crash artifacts stay in the build directory, never in fuzz/corpus.
# usage: fuzz/run.sh BUILD_DIR [SECONDS]
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
targets=(parse_header decode_header parse_addresses trie image_reader index_mailbox)

status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  log="$build/fuzz-$t.log"
  mkdir -p "$work" "$build/artifacts"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -dict="$here/$t.dict" -artifact_prefix="$build/artifacts/$t-" \
    "$work" "$here/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  echo "fuzz $t: ${execs:-?} executions in ${seconds}s, ${cov:-cov: ?}, $(ls "$work" | wc -l) new corpus entries, exit $rc"
  if [ $rc -ne 0 ]; then
    status=1
    tail -n 80 "$log"
  fi
done
exit $status
