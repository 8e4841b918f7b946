"""Times the questions a mail search asks of its index -- one word, several
words at once, a word's prefix -- answered by pravik.Image, by the Python
sets an indexer built before the native queries, by SQLite FTS5 (contentless,
Python's sqlite3) and by Xapian (no termlist, Debian's python3-xapian), all
over the index of the same generated mailbox and the same tokens, in one
process; and prefix listing over the token set next to marisa's predictive
search.

    bench_queries.py --data DIR [--runs N]

Run it with Debian's python3 and pravik built for it first on the path
(bench/run.sh does).  The mailbox (examples/make_mailbox.py, 100,000
messages, its default seed), its pravik index (examples/index_mailbox.py)
and the FTS5 and Xapian indexes built from that index's own tokens are kept
in DIR and made again when what they come from is newer.  Every answer is
the ascending list of message numbers; each row's sides are checked to give
the same list before they are timed.  A peer that does not import keeps its
rows, saying so.
"""
from __future__ import print_function

import argparse
import os
import random
import shutil
import sqlite3
import subprocess
import sys

from inputs import load_tokens, tokens_path
from table import Table, count, per_second, render_goals, times, us, write
from timing import paired_runs

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MESSAGES = 100000
FREQUENT = u"meeting"
FREQUENT_TOO = u"notes"
PREFIX = u"meet"
SHORT_PREFIX = u"ma"  # two letters, and 50 keys or more in this index
MIN_SHORT_PREFIX_KEYS = 50
PREFIX_TOKENS = 1000000
PREFIX_QUERIES = 1000
SEED = 822
TARGET_SECONDS = 0.02  # a timed run repeats its query for about this long

say = sys.stderr.write


def newer(path, *sources):
    """True if path exists and is newer than every source."""
    if not os.path.exists(path):
        return False
    made = os.path.getmtime(path)
    return all(os.path.getmtime(s) <= made for s in sources)


def run_example(script, args):
    subprocess.check_call([sys.executable, os.path.join(ROOT, "examples", script)] + args,
                          stdout=subprocess.DEVNULL)


def mailbox_image(data):
    """The mailbox of MESSAGES messages and its pravik index, made if missing."""
    mbox = os.path.join(data, "mbox-%d.mbox" % MESSAGES)
    image = os.path.join(data, "mbox-%d.pravik" % MESSAGES)
    generator = os.path.join(ROOT, "examples", "make_mailbox.py")
    if not newer(mbox, generator):
        say("bench: generating %s\n" % os.path.basename(mbox))
        run_example("make_mailbox.py", ["--messages", str(MESSAGES), mbox + ".part"])
        os.rename(mbox + ".part", mbox)
    if not newer(image, mbox, os.path.join(ROOT, "examples", "index_mailbox.py")):
        say("bench: indexing %s\n" % os.path.basename(mbox))
        run_example("index_mailbox.py", [mbox, image + ".part"])
        os.rename(image + ".part", image)
    return image


def message_tokens(postings):
    """{message: [token, ...]} from {token: [message, ...]}."""
    tokens = {}
    for token, messages in postings.items():
        for m in messages:
            tokens.setdefault(m, []).append(token)
    return tokens


# ---------------------------------------------------------------------------
# The peers' indexes, from the same tokens

def fts5_tokenizer(postings):
    """unicode61 keeping every token whole: the characters the indexer lets
    into a token besides letters and digits are token characters, and
    diacritics stay, as they do in the tokens."""
    extra = sorted(set(c for token in postings for c in token if not c.isalnum()))
    return u"unicode61 remove_diacritics 0 tokenchars '%s'" % u"".join(extra).replace(u"'", u"''")


def fts5_index(data, image, postings):
    path = os.path.join(data, "mbox-%d.fts5" % MESSAGES)
    if not newer(path, image):
        say("bench: building the FTS5 index\n")
        part = path + ".part"
        if os.path.exists(part):
            os.remove(part)
        con = sqlite3.connect(part)
        con.execute(u'CREATE VIRTUAL TABLE idx USING fts5(tokens, content=\'\', tokenize="%s")'
                    % fts5_tokenizer(postings))
        by_message = message_tokens(postings)
        con.executemany(u"INSERT INTO idx(rowid, tokens) VALUES (?, ?)",
                        ((m, u" ".join(by_message[m])) for m in sorted(by_message)))
        con.execute(u"INSERT INTO idx(idx) VALUES ('optimize')")
        con.commit()
        con.close()
        os.rename(part, path)
    con = sqlite3.connect(path)
    con.execute(u"CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, idx, 'row')")
    terms = dict(con.execute(u"SELECT term, doc FROM temp.vocab"))
    differ = sum(1 for t, ms in postings.items() if terms.get(t) != len(ms)) + len(set(terms) - set(postings))
    return con, differ


def xapian_index(xapian, data, image, postings):
    path = os.path.join(data, "mbox-%d.xapian" % MESSAGES)
    if not newer(os.path.join(path, "iamglass"), image):
        say("bench: building the Xapian index\n")
        part = path + ".part"
        shutil.rmtree(part, ignore_errors=True)
        db = xapian.WritableDatabase(part, xapian.DB_CREATE_OR_OVERWRITE | xapian.DB_NO_TERMLIST)
        by_message = message_tokens(postings)
        for m in sorted(by_message):
            doc = xapian.Document()
            for token in by_message[m]:
                doc.add_boolean_term(token)
            db.replace_document(m, doc)
        db.commit()
        db.close()
        shutil.rmtree(path, ignore_errors=True)
        os.rename(part, path)
    return xapian.Database(path)


# ---------------------------------------------------------------------------
# The queries, each as every side answers it

def pravik_side(img):
    return {
        "word": lambda w: img.find(w),
        "and": lambda a, b: img.all_of((a, b)),
        "prefix": lambda p: img.all_of((), (p,)),
    }


def sets_side(img):
    """What an indexer did before the native queries: Python sets of the
    postings, sorted; a prefix walks every key."""
    def prefix(p):
        found = set()
        for key, values in img.items():
            if key.startswith(p):
                found.update(values)
        return sorted(found)
    return {
        "word": lambda w: sorted(set(img.find(w))),
        "and": lambda a, b: sorted(set(img.find(a)).intersection(img.find(b))),
        "prefix": prefix,
    }


def fts5_side(con):
    def rows(match):
        return [r[0] for r in con.execute(u"SELECT rowid FROM idx WHERE idx MATCH ? ORDER BY rowid", (match,))]

    def quoted(w):
        return u'"%s"' % w.replace(u'"', u'""')
    return {
        "word": lambda w: rows(quoted(w)),
        "and": lambda a, b: rows(u"%s AND %s" % (quoted(a), quoted(b))),
        "prefix": lambda p: rows(quoted(p) + u"*"),
    }


def xapian_side(xapian, db):
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BoolWeight())
    enquire.set_docid_order(xapian.Enquire.ASCENDING)
    everything = db.get_doccount()

    def docids(query):
        enquire.set_query(query)
        return [m.docid for m in enquire.get_mset(0, everything)]

    return {
        "word": lambda w: docids(xapian.Query(w)),
        "and": lambda a, b: docids(xapian.Query(xapian.Query.OP_AND, [a, b])),
        # The limit argument picks the wildcard constructor over the one of a list.
        "prefix": lambda p: docids(xapian.Query(xapian.Query.OP_WILDCARD, p, 0, xapian.Query.WILDCARD_LIMIT_ERROR)),
    }


def rare_word(postings, frequent):
    """The first token of letters and digits, in label order, held by 10 to
    40 messages, some of which hold the frequent word too (in this mailbox,
    a number from a Subject)."""
    held = set(postings[frequent])
    for token in sorted(postings):
        if token.isalnum() and 10 <= len(postings[token]) <= 40 and held.intersection(postings[token]):
            return token
    raise SystemExit("bench_queries: no rare word in this index")


def repeated(body, reps):
    def run():
        for _ in range(reps):
            body()
    return run


def reps_for(body):
    """Repeats that make a timed run last about TARGET_SECONDS."""
    from timing import timed_runs
    once = timed_runs(body, 3)
    return max(1, int(TARGET_SECONDS / max(once, 1e-7)))


def time_sides(bodies, runs):
    """Microseconds per call of each body, timed in rounds."""
    reps = [reps_for(b) for b in bodies]
    secs = paired_runs([repeated(b, n) for b, n in zip(bodies, reps)], runs)
    return [s / n * 1e6 for s, n in zip(secs, reps)]


# ---------------------------------------------------------------------------
# Prefix listing over the token set, next to marisa

def prefix_listing(marisa, data, runs):
    import pravik
    d = load_tokens(tokens_path(data, PREFIX_TOKENS))
    img = pravik.Image(pravik.Pravik(d).pack())
    rng = random.Random(SEED)
    long_enough = sorted(k for k in d if len(k) >= 3)
    prefixes = [k[:3] for k in rng.sample(long_enough, PREFIX_QUERIES)]
    listed = sum(len(list(img.keys(p))) for p in prefixes)

    def pravik_keys():
        for p in prefixes:
            for _ in img.keys(p):
                pass
    out = {"keys": listed, "prefixes": len(prefixes), "mismatches": 0, "marisa": None}
    bodies = [pravik_keys]
    if marisa:
        keyset = marisa.Keyset()
        for key in d:
            keyset.push_back(key)
        trie = marisa.Trie()
        trie.build(keyset)
        agent = marisa.Agent()

        def marisa_keys(p):
            agent.set_query(p)
            found = []
            while trie.predictive_search(agent):
                found.append(agent.key_str())
            return found

        def marisa_all():
            for p in prefixes:
                agent.set_query(p)
                while trie.predictive_search(agent):
                    agent.key_str()
        out["mismatches"] = sum(1 for p in prefixes if sorted(marisa_keys(p)) != sorted(img.keys(p)))
        bodies.append(marisa_all)
    secs = paired_runs(bodies, runs)
    out["pravik"] = listed / secs[0]
    if marisa:
        out["marisa"] = listed / secs[1]
    return out


# ---------------------------------------------------------------------------

def importable(name):
    try:
        return __import__(name)
    except ImportError:
        return None


def main(argv):
    parser = argparse.ArgumentParser(description="Mail search queries: pravik next to FTS5 and Xapian.")
    parser.add_argument("--data", required=True, help="directory of generated inputs")
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (median)")
    args = parser.parse_args(argv)
    import pravik
    list_floor = importable("list_floor")
    xapian = importable("xapian")
    marisa = importable("marisa")
    version = sys.version.split()[0]

    image = mailbox_image(args.data)
    img = pravik.Image.open(image)
    postings = dict(img.items())
    con, fts5_differ = fts5_index(args.data, image, postings)
    sides = [("pravik", pravik_side(img)), ("Python sets", sets_side(img)), ("FTS5", fts5_side(con))]
    if xapian:
        sides.append(("Xapian", xapian_side(xapian, xapian_index(xapian, args.data, image, postings))))
    rare = rare_word(postings, FREQUENT)
    short_keys = sum(1 for t in postings if t.startswith(SHORT_PREFIX))
    queries = [
        ("one frequent word", "word", (FREQUENT,), u"`%s`" % FREQUENT),
        ("frequent AND frequent", "and", (FREQUENT, FREQUENT_TOO), u"`%s` `%s`" % (FREQUENT, FREQUENT_TOO)),
        ("frequent AND rare", "and", (FREQUENT, rare), u"`%s` `%s`" % (FREQUENT, rare)),
        ("prefix", "prefix", (PREFIX,), u"`%s*`" % PREFIX),
        ("two-letter prefix", "prefix", (SHORT_PREFIX,), u"`%s*` (%d keys)" % (SHORT_PREFIX, short_keys)),
    ]
    figures = {}
    mismatched = {}
    for name, kind, words, _ in queries:
        say("bench: queries on Python %s, %s\n" % (version, name))
        bodies = [(lambda s=s: s[kind](*words)) for _, s in sides]
        answers = [body() for body in bodies]
        mismatched[name] = [side for (side, _), a in zip(sides, answers) if a != answers[0]]
        figures[name] = dict(zip([side for side, _ in sides], time_sides(bodies, args.runs)))
        figures[name]["results"] = len(answers[0])
    floor = None
    if list_floor:
        held = list_floor.hold(img.find(FREQUENT))
        assert list_floor.listed(held) == img.find(FREQUENT)
        ours, floor = time_sides([lambda: img.find(FREQUENT), lambda: list_floor.listed(held)], args.runs)
    say("bench: keys(prefix) on Python %s, %d tokens\n" % (version, PREFIX_TOKENS))
    listing = prefix_listing(marisa, args.data, args.runs)

    table = Table()
    table.section(u"queries over the index of %s generated messages, Python %s (ratio: alternative's "
                  u"time / ours; below 1: ours takes longer)" % (count(MESSAGES), version),
                  "queries", u"Python %s" % version)
    missing = [] if xapian else [("Xapian", "python3-xapian")]
    for name, kind, words, shown in queries:
        f = figures[name]
        label = u"%s, %s results" % (shown, count(f["results"]))
        for side, _ in sides[1:]:
            alt = side + (u" (answers differ)" if side in mismatched[name] else u"")
            table.row(u"Image: %s" % name, label, us(f["pravik"]), alt, us(f[side]),
                      times(f[side] / f["pravik"]))
        for side, package in missing:
            table.row(u"Image: %s" % name, label, us(f["pravik"]), u"%s (not run: %s not installed)"
                      % (side, package), u"", u"")
    if floor is not None:
        table.row(u"Image.find, one frequent word", u"`%s`" % FREQUENT, us(ours),
                  u"list from a ready C array (list_floor)", us(floor), times(floor / ours))
    table.section(u"prefix listing, %s tokens, %s random three-letter prefixes (keys per second)"
                  % (count(PREFIX_TOKENS), count(listing["prefixes"])), "queries", u"Python %s" % version)
    label = u"%s keys" % count(listing["keys"])
    if listing["marisa"]:
        table.row(u"Image.keys(prefix)", label, per_second(listing["pravik"], "keys/s"),
                  u"marisa predictive_search" + (u" (keys differ)" if listing["mismatches"] else u""),
                  per_second(listing["marisa"], "keys/s"), times(listing["pravik"] / listing["marisa"]))
    else:
        table.row(u"Image.keys(prefix)", label, per_second(listing["pravik"], "keys/s"),
                  u"marisa (not run: python3-marisa not installed)", u"", u"")

    def fraction_goal(goal, name, side, limit):
        f = figures[name]
        if side not in f:
            return (goal, u"%s not installed" % side, None)
        if side in mismatched[name] or "pravik" in mismatched[name]:
            return (goal, u"answers differ", None)
        x = f["pravik"] / f[side]
        return (goal, u"%.2f\u00d7 %s's time" % (x, side), x <= limit)

    goals = [
        fraction_goal(u"all_of, frequent AND frequent: <= 0.5x FTS5's time", "frequent AND frequent", "FTS5", 0.5),
        fraction_goal(u"all_of, frequent AND frequent: below Xapian's", "frequent AND frequent", "Xapian", 0.999),
        fraction_goal(u"all_of, frequent AND rare: <= 0.5x Xapian's time", "frequent AND rare", "Xapian", 0.5),
        fraction_goal(u"prefix `%s*`: <= 0.25x FTS5's time" % PREFIX, "prefix", "FTS5", 0.25),
        fraction_goal(u"two-letter prefix: <= 0.25x FTS5's time", "two-letter prefix", "FTS5", 0.25),
    ]
    if short_keys < MIN_SHORT_PREFIX_KEYS:
        goals[-1] = (goals[-1][0], u"`%s*` has only %d keys" % (SHORT_PREFIX, short_keys), None)
    if floor is None:
        goals.append((u"Image.find, frequent word: within 1.3x of the floor", u"list_floor not built", None))
    else:
        goals.append((u"Image.find, frequent word: within 1.3x of the floor", u"%.2f\u00d7 the floor" % (ours / floor),
                      ours / floor <= 1.3))
    if listing["marisa"] is None:
        goals.append((u"keys(prefix): >= 1.5x marisa's keys per second", u"python3-marisa not installed", None))
    elif listing["mismatches"]:
        goals.append((u"keys(prefix): >= 1.5x marisa's keys per second", u"keys differ", None))
    else:
        x = listing["pravik"] / listing["marisa"]
        goals.append((u"keys(prefix): >= 1.5x marisa's keys per second", u"%.2f\u00d7" % x, x >= 1.5))
    out = [table.render()]
    if fts5_differ:
        out.append(u"note: FTS5's vocabulary differs from the index's tokens for %d tokens" % fts5_differ)
    out += [u"", u"[goals]"] + render_goals(goals)
    write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
