"""The end of `make bench`: the rows every script emitted (rows.py), as one
JSON file with the commit and the machine, and a chart of their ratios where
matplotlib imports (Debian's python3-matplotlib).  Python 2.7 and 3.

    report.py collect ROWS BUILD    ROWS (JSON lines) -> BUILD/bench.json and
                                    BUILD/performance.svg
    report.py docs BUILD DOCS       BUILD/bench.json, performance.svg and the
                                    table of bench.txt into DOCS (make bench-docs)

The chart is drawn from the JSON alone: `report.py chart JSON SVG` draws it
again from a saved file.
"""
from __future__ import print_function

import datetime
import io
import json
import os
import platform
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from rows import FAMILIES  # noqa: E402

# Where the table goes in docs/performance.md.
TABLE_START = u"<!-- make bench-docs writes the table of the run here, as it printed it -->"
TABLE_END = u"<!-- end of the table -->"


def git(*args):
    try:
        with open(os.devnull, "w") as quiet:
            return subprocess.check_output(("git", "-C", ROOT) + args, stderr=quiet).decode("utf-8").strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def commit():
    """The commit the run measured, and whether tracked files differed from
    it: as run.sh saw them when the run began, else as the tree is now."""
    if os.environ.get("BENCH_COMMIT"):
        return os.environ["BENCH_COMMIT"], bool(os.environ.get("BENCH_DIRTY"))
    head = git("rev-parse", "--short=7", "HEAD")
    status = git("status", "--porcelain", "--untracked-files=no")
    return head, bool(status)


def machine():
    cpu = platform.machine() or u"unknown CPU"
    memory = None
    try:
        with io.open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        with io.open("/proc/meminfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    memory = int(line.split()[1]) * 1024
    except (IOError, OSError):
        pass
    import multiprocessing
    return {"cpu": cpu, "nproc": multiprocessing.cpu_count(), "memory_bytes": memory,
            "system": u"%s %s" % (platform.system(), platform.release())}


def machine_text(m):
    return u"%s, nproc %d" % (m["cpu"], m["nproc"])


def collect(rows_path, build):
    rows = []
    with io.open(rows_path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                rows.append(json.loads(line))
    head, dirty = commit()
    m = machine()
    label = (head or u"unknown") + (u" with local changes" if dirty else u"")
    for row in rows:
        row["commit"] = label
        row["machine"] = machine_text(m)
    document = {"commit": head, "dirty": dirty, "machine": m,
                "runs": int(os.environ["BENCH_RUNS"]) if os.environ.get("BENCH_RUNS") else None,
                "date": datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%SZ"),
                "families": list(FAMILIES), "rows": rows}
    out = os.path.join(build, "bench.json")
    with io.open(out + ".part", "w", encoding="utf-8") as f:
        text = json.dumps(document, indent=1, sort_keys=True, ensure_ascii=False)
        f.write(text if isinstance(text, type(u"")) else text.decode("utf-8"))
        f.write(u"\n")
    os.rename(out + ".part", out)
    print(u"bench: %d rows in %s" % (len(rows), out))
    return out


def load(path):
    with io.open(path, encoding="utf-8") as f:
        return json.load(f)


def short(text, width):
    return text if len(text) <= width else text[:width - 1] + u"\u2026"


def chart(json_path, svg_path):
    """The ratio of every row that has one, a panel a family; False (and a
    line saying why) where matplotlib does not import."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.patches
        import matplotlib.ticker
    except ImportError:
        print(u"bench: no chart: matplotlib does not import under %s (Debian: python3-matplotlib)"
              % sys.executable)
        return False
    document = load(json_path)
    # One bar a comparison: of the sizes a row is run at, the largest (the
    # last a script emits), so that the chart stays readable.
    last = {}
    for i, r in enumerate(document["rows"]):
        if r["ratio"]:
            last[(r["family"], r["op"], r["alternative"], r["interpreter"])] = i
    shown = [document["rows"][i] for i in sorted(last.values())]
    groups = []
    for family in document["families"]:
        rows = [r for r in shown if r["family"] == family]
        if rows:
            groups.append((family, rows))
    if not groups:
        print(u"bench: no chart: no row has a ratio")
        return False
    matplotlib.rcParams.update({"svg.fonttype": "none", "font.size": 8})
    counts = [len(rows) for _, rows in groups]
    ahead = matplotlib.patches.Patch(color="#3a7d44", label="ours ahead")
    behind = matplotlib.patches.Patch(color="#b5442f", label="ours behind")
    fig, axes = plt.subplots(len(groups), 1, sharex=True, squeeze=False,
                             figsize=(11, 1.2 + 0.19 * sum(counts) + 0.35 * len(groups)),
                             gridspec_kw={"height_ratios": counts})
    ratios = [r["ratio"] for _, rows in groups for r in rows]
    low, high = min(ratios + [1.0]) / 3.0, max(ratios + [1.0]) * 5.0
    as_times = matplotlib.ticker.FuncFormatter(lambda v, _: u"%g\u00d7" % v)
    for ax, (family, rows) in zip(axes[:, 0], groups):
        ys = list(range(len(rows)))[::-1]
        values = [r["ratio"] for r in rows]
        colours = ["#3a7d44" if v >= 1 else "#b5442f" for v in values]
        ax.barh(ys, [v - 1 for v in values], left=1, height=0.7, color=colours)
        ax.axvline(1, color="black", linewidth=0.8)
        ax.set_xscale("log")
        ax.set_xlim(low, high)
        ax.set_yticks(ys)
        ax.set_yticklabels([u"%s, %s \u2014 vs %s (%s)" % (short(r["op"], 44), r["n"], short(r["alternative"], 46),
                                                         r["interpreter"]) for r in rows])
        ax.set_ylim(-0.6, len(rows) - 0.4)
        for y, v in zip(ys, values):
            ax.text(v * 1.04 if v >= 1 else v / 1.04, y, u"%.2g\u00d7" % v if v < 10 else u"%.0f\u00d7" % v,
                    va="center", ha="left" if v >= 1 else "right", fontsize=7)
        ax.set_title(family, loc="left", fontsize=9, fontweight="bold")
        ax.grid(axis="x", which="major", linewidth=0.3)
        ax.xaxis.set_major_formatter(as_times)
    axes[-1, 0].set_xlabel(u"ours ahead above 1\u00d7 (log scale)")
    axes[0, 0].legend(handles=[ahead, behind], loc="lower right", fontsize=7)
    m = document["machine"]
    fig.suptitle(u"make bench at %s%s, %s, %s\nratio: the alternative's time or size over ours, or our rate "
                 u"over theirs" % (document["commit"], u" (local changes)" if document["dirty"] else u"",
                                   machine_text(m), document["date"][:10]), fontsize=9)
    height = fig.get_size_inches()[1]
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.45 / height))  # room for the two title lines
    fig.savefig(svg_path + ".part", format="svg")
    os.rename(svg_path + ".part", svg_path)
    print(u"bench: chart of %d ratios (the largest size of each comparison) in %s" % (len(ratios), svg_path))
    return True


def splice_table(performance_md, table_text):
    """performance.md with the text between its markers replaced by the table."""
    with io.open(performance_md, encoding="utf-8") as f:
        page = f.read()
    pattern = re.compile(re.escape(TABLE_START) + u".*?" + re.escape(TABLE_END), re.S)
    if not pattern.search(page):
        raise SystemExit("bench: %s has no table markers" % performance_md)
    block = u"%s\n```\n%s\n```\n%s" % (TABLE_START, table_text.rstrip(u"\n"), TABLE_END)
    with io.open(performance_md + ".part", "w", encoding="utf-8") as f:
        f.write(pattern.sub(lambda _: block, page))
    os.rename(performance_md + ".part", performance_md)


def docs(build, target):
    for name in ("bench.json", "performance.svg"):
        source = os.path.join(build, name)
        if not os.path.exists(source):
            raise SystemExit("bench: no %s: run make bench first (and for the chart, with python3-matplotlib)"
                             % source)
        shutil.copyfile(source, os.path.join(target, name))
        print(u"bench: %s -> %s" % (source, os.path.join(target, name)))
    with io.open(os.path.join(build, "bench.txt"), encoding="utf-8") as f:
        splice_table(os.path.join(target, "performance.md"), f.read())
    print(u"bench: the table of %s in %s" % (os.path.join(build, "bench.txt"),
                                             os.path.join(target, "performance.md")))


def main(argv):
    if len(argv) == 3 and argv[0] == "collect":
        path = collect(argv[1], argv[2])
        svg = os.path.join(argv[2], "performance.svg")
        if os.path.exists(svg):  # an older run's chart must not pass for this one's
            os.remove(svg)
        chart(path, svg)
    elif len(argv) == 3 and argv[0] == "chart":
        return 0 if chart(argv[1], argv[2]) else 1
    elif len(argv) == 3 and argv[0] == "docs":
        docs(argv[1], argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
