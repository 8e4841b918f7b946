# -*- coding: utf-8 -*-
"""The mailindex command line over an index folder, run as users run it:
shards against the one image examples/index_mailbox.py writes, add, the
commit point under kill -9, and the lock."""
import fcntl
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
SAMPLE = os.path.join(ROOT, "examples", "sample.mbox")
INDEXER = os.path.join(ROOT, "examples", "index_mailbox.py")
PY3 = sys.version_info[0] >= 3

if PY3:
    import pravik


def environment(**extra):
    env = os.environ.copy()
    env.update(extra)
    return env


def run(args, **extra):
    process = subprocess.Popen([sys.executable, "-m", "mailindex"] + list(args), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=environment(**extra))
    out, err = process.communicate()
    return process.returncode, out.decode("utf-8"), err.decode("utf-8")


def sample_messages():
    """The sample's messages, each with its envelope line."""
    with open(SAMPLE, "rb") as f:
        data = f.read()
    starts = [0] + [i + 1 for i in range(len(data)) if data.startswith(b"\nFrom ", i)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


@unittest.skipUnless(PY3, "mailindex is Python 3 only")
class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mailindex-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.index = os.path.join(self.dir, "index")

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, mode="wb"):
        with open(self.path(name), mode) as f:
            f.write(data)
        return self.path(name)

    def ok(self, *args, **extra):
        rc, out, err = run(args, **extra)
        self.assertEqual((rc, err), (0, ""), (args, out))
        return out

    def fails(self, args, fragment, rc_wanted=1):
        rc, out, err = run(args)
        self.assertEqual(rc, rc_wanted, (args, out, err))
        self.assertEqual(len(err.splitlines()), 1, (args, err))
        self.assertTrue(err.startswith("mailindex: ") and fragment in err, (args, err))

    def numbers(self, query, index=None):
        rc, out, err = run(["find", index or self.index, query])
        self.assertIn(rc, (0, 1), err)
        return [int(n) for n in out.split()]

    def manifest(self):
        with open(os.path.join(self.index, "manifest.json")) as f:
            return json.load(f)

    def reference_items(self):
        """token -> message numbers, from the one image index_mailbox.py writes."""
        image = self.path("reference.pravik")
        subprocess.check_call([sys.executable, INDEXER, SAMPLE, image], stdout=subprocess.PIPE,
                              env=environment())
        with open(image, "rb") as f:
            data = f.read()
        return data, dict(pravik.Image(data).items())


class ShardsAgainstOneImage(Workspace):
    def test_shards_answer_as_the_one_image_does(self):
        data, items = self.reference_items()
        self.ok("build", self.index, SAMPLE, "--shard-messages", "60")
        self.assertEqual(len(self.manifest()["shards"]), 5)
        self.assertIn("ok, 5 shards, 250 messages", self.ok("check", self.index))
        # Random queries against the model: sets over the one image's items.
        rng = random.Random(23)
        tokens = sorted(items)
        for _ in range(40):
            words = [rng.choice(tokens) for _ in range(rng.randint(1, 2))]
            prefix = rng.choice(tokens)[:2]
            excluded = rng.choice(tokens)
            matches = set.intersection(*[set(items[w]) for w in words])
            query = " ".join(words)
            if rng.random() < 0.5:
                query += " %s*" % prefix
                matches &= set(v for k, vs in items.items() if k.startswith(prefix) for v in vs)
            if rng.random() < 0.5:
                query += " -" + excluded
                matches -= set(items[excluded])
            self.assertEqual(self.numbers(query), sorted(matches), query)
        # Merged, the shards are the one image, byte for byte.
        self.ok("merge", self.index)
        shards = self.manifest()["shards"]
        self.assertEqual(len(shards), 1)
        with open(os.path.join(self.index, shards[0]["image"]), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(sorted(os.listdir(self.index)),
                         ["lock", "manifest.json", shards[0]["image"], shards[0]["table"]])
        self.assertIn("ok, 1 shards, 250 messages", self.ok("check", self.index))

    def test_find_show_and_limit_on_the_sample(self):
        self.ok("build", self.index, SAMPLE, "--shard-messages", "100")
        self.assertEqual(self.ok("find", self.index, "meeting"),
                         "8 11 13 14 15 39 42 50 54 55 60 69 70 79 85 93 94 95 96 113 115 121 125 134 137 "
                         "152 153 162 165 169 179 187 196 202 203 221 231 245 249\n")
        self.assertEqual(self.ok("find", self.index, "meeting", "--limit", "3"), "8 11 13\n")
        lines = self.ok("find", self.index, "Meeting", "--show", "--limit", "2").splitlines()
        self.assertEqual(lines, [
            u"8\tThu, 1 Jan 2015 08:18:43 +0000\tHiroshi García <hiroshi_garcia@example.com>\t"
            u"\U00020bb7野家 meeting meeting failure invoice",
            u"11\tThu, 1 Jan 2015 10:59:29 +0000\tJörg Schönberg <jorg.schonberg+kaffee@example.net>\t"
            u"Meeting outage"])
        # Past the first shard: message 113's row comes from the second table.
        show = self.ok("find", self.index, "meeting", "--show").splitlines()
        self.assertEqual([int(line.split("\t")[0]) for line in show], self.numbers("meeting"))
        self.fails(["find", self.index, "nothingatall"], "no message holds nothingatall")
        self.fails(["find", self.index, "--", "-meeting"], "nothing to look up")

    def test_stats(self):
        self.ok("build", self.index, SAMPLE, "--shard-messages", "100")
        out = self.ok("stats", self.index)
        self.assertIn("shards: 3\nmessages: 250\nmailboxes: 1\n", out)


class MergeAsFarAsTheCapsAllow(Workspace):
    def test_a_key_past_the_caps_keeps_its_shards_apart(self):
        # "re" in 70,000 messages, with 40 continuations: a wide node, whose
        # value field holds 65,535 at most.  Shards of 30,000: all three
        # together pass the cap; the second and third (40,000) do not.
        envelope = b"From a@example.org Thu Jan  1 00:00:00 2015\n"
        words = [u"re" + chr(0x4E00 + i) for i in range(40)]  # caseless letters
        with open(self.path("re.mbox"), "wb") as f:
            for i in range(70000):
                subject = u"re " + words[i] if i < 40 else u"re"
                f.write(envelope + b"Subject: " + subject.encode("utf-8") + b"\n\nx\n\n")
        self.fails(["build", self.index, self.path("re.mbox"), "--shard-messages", "70000"],
                   "key 're' is in 70000 messages of one shard")
        self.ok("build", self.index, self.path("re.mbox"), "--shard-messages", "30000")
        before = self.numbers("re")
        rc, out, err = run(["merge", self.index])
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "mailindex: not merged further: key 're' holds 70000 values at a node with "
                         "40 children; the format holds at most 65535 there\n")
        self.assertEqual([(s["first"], s["last"]) for s in self.manifest()["shards"]],
                         [(1, 30000), (30001, 70000)])
        self.assertEqual(self.numbers("re"), before)
        self.assertEqual(len(before), 70000)
        # Nothing left to merge: refused, naming the key, the index unchanged.
        self.fails(["merge", self.index], "key 're' holds 70000 values")
        self.assertIn("ok, 2 shards, 70000 messages", self.ok("check", self.index))


class Add(Workspace):
    def test_grown_partial_and_shrunk_mbox(self):
        messages = sample_messages()
        full = self.path("full")
        os.mkdir(full)
        self.write("full/mbox", b"".join(messages))
        expected = os.path.join(self.dir, "expected")
        self.ok("build", expected, self.path("full/mbox"))
        box = self.write("box", b"".join(messages[:100]))
        self.ok("build", self.index, box)
        # Message 101 half delivered: not indexed until it is whole.
        cut = len(messages[100]) // 2
        self.write("box", messages[100][:cut], "ab")
        out = self.ok("add", self.index, box)
        self.assertIn("messages indexed: 0", out)
        self.write("box", messages[100][cut:] + b"".join(messages[101:]), "ab")
        self.assertIn("messages indexed: 150", self.ok("add", self.index, box))
        self.assertEqual(len(self.manifest()["shards"]), 2)
        for query in ("meeting", "re", "example.com budget*", "notes -re"):
            self.assertEqual(self.numbers(query), self.numbers(query, expected), query)
        self.assertIn("messages indexed: 0", self.ok("add", self.index, box))
        # Shrunk, or changed under the indexed part: refused, index kept.
        before = self.manifest()
        self.write("box", b"".join(messages[:200]))
        self.fails(["add", self.index, box], "shrank below its indexed part")
        self.write("box", b"".join(messages).replace(b"Subject:", b"Subject:x", 1))
        self.fails(["add", self.index, box], "changed under its indexed part")
        self.assertEqual(self.manifest(), before)

    def test_new_mailbox_and_new_maildir_files(self):
        messages = [m.split(b"\n", 1)[1] for m in sample_messages()[:6]]
        for sub in ("cur", "new", "tmp"):
            os.makedirs(self.path(os.path.join("md", sub)))
        for i in range(4):
            self.write("md/new/14200704%02d.M%d.host" % (i, i), messages[i])
        self.ok("build", self.index, self.path("md"))
        # Read by a client (new/ to cur/ with flags): the same message.
        os.rename(self.path("md/new/1420070400.M0.host"), self.path("md/cur/1420070400.M0.host:2,S"))
        for i in (4, 5):
            self.write("md/new/14200704%02d.M%d.host" % (i, i), messages[i])
        self.assertIn("messages indexed: 2", self.ok("add", self.index, self.path("md")))
        self.assertIn("messages indexed: 250", self.ok("add", self.index, SAMPLE))
        # A saved message (no envelope line) is one message; changed, it is refused.
        eml = self.write("saved.eml", messages[0])
        self.assertIn("messages indexed: 1", self.ok("add", self.index, eml))
        self.assertIn("messages indexed: 0", self.ok("add", self.index, eml))
        self.write("saved.eml", b"\n", "ab")
        self.fails(["add", self.index, eml], "changed since it was indexed")
        self.assertIn("ok, 4 shards, 257 messages", self.ok("check", self.index))


class CommitPoint(Workspace):
    """A writer killed at each of its steps leaves the index it found."""

    POINTS = ["image-temp", "shard-image", "before-manifest", "manifest-temp", "committed"]

    def state(self):
        return self.ok("find", self.index, "meeting"), self.ok("find", self.index, "re")

    def assertKilledAt(self, point, args, after):
        rc, out, err = run(args, MAILINDEX_KILL_AT=point)
        self.assertEqual(rc, -signal.SIGKILL, (point, args, out, err))
        check = self.ok("check", self.index)
        self.assertEqual(self.state(), after, (point, args))
        return check

    def test_kill_9_in_build_add_and_merge(self):
        messages = sample_messages()
        box = self.write("box", b"".join(messages[:120]))
        self.ok("build", self.index, box, "--shard-messages", "50")
        small = self.state()
        self.write("box", b"".join(messages[120:]), "ab")
        for point in self.POINTS + ["merge-image"]:
            for args in (["build", self.index, SAMPLE, "--shard-messages", "50"],
                         ["add", self.index, box, "--shard-messages", "50"], ["merge", self.index]):
                if point == "merge-image" and args[0] != "merge":
                    continue
                if point in ("image-temp", "shard-image") and args[0] == "merge":
                    continue
                if point == "committed":
                    continue  # below: the new index is in place
                check = self.assertKilledAt(point, args, small)
                if point != "before-manifest" or args[0] != "merge":
                    self.assertIn("leftover: ", check, (point, args))
        # Once the new manifest is in, the retired shards are leftovers.
        self.assertKilledAt("committed", ["merge", self.index], small)
        self.assertEqual(len(self.manifest()["shards"]), 1)
        self.assertIn("leftover: shard-000001.pravik", self.ok("check", self.index))
        # The next writer removes every leftover.
        self.ok("add", self.index, box, "--shard-messages", "50")
        self.assertNotIn("leftover", self.ok("check", self.index))
        self.assertEqual(sorted(os.listdir(self.index)), sorted(
            ["lock", "manifest.json"] + [name for s in self.manifest()["shards"] for name in (s["image"], s["table"])]))

    def test_a_second_writer_fails_with_one_line(self):
        self.ok("build", self.index, SAMPLE)
        with open(os.path.join(self.index, "lock"), "r+") as lock:
            fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
            for args in (["build", self.index, SAMPLE], ["add", self.index, SAMPLE], ["merge", self.index]):
                self.fails(args, "is being written by another process")
            self.ok("find", self.index, "meeting")  # readers take no lock
            self.write("index/.shard-000009.pravik.1.tmp", b"")
            self.assertIn("leftover: .shard-000009.pravik.1.tmp (a writer is at work now)",
                          self.ok("check", self.index))
        self.ok("add", self.index, SAMPLE)

    def test_check_finds_damage(self):
        self.ok("build", self.index, SAMPLE, "--shard-messages", "100")
        shard = self.manifest()["shards"][1]
        with open(os.path.join(self.index, shard["image"]), "r+b") as f:
            f.seek(40)
            byte = f.read(1)
            f.seek(40)
            f.write(bytes([byte[0] ^ 1]))
        self.fails(["check", self.index], "%s does not match its checksum" % shard["image"])
        self.fails(["check", os.path.join(self.dir, "none")], "is not an index")
        self.fails(["build", self.path("twice"), SAMPLE, SAMPLE], "is given twice")
        os.mkdir(self.path("other"))
        self.write("other/notes.txt", b"mine")
        self.fails(["build", self.path("other"), SAMPLE], "holds files that are not an index's (notes.txt)")
        self.assertEqual(os.listdir(self.path("other")), ["notes.txt"])


def distributed_missing():
    """Why a Dask build cannot run under this interpreter, or None."""
    if not PY3:
        return "mailindex is Python 3 only"
    try:
        import distributed  # noqa: F401
    except Exception as err:  # an old dask may fail on a new Python with any error
        return ("Dask's distributed does not import under %s (%s: %s); Debian's /usr/bin/python3 "
                "has it from python3-distributed" % (sys.executable, type(err).__name__, err))
    return None


def table_rows(path):
    import sqlite3
    db = sqlite3.connect(path)
    try:
        return (db.execute("SELECT * FROM sources ORDER BY id").fetchall(),
                db.execute("SELECT * FROM messages ORDER BY number").fetchall())
    finally:
        db.close()


@unittest.skipIf(distributed_missing(), distributed_missing())
class DaskBuild(Workspace):
    def test_two_worker_cluster_builds_what_the_local_build_does(self):
        for sub in ("cur", "new"):
            os.makedirs(self.path(os.path.join("md", sub)))
        for i, message in enumerate(sample_messages()[:30]):
            self.write("md/new/14200704%02d.M%d.host" % (i, i), message.split(b"\n", 1)[1])
        local = self.path("local")
        mailboxes = [SAMPLE, self.path("md")]
        self.ok("build", local, "--shard-messages", "40", *mailboxes)
        self.ok("build", self.index, "--shard-messages", "40", "--dask", "local:2", *mailboxes)
        self.assertIn("ok, 8 shards, 280 messages", self.ok("check", self.index))
        ours, theirs = self.manifest(), json.load(open(os.path.join(local, "manifest.json")))
        ours.pop("written")
        theirs.pop("written")
        self.assertEqual(ours, theirs)  # checksums of every image and table included
        for shard in ours["shards"]:
            with open(os.path.join(self.index, shard["image"]), "rb") as a, \
                    open(os.path.join(local, shard["image"]), "rb") as b:
                self.assertEqual(a.read(), b.read(), shard["name"])
            self.assertEqual(table_rows(os.path.join(self.index, shard["table"])),
                             table_rows(os.path.join(local, shard["table"])), shard["name"])
        self.fails(["build", self.path("x"), SAMPLE, "--dask", "local:0"], "positive number of workers")


if __name__ == "__main__":
    unittest.main()
