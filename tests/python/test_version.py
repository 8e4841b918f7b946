"""Both modules' __version__ (and mailindex's) is the package version in common/version.h
(test_wheel_install checks the installed package's own), and CHANGES.md
opens with its notes."""
import os
import re
import sys
import unittest

import pravik
import quillet

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)


class Version(unittest.TestCase):
    def test_modules_carry_the_package_version(self):
        with open(os.path.join(ROOT, "common", "version.h")) as f:
            version = re.search(r'PRAVIK_QUILLET_VERSION "([^"]+)"', f.read()).group(1)
        self.assertTrue(re.match(r"^\d+\.\d+\.\d+$", version), version)
        self.assertEqual((pravik.__version__, quillet.__version__), (version, version))

    @unittest.skipIf(sys.version_info[0] < 3, "mailindex is Python 3 only")
    def test_mailindex_carries_it_too(self):
        import mailindex
        self.assertEqual(mailindex.__version__, pravik.__version__)

    def test_the_release_notes_begin_with_this_version(self):
        with open(os.path.join(ROOT, "CHANGES.md")) as f:
            first = re.search(r"^## (\S+)", f.read(), re.M).group(1)
        self.assertEqual(first, pravik.__version__)


if __name__ == "__main__":
    unittest.main()
