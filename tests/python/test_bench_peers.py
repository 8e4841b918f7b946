"""bench/peers.py, on a small token set, under this interpreter: a peer that
imports gets figures on every one of its rows and answers as the dict does;
one that does not gets rows saying what to install.  No figure is checked:
what runs here is the bench's own use of each library."""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
PEERS_SCRIPT = os.path.join(ROOT, "bench", "peers.py")
# (module, Debian package, rows of the table that name it)
PEERS = [("marisa", "python3-marisa", 9), ("datrie", "python3-datrie", 6)]
TOKENS = 600


def importable(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def write_tokens(path, n):
    """make_tokens.py's format: ASCII, Latin-1 and Cyrillic keys, 1 to 3 values."""
    with io.open(path, "w", encoding="utf-8") as f:
        for i in range(n):
            key = (u"w%d", u"caf\u00e9%d", u"\u0436\u0438%d")[i % 3] % i
            values = u" ".join(u"%d" % (i * 7 + j) for j in range(1 + i % 3))
            f.write(u"%s\t%s\n" % (key, values))


class PeersScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp()
        write_tokens(os.path.join(cls.data, "tokens-%d.txt" % TOKENS), TOKENS)
        out = subprocess.check_output(
            [sys.executable, PEERS_SCRIPT, "--data", cls.data, "--runs", "1", "--tokens", str(TOKENS)],
            stderr=subprocess.STDOUT)
        cls.lines = out.decode("utf-8").splitlines()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data)

    def rows_naming(self, module):
        return [line for line in self.lines if (u"  %s" % module) in line and u" tokens " in line]

    def test_each_peer_timed_or_said_missing(self):
        for module, package, row_count in PEERS:
            rows = self.rows_naming(module)
            self.assertEqual(len(rows), row_count, (module, rows))
            missing = u"(not run: %s not installed)" % package
            for row in rows:
                if importable(module):
                    self.assertNotIn(u"not run", row, row)
                    # a ratio, or n/a where ours grew by nothing: both sides measured
                    self.assertTrue(row.endswith((u"\u00d7", u"n/a")), row)
                else:
                    self.assertTrue(row.endswith(missing), row)

    def test_answers_agree_with_the_dict(self):
        self.assertEqual([line for line in self.lines if u"disagreed" in line], [])

    def test_goals_measured_only_with_marisa(self):
        goals = [line for line in self.lines if u": Pravik(d) builds" in line or u": find faster" in line]
        self.assertEqual(len(goals), 2, self.lines)
        for line in goals:
            self.assertEqual(line.endswith(u"not measured"), not importable("marisa"), line)


if __name__ == "__main__":
    unittest.main()
