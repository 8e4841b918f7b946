"""Times pravik and quillet next to what a Python user would pick instead, on
Python 2.7 and on Python 3.

    bench.py --data DIR --cores BENCH_CORES [--python3 PYTHON --python3-lib DIR] [--runs N]

DIR holds the inputs that `make bench` generates: mbox-10000.mbox and
mbox-20000.mbox (examples/make_mailbox.py), tokens-100000.txt,
tokens-500000.txt and tokens-1000000.txt (bench/make_tokens.py).  The corpus
files for the C++ benchmark and the packed images are written there too.  Prints one table: each operation, the
alternative on the same data, both figures and the ratio, then the scaling
and the goals.  The driver runs on Python 2.7; with --python3, the same
inputs are timed again in child processes of that interpreter, whose modules
are in the --python3-lib folder, next to the Python 3 standard library.

How each figure is taken (medians, the two sides of a row timed in turn,
memory in fresh children) is timing.py's; the table is table.py's.  The
trie libraries a Python 3 user would pick are timed by peers.py, under the
interpreter that imports them.
"""
from __future__ import print_function

import argparse
import email.header
import email.parser
import email.utils
import gc
import json
import marshal
import os
import re
import subprocess
import sys

from inputs import TOKEN_COUNTS, dict_key_by_key, load_tokens
from table import Table, count, mb, mbps, render_goals, secs, times, us, write
from timing import calls_of, paired_per_call_us, paired_runs, peak_resident_bytes, resident_bytes

PY2 = sys.version_info[0] < 3
if PY2:
    import rfc822
    from cStringIO import StringIO
else:
    import email.policy

MESSAGE_COUNTS = (10000, 20000)
ADDRESS_FIELDS = (b"from", b"to", b"cc", b"reply-to")

# ---------------------------------------------------------------------------
# Mailbox inputs.  The extraction is a plain reading of the bytes, independent
# of both parsers, so each side gets identical strings.

FROM_LINE = re.compile(br"^From ", re.M)


def header_blocks(mbox):
    """Each message's header block, up to and including its empty line."""
    starts = [m.start() for m in FROM_LINE.finditer(mbox)] + [len(mbox)]
    blocks = []
    for begin, end in zip(starts, starts[1:]):
        message = mbox[mbox.index(b"\n", begin, end) + 1:end]
        pos = 0
        while pos < len(message):
            nl = message.find(b"\n", pos)
            line_end = len(message) if nl < 0 else nl + 1
            if message[pos:line_end] in (b"\n", b"\r\n"):
                pos = line_end
                break
            pos = line_end
        blocks.append(message[:pos])
    return blocks


def header_fields(block):
    """(lower-case name, raw field text with its folds, unfolded value) triples."""
    fields = []
    for line in block.splitlines(True):
        if line in (b"\n", b"\r\n"):
            break
        if line[:1] in (b" ", b"\t") and fields:
            name, raw, value = fields[-1]
            fields[-1] = (name, raw + line, value + b" " + line.strip(b" \t\r\n"))
        elif b":" in line:
            name, _, value = line.partition(b":")
            fields.append((name.strip().lower(), line, value.strip(b" \t\r\n")))
    return fields


def mailbox_inputs(path):
    with open(path, "rb") as f:
        blocks = header_blocks(f.read())
    subjects, address_lines, address_values = [], [], []
    for block in blocks:
        for name, raw, value in header_fields(block):
            if name == b"subject":
                subjects.append(value)
            elif name in ADDRESS_FIELDS:
                address_lines.append(raw)
                # What HeaderParser hands a user: the value with its folds.
                address_values.append([raw.partition(b":")[2].lstrip(b" \t").rstrip(b"\r\n")])
    return blocks, subjects, address_lines, address_values


def write_corpus(path, items):
    with open(path, "wb") as f:
        for item in items:
            f.write(item)
            f.write(b"\0")


# ---------------------------------------------------------------------------
# Token inputs and the child processes that time and weigh them.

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
    out["dict_build"], out["dict_by_key"], out["pravik_build"] = paired_runs(
        [lambda: dict(d), lambda: dict_key_by_key(d), lambda: pravik.Pravik(d)], runs)
    trie = pravik.Pravik(d)

    def repack():
        trie.add(some_key, d[some_key])  # any add makes the next pack rebuild
        trie.pack()
    out["pack"], out["marshal"] = paired_runs([repack, lambda: marshal.dumps(d)], runs)
    out["image_bytes"] = len(trie.pack())
    out["marshal_bytes"] = len(marshal.dumps(d))

    def lookups():  # a subscript, not a call: what a dict's user writes
        for k in keys:
            d[k]
    find_s, lookup_s = paired_runs([calls_of(trie.find, keys), lookups], runs)
    out["find_us"] = find_s / len(keys) * 1e6
    out["lookup_us"] = lookup_s / len(keys) * 1e6
    # A miss that costs the most: the whole key's path, then one step more.
    misses = [k + u"#" for k in keys if k + u"#" not in d]
    out["miss_us"], out["dict_miss_us"] = paired_per_call_us([(trie.find, misses), (d.get, misses)], runs)
    out["find_mismatches"] = sum(1 for k in keys[:1000] if trie.find(k) != list(d[k]))
    return out


IMAGE_TOKEN_COUNTS = (100000, 1000000)
OPENS_PER_RUN = 1000


def consume(pairs):
    for key, values in pairs:
        pass


def child_image(path, runs):
    """pravik.Image over the packed image of the tokens, written next to them."""
    import pravik
    d = load_tokens(path)
    trie = pravik.Pravik(d)
    data = trie.pack()
    image_path = os.path.splitext(path)[0] + ".pravik"
    with open(image_path + ".part", "wb") as f:
        f.write(data)
    os.rename(image_path + ".part", image_path)
    keys = list(d)
    misses = [k + u"\x01" for k in keys]  # the whole path walked, then no edge
    out = {"count": len(keys), "image_bytes": len(data), "image_path": image_path}

    def opens():  # the Images are released after the clock stops
        return [pravik.Image.open(image_path) for _ in range(OPENS_PER_RUN)]

    def read_file():
        with open(image_path, "rb") as f:
            return f.read()
    open_s, read_s = paired_runs([opens, read_file], runs)
    out["open_us"] = open_s / OPENS_PER_RUN * 1e6
    out["read_us"] = read_s * 1e6
    img = pravik.Image.open(image_path)
    out["find_us"], out["image_find_us"] = paired_per_call_us([(trie.find, keys), (img.find, keys)], runs)
    out["find_miss_us"], out["image_miss_us"] = paired_per_call_us([(trie.find, misses), (img.find, misses)],
                                                                   runs)
    out["items_s"], out["dict_items_s"] = paired_runs(
        [lambda: consume(img.items()), lambda: consume(d.iteritems() if PY2 else d.items())], runs)
    out["mismatches"] = sum(1 for k in keys[:1000] if img.find(k) != list(d[k]))
    out["mismatches"] += sum(1 for k in misses[:1000] if img.find(k) is not None)
    return out


def mapping_bytes(path):
    """Resident, shared and private bytes of this process's mapping of path."""
    figures = {"Rss": 0, "Shared": 0, "Private": 0}
    inside = False
    with open("/proc/self/smaps") as f:
        for line in f:
            fields = line.split()
            if not line[0].isupper() or ":" not in fields[0]:  # a mapping's first line
                inside = fields[-1] == path
                continue
            name = fields[0].rstrip(":")
            if inside and (name == "Rss" or name.split("_")[0] in ("Shared", "Private")):
                figures[name.split("_")[0]] += int(fields[1]) * 1024
    return figures


def child_image_memory(image_path, hold):
    """Resident figures of an opened image, before and after reading all of
    it; `hold`: keep it mapped until a line arrives on standard input."""
    import pravik
    img = pravik.Image.open(image_path)
    out = {"opened": mapping_bytes(image_path)}
    img.check()  # reads every record and the table
    out["read"] = mapping_bytes(image_path)
    print(json.dumps(out))
    sys.stdout.flush()
    if hold == "hold":
        sys.stdin.readline()
    return None


def image_memory(image_path):
    """The figures of a first process and of a second that maps the same
    file while the first still holds it."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "image_memory", image_path, "hold"]
    first = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        held = json.loads(first.stdout.readline())
        second = run_child(["image_memory", image_path, "once"])
    finally:
        first.communicate(b"\n")
    return held, second


def run_child(args, python=None):
    """A child's JSON answer; python is (interpreter, its modules' folder), or
    None for this interpreter and its path."""
    env = None
    cmd = [sys.executable]
    if python is not None:
        cmd = [python[0]]
        env = dict(os.environ, PYTHONPATH=python[1])
    cmd += [os.path.abspath(__file__), "--child"] + args
    return json.loads(subprocess.check_output(cmd, env=env).decode("utf-8").splitlines()[-1])


def interpreter_version(python):
    return subprocess.check_output(
        [python, "-c", "import sys; print(sys.version.split()[0])"]).decode("ascii").strip()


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

def main(argv):
    parser = argparse.ArgumentParser(description="Benchmarks next to the usual alternatives.")
    parser.add_argument("--data", help="directory of generated inputs")
    parser.add_argument("--cores", help="path of the bench_cores program")
    parser.add_argument("--python3", help="a Python 3 to time the modules on as well")
    parser.add_argument("--python3-lib", help="the folder of that interpreter's modules")
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (median)")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        kind = args.child[0]
        if kind == "tokens":
            result = child_tokens(args.child[1], args.runs)
        elif kind == "headers":
            result = header_rows(args.child[1], args.runs)[0]
        elif kind == "image":
            result = child_image(args.child[1], args.runs)
        elif kind == "image_memory":
            return child_image_memory(args.child[1], args.child[2])
        else:
            result = child_memory(args.child[1], args.child[2])
        print(json.dumps(result))
        return 0
    if not args.data or not args.cores:
        parser.error("--data and --cores are required")
    python3 = (args.python3, args.python3_lib) if args.python3 else None
    return run_all(args.data, args.cores, args.runs, python3)


HEADER_GOALS = [("parse_header", "rfc822.Message(StringIO(block))", 10),
                ("parse_header", "email.parser.HeaderParser().parsestr(block)", 20),
                ("decode_header", "email.header.decode_header", 10),
                ("parse_addresses", "email.utils.getaddresses", 30)]
# What a Python 3 user has; None: shown, without a goal.
HEADER_GOALS_3 = [("parse_header", "BytesHeaderParser(policy=compat32)", 25),
                  ("parse_header", "message_from_bytes(default) headers, 1st 1,000", None),
                  ("decode_header", "email.header.decode_header", 15),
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
    if not PY2:
        return header_rows_3(quillet, blocks, subjects, address_lines, address_values, runs), files
    header_parser = email.parser.HeaderParser()
    ours_header, rfc822_us, parser_us = paired_per_call_us(
        [(quillet.parse_header, blocks), (lambda b: rfc822.Message(StringIO(b)), blocks),
         (header_parser.parsestr, blocks)], runs)
    ours_decode, their_decode = paired_per_call_us(
        [(quillet.decode_header, subjects), (email.header.decode_header, subjects)], runs)
    ours_addresses, their_addresses = paired_per_call_us(
        [(quillet.parse_addresses, address_lines), (email.utils.getaddresses, address_values)], runs)
    rows = [
        ("parse_header", len(blocks), ours_header, HEADER_GOALS[0][1], rfc822_us),
        ("parse_header", len(blocks), ours_header, HEADER_GOALS[1][1], parser_us),
        ("decode_header", len(subjects), ours_decode, HEADER_GOALS[2][1], their_decode),
        ("parse_addresses", len(address_lines), ours_addresses, HEADER_GOALS[3][1], their_addresses),
    ]
    return rows, files


def header_rows_3(quillet, blocks, subjects, address_lines, address_values, runs):
    """The rows of header_rows on Python 3.  The standard library takes text:
    the bytes as its own BytesParser decodes them (ASCII, surrogateescape)."""
    def text(data):
        return data.decode("ascii", "surrogateescape")
    compat = email.parser.BytesHeaderParser(policy=email.policy.compat32)
    default = email.policy.default
    subject_texts = [text(s) for s in subjects]
    value_texts = [[text(v) for v in values] for values in address_values]
    # The modern API parses a field when it is read: read them all.  At about
    # 5 ms a message, it is timed on the first 1,000 only.
    ours_header, compat_us, default_us = paired_per_call_us(
        [(quillet.parse_header, blocks), (compat.parsebytes, blocks),
         (lambda b: email.message_from_bytes(b, policy=default).items(), blocks[:1000])], runs)
    ours_decode, their_decode = paired_per_call_us(
        [(quillet.decode_header, subjects), (email.header.decode_header, subject_texts)], runs)
    ours_addresses, their_addresses = paired_per_call_us(
        [(quillet.parse_addresses, address_lines), (email.utils.getaddresses, value_texts)], runs)
    return [
        ("parse_header", len(blocks), ours_header, HEADER_GOALS_3[0][1], compat_us),
        ("parse_header", len(blocks), ours_header, HEADER_GOALS_3[1][1], default_us),
        ("decode_header", len(subjects), ours_decode, HEADER_GOALS_3[2][1], their_decode),
        ("parse_addresses", len(address_lines), ours_addresses, HEADER_GOALS_3[3][1], their_addresses),
    ]


def token_figures(path, runs, python=None):
    t = run_child(["tokens", path, "--runs", str(runs)], python)
    store = run_child(["memory", "pravik", path], python)
    t["store_bytes"], t["store_peak"] = store["bytes"], store["peak"]
    table = run_child(["memory", "dict", path], python)
    t["dict_bytes"], t["dict_peak"] = table["bytes"], table["peak"]
    return t


def seconds_of(b):
    return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]


def header_section(table, title, by_size, version):
    table.section(title, "headers", u"Python %s" % version)
    for n in MESSAGE_COUNTS:
        for op, calls, ours, alt, theirs in by_size[n]:
            table.row(op, u"%s msgs" % count(n), us(ours), alt, us(theirs), times(theirs / ours))


def header_goals(rows, wanted):
    goals = []
    for (op, calls, ours, alt, theirs), (_, _, want) in zip(rows, wanted):
        if want is not None:
            goals.append((u"%s \u2265 %d\u00d7 %s" % (op, want, alt), times(theirs / ours),
                          theirs / ours >= want))
    return goals


def trie_section(table, title, tokens, version):
    table.section(title, "trie", u"Python %s" % version)
    for n in TOKEN_COUNTS:
        t = tokens[n]
        label = u"%s tokens" % count(n)
        build_pack = t["pravik_build"] + t["pack"]
        for op, ours, alt, theirs, show in [
                (u"Pravik(d)", t["pravik_build"], u"dict(d)", t["dict_build"], secs),
                (u"Pravik(d)", t["pravik_build"], u"a dict filled key by key", t["dict_by_key"], secs),
                (u"Pravik(d) + pack()", build_pack, u"dict(d)", t["dict_build"], secs),
                (u"find(key), every key", t["find_us"], u"d[key]", t["lookup_us"], us),
                (u"find(key + '#'), a miss each", t["miss_us"], u"d.get(key + '#')",
                 t["dict_miss_us"], us),
                (u"pack()", t["pack"], u"marshal.dumps(d)", t["marshal"], secs),
                (u"image size", t["image_bytes"], u"len(marshal.dumps(d))", t["marshal_bytes"], mb),
                (u"store memory (RSS growth)", t["store_bytes"], u"the dict, keys and values",
                 t["dict_bytes"], mb),
                (u"peak RSS growth while building", t["store_peak"], u"the same for the dict",
                 t["dict_peak"], mb)]:
            table.row(op, label, show(ours), alt, show(theirs), times(float(theirs) / ours))


def run_all(data, cores, runs, python3=None):
    table = Table()
    goals = []    # (goal, measured, met; None: not measured)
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
    version2 = sys.version.split()[0]
    header_section(table, u"header module, Python %s, \u00b5s per call (ratio: alternative's "
                   u"time / ours)" % version2, by_size, version2)
    small, large = by_size[MESSAGE_COUNTS[0]], by_size[MESSAGE_COUNTS[-1]]
    for a, b in zip(small, large):
        scaling.append((a[0], b[2] * b[1] / (a[2] * a[1]), a[3], b[4] * b[1] / (a[4] * a[1])))
    goals += [(u"Python %s: %s" % (version2, g), m, ok)
              for g, m, ok in header_goals(large, HEADER_GOALS)]

    # Python 3: the same mailboxes next to its standard library.
    if python3:
        version3 = interpreter_version(python3[0])
        by_size3 = {}
        for n in MESSAGE_COUNTS:
            say("bench: header module on Python %s, %d messages\n" % (version3, n))
            by_size3[n] = run_child(["headers", os.path.join(data, "mbox-%d.mbox" % n),
                                     "--runs", str(runs)], python3)
        header_section(table, u"header module, Python %s, \u00b5s per call (ratio: alternative's "
                       u"time / ours)" % version3, by_size3, version3)
        goals += [(u"Python %s: %s" % (version3, g), m, ok)
                  for g, m, ok in header_goals(by_size3[MESSAGE_COUNTS[-1]], HEADER_GOALS_3)]

    # C++: the cores next to plain passes over the same bytes.
    say("bench: C++ cores\n")
    core_files["tokens"] = os.path.join(data, "tokens-%d.txt" % TOKEN_COUNTS[-1])
    found = run_cores(cores, core_files, runs)
    table.section(u"parser cores, C++, MB/s over the %s-message corpus (ratio: ours / plain pass)"
                  % count(MESSAGE_COUNTS[-1]), "headers", u"C++")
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
    trie_section(table, u"trie, Python %s (ratio: alternative's cost / ours; below 1: ours costs "
                 u"more)" % version2, tokens, version2)
    small, large = tokens[TOKEN_COUNTS[0]], tokens[TOKEN_COUNTS[-1]]
    growth = float(large["count"]) / small["count"]
    for ours, label, theirs, alt, per_call in [
            ("pravik_build", u"Pravik(d)", "dict_build", u"dict(d)", False),
            ("pack", u"pack()", "marshal", u"marshal.dumps(d)", False),
            ("find_us", u"find, every key", "lookup_us", u"d[key], every key", True),
            ("miss_us", u"find, misses", "dict_miss_us", u"d.get, misses", True)]:
        scale = growth if per_call else 1.0
        scaling.append((label, large[ours] / small[ours] * scale,
                        alt, large[theirs] / small[theirs] * scale))
    t = large
    build_pack = t["pravik_build"] + t["pack"]
    goals += [(u"Python %s: %s" % (version2, g), m, ok) for g, m, ok in [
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
         u"%.2f\u00d7 d.get" % (t["miss_us"] / t["dict_miss_us"]), t["miss_us"] <= 2 * t["dict_miss_us"]),
        (u"store memory \u2264 0.4\u00d7 the dict's",
         u"%.2f\u00d7" % (float(t["store_bytes"]) / t["dict_bytes"]), t["store_bytes"] <= 0.4 * t["dict_bytes"]),
        (u"peak while building \u2264 0.6\u00d7 the dict's",
         u"%.2f\u00d7" % (float(t["store_peak"]) / t["dict_bytes"]), t["store_peak"] <= 0.6 * t["dict_bytes"]),
    ]]

    # Python 3: the trie next to a dict, and the peers a Python 3 user has.
    if python3:
        tokens3 = {}
        for n in TOKEN_COUNTS:
            say("bench: trie on Python %s, %d tokens\n" % (version3, n))
            tokens3[n] = token_figures(os.path.join(data, "tokens-%d.txt" % n), runs, python3)
        trie_section(table, u"trie, Python %s (ratio: alternative's cost / ours; below 1: ours "
                     u"costs more)" % version3, tokens3, version3)
        if tokens3[TOKEN_COUNTS[-1]]["find_mismatches"]:
            say("bench: warning: Python %s find disagreed with the dict\n" % version3)

    # Python: a packed image read in place, next to the trie it came from.
    for python, version in [(None, version2)] + ([(python3, version3)] if python3 else []):
        images = {}
        for n in IMAGE_TOKEN_COUNTS:
            say("bench: image on Python %s, %d tokens\n" % (version, n))
            images[n] = run_child(["image", os.path.join(data, "tokens-%d.txt" % n), "--runs", str(runs)],
                                  python)
        memory = image_memory(images[IMAGE_TOKEN_COUNTS[-1]]["image_path"]) if python is None else None
        image_goals(table, goals, images, memory, version)

    # C++: the trie core, and marisa where it is installed.
    n = TOKEN_COUNTS[-1]
    cpp_trie_section(table, found, n)

    # Doubling: the time per call should stay, so the total doubles.
    ours = [r for _, r, _, _ in scaling]
    goals.append((u"Python %s: doubling the input doubles the time (ours, \u00b120%%)" % version2,
                  u"%.2f\u2013%.2f\u00d7" % (min(ours), max(ours)),
                  all(1.6 <= r <= 2.4 for r in ours)))

    out = [table.render(), u"",
           u"[scaling: total time at %s messages / %s tokens over half of that]" % (
               count(MESSAGE_COUNTS[-1]), count(TOKEN_COUNTS[-1]))]
    width = max(len(row[0]) for row in scaling)
    alt_width = max(len(row[2]) for row in scaling)
    out += [u"%s  %5s   %s  %5s" % (label.ljust(width), times(r), alt.ljust(alt_width), times(alt_r))
            for label, r, alt, alt_r in scaling]
    out += [u"", u"[goals]"] + render_goals(goals)
    if large["find_mismatches"]:
        out.append(u"warning: find disagreed with the dict on %d of the first 1000 keys"
                   % large["find_mismatches"])
    out += [u"", machine_line(python3 and version3)]
    write(out)
    return 0


MARISA_ABSENT = u"marisa (not timed: no libmarisa-dev, or BENCH_MARISA=OFF)"


def cpp_trie_section(table, found, n):
    """The trie core, and marisa on the same keys where bench_cores has it."""
    table.section(u"trie core, C++, %s keys (ratio: alternative's cost / ours; below 1: ours costs "
                  u"more)" % count(n), "trie", u"C++")
    have_marisa = "marisa_build_values" in found

    def row(label, name, alt, alt_name, per_key=False, counters=None):
        """counters: (ours, marisa's) counter names, a size in bytes."""
        b = found.get(name)
        if not b:
            return
        figure = (lambda b, i: b[counters[i]]) if counters else (lambda b, i: seconds_of(b))
        show = mb if counters else us if per_key else secs
        scale = 1e6 / n if per_key else 1.0
        ours = figure(b, 0) * scale
        theirs = None
        if alt_name and have_marisa:
            theirs = figure(found[alt_name], 1) * scale
        elif alt_name:
            alt = MARISA_ABSENT
        table.row(label, count(n), show(ours), alt, show(theirs) if theirs is not None else u"",
                  times(theirs / ours) if theirs is not None else u"")

    build = u"marisa: Keyset + build + value arrays by key id"
    row(u"trie_insert_batch + trie_pack", "trie_batch_pack", build, "marisa_build_values")
    row(u"trie_insert key by key + trie_pack", "trie_insert_pack", build, "marisa_build_values")
    row(u"trie_pack alone", "trie_pack", u"", None)
    row(u"trie_find, every key", "trie_find", u"", None, per_key=True)
    row(u"trie_find, shuffled keys", "trie_find_shuffled", u"marisa lookup, same keys, id returned",
        "marisa_lookup", per_key=True)
    row(u"trie_find, shuffled keys", "trie_find_shuffled", u"marisa lookup + the id's values",
        "marisa_lookup_values", per_key=True)
    row(u"image_find in the image, shuffled keys", "image_find_shuffled",
        u"marisa lookup, same keys, id returned", "marisa_lookup", per_key=True)
    turn = found.get("image_marisa_in_turn")
    if turn:
        ours, theirs = turn["image_ns_per_key"] / 1e3, turn["marisa_ns_per_key"] / 1e3
        table.row(u"image_find, shuffled keys, in turn with marisa (median of 5 passes each)", count(n),
                  us(ours), u"marisa lookup, id returned, the passes between", us(theirs),
                  times(theirs / ours))
    row(u"image size", "image_find_shuffled", u"marisa saved: trie + int32 values + offsets",
        "marisa_build_values", counters=("image_bytes", "saved_bytes"))


def image_goals(table, goals, images, memory, version):
    """The image rows and goals of one interpreter; memory is what
    image_memory measured, or None."""
    table.section(u"packed image, Python %s: pravik.Image (ratio: alternative's cost / ours)" % version,
                  "image", u"Python %s" % version)
    dict_items = u"for k, v in d.iteritems()" if version.startswith("2.") else u"for k, v in d.items()"
    for n in IMAGE_TOKEN_COUNTS:
        t = images[n]
        label = u"%s tokens" % count(n)
        for op, ours, alt, theirs, show in [
                (u"Image.open(path)", t["open_us"], u"reading the file", t["read_us"], us),
                (u"img.find(key), every key", t["image_find_us"], u"Pravik.find(key)", t["find_us"], us),
                (u"img.find, misses (key + 1 unit)", t["image_miss_us"], u"Pravik.find, same misses",
                 t["find_miss_us"], us),
                (u"for key, values in img.items()", t["items_s"], dict_items, t["dict_items_s"], secs)]:
            table.row(op, label, show(ours), alt, show(theirs), times(float(theirs) / ours))
    n = IMAGE_TOKEN_COUNTS[-1]
    size = images[n]["image_bytes"]
    label = u"%s tokens" % count(n)
    if memory:
        held, second = memory
        for op, figure in [(u"mapping resident after open", held["opened"]["Rss"]),
                           (u"mapping resident after check()", held["read"]["Rss"]),
                           (u"2nd process: mapping resident", second["read"]["Rss"]),
                           (u"2nd process: private part of it", second["read"]["Private"])]:
            table.row(op, label, mb(figure), u"image file", mb(size), u"")
        goals.append((u"2nd process maps the 1st's pages (private part under 1%)",
                      u"%s of %s" % (mb(second["read"]["Private"]), mb(second["read"]["Rss"])),
                      second["read"]["Private"] * 100 < second["read"]["Rss"]))
    small, large = images[IMAGE_TOKEN_COUNTS[0]], images[n]
    t = large
    mine = [
        (u"Image.open under 50 \u00b5s at %s tokens" % count(n), us(t["open_us"]), t["open_us"] < 50),
        (u"Image.open flat in the image size",
         u"%.2f\u00d7 from %s to %s" % (t["open_us"] / small["open_us"], count(IMAGE_TOKEN_COUNTS[0]),
                                         count(n)),
         t["open_us"] <= 1.5 * small["open_us"]),
        (u"img.find within 1.5\u00d7 of Pravik.find",
         u"%.2f\u00d7 Pravik.find" % (t["image_find_us"] / t["find_us"]),
         t["image_find_us"] <= 1.5 * t["find_us"]),
        (u"img.find misses no slower than hits",
         u"%s vs %s" % (us(t["image_miss_us"]), us(t["image_find_us"])),
         t["image_miss_us"] <= t["image_find_us"]),
        (u"items() within 3\u00d7 of dict iteration",
         u"%.2f\u00d7 %s" % (t["items_s"] / t["dict_items_s"], dict_items.split(u" in ")[1]),
         t["items_s"] <= 3 * t["dict_items_s"]),
    ]
    bad = sum(images[k]["mismatches"] for k in IMAGE_TOKEN_COUNTS)
    if bad:
        mine.append((u"img.find agrees with the dict", u"%d mismatches" % bad, False))
    goals += [(u"Python %s: %s" % (version, goal), measured, met) for goal, measured, met in mine]


def machine_line(version3=None):
    model = u"unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip().decode("utf-8", "replace")
                break
    nproc = subprocess.check_output(["nproc"]).strip()
    line = u"machine: %s, nproc %s; Python %s" % (model, nproc.decode("ascii"),
                                                   sys.version.split()[0])
    return line + (u" and %s" % version3 if version3 else u"")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
