"""The package as a user gets it: `pip wheel` builds a wheel with this
interpreter, a fresh venv installs it, and both modules import there from
outside the source tree.  No package index is used: pip takes setuptools and
wheel from the folder that WHEELS names (Debian's python3-setuptools-whl,
python3-wheel-whl, python3-pip-whl by default)."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
WHEELS = os.environ.get("WHEELS", "/usr/share/python-wheels")


def package_version():
    with open(os.path.join(ROOT, "common", "version.h")) as f:
        return re.search(r'PRAVIK_QUILLET_VERSION "([^"]+)"', f.read()).group(1)


def missing_tools():
    """Why this interpreter cannot make a wheel and a venv offline, or None."""
    if sys.version_info[0] < 3:
        return "no offline wheel package for Python 2"
    for name in ("setuptools", "wheel"):
        if not glob.glob(os.path.join(WHEELS, name + "-*.whl")):
            return "no %s wheel in %s" % (name, WHEELS)
    for module in ("venv", "ensurepip"):
        try:
            __import__(module)
        except ImportError:
            return "this interpreter has no %s" % module
    return None


def run(args, cwd):
    process = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = process.communicate()[0].decode("utf-8", "replace")
    return process.returncode, out


class WheelInstall(unittest.TestCase):
    def setUp(self):
        why = missing_tools()
        if why:
            self.skipTest(why)
        self.dir = tempfile.mkdtemp(prefix="wheel-install-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_wheel_installs_into_a_fresh_venv(self):
        # A copy of the sources: setuptools builds in the tree, and the
        # interpreters' builds (and the CMake build folder) must not meet there.
        source = os.path.join(self.dir, "source")
        shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(
            ".git", "build", "build-*", "*.egg-info", "__pycache__"))
        wheels = os.path.join(self.dir, "wheels")
        # --use-pep517: the build takes setuptools and wheel from WHEELS, not
        # from this interpreter, which may have neither.
        rc, out = run([sys.executable, "-m", "pip", "wheel", "--no-index", "--find-links", WHEELS,
                       "--use-pep517", "--no-deps", "--wheel-dir", wheels, source], self.dir)
        self.assertEqual(rc, 0, out)
        built = glob.glob(os.path.join(wheels, "*.whl"))
        self.assertEqual(len(built), 1, built)
        tag = "cp%d%d" % sys.version_info[:2]
        self.assertIn("-%s-" % tag, os.path.basename(built[0]))

        venv = os.path.join(self.dir, "venv")
        rc, out = run([sys.executable, "-m", "venv", venv], self.dir)
        self.assertEqual(rc, 0, out)
        python = os.path.join(venv, "bin", "python")
        rc, out = run([python, "-m", "pip", "install", "--no-index", "--no-deps", built[0]],
                      self.dir)
        self.assertEqual(rc, 0, out)

        # Run where neither the tree nor a build folder is on the path.
        elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(elsewhere)
        rc, out = run([python, "-I", "-c",
                       "import pravik, quillet, sys; "
                       "sys.stdout.write('%s %s %s %s\\n' % (pravik.__file__, quillet.__file__, "
                       "pravik.__version__, quillet.__version__)); "
                       "assert pravik.Pravik({'a': (1,)}).find('a') == [1]; "
                       "assert quillet.parse_addresses(b'To: a@b') == [(b'', b'a@b')]"],
                      elsewhere)
        self.assertEqual(rc, 0, out)
        pravik_file, quillet_file, pravik_version, quillet_version = out.split()
        for path in (pravik_file, quillet_file):
            self.assertTrue(os.path.realpath(path).startswith(os.path.realpath(venv)), out)
        version = package_version()
        self.assertEqual((pravik_version, quillet_version), (version, version))
        rc, out = run([python, "-m", "pip", "show", "pravik-quillet"], elsewhere)
        self.assertIn("Version: %s\n" % version, out)
        # The indexing package, native core and stubs included.
        with open(os.path.join(elsewhere, "one.mbox"), "wb") as f:
            f.write(b"From a\nSubject: installed\n\n")
        rc, out = run([python, "-I", "-c",
                       "import mailindex, os, sys; from mailindex import _core; "
                       "r = mailindex.index_mbox('one.mbox'); "
                       "folder = os.path.dirname(_core.__file__); "
                       "sys.stdout.write('%s %d %s\\n' % (folder, r['messages'], "
                       "sorted(n for n in os.listdir(folder) if not n.endswith('.so'))))"],
                      elsewhere)
        self.assertEqual(rc, 0, out)
        folder, messages, names = out.split(" ", 2)
        self.assertTrue(os.path.realpath(folder).startswith(os.path.realpath(venv)), out)
        self.assertEqual(messages, "1")
        for name in ("'_core.pyi'", "'py.typed'", "'words.py'", "'_unicode_tables.py'", "'cli.py'"):
            self.assertIn(name, names)
        # The console script of the index folder.
        rc, out = run([os.path.join(venv, "bin", "mailindex"), "build", "one.idx", "one.mbox"], elsewhere)
        self.assertEqual(rc, 0, out)
        rc, out = run([os.path.join(venv, "bin", "mailindex"), "find", "one.idx", "installed"], elsewhere)
        self.assertEqual((rc, out), (0, "1\n"))


if __name__ == "__main__":
    unittest.main()
