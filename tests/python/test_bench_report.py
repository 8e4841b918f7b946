"""The bench's rows as data: a bench script's table rows reach BENCH_ROWS with
their numbers, report.py makes them one JSON file with the commit and the
machine, and draws the chart where matplotlib imports.  bench/peers.py on a
small token set is the script; no figure is checked."""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_bench_peers import PEERS_SCRIPT, ROOT, write_tokens

sys.path.insert(0, os.path.join(ROOT, "bench"))
import rows  # noqa: E402
from table import Table, mbps, secs, times, us  # noqa: E402

REPORT = os.path.join(ROOT, "bench", "report.py")
TOKENS = 300

try:
    import matplotlib  # noqa: F401
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False


class Ratios(unittest.TestCase):
    def test_above_one_means_ours_is_ahead_in_every_unit(self):
        for ours, theirs, unit, want in [(1.0, 4.0, "s", 4.0), (2.0, 1.0, "us", 0.5), (10, 30, "bytes", 3.0),
                                         (4.0, 1.0, "B/s", 4.0), (1.0, 4.0, "msgs/s", 0.25),
                                         (0, 1.0, "s", None), (1.0, None, "s", None)]:
            self.assertEqual(rows.ratio_of(ours, theirs, unit), want, (ours, theirs, unit))

    def test_a_family_or_unit_the_chart_lacks_is_refused(self):
        for family, unit in [("tries", "s"), ("trie", "ms")]:
            self.assertRaises(ValueError, rows.emit, family, u"op", u"1", 1.0, u"alt", 2.0, unit)


class TableRows(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.path = os.path.join(self.folder, "rows.jsonl")
        os.environ["BENCH_ROWS"] = self.path

    def tearDown(self):
        del os.environ["BENCH_ROWS"]
        shutil.rmtree(self.folder)

    def emitted(self):
        if not os.path.exists(self.path):
            return []
        with io.open(self.path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_a_row_of_a_family_section_is_emitted_in_one_unit(self):
        table = Table()
        table.section(u"not charted")
        table.row(u"op", u"1", us(1.0), u"alt", us(2.0), times(2.0))
        table.section(u"charted", "image", u"Python 9.9.9")
        table.row(u"open", u"1", us(2.0), u"read", secs(5e-6), times(2.5))
        table.row(u"scan", u"1", mbps(3e9), u"memchr", mbps(1e9), times(3.0), family="headers")
        table.row(u"size", u"1", us(2.0), u"file", us(9.0), u"")
        table.row(u"floor", u"1", us(2.0, 3), u"memchr", us(1.0, 3), u"2.00\u00d7 the other way")
        got = [(r["family"], r["op"], r["ours"], round(r["theirs"], 9), r["unit"], r["ratio"], r["interpreter"])
               for r in self.emitted()]
        self.assertEqual(got, [("image", u"open", 2.0, 5.0, "us", 2.5, u"Python 9.9.9"),
                               ("headers", u"scan", 3e9, 1e9, "B/s", 3.0, u"Python 9.9.9"),
                               ("image", u"size", 2.0, 9.0, "us", None, u"Python 9.9.9"),
                               ("image", u"floor", 2.0, 1.0, "us", 0.5, u"Python 9.9.9")])


class RowsOfARun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp()
        write_tokens(os.path.join(cls.data, "tokens-%d.txt" % TOKENS), TOKENS)
        cls.rows_path = os.path.join(cls.data, "rows.jsonl")
        env = dict(os.environ, BENCH_ROWS=cls.rows_path)
        proc = subprocess.Popen(
            [sys.executable, PEERS_SCRIPT, "--data", cls.data, "--runs", "1", "--tokens", str(TOKENS)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = proc.communicate()[0]
        cls.table = [line for line in out.decode("utf-8").splitlines()
                     if u" tokens " in line and not line.startswith(u"[")]
        proc = subprocess.Popen([sys.executable, REPORT, "collect", cls.rows_path, cls.data],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        cls.report_out = proc.communicate()[0].decode("utf-8")
        cls.report_status = proc.returncode
        with io.open(os.path.join(cls.data, "bench.json"), encoding="utf-8") as f:
            cls.document = json.load(f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data)

    def test_each_printed_row_is_in_the_json_with_its_numbers(self):
        found = self.document["rows"]
        self.assertEqual(len(found), len(self.table))
        for line, row in zip(self.table, found):
            self.assertTrue(line.startswith(row["op"]), (line, row))
            self.assertIn(row["alternative"], line)
            self.assertIn(row["family"], ("trie", "image"))
            self.assertGreaterEqual(row["ours"], 0)
            if u"not run" in line:
                self.assertEqual((row["theirs"], row["ratio"]), (None, None), line)
            elif row["ratio"] is None:
                self.assertFalse(line.endswith(u"\u00d7"), line)
            else:
                self.assertTrue(line.endswith(u"  " + times(row["ratio"])), (line, row))

    def test_rows_name_their_interpreter_commit_and_machine(self):
        head = subprocess.Popen(["git", "-C", ROOT, "rev-parse", "--short=7", "HEAD"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE).communicate()[0].decode("ascii").strip()
        machine = self.document["machine"]
        self.assertGreater(machine["nproc"], 0)
        if head:  # not in an exported tree
            self.assertEqual(self.document["commit"], head)
        for row in self.document["rows"]:
            self.assertEqual(row["interpreter"], u"Python %s" % sys.version.split()[0])
            self.assertTrue(row["commit"].startswith(self.document["commit"] or u"unknown"), row)
            self.assertIn(machine["cpu"], row["machine"])

    def test_chart_where_matplotlib_imports(self):
        self.assertEqual(self.report_status, 0, self.report_out)
        svg = os.path.join(self.data, "performance.svg")
        self.assertEqual(os.path.exists(svg), HAVE_MATPLOTLIB, self.report_out)
        if HAVE_MATPLOTLIB:
            with io.open(svg, encoding="utf-8") as f:
                drawn = f.read()
            ratios = [r for r in self.document["rows"] if r["ratio"]]
            compared = set((r["family"], r["op"], r["alternative"], r["interpreter"]) for r in ratios)
            self.assertIn(u"%d ratios" % len(compared), self.report_out)
            for family in set(r["family"] for r in ratios):
                self.assertIn(u">%s</text>" % family, drawn)
        else:
            self.assertIn(u"no chart: matplotlib does not import", self.report_out)


if __name__ == "__main__":
    unittest.main()
