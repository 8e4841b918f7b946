"""Leak soak: every entry point of pravik and quillet, and every error path,
called many times; the resident set must stay flat.

    PYTHONPATH=build/lib/VERSION PYTHON bench/soak.py [--iterations N]

PYTHON is Python 2.7 or 3, and build/lib/VERSION the folder of the modules
the build made for it (build/pythons.txt lists the interpreters found).

Each case runs N times (1,000,000 by default).  One short pass warms the
interpreter's own caches first; VmRSS (/proc/self/status) is read after it
and again at the end.  Exits 1 if the resident set grew by 1 MiB or more.
Standard output (fd 1) goes to /dev/null while the cases run, since
printstats and dump write there through printf; the report goes to stderr.
"""
from __future__ import print_function

import argparse
import gc
import os
import shutil
import sys
import tempfile
import time

try:
    import pravik
    import quillet
except ImportError as err:
    sys.exit("soak.py: %s; build the modules (make build) and put this interpreter's folder of "
             "them on PYTHONPATH, e.g. PYTHONPATH=build/lib/%d.%d.%d"
             % ((err,) + tuple(sys.version_info[:3])))

PY2 = sys.version_info[0] < 3
if PY2:
    text_type = unicode  # noqa: F821
    BAD_INT = long(1)  # noqa: F821  (a long is no plain int to pravik)
    ZERO_BYTE_ERROR = TypeError  # the interpreter's argument parsing refuses it
else:
    text_type = str
    BAD_INT = 2 ** 32  # every int is exact; this one is out of range
    ZERO_BYTE_ERROR = ValueError
    xrange = range

LIMIT_KIB = 1024


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


class DictSub(dict):
    pass


class UnicodeSub(text_type):
    pass


TOKENS = {u"alpha": (1, 2, 3), u"beta": (), u"\u00e9t\u00e9": (-1,), u"gamma": tuple(range(40))}
BAD_TOKENS = {u"a": (1,), u"": (2,)}
HEADER = (b"Subject: hello\r\nTo: a@b,\r\n c@d\r\nX-Long: " + b"v" * 3000 + b"\r\n"
          b"Received: one\r\nReceived: two\r\n\r\n")
ENCODED = b"x =?utf-8?q?caf=C3=A9_au_lait?= =?iso-8859-1?b?SGVsbG8=?= tail =?a?q?cut"
ADDRESSES = (b"To: \"John Doe\" <jd@host>, jm@host (Jim (M)), <x<y@z>,\n"
             b" Group: a@b, \"q \\\" r\" <s@t>\n")


def cases(image_path):
    """(name, callable, expected exception or None) for every entry point
    and every argument error; image_path: a file to write an image to."""
    t = pravik.Pravik(TOKENS)
    stale = pravik.Pravik(TOKENS)

    def repack():
        stale.add(u"alpha", (1,))  # changes nothing, but makes the image stale
        return stale.pack()

    # A 2.7 that holds it as one unit refuses it; Python 3 stores its pair.
    wide = u"\U00010000" if sys.maxunicode > 0xFFFF else None
    wide_error = ValueError if wide and PY2 else None
    image = pravik.Pravik(TOKENS).pack()
    img = pravik.Image(image)
    with open(image_path, "wb") as f:
        f.write(image)
    texts = [] if PY2 else [  # Python 3 takes str too, and returns str
        ("parse_header(str)", lambda: quillet.parse_header(HEADER.decode("ascii")), None),
        ("decode_header(str)", lambda: quillet.decode_header(ENCODED.decode("ascii")), None),
        ("parse_addresses(str)", lambda: quillet.parse_addresses(ADDRESSES.decode("ascii")), None)]
    return texts + [
        ("Image(bytes)", lambda: pravik.Image(image), None),
        ("Image(not an image)", lambda: pravik.Image(b"xx"), pravik.Error),
        ("Image.open", lambda: pravik.Image.open(image_path), None),
        ("Image.open(absent)", lambda: pravik.Image.open(image_path + ".absent"), EnvironmentError),
        ("Image.find", lambda: img.find(u"gamma"), None),
        ("Image.find(absent)", lambda: img.find(u"zeta"), None),
        ("Image.items", lambda: list(img.items()), None),
        ("Image.check", lambda: img.check(), None),
        ("Pravik()", lambda: pravik.Pravik(), None),
        ("Pravik(tokens)", lambda: pravik.Pravik(TOKENS), None),
        ("Pravik(None)", lambda: pravik.Pravik(None), ValueError),
        ("Pravik(dict subclass)", lambda: pravik.Pravik(DictSub(TOKENS)), ValueError),
        ("Pravik(bad key)", lambda: pravik.Pravik(BAD_TOKENS), ValueError),
        ("Pravik(2 args)", lambda: pravik.Pravik({}, {}), TypeError),
        ("add", lambda: t.add(u"alpha", (3, 2, 1)), None),
        ("add(no values)", lambda: t.add(u"beta", ()), None),
        ("add(list)", lambda: t.add(u"alpha", [1]), ValueError),
        ("add(empty key)", lambda: t.add(u"", (1,)), ValueError),
        ("add(bytes key)", lambda: t.add(b"alpha", (1,)), ValueError),
        ("add(unicode subclass)", lambda: t.add(UnicodeSub(u"a"), (1,)), ValueError),
        ("add(wide char)", lambda: t.add(wide, (1,)), wide_error),
        ("add(long value)", lambda: t.add(u"alpha", (BAD_INT,)), ValueError),
        ("add(bool value)", lambda: t.add(u"alpha", (True,)), ValueError),
        ("add(1 arg)", lambda: t.add(u"alpha"), TypeError),
        ("find", lambda: t.find(u"gamma"), None),
        ("find(absent)", lambda: t.find(u"zeta"), None),
        ("find(no values)", lambda: t.find(u"beta"), None),
        ("find(empty key)", lambda: t.find(u""), ValueError),
        ("find(bytes key)", lambda: t.find(b"alpha"), ValueError),
        ("find(wide char)", lambda: t.find(wide), wide_error),
        ("find(no arg)", lambda: t.find(), TypeError),
        ("find_packed", lambda: t.find_packed(u"alpha"), None),
        ("find_packed(empty key)", lambda: t.find_packed(u""), ValueError),
        ("pack(cached)", lambda: t.pack(), None),
        ("pack(rebuilt)", repack, None),
        ("pack(False)", lambda: t.pack(path_compression=False), None),
        ("pack(True)", lambda: t.pack(path_compression=True), ValueError),
        ("pack(bad keyword)", lambda: t.pack(compress=False), TypeError),
        ("raw", lambda: t.raw(), None),
        ("raw(None)", lambda: t.raw(None), ValueError),
        ("printstats", lambda: t.printstats(1, 2), None),
        ("dump", lambda: stale.dump(), None),
        ("parse_header", lambda: quillet.parse_header(HEADER), None),
        ("parse_header(lowercase)", lambda: quillet.parse_header(HEADER, lowercase_keys=True), None),
        ("parse_header(zero byte)", lambda: quillet.parse_header(b"A: 1\0\n\n"), ZERO_BYTE_ERROR),
        ("parse_header(not a string)", lambda: quillet.parse_header(None), TypeError),
        ("parse_header(bad keyword)", lambda: quillet.parse_header(b"", lower=True), TypeError),
        ("decode_header", lambda: quillet.decode_header(ENCODED), None),
        ("decode_header(zero byte)", lambda: quillet.decode_header(b"a\0b"), ZERO_BYTE_ERROR),
        ("decode_header(no arg)", lambda: quillet.decode_header(), TypeError),
        ("parse_addresses", lambda: quillet.parse_addresses(ADDRESSES), None),
        ("parse_addresses(zero byte)", lambda: quillet.parse_addresses(b"To: a\0"), ZERO_BYTE_ERROR),
        ("parse_addresses(not a string)", lambda: quillet.parse_addresses(5), TypeError),
    ]


def run(call, expected, iterations):
    if expected is None:
        for _ in xrange(iterations):
            call()
        return
    for _ in xrange(iterations):
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError("no %s raised" % expected.__name__)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=1000000,
                        help="calls per case (default 1000000)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="soak-")
    try:
        return soak(cases(os.path.join(folder, "soak.pravik")), args.iterations)
    finally:
        shutil.rmtree(folder)


def soak(table, iterations):
    sys.stdout.flush()
    saved_stdout = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        for name, call, expected in table:
            run(call, expected, 1000)
        gc.collect()
        before = rss_kib()
        timings = []
        for name, call, expected in table:
            start = time.time()
            run(call, expected, iterations)
            timings.append((name, time.time() - start))
        gc.collect()
        after = rss_kib()
    finally:
        os.dup2(saved_stdout, 1)
        os.close(null)

    for name, seconds in timings:
        sys.stderr.write("%-30s %8.2f s  %7.3f us/call\n"
                         % (name, seconds, 1e6 * seconds / max(iterations, 1)))
    growth = after - before
    sys.stderr.write("%d cases x %d calls: VmRSS before %d KiB, after %d KiB, growth %d KiB (limit %d KiB)\n"
                     % (len(table), iterations, before, after, growth, LIMIT_KIB))
    return 0 if growth < LIMIT_KIB else 1


if __name__ == "__main__":
    sys.exit(main())
