#!/usr/bin/env bash
# make bench: generate the inputs into the build folder (once, and again when
# a generator changes), then run the driver, which prints the whole table,
# then the scripts of PEER_SCRIPTS, each printing its own.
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

# Every script appends its rows to one file (bench/rows.py); at the end
# report.py makes it bench.json, with the commit and the machine, and the
# chart performance.svg.  What the run prints is kept in bench.txt.
export BENCH_ROWS=$build/bench-rows.jsonl
# The commit the run measures, taken now: the tree may move on while it runs.
BENCH_COMMIT=$(git -C "$root" rev-parse --short=7 HEAD 2>/dev/null || true)
BENCH_DIRTY=$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null | head -c 1)
export BENCH_COMMIT BENCH_DIRTY
: >"$BENCH_ROWS"
exec > >(tee "$build/bench.txt")
report() {
  local report_py=/usr/bin/python3
  [ -x "$report_py" ] || report_py=$py
  echo
  "$report_py" "$root/bench/report.py" collect "$BENCH_ROWS" "$build" >&2
}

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

# The floors: Debian's python3 (when the build has modules for it) and the
# newest Python 3, each call next to what no parser can undercut.
make_input "$data/mbox-100000.mbox" "$root/examples/make_mailbox.py" --messages 100000
floor_pythons=()
debian=$(readlink -f /usr/bin/python3 2>/dev/null || true)
while read -r tag exe; do
  if [ -d "$build/floor/$tag" ] && { [ "$(readlink -f "$exe")" = "$debian" ] || [ "$exe" = "$py3" ]; }; then
    floor_pythons+=(--python "$exe" "$build/lib/$tag" "$build/floor/$tag")
  fi
done <"$build/pythons.list"
if [ ${#floor_pythons[@]} -gt 0 ]; then
  "$py" "$root/bench/bench_floor.py" --mailbox "$data/mbox-100000.mbox" --cores "$build/bench/bench_cores" \
    ${BENCH_RUNS:+--runs "$BENCH_RUNS"} "${floor_pythons[@]}"
  echo
fi

PYTHONPATH="$modules" PYTHONDONTWRITEBYTECODE=1 "$py" "$root/bench/bench.py" \
  --data "$data" --cores "$build/bench/bench_cores" ${BENCH_RUNS:+--runs "$BENCH_RUNS"} \
  ${py3:+--python3 "$py3" --python3-lib "$py3_modules"}

# Scripts timed next to peers that Debian packages for its own python3
# (python3-marisa, python3-datrie, python3-xapian...), which no other
# interpreter imports.  Each runs under that python3 with the modules built
# for it first on PYTHONPATH, takes --data (the folder above) and --runs,
# and prints its own table; a peer it cannot import gets rows that say so.
# BENCH_PEER_PYTHON names another interpreter the build found (a pyenv one
# shows the rows of a machine without the peers).
PEER_SCRIPTS=(
  bench/peers.py
  bench/bench_index.py
  bench/bench_queries.py
  bench/bench_shards.py
)
peer_py=${BENCH_PEER_PYTHON:-/usr/bin/python3}
peer_modules=""
if [ -x "$peer_py" ]; then
  real=$(readlink -f "$peer_py")
  while read -r tag exe; do
    if [ "$(readlink -f "$exe")" = "$real" ]; then
      peer_modules=$build/lib/$tag
      break
    fi
  done <"$build/pythons.list"
fi
if [ -z "$peer_modules" ]; then
  echo "bench: the peer rows are skipped: the build has no modules for $peer_py" \
    "(Debian: apt-get install python3-dev, or name one with BENCH_PEER_PYTHON)" >&2
  report
  exit 0
fi
for script in "${PEER_SCRIPTS[@]}"; do
  echo
  PYTHONPATH="$peer_modules" PYTHONDONTWRITEBYTECODE=1 "$peer_py" "$root/$script" \
    --data "$data" ${BENCH_RUNS:+--runs "$BENCH_RUNS"}
done
report
