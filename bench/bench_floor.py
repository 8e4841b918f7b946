"""The header functions next to their floors, and their C++ cores next to a
byte-at-a-time switch loop, on the first header blocks of a large mailbox.

    bench_floor.py --mailbox MBOX [--blocks N] [--cores BENCH_CORES] [--runs R]
                   --python EXECUTABLE QUILLET_DIR FLOOR_DIR [--python ...]

A floor (bench/floor/quillet_floor.c) builds the objects the call returns,
sharing what quillet shares, with memchr and memmem for the separators: what
no parser of these bytes can undercut.  Each --python names an interpreter,
the folder of its quillet and the folder of its floor module; each is timed
in a child process of its own.  The two sides of a row are timed in turn, a
run of each per round, median of R rounds, the collector off
(bench/timing.py); every item's result is compared too, and a floor that
disagrees with quillet anywhere says so in its row.  The driver runs on
Python 2.7 and 3; the floor module is built for Python 3 only.
"""
from __future__ import print_function

import argparse
import json
import os
import re
import subprocess
import sys

from table import Table, count, render_goals, write
from timing import paired_per_call_us

ADDRESS_FIELDS = (b"from", b"to", b"cc", b"reply-to")
# (call, corpus, goal: ours / floor at most)
CALLS = [("parse_header", "headers", 1.1), ("decode_header", "subjects", 1.3),
         ("parse_addresses", "addresses", 1.3)]
FROM_LINE = re.compile(br"^From ", re.M)


def first_blocks(path, count):
    """The header blocks of the mailbox's first `count` messages."""
    data = b""
    with open(path, "rb") as f:
        while len(FROM_LINE.findall(data)) <= count:
            chunk = f.read(1 << 22)
            if not chunk:
                break
            data += chunk
    starts = [m.start() for m in FROM_LINE.finditer(data)][:count + 1]
    if len(starts) <= count:
        starts.append(len(data))
    blocks = []
    for begin, end in zip(starts, starts[1:]):
        message = data[data.index(b"\n", begin, end) + 1:end]
        blank = re.search(br"^\r?\n", message, re.M)
        blocks.append(message[:blank.end()] if blank else message)
    return blocks


def inputs(blocks):
    """Each corpus: the blocks, their Subject values, their address lines
    (the field's name and folds included, as parse_addresses takes them)."""
    subjects, addresses = [], []
    for block in blocks:
        fields = []
        for line in block.splitlines(True):
            if line[:1] in (b" ", b"\t") and fields:
                name, raw, value = fields[-1]
                fields[-1] = (name, raw + line, value + b" " + line.strip(b" \t\r\n"))
            elif b":" in line:
                name, _, value = line.partition(b":")
                fields.append((name.strip().lower(), line, value.strip(b" \t\r\n")))
        for name, raw, value in fields:
            if name == b"subject":
                subjects.append(value)
            elif name in ADDRESS_FIELDS:
                addresses.append(raw)
    return {"headers": blocks, "subjects": subjects, "addresses": addresses}


def child(mailbox, blocks, runs):
    import quillet
    import quillet_floor
    corpora = inputs(first_blocks(mailbox, blocks))
    out = {"version": sys.version.split()[0], "rows": []}
    for call, corpus, _ in CALLS:
        items = corpora[corpus]
        ours, floor = getattr(quillet, call), getattr(quillet_floor, call)
        differ = sum(1 for item in items if ours(item) != floor(item))
        ours_us, floor_us = paired_per_call_us([(ours, items), (floor, items)], runs)
        out["rows"].append({"call": call, "n": len(items), "ours": ours_us, "floor": floor_us,
                            "differ": differ})
    return out


def cores(binary, blocks, work, runs):
    """bench_cores over the same corpora: {benchmark name: bytes per second},
    the median of the repetitions, which run in a random order across the
    benchmarks so that a drift in the machine's speed falls on all alike."""
    files = {}
    for name, items in sorted(inputs(blocks).items()):
        files[name] = os.path.join(work, "floor-%s.bin" % name)
        with open(files[name], "wb") as f:
            for item in items:
                f.write(item + b"\0")
    cmd = [binary, "--benchmark_format=json", "--benchmark_repetitions=%d" % max(runs, 9),
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.1",
           "--benchmark_filter=^(parse_header|decode_header|parse_addresses|switch_loop)/"]
    cmd += ["--%s=%s" % item for item in sorted(files.items())]
    with open(os.devnull, "w") as quiet:
        report = json.loads(subprocess.check_output(cmd, stderr=quiet).decode("utf-8"))
    return dict((b["run_name"], b["bytes_per_second"]) for b in report["benchmarks"]
                if b.get("aggregate_name") == "median")


def main(argv):
    parser = argparse.ArgumentParser(description="The header functions next to their floors.")
    parser.add_argument("--mailbox", required=True)
    parser.add_argument("--blocks", type=int, default=6000)
    parser.add_argument("--cores", help="the bench_cores program")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--python", nargs=3, action="append", default=[],
                        metavar=("EXECUTABLE", "QUILLET_DIR", "FLOOR_DIR"))
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(child(args.mailbox, args.blocks, args.runs)))
        return 0

    where = u"the first %s header blocks of %s" % (count(args.blocks), os.path.basename(args.mailbox))
    table = Table()
    goals = []
    for exe, quillet_dir, floor_dir in args.python:
        sys.stderr.write("bench: floors on %s\n" % exe)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([quillet_dir, floor_dir]),
                   PYTHONDONTWRITEBYTECODE="1")
        cmd = [exe, os.path.abspath(__file__), "--child", "--mailbox", args.mailbox,
               "--blocks", str(args.blocks), "--runs", str(args.runs)]
        got = json.loads(subprocess.check_output(cmd, env=env).decode("utf-8").splitlines()[-1])
        table.section(u"header module at its floor, Python %s, %s, \u00b5s per call "
                      u"(ratio: quillet / floor)" % (got["version"], where))
        for row, (call, _, goal) in zip(got["rows"], CALLS):
            ratio = row["ours"] / row["floor"]
            floor = u"floor: same objects, memchr scan"
            if row["differ"]:
                floor += u" (differs on %d items)" % row["differ"]
            table.row(call, u"%s calls" % count(row["n"]), u"%.3f \u00b5s" % row["ours"], floor,
                      u"%.3f \u00b5s" % row["floor"], u"%.2f\u00d7" % ratio)
            goals.append((u"Python %s: %s within %.1f\u00d7 of its floor" % (got["version"], call, goal),
                          u"%.2f\u00d7" % ratio, ratio <= goal and not row["differ"]))
    if args.cores:
        sys.stderr.write("bench: cores on the floors' blocks\n")
        work = os.path.dirname(os.path.abspath(args.mailbox))
        rates = cores(args.cores, first_blocks(args.mailbox, args.blocks), work, args.runs)
        table.section(u"parser cores, C++, %s, MB/s (ratio: core / switch loop)" % where)
        for call, corpus, _ in CALLS:
            ours, loop = rates["%s/%s" % (call, corpus)], rates["switch_loop/%s" % corpus]
            table.row(call + u" core", corpus, u"%.0f MB/s" % (ours / 1e6),
                      u"byte-at-a-time switch loop", u"%.0f MB/s" % (loop / 1e6),
                      u"%.2f\u00d7" % (ours / loop))
            goals.append((u"%s core \u2265 byte-at-a-time switch loop" % call,
                          u"%.0f MB/s vs %.0f MB/s" % (ours / 1e6, loop / 1e6), ours >= loop))
    write([table.render(), u"", u"[floor goals]"] + render_goals(goals))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
