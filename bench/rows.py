"""Every bench script's rows as data (Python 2.7 and 3), for the JSON and the
chart that `make bench` writes beside its table.

A script hands each row it prints to `emit`; a Table does so for its rows by
itself (table.py).  run.sh names one file in BENCH_ROWS for the whole run and
every script appends its rows to it, one JSON object a line; report.py then
adds the commit and the machine and draws the chart.  Without BENCH_ROWS (a
script run by hand) emit does nothing.

A row's ratio says how many times better ours is, whatever the unit: the
alternative's cost over ours for a time or a size, our rate over theirs for
a rate.  Above 1 we are ahead.
"""
import io
import json
import os
import sys

# The groups of the chart, in its order.
FAMILIES = ("headers", "trie", "image", "queries", "main job")

# Units whose larger figure is better; every other unit is a cost.
RATES = ("B/s", "msgs/s", "keys/s")
UNITS = ("s", "us", "bytes") + RATES


def this_python():
    return u"Python %s" % sys.version.split()[0]


def ratio_of(ours, theirs, unit):
    """How many times better ours is, or None where either is missing or 0."""
    if not ours or not theirs:
        return None
    return float(ours) / theirs if unit in RATES else float(theirs) / ours


COMPUTED = object()


def emit(family, op, n, ours, alternative, theirs, unit, interpreter=None, section=None, ratio=COMPUTED):
    """Records one row: op on n (a label: u"500,000 tokens") costs `ours` in
    `unit`, the alternative `theirs` (None where it was not run).  interpreter
    is u"Python 3.13.0" or u"C++", by default the one running this.  The
    ratio is ratio_of's unless given (None: a figure shown beside another,
    not a comparison)."""
    if family not in FAMILIES:
        raise ValueError("family %r is not one of %s" % (family, FAMILIES))
    if unit not in UNITS:
        raise ValueError("unit %r is not one of %s" % (unit, UNITS))
    path = os.environ.get("BENCH_ROWS")
    if not path:
        return
    row = {"family": family, "section": section, "op": op, "n": n, "ours": ours,
           "alternative": alternative, "theirs": theirs, "unit": unit,
           "ratio": ratio_of(ours, theirs, unit) if ratio is COMPUTED else ratio, "interpreter": interpreter or this_python()}
    line = json.dumps(row, sort_keys=True, ensure_ascii=False)
    if not isinstance(line, type(u"")):  # 2.7 gives bytes for an all-ASCII row
        line = line.decode("utf-8")
    with io.open(path, "a", encoding="utf-8") as f:
        f.write(line + u"\n")
