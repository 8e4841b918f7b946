"""Times pravik next to the trie libraries a Python 3 user would pick instead,
marisa (Debian's python3-marisa) and datrie (python3-datrie), on the same
tokens, under the interpreter that imports them.

    peers.py --data DIR [--runs N] [--tokens N]

Run it with that interpreter and with pravik built for it on the path
(bench/run.sh runs it under Debian's python3).  A peer the interpreter cannot
import keeps its rows, saying so, and its goals are not measured.

Each peer is used as its documentation shows, with the values a user keeps
next to it: marisa's trie maps a key to its id, so the values go in a list
by key id (in memory) or in one flat int32 array with an array of offsets
into it (on disk, mapped as marisa maps its trie); datrie keeps the value
tuples itself and is filled in sorted key order, its fast path.  Memory is
the resident growth, in a fresh child, of what stays once the dict the
structure was built from is dropped.
"""
from __future__ import print_function

import argparse
import array
import gc
import json
import mmap
import os
import random
import subprocess
import sys

from inputs import TOKEN_COUNTS, dict_key_by_key, load_tokens, tokens_path
from table import Table, count, mb, render_goals, secs, times, us, write
from timing import paired_per_call_us, paired_runs, resident_bytes

# (module, Debian package): the peers as Debian packages them.
PEERS = (("marisa", "python3-marisa"), ("datrie", "python3-datrie"))
MARISA_ABSENT_ID = (1 << 32) - 1  # what Trie.lookup gives for a key it lacks
OPENS_PER_RUN = 200


def importable():
    """{module: the module, or None} for each peer."""
    found = {}
    for name, _ in PEERS:
        try:
            found[name] = __import__(name)
        except ImportError:
            found[name] = None
    return found


# ---------------------------------------------------------------------------
# How a user builds and asks each structure.

def marisa_build(marisa, d):
    """The trie and the value tuples in a list by key id."""
    keys = list(d)
    keyset = marisa.Keyset()
    for key in keys:
        keyset.push_back(key)
    trie = marisa.Trie()
    trie.build(keyset)
    values = [None] * len(keys)
    key_id = keyset.key_id
    for i, key in enumerate(keys):
        values[key_id(i)] = d[key]
    return trie, values


def marisa_finder(trie, values):
    lookup = trie.lookup

    def find(key):
        i = lookup(key)
        return values[i] if i != MARISA_ABSENT_ID else None
    return find


def int32_arrays(values):
    """The value tuples, by key id, as one flat int32 array and the offset
    of each id's first value (one more offset ends the last)."""
    flat = array.array("i")
    offsets = array.array("i", [0])
    for v in values:
        flat.extend(v)
        offsets.append(len(flat))
    return flat, offsets


def marisa_save(marisa, d, trie_path, values_path):
    trie, values = marisa_build(marisa, d)
    trie.save(trie_path)
    flat, offsets = int32_arrays(values)
    with open(values_path, "wb") as f:
        f.write(array.array("i", [len(values)]).tobytes())
        f.write(offsets.tobytes())
        f.write(flat.tobytes())
    return os.path.getsize(trie_path) + os.path.getsize(values_path)


def marisa_map(marisa, trie_path, values_path):
    """Both files mapped: the trie by marisa, the arrays as int32 views."""
    trie = marisa.Trie()
    trie.mmap(trie_path)
    with open(values_path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    words = memoryview(mapped).cast("i")
    n = words[0]
    return trie, words[1:n + 2], words[n + 2:]


def mapped_finder(trie, offsets, flat):
    lookup = trie.lookup

    def find(key):
        i = lookup(key)
        return flat[offsets[i]:offsets[i + 1]].tolist() if i != MARISA_ABSENT_ID else None
    return find


def datrie_alphabet(d):
    return u"".join(sorted(set(u"".join(d))))


def datrie_build(datrie, d, alphabet):
    trie = datrie.Trie(alphabet)
    for key in sorted(d):
        trie[key] = d[key]
    return trie


def queries(d):
    """Every key, shuffled, and a miss for each: the key and one more
    character, so the whole key's path is walked first."""
    keys = list(d)
    random.Random(20240611).shuffle(keys)
    misses = [k + u"#" for k in keys if k + u"#" not in d]
    return keys, misses


def disagreements(find, d, keys, misses):
    """Answers unlike the dict's among the first 1,000 keys and misses."""
    wrong = sum(1 for k in keys[:1000] if find(k) is None or list(find(k)) != list(d[k]))
    return wrong + sum(1 for k in misses[:1000] if find(k) is not None)


# ---------------------------------------------------------------------------
# The children: each a fresh process answering in one JSON line.

def child_speed(path, runs):
    import pravik
    peers = importable()
    d = load_tokens(path)
    keys, misses = queries(d)
    out = {"count": len(d), "mismatches": {}}
    builds = [("dict_by_key", lambda: dict_key_by_key(d)), ("dict_copy", lambda: dict(d)),
              ("pravik", lambda: pravik.Pravik(d))]
    if peers["marisa"]:
        builds.append(("marisa", lambda: marisa_build(peers["marisa"], d)))
    if peers["datrie"]:
        alphabet = datrie_alphabet(d)
        builds.append(("datrie", lambda: datrie_build(peers["datrie"], d, alphabet)))
    for (name, _), s in zip(builds, paired_runs([body for _, body in builds], runs)):
        out["build_" + name] = s

    trie = pravik.Pravik(d)
    finders = [("pravik", trie.find)]
    if peers["marisa"]:
        finders.append(("marisa", marisa_finder(*marisa_build(peers["marisa"], d))))
    if peers["datrie"]:
        finders.append(("datrie", datrie_build(peers["datrie"], d, alphabet).get))
    for kind, items in [("find", keys), ("miss", misses)]:
        figures = paired_per_call_us([(find, items) for _, find in finders], runs)
        for (name, _), x in zip(finders, figures):
            out["%s_%s" % (kind, name)] = x
    for name, find in finders:
        out["mismatches"][name] = disagreements(find, d, keys, misses)
    return out


def child_files(path, runs):
    """Saved sizes, the time to open what was saved, and lookups in it."""
    import pravik
    peers = importable()
    d = load_tokens(path)
    keys, misses = queries(d)
    base = os.path.splitext(path)[0]
    image_path = base + ".pravik"
    data = pravik.Pravik(d).pack()
    with open(image_path + ".part", "wb") as f:
        f.write(data)
    os.rename(image_path + ".part", image_path)
    out = {"saved_pravik": len(data), "mismatches": {}}
    opens = [("pravik", lambda: pravik.Image.open(image_path), OPENS_PER_RUN)]
    marisa = peers["marisa"]
    if marisa:
        trie_path, values_path = base + ".marisa", base + ".marisa-values"
        out["saved_marisa"] = marisa_save(marisa, d, trie_path, values_path)
        opens.append(("marisa", lambda: marisa_map(marisa, trie_path, values_path), OPENS_PER_RUN))
    datrie = peers["datrie"]
    if datrie:
        datrie_path = base + ".datrie"
        datrie_build(datrie, d, datrie_alphabet(d)).save(datrie_path)
        out["saved_datrie"] = os.path.getsize(datrie_path)
        opens.append(("datrie", lambda: datrie.Trie.load(datrie_path), 1))

    def repeated(body, n):  # what is opened is released after the clock stops
        return lambda: [body() for _ in range(n)]
    figures = paired_runs([repeated(body, n) for _, body, n in opens], runs)
    for (name, _, n), s in zip(opens, figures):
        out["open_" + name] = s / n * 1e6

    finders = [("pravik", pravik.Image.open(image_path).find)]
    if marisa:
        finders.append(("marisa", mapped_finder(*marisa_map(marisa, trie_path, values_path))))
    for kind, items in [("find", keys), ("miss", misses)]:
        figures = paired_per_call_us([(find, items) for _, find in finders], runs)
        for (name, _), x in zip(finders, figures):
            out["mapped_%s_%s" % (kind, name)] = x
    for name, find in finders:
        out["mismatches"][name] = disagreements(find, d, keys, misses)
    return out


def child_memory(kind, path):
    """Resident growth of the structure of `kind` built from the tokens,
    the dict they were loaded into dropped ("dict": that dict itself)."""
    import pravik
    peers = importable()
    gc.collect()
    before = resident_bytes()
    d = load_tokens(path)
    if kind == "dict":
        kept = d
    elif kind == "pravik":
        kept = pravik.Pravik(d)
    elif kind == "marisa_tuples":
        kept = marisa_build(peers["marisa"], d)
    elif kind == "marisa_arrays":
        trie, values = marisa_build(peers["marisa"], d)
        kept = (trie,) + int32_arrays(values)
        del trie, values
    elif kind == "datrie":
        kept = datrie_build(peers["datrie"], d, datrie_alphabet(d))
    del d
    grown = resident_bytes() - before
    del kept
    return {"bytes": grown}


def run_child(args):
    cmd = [sys.executable, os.path.abspath(__file__), "--child"] + args
    return json.loads(subprocess.check_output(cmd).decode("utf-8").splitlines()[-1])


# ---------------------------------------------------------------------------
# The table.

def run_all(data, runs, n):
    say = sys.stderr.write
    peers = importable()
    version = sys.version.split()[0]
    path = tokens_path(data, n)
    say("bench: trie peers on Python %s, %d tokens\n" % (version, n))
    speed = run_child(["speed", path, "--runs", str(runs)])
    say("bench: trie peers on Python %s, saved files\n" % version)
    files = run_child(["files", path, "--runs", str(runs)])
    kinds = ["dict", "pravik"]
    kinds += ["marisa_tuples", "marisa_arrays"] if peers["marisa"] else []
    kinds += ["datrie"] if peers["datrie"] else []
    memory = {}
    for kind in kinds:
        say("bench: trie peers on Python %s, memory of %s\n" % (version, kind))
        memory[kind] = run_child(["memory", kind, path])["bytes"]

    missing = dict((name, package) for name, package in PEERS if not peers[name])

    table = Table()
    table.section(u"trie next to the trie libraries, Python %s, %s tokens (ratio: alternative's "
                  u"cost / ours; below 1: ours costs more)" % (version, count(n)))
    label = u"%s tokens" % count(n)

    def row(op, ours, alt, peer, theirs, show, show_theirs=None):
        if peer in missing:
            table.row(op, label, show(ours), u"%s (not run: %s not installed)" % (alt, missing[peer]),
                      u"", u"")
        else:  # a tiny set can grow the resident set by nothing
            table.row(op, label, show(ours), alt, (show_theirs or show)(theirs),
                      times(float(theirs) / ours) if ours else u"n/a")

    s, f = speed, files
    build = s["build_pravik"]
    row(u"Pravik(d)", build, u"a dict filled key by key", None, s["build_dict_by_key"], secs)
    row(u"Pravik(d)", build, u"dict(d) (on Python 3 a table clone)", None, s["build_dict_copy"], secs)
    row(u"Pravik(d)", build, u"marisa: Keyset + build + value tuples by key id", "marisa",
        s.get("build_marisa"), secs)
    row(u"Pravik(d)", build, u"datrie: sorted(d), then inserts in that order", "datrie",
        s.get("build_datrie"), secs)
    row(u"find(key), shuffled keys", s["find_pravik"], u"marisa: values[lookup(key)]", "marisa",
        s.get("find_marisa"), us)
    row(u"find(key), shuffled keys", s["find_pravik"], u"datrie: trie.get(key)", "datrie",
        s.get("find_datrie"), us)
    row(u"find(key + '#'), a miss each", s["miss_pravik"], u"marisa: lookup, same misses", "marisa",
        s.get("miss_marisa"), us)
    row(u"find(key + '#'), a miss each", s["miss_pravik"], u"datrie: trie.get, same misses", "datrie",
        s.get("miss_datrie"), us)
    row(u"memory (RSS growth, the dict dropped)", memory["pravik"], u"the dict, keys and values",
        None, memory["dict"], mb)
    row(u"memory (RSS growth, the dict dropped)", memory["pravik"],
        u"marisa trie + value tuples by key id", "marisa", memory.get("marisa_tuples"), mb)
    row(u"memory (RSS growth, the dict dropped)", memory["pravik"],
        u"marisa trie + int32 values and offsets", "marisa", memory.get("marisa_arrays"), mb)
    row(u"memory (RSS growth, the dict dropped)", memory["pravik"], u"datrie, its value tuples",
        "datrie", memory.get("datrie"), mb)
    row(u"saved size: pack()", f["saved_pravik"], u"marisa: trie.save + int32 values and offsets",
        "marisa", f.get("saved_marisa"), mb)
    row(u"saved size: pack()", f["saved_pravik"], u"datrie: trie.save", "datrie",
        f.get("saved_datrie"), mb)
    row(u"Image.open(path)", f["open_pravik"], u"marisa: trie.mmap + mmap of the int32 arrays",
        "marisa", f.get("open_marisa"), us)
    row(u"Image.open(path)", f["open_pravik"], u"datrie: Trie.load (it has no mmap)", "datrie",
        f.get("open_datrie"), us, lambda x: secs(x / 1e6))
    row(u"img.find(key), shuffled keys", f["mapped_find_pravik"],
        u"marisa mapped: lookup + its values' slice", "marisa", f.get("mapped_find_marisa"), us)
    row(u"img.find(key + '#'), a miss each", f["mapped_miss_pravik"],
        u"marisa mapped: lookup, same misses", "marisa", f.get("mapped_miss_marisa"), us)

    why = u"%s not installed" % dict(PEERS)["marisa"]
    goals = []
    for goal, ours, theirs in [
            (u"Pravik(d) builds faster than marisa", build, s.get("build_marisa")),
            (u"find faster than marisa lookup + values", s["find_pravik"], s.get("find_marisa"))]:
        goal = u"Python %s: %s" % (version, goal)
        if theirs is None:
            goals.append((goal, why, None))
        else:
            goals.append((goal, u"%.2f\u00d7 faster" % (theirs / ours), ours < theirs))
    out = [table.render()]
    if missing:
        out.append(u"(%s imports neither %s)" % (sys.executable, u" nor ".join(sorted(missing)))
                   if len(missing) > 1 else u"(%s does not import %s)" % (sys.executable, list(missing)[0]))
    out += [u"", u"[goals]"] + render_goals(goals)
    for figures in (speed, files):
        for name, bad in sorted(figures["mismatches"].items()):
            if bad:
                out.append(u"warning: %s disagreed with the dict on %d of 2,000 keys" % (name, bad))
    out.append(u"")
    write(out)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="pravik next to marisa and datrie.")
    parser.add_argument("--data", help="directory of generated inputs")
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (median)")
    parser.add_argument("--tokens", type=int, default=TOKEN_COUNTS[-1], help="the token set's size")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        kind = args.child[0]
        if kind == "speed":
            result = child_speed(args.child[1], args.runs)
        elif kind == "files":
            result = child_files(args.child[1], args.runs)
        else:
            result = child_memory(args.child[1], args.child[2])
        print(json.dumps(result))
        return 0
    if not args.data:
        parser.error("--data is required")
    return run_all(args.data, args.runs, args.tokens)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
