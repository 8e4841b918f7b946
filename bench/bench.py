"""Times pravik and quillet next to what a Python 2.7 user would pick instead.

    bench.py --data DIR --cores BENCH_CORES [--runs N]

DIR holds the inputs that `make bench` generates: mbox-10000.mbox and
mbox-20000.mbox (examples/make_mailbox.py), tokens-500000.txt and
tokens-1000000.txt (bench/make_tokens.py).  The corpus files for the C++
benchmark are written there too.  Prints one table: each operation, the
alternative on the same data, both figures and the ratio, then the scaling
and the goals.

Every figure is the median of several runs.  The garbage collector is off
while a loop runs, as timeit does, for both sides alike.  Memory is the
growth of the resident set (/proc/self/statm) in a fresh child process for
each structure, so neither side inherits the other's freed pages.
"""
from __future__ import print_function

import argparse
import email.header
import email.parser
import email.utils
import gc
import io
import json
import marshal
import os
import re
import rfc822
import subprocess
import sys
import time
from cStringIO import StringIO

MESSAGE_COUNTS = (10000, 20000)
TOKEN_COUNTS = (500000, 1000000)
ADDRESS_FIELDS = ("from", "to", "cc", "reply-to")
timer = time.time


def median(xs):
    xs = sorted(xs)
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2.0


def timed_runs(body, runs):
    """Seconds per run of body(), median of `runs`, collector off.  What body
    returns is released after the clock stops: building is timed, not freeing."""
    times = []
    for _ in range(runs):
        gc.collect()
        gc.disable()
        try:
            start = timer()
            result = body()
            times.append(timer() - start)
            del result
        finally:
            gc.enable()
    return median(times)


def per_call_us(fn, items, runs):
    def body():
        for item in items:
            fn(item)
    return timed_runs(body, runs) / len(items) * 1e6


# ---------------------------------------------------------------------------
# Mailbox inputs.  The extraction is a plain reading of the bytes, independent
# of both parsers, so each side gets identical strings.

FROM_LINE = re.compile(r"^From ", re.M)


def header_blocks(mbox):
    """Each message's header block, up to and including its empty line."""
    starts = [m.start() for m in FROM_LINE.finditer(mbox)] + [len(mbox)]
    blocks = []
    for begin, end in zip(starts, starts[1:]):
        message = mbox[mbox.index("\n", begin, end) + 1:end]
        pos = 0
        while pos < len(message):
            nl = message.find("\n", pos)
            line_end = len(message) if nl < 0 else nl + 1
            if message[pos:line_end] in ("\n", "\r\n"):
                pos = line_end
                break
            pos = line_end
        blocks.append(message[:pos])
    return blocks


def header_fields(block):
    """(lower-case name, raw field text with its folds, unfolded value) triples."""
    fields = []
    for line in block.splitlines(True):
        if line in ("\n", "\r\n"):
            break
        if line[:1] in (" ", "\t") and fields:
            name, raw, value = fields[-1]
            fields[-1] = (name, raw + line, value + " " + line.strip(" \t\r\n"))
        elif ":" in line:
            name, _, value = line.partition(":")
            fields.append((name.strip().lower(), line, value.strip(" \t\r\n")))
    return fields


def mailbox_inputs(path):
    with open(path, "rb") as f:
        blocks = header_blocks(f.read())
    subjects, address_lines, address_values = [], [], []
    for block in blocks:
        for name, raw, value in header_fields(block):
            if name == "subject":
                subjects.append(value)
            elif name in ADDRESS_FIELDS:
                address_lines.append(raw)
                # What HeaderParser hands a user: the value with its folds.
                address_values.append([raw.partition(":")[2].lstrip(" \t").rstrip("\r\n")])
    return blocks, subjects, address_lines, address_values


def write_corpus(path, items):
    with open(path, "wb") as f:
        for item in items:
            f.write(item)
            f.write("\0")


# ---------------------------------------------------------------------------
# Token inputs and the child processes that time and weigh them.

def load_tokens(path):
    d = {}
    with io.open(path, encoding="utf-8") as f:
        for line in f:
            key, _, values = line.rstrip(u"\n").partition(u"\t")
            d[key] = tuple(int(v) for v in values.split())
    return d


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def child_memory(kind, path):
    import pravik
    if kind == "dict":
        before = resident_bytes()
        d = load_tokens(path)
        return {"bytes": resident_bytes() - before, "peak": peak_resident_bytes() - before}
    d = load_tokens(path)
    gc.collect()
    before = resident_bytes()  # the high-water mark is this too: loading d only grew
    trie = pravik.Pravik(d)  # alive while the resident set is read
    return {"bytes": resident_bytes() - before, "peak": peak_resident_bytes() - before}


def child_tokens(path, runs):
    import pravik
    d = load_tokens(path)
    keys = list(d)
    some_key = keys[0]
    out = {"count": len(d)}
    out["dict_build"] = timed_runs(lambda: dict(d), runs)
    out["pravik_build"] = timed_runs(lambda: pravik.Pravik(d), runs)
    trie = pravik.Pravik(d)

    def repack():
        trie.add(some_key, d[some_key])  # any add makes the next pack rebuild
        trie.pack()
    out["pack"] = timed_runs(repack, runs)
    out["image_bytes"] = len(trie.pack())
    out["marshal"] = timed_runs(lambda: marshal.dumps(d), runs)
    out["marshal_bytes"] = len(marshal.dumps(d))
    find = trie.find

    def finds():
        for k in keys:
            find(k)

    def lookups():
        for k in keys:
            d[k]
    out["find_us"] = timed_runs(finds, runs) / len(keys) * 1e6
    out["lookup_us"] = timed_runs(lookups, runs) / len(keys) * 1e6
    # Misses that walk the whole of a stored key first: one unit more.  Their
    # hashes are computed before the clock starts, as the stored keys' are.
    misses = [k + u"\x00" for k in keys]
    misses = [k for k in misses if k not in d]
    get = d.get

    def find_misses():
        for k in misses:
            find(k)

    def get_misses():
        for k in misses:
            get(k)
    out["miss_us"] = timed_runs(find_misses, runs) / len(misses) * 1e6
    out["get_miss_us"] = timed_runs(get_misses, runs) / len(misses) * 1e6
    out["find_mismatches"] = sum(1 for k in keys[:1000] if trie.find(k) != list(d[k]))
    return out


def run_child(args):
    cmd = [sys.executable, os.path.abspath(__file__), "--child"] + args
    return json.loads(subprocess.check_output(cmd).splitlines()[-1])


# ---------------------------------------------------------------------------
# The C++ benchmark.

def run_cores(binary, files, runs):
    cmd = [binary, "--benchmark_format=json", "--benchmark_repetitions=%d" % runs,
           "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"]
    cmd += ["--%s=%s" % item for item in sorted(files.items())]
    with open(os.devnull, "w") as quiet:
        report = json.loads(subprocess.check_output(cmd, stderr=quiet))
    found = {}
    for b in report["benchmarks"]:  # the median where there are repetitions
        if b.get("aggregate_name", "median") == "median":
            found[b["run_name"]] = b
    return found


# ---------------------------------------------------------------------------
# Table.

class Table(object):
    def __init__(self):
        self.lines = []

    def section(self, title):
        self.lines.append(("section", title))

    def row(self, op, n, ours, alt, theirs, ratio):
        self.lines.append(("row", (op, n, ours, alt, theirs, ratio)))

    def render(self):
        header = ("operation", "n", "pravik/quillet", "alternative", "alternative's", "ratio")
        rows = [cells for kind, cells in self.lines if kind == "row"] + [header]
        widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
        right = (False, True, True, False, True, True)

        def fmt(cells):
            return "  ".join(c.rjust(w) if r else c.ljust(w)
                             for c, w, r in zip(cells, widths, right)).rstrip()
        out = [fmt(header), "-" * len(fmt(header))]
        for kind, cells in self.lines:
            out.append("[%s]" % cells if kind == "section" else fmt(cells))
        return "\n".join(out)


def us(x):
    return u"%.2f \u00b5s" % x if x < 100 else u"%.0f \u00b5s" % x


def secs(x):
    return u"%.0f ms" % (x * 1e3) if x < 10 else u"%.1f s" % x


def mb(x):
    return u"%.1f MB" % (x / 1e6)


def mbps(x):
    return u"%.0f MB/s" % (x / 1e6)


def times(x):
    return u"%.1f\u00d7" % x if x < 100 else u"%.0f\u00d7" % x


def count(n):
    return u"{:,}".format(n)


def main(argv):
    parser = argparse.ArgumentParser(description="Benchmarks next to the usual alternatives.")
    parser.add_argument("--data", help="directory of generated inputs")
    parser.add_argument("--cores", help="path of the bench_cores program")
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (median)")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        kind = args.child[0]
        if kind == "tokens":
            result = child_tokens(args.child[1], args.runs)
        else:
            result = child_memory(args.child[1], args.child[2])
        print(json.dumps(result))
        return 0
    if not args.data or not args.cores:
        parser.error("--data and --cores are required")
    return run_all(args.data, args.cores, args.runs)


HEADER_GOALS = [("parse_header", "rfc822.Message(StringIO(block))", 10),
                ("parse_header", "email.parser.HeaderParser().parsestr(block)", 20),
                ("decode_header", "email.header.decode_header", 10),
                ("parse_addresses", "email.utils.getaddresses", 30)]


def header_rows(path, runs, corpus_dir=None):
    """(op, calls, our us, alternative, its us) for one mailbox."""
    import quillet
    blocks, subjects, address_lines, address_values = mailbox_inputs(path)
    files = {}
    if corpus_dir:
        n = len(blocks)
        for name, items in [("headers", blocks), ("subjects", subjects),
                            ("addresses", address_lines)]:
            files[name] = os.path.join(corpus_dir, "%s-%d.bin" % (name, n))
            write_corpus(files[name], items)
    header_parser = email.parser.HeaderParser()
    ours_header = per_call_us(quillet.parse_header, blocks, runs)
    rows = [
        ("parse_header", len(blocks), ours_header, HEADER_GOALS[0][1],
         per_call_us(lambda b: rfc822.Message(StringIO(b)), blocks, runs)),
        ("parse_header", len(blocks), ours_header, HEADER_GOALS[1][1],
         per_call_us(header_parser.parsestr, blocks, runs)),
        ("decode_header", len(subjects), per_call_us(quillet.decode_header, subjects, runs),
         HEADER_GOALS[2][1], per_call_us(email.header.decode_header, subjects, runs)),
        ("parse_addresses", len(address_lines),
         per_call_us(quillet.parse_addresses, address_lines, runs),
         HEADER_GOALS[3][1], per_call_us(email.utils.getaddresses, address_values, runs)),
    ]
    return rows, files


def token_figures(path, runs):
    t = run_child(["tokens", path, "--runs", str(runs)])
    store = run_child(["memory", "pravik", path])
    t["store_bytes"], t["store_peak"] = store["bytes"], store["peak"]
    table = run_child(["memory", "dict", path])
    t["dict_bytes"], t["dict_peak"] = table["bytes"], table["peak"]
    return t


def seconds_of(b):
    return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]


def run_all(data, cores, runs):
    table = Table()
    goals = []    # (goal, measured, met)
    scaling = []  # (ours, its growth, alternative, its growth): total time at 2n / at n
    say = sys.stderr.write

    # Python: the header module next to the standard library.
    by_size = {}
    for n in MESSAGE_COUNTS:
        say("bench: header module, %d messages\n" % n)
        corpus_dir = data if n == MESSAGE_COUNTS[-1] else None
        by_size[n], files = header_rows(os.path.join(data, "mbox-%d.mbox" % n), runs, corpus_dir)
        if corpus_dir:
            core_files = files
    table.section(u"header module, Python, \u00b5s per call (ratio: alternative's time / ours)")
    for n in MESSAGE_COUNTS:
        for op, calls, ours, alt, theirs in by_size[n]:
            table.row(op, u"%s msgs" % count(n), us(ours), alt, us(theirs), times(theirs / ours))
    small, large = by_size[MESSAGE_COUNTS[0]], by_size[MESSAGE_COUNTS[-1]]
    for a, b in zip(small, large):
        scaling.append((a[0], b[2] * b[1] / (a[2] * a[1]), a[3], b[4] * b[1] / (a[4] * a[1])))
    for (op, calls, ours, alt, theirs), (_, _, want) in zip(large, HEADER_GOALS):
        goals.append((u"%s \u2265 %d\u00d7 %s" % (op, want, alt), times(theirs / ours),
                      theirs / ours >= want))

    # C++: the cores next to plain passes over the same bytes.
    say("bench: C++ cores\n")
    core_files["tokens"] = os.path.join(data, "tokens-%d.txt" % TOKEN_COUNTS[-1])
    found = run_cores(cores, core_files, runs)
    table.section(u"parser cores, C++, MB/s over the %s-message corpus (ratio: ours / plain pass)"
                  % count(MESSAGE_COUNTS[-1]))
    for core, corpus_name in [("parse_header", "headers"), ("decode_header", "subjects"),
                              ("parse_addresses", "addresses")]:
        ours = found.get("%s/%s" % (core, corpus_name))
        for plain, label in [("memchr_lines", "memchr line-feed count"),
                             ("switch_loop", "byte-at-a-time switch loop")]:
            theirs = found["%s/%s" % (plain, corpus_name)]["bytes_per_second"]
            if ours is None:
                table.row(core + " core", corpus_name, u"n/a", label, mbps(theirs), u"")
                continue
            rate = ours["bytes_per_second"]
            table.row(core + " core", corpus_name, mbps(rate), label, mbps(theirs),
                      times(rate / theirs))
            if core == "parse_header" and plain == "switch_loop":
                goals.append((u"header core \u2265 byte-at-a-time switch loop",
                              u"%s vs %s" % (mbps(rate), mbps(theirs)), rate >= theirs))

    # Python: the trie next to a dict, each size in its own processes.
    tokens = {}
    for n in TOKEN_COUNTS:
        say("bench: trie, %d tokens\n" % n)
        tokens[n] = token_figures(os.path.join(data, "tokens-%d.txt" % n), runs)
    table.section(u"trie, Python (ratio: alternative's cost / ours; below 1: ours costs more)")
    for n in TOKEN_COUNTS:
        t = tokens[n]
        label = u"%s tokens" % count(n)
        build_pack = t["pravik_build"] + t["pack"]
        for op, ours, alt, theirs, show in [
                (u"Pravik(d)", t["pravik_build"], u"dict(d)", t["dict_build"], secs),
                (u"Pravik(d) + pack()", build_pack, u"dict(d)", t["dict_build"], secs),
                (u"find(key), every key", t["find_us"], u"d[key]", t["lookup_us"], us),
                (u"find(key + u'\\x00'), misses", t["miss_us"], u"d.get(key + u'\\x00')",
                 t["get_miss_us"], us),
                (u"pack()", t["pack"], u"marshal.dumps(d)", t["marshal"], secs),
                (u"image size", t["image_bytes"], u"len(marshal.dumps(d))", t["marshal_bytes"], mb),
                (u"store memory (RSS growth)", t["store_bytes"], u"the dict, keys and values",
                 t["dict_bytes"], mb),
                (u"peak RSS growth while building", t["store_peak"], u"the same for the dict",
                 t["dict_peak"], mb)]:
            table.row(op, label, show(ours), alt, show(theirs), times(float(theirs) / ours))
    small, large = tokens[TOKEN_COUNTS[0]], tokens[TOKEN_COUNTS[-1]]
    growth = float(large["count"]) / small["count"]
    for ours, label, theirs, alt, per_call in [
            ("pravik_build", u"Pravik(d)", "dict_build", u"dict(d)", False),
            ("pack", u"pack()", "marshal", u"marshal.dumps(d)", False),
            ("find_us", u"find, every key", "lookup_us", u"d[key], every key", True),
            ("miss_us", u"find, misses", "get_miss_us", u"d.get, misses", True)]:
        scale = growth if per_call else 1.0
        scaling.append((label, large[ours] / small[ours] * scale,
                        alt, large[theirs] / small[theirs] * scale))
    t = large
    build_pack = t["pravik_build"] + t["pack"]
    goals += [
        (u"Pravik(d) + pack within 5\u00d7 of dict(d)",
         u"%.1f\u00d7 dict(d)" % (build_pack / t["dict_build"]), build_pack <= 5 * t["dict_build"]),
        (u"find within 1.5\u00d7 of d[key]",
         u"%.2f\u00d7 d[key]" % (t["find_us"] / t["lookup_us"]), t["find_us"] <= 1.5 * t["lookup_us"]),
        (u"pack under a fifth of the build time",
         u"%.2f of Pravik(d)" % (t["pack"] / t["pravik_build"]), t["pack"] < t["pravik_build"] / 5),
        (u"store memory \u2264 the dict's",
         u"%s vs %s" % (mb(t["store_bytes"]), mb(t["dict_bytes"])), t["store_bytes"] <= t["dict_bytes"]),
        (u"Pravik(d) \u2264 3\u00d7 dict(d)",
         u"%.2f\u00d7 dict(d)" % (t["pravik_build"] / t["dict_build"]), t["pravik_build"] <= 3 * t["dict_build"]),
        (u"Pravik(d) + pack \u2264 4.5\u00d7 dict(d)",
         u"%.2f\u00d7 dict(d)" % (build_pack / t["dict_build"]), build_pack <= 4.5 * t["dict_build"]),
        (u"find, every key \u2264 2.5\u00d7 d[key]",
         u"%.2f\u00d7 d[key]" % (t["find_us"] / t["lookup_us"]), t["find_us"] <= 2.5 * t["lookup_us"]),
        (u"find, misses \u2264 2\u00d7 d.get",
         u"%.2f\u00d7 d.get" % (t["miss_us"] / t["get_miss_us"]), t["miss_us"] <= 2 * t["get_miss_us"]),
        (u"store memory \u2264 0.4\u00d7 the dict's",
         u"%.2f\u00d7" % (float(t["store_bytes"]) / t["dict_bytes"]), t["store_bytes"] <= 0.4 * t["dict_bytes"]),
        (u"peak while building \u2264 0.6\u00d7 the dict's",
         u"%.2f\u00d7" % (float(t["store_peak"]) / t["dict_bytes"]), t["store_peak"] <= 0.6 * t["dict_bytes"]),
    ]

    # C++: the trie core, and marisa where it is installed.
    n = TOKEN_COUNTS[-1]
    table.section(u"trie core, C++, %s keys" % count(n))
    marisa = found.get("marisa_build")
    if marisa:
        alt, theirs = u"marisa::Trie::build, same keys", seconds_of(marisa)
    else:
        alt, theirs = u"marisa (libmarisa-dev not installed)", None
    # (benchmark, label, per key, next to marisa)
    for name, label, per_key, compared in [
            ("trie_batch_pack", u"trie_insert_batch + trie_pack", False, True),
            ("trie_insert_pack", u"trie_insert key by key + trie_pack", False, True),
            ("trie_pack", u"trie_pack alone", False, False),
            ("trie_find", u"trie_find, every key", True, False)]:
        b = found.get(name)
        if not b:
            continue
        ours = seconds_of(b)
        if per_key:
            table.row(label, count(n), us(ours / n * 1e6), u"", u"", u"")
        elif compared:
            table.row(label, count(n), secs(ours), alt, secs(theirs) if theirs else u"",
                      times(theirs / ours) if theirs else u"")
        else:
            table.row(label, count(n), secs(ours), u"", u"", u"")

    # Doubling: the time per call should stay, so the total doubles.
    ours = [r for _, r, _, _ in scaling]
    goals.append((u"doubling the input doubles the time (ours, \u00b120%)",
                  u"%.2f\u2013%.2f\u00d7" % (min(ours), max(ours)),
                  all(1.6 <= r <= 2.4 for r in ours)))

    out = [table.render(), u"",
           u"[scaling: total time at %s messages / %s tokens over half of that]" % (
               count(MESSAGE_COUNTS[-1]), count(TOKEN_COUNTS[-1]))]
    width = max(len(row[0]) for row in scaling)
    alt_width = max(len(row[2]) for row in scaling)
    out += [u"%s  %5s   %s  %5s" % (label.ljust(width), times(r), alt.ljust(alt_width), times(alt_r))
            for label, r, alt, alt_r in scaling]
    out += [u"", u"[goals]"]
    width = max(len(g[0]) for g in goals)
    out += [u"%s  %-24s %s" % (g[0].ljust(width), g[1], u"met" if g[2] else u"NOT met")
            for g in goals]
    if large["find_mismatches"]:
        out.append(u"warning: find disagreed with the dict on %d of the first 1000 keys"
                   % large["find_mismatches"])
    out += [u"", machine_line()]
    sys.stdout.write((u"\n".join(out) + u"\n").encode("utf-8"))
    return 0


def machine_line():
    model = u"unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip().decode("utf-8", "replace")
                break
    nproc = subprocess.check_output(["nproc"]).strip()
    return u"machine: %s, nproc %s; Python %s" % (model, nproc, sys.version.split()[0])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
