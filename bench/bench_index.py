"""Times the mail indexer's native core against its Python path and the usual
alternatives, on the generated mailbox, under one Python 3.

    bench_index.py --data DIR [--runs N]     (the build's modules on PYTHONPATH)

DIR gets mbox-100000.mbox (examples/make_mailbox.py --messages 100000
--seed 822) and mbox-500000.mbox (that one five times over) on first use.

Rows: the whole process (examples/index_mailbox.py, start to exit) at
--jobs 1 against --pure (five --jobs 1 runs a turn to one --pure run, the
first being about a tenth as long); the native core's messages per second against the
standard-library pipeline (email's parsers, decode_header and getaddresses,
words into a dict) and an FTS5 pipeline (quillet through the Python path's
glue, one INSERT a message, one commit), those two on the first 20,000
messages; the parallel phase (reading the mailbox to merged postings) at
jobs 8 against jobs 1; and the whole process on 500,000 messages at jobs 6
against jobs 1, with its peak resident set.  Each figure is the median of
--runs runs, and the two sides of a row take turns run by run, so that the
machine's swings in speed fall on both; the CPUs that were idle while the
rows ran are printed, as the parallel rows depend on them.
"""
from __future__ import print_function

import argparse
import email.header
import email.parser
import email.policy
import email.utils
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

import rows

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INDEXER = os.path.join(ROOT, "examples", "index_mailbox.py")
ADDRESS_FIELDS = ("from", "to", "cc", "reply-to")
SUBSET = 20000  # messages timed for the two slow pipelines
NATIVE_REPEATS = 5  # native runs a turn of the first row, against one --pure run


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def cpu_times():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    return sum(fields), fields[3] + fields[4]  # total, idle + iowait


class IdleCpus(object):
    """CPUs idle on average between start() and stop(), from /proc/stat."""

    def start(self):
        self.begin = cpu_times()

    def stop(self):
        total, idle = cpu_times()
        busy_total = total - self.begin[0]
        return os.cpu_count() * (idle - self.begin[1]) / float(busy_total or 1)


def load_indexer():
    import importlib.util
    found = importlib.util.spec_from_file_location("index_mailbox", INDEXER)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def in_turn(runs, *sides):
    """Each side (a function returning one figure) run `runs` times, the
    sides taking turns: the median figure of each."""
    figures = [[] for _ in sides]
    for _ in range(runs):
        for side, got in zip(sides, figures):
            got.append(side())
    return [median(got) for got in figures]


def process_run(args, env):
    """A run of the indexer's process: (seconds, peak resident set in bytes)."""
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "bench.pravik")
        started = time.time()
        child = subprocess.Popen([sys.executable, INDEXER] + args + [image], env=env,
                                 stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.time() - started
        child.returncode = status  # so Popen does not wait again
        if status != 0:
            raise SystemExit("bench: %s failed" % " ".join(args))
    return seconds, usage.ru_maxrss * 1024


def whole_process(runs, env, *arg_lists, **options):
    """For each argument list, the median seconds of the indexer's process
    and its largest peak resident set, the lists run in turn.  `repeats`
    (a count for each list, 1 by default) runs a list several times a turn:
    a run much shorter than the other side's catches the machine's swings
    in speed one at a time, where the long one averages them, so it takes
    more samples for a median as steady."""
    repeats = options.get("repeats") or [1] * len(arg_lists)
    results = [[] for _ in arg_lists]
    for _ in range(runs):
        for args, times, got in zip(arg_lists, repeats, results):
            for _ in range(times):
                got.append(process_run(args, env))
    return [(median([r[0] for r in got]), max(r[1] for r in got)) for got in results]


def first_messages(path, count, out):
    """The first count messages of an mbox, written to out."""
    with open(path, "rb") as f, open(out, "wb") as o:
        n = 0
        for line in f:
            if line.startswith(b"From "):
                n += 1
                if n > count:
                    break
            o.write(line)
    return out


def stdlib_pipeline(path):
    """Messages per second of the standard library doing the indexer's job."""
    indexer = load_indexer()
    parser = email.parser.BytesHeaderParser(policy=email.policy.compat32)
    word = re.compile(r"\w+")
    mailbox = indexer.Mbox(path)
    postings = {}
    started = time.time()
    messages = 0

    def text(value):
        parts = []
        for data, charset in email.header.decode_header(value):
            if isinstance(data, bytes):
                try:
                    data = data.decode(charset or "ascii", "replace")
                except LookupError:
                    data = data.decode("latin-1")
            parts.append(data)
        return "".join(parts)

    for header in mailbox.headers():
        messages += 1
        msg = parser.parsebytes(header)
        tokens = set()
        for subject in msg.get_all("subject", []):
            tokens.update(word.findall(text(subject).lower()))
        values = []
        for field in ADDRESS_FIELDS:
            values.extend(msg.get_all(field, []))
        for name, address in email.utils.getaddresses(values):
            if name:
                tokens.update(word.findall(text(name).lower()))
            local, at, domain = address.rpartition("@")
            for part in (local if at else address, domain):
                if part:
                    tokens.add(part.lower())
        for token in tokens:
            postings.setdefault(token, []).append(messages)
    mailbox.close()
    return messages / (time.time() - started)


def fts5_pipeline(path):
    """Messages per second of SQLite FTS5 fed by quillet through the Python
    path's glue: one row of tokens a message, then one commit."""
    import quillet
    indexer = load_indexer()
    with tempfile.TemporaryDirectory() as folder:
        db = sqlite3.connect(os.path.join(folder, "fts.db"))
        db.execute("CREATE VIRTUAL TABLE mail USING fts5(tokens)")
        mailbox = indexer.Mbox(path)
        started = time.time()
        messages = 0
        for header in mailbox.headers():
            messages += 1
            db.execute("INSERT INTO mail(rowid, tokens) VALUES (?, ?)",
                       (messages, " ".join(indexer.message_tokens(header, quillet))))
        db.commit()
        rate = messages / (time.time() - started)
        db.close()
        mailbox.close()
    return rate


def native_rate(path):
    from mailindex import _core
    started = time.time()
    result = _core.index_mbox(path, jobs=1)
    return result["messages"] / (time.time() - started)


def parallel_phase(path, jobs):
    from mailindex import _core
    return _core.index_mbox(path, jobs=jobs)["seconds"][0]


def repeated(path, times, out):
    if not os.path.exists(out) or os.path.getsize(out) != times * os.path.getsize(path):
        with open(out + ".part", "wb") as o:
            for _ in range(times):
                with open(path, "rb") as f:
                    while True:
                        block = f.read(1 << 22)
                        if not block:
                            break
                        o.write(block)
        os.rename(out + ".part", out)
    return out


def row(what, ours, theirs, ratio, goal):
    print("%-58s %12s %12s %8.1fx  (goal %s)" % (what, ours, theirs, ratio, goal))


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args(argv)
    env = dict(os.environ)
    mbox = os.path.join(args.data, "mbox-100000.mbox")
    if not os.path.exists(mbox):
        print("bench: generating mbox-100000.mbox", file=sys.stderr)
        subprocess.check_call([sys.executable, os.path.join(ROOT, "examples", "make_mailbox.py"),
                               "--messages", "100000", "--seed", "822", mbox + ".part"])
        os.rename(mbox + ".part", mbox)
    idle = IdleCpus()
    idle.start()

    print("indexer, Python %s, %s" % (sys.version.split()[0], os.path.basename(mbox)))
    print("%-58s %12s %12s %9s" % ("", "native", "other", "ratio"))
    (native, _), (pure, _) = whole_process(args.runs, env, ["--jobs", "1", mbox], ["--pure", mbox],
                                           repeats=[NATIVE_REPEATS, 1])
    row("whole process, jobs=1 vs --pure (s)", "%.2f" % native, "%.2f" % pure, pure / native, ">= 10x")
    rows.emit("main job", "index_mailbox.py, whole process, --jobs 1", "100,000 msgs", native,
              "index_mailbox.py --pure", pure, "s")

    with tempfile.TemporaryDirectory() as folder:
        subset = first_messages(mbox, SUBSET, os.path.join(folder, "subset.mbox"))
        rate, stdlib, fts5 = in_turn(args.runs, lambda: native_rate(mbox), lambda: stdlib_pipeline(subset),
                                     lambda: fts5_pipeline(subset))
    row("messages/s, core jobs=1 vs standard-library pipeline", "%.0f" % rate, "%.0f" % stdlib,
        rate / stdlib, ">= 60x")
    row("messages/s, core jobs=1 vs FTS5 pipeline", "%.0f" % rate, "%.0f" % fts5, rate / fts5, ">= 5x")
    for alternative, theirs in (("standard-library pipeline (email, words into a dict)", stdlib),
                                ("FTS5 pipeline (one INSERT a message)", fts5)):
        rows.emit("main job", "indexing core, 1 thread", "100,000 msgs", rate, alternative, theirs, "msgs/s")

    one, eight = in_turn(args.runs, lambda: parallel_phase(mbox, 1), lambda: parallel_phase(mbox, 8))
    row("parallel phase, jobs=8 vs jobs=1 (s)", "%.2f" % eight, "%.2f" % one, one / eight,
        ">= 6x where 8 CPUs are free")
    rows.emit("main job", "indexing core's parallel phase, 8 threads", "100,000 msgs", eight,
              "the same, 1 thread", one, "s")

    big = repeated(mbox, 5, os.path.join(args.data, "mbox-500000.mbox"))
    (six, six_peak), (single, single_peak) = whole_process(args.runs, env, ["--jobs", "6", big], ["--jobs", "1", big])
    row("whole process, 500,000 messages, jobs=6 vs jobs=1 (s)", "%.2f" % six, "%.2f" % single,
        single / six, ">= 3.5x")
    print("peak resident set, 500,000 messages: jobs=6 %.0f MB, jobs=1 %.0f MB"
          % (six_peak / 1e6, single_peak / 1e6))
    rows.emit("main job", "index_mailbox.py, whole process, --jobs 6", "500,000 msgs", six,
              "the same, --jobs 1", single, "s")
    rows.emit("main job", "peak resident set, --jobs 6", "500,000 msgs", six_peak, "the same, --jobs 1",
              single_peak, "bytes", ratio=None)
    print("CPUs idle on average while the rows ran: %.1f of %d" % (idle.stop(), os.cpu_count()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
