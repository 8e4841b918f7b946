"""The Python examples of README.md and docs/api.md run as written, under
Python 3, and print what the pages say they print: each page's ```python
blocks are one doctest, run in a scratch folder that sees the tree's
examples/ (where the tour writes words.img)."""
import doctest
import io
import os
import re
import shutil
import sys
import tempfile
import unittest

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
PAGES = ("README.md", os.path.join("docs", "api.md"))
BLOCK = re.compile(r"^```python\n(.*?)^```", re.M | re.S)


def examples(page):
    with io.open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return u"\n".join(BLOCK.findall(f.read()))


@unittest.skipIf(sys.version_info[0] < 3, "the pages show Python 3")
class DocExamples(unittest.TestCase):
    def setUp(self):
        self.cwd = os.getcwd()
        self.scratch = tempfile.mkdtemp()
        os.symlink(os.path.join(os.path.abspath(ROOT), "examples"), os.path.join(self.scratch, "examples"))
        os.chdir(self.scratch)

    def tearDown(self):
        os.chdir(self.cwd)
        shutil.rmtree(self.scratch)

    def test_each_page_runs_as_shown(self):
        for page in PAGES:
            text = examples(page)
            self.assertIn(u">>> ", text, page)
            test = doctest.DocTestParser().get_doctest(text, {}, page, page, 0)
            out = []
            runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
            result = runner.run(test, out=out.append)
            self.assertEqual(result.failed, 0, u"".join(out))


if __name__ == "__main__":
    unittest.main()
