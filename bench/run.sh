#!/usr/bin/env bash
# make bench: generate the inputs into the build folder (once, and again when
# a generator changes), then run the driver, which prints the whole table.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
py=$(sed -n 's/^PYTHON2_EXECUTABLE:INTERNAL=//p' "$build/CMakeCache.txt")
modules=$(sed -n 's/^PYTHON2_MODULE_DIR:INTERNAL=//p' "$build/CMakeCache.txt")
# The newest Python 3, when the build found one, times the same inputs too.
py3=$(sed -n 's/^PYTHON3_EXECUTABLE:INTERNAL=//p' "$build/CMakeCache.txt")
py3_modules=$(sed -n 's/^PYTHON3_MODULE_DIR:INTERNAL=//p' "$build/CMakeCache.txt")
data=$build/bench-data
mkdir -p "$data"

# make_input OUTPUT GENERATOR ARGS...: a partial file never looks finished.
make_input() {
  local out=$1 gen=$2
  shift 2
  if [ ! -s "$out" ] || [ "$gen" -nt "$out" ]; then
    echo "bench: generating $(basename "$out")" >&2
    "$py" "$gen" "$@" "$out.part"
    mv "$out.part" "$out"
  fi
}
for n in 10000 20000; do
  make_input "$data/mbox-$n.mbox" "$root/examples/make_mailbox.py" --messages "$n"
done
for n in 100000 500000 1000000; do
  make_input "$data/tokens-$n.txt" "$root/bench/make_tokens.py" --tokens "$n"
done

PYTHONPATH="$modules" PYTHONDONTWRITEBYTECODE=1 "$py" "$root/bench/bench.py" \
  --data "$data" --cores "$build/bench/bench_cores" ${BENCH_RUNS:+--runs "$BENCH_RUNS"} \
  ${py3:+--python3 "$py3" --python3-lib "$py3_modules"}

# The sharded index, under Debian's python3: the Python that imports Dask's
# distributed (python3-distributed).
system_py=$(readlink -f /usr/bin/python3 2>/dev/null || true)
system_tag=$(awk -v exe="$system_py" '$2 == exe { print $1; exit }' "$build/pythons.list")
if [ -n "$system_tag" ] && [ -d "$build/lib/$system_tag/mailindex" ] && /usr/bin/python3 -c 'import distributed' 2>/dev/null; then
  PYTHONPATH="$build/lib/$system_tag" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$root/bench/bench_shards.py" \
    --data "$data" ${BENCH_RUNS:+--runs "$BENCH_RUNS"}
else
  echo "[sharded index] not run: needs /usr/bin/python3 with python3-distributed and its modules in $build/lib"
fi
