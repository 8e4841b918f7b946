"""The type stubs name exactly what the modules export: every public
function, class and method, and nothing the modules lack.  They ship as
stub-only packages (NAME-stubs/__init__.pyi), and a type checker run
against the installed wheel finds them and catches misuse."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import pravik
import quillet

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
STUBS = os.path.join(ROOT, "stubs")
WHEELS = os.environ.get("WHEELS", "/usr/share/python-wheels")
MYPY = "/usr/bin/mypy"  # Debian's, under Debian's python3


def stub_path(name):
    return os.path.join(STUBS, name + "-stubs", "__init__.pyi")


def shipped_stubs():
    """The names in setup.py's STUBS list."""
    with open(os.path.join(ROOT, "setup.py")) as f:
        m = re.search(r"^STUBS = \[(.*)\]$", f.read(), re.M)
    return sorted(re.findall(r'"([^"]+)"', m.group(1)))


def stub_names(path):
    """{top-level name: set of its public method names (None for a function)}."""
    import ast
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = set(n.name for n in node.body
                                   if isinstance(n, ast.FunctionDef) and not n.name.startswith("_"))
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
    return dict((k, v) for k, v in names.items() if not k.startswith("_"))


def module_names(module):
    """The same shape, read from the module itself: methods that the type
    defines, not those it inherits."""
    names = {}
    for name in dir(module):
        if name.startswith("_"):
            continue
        value = getattr(module, name)
        if isinstance(value, type):
            names[name] = set(n for n, v in vars(value).items() if not n.startswith("_") and callable(v))
        else:
            names[name] = None
    return names


@unittest.skipIf(sys.version_info[0] == 2, "the stubs are written in Python 3 syntax")
class Stubs(unittest.TestCase):
    def test_stubs_name_every_export(self):
        for module in (pravik, quillet):
            stubbed = stub_names(stub_path(module.__name__))
            self.assertEqual(stubbed, module_names(module), module.__name__)

    def test_every_stub_package_is_shipped(self):
        folders = sorted(os.path.basename(p)[:-len("-stubs")]
                         for p in glob.glob(os.path.join(STUBS, "*-stubs")))
        self.assertEqual(folders, shipped_stubs())
        for name in folders:
            self.assertTrue(os.path.isfile(stub_path(name)), name)
        # A marker marks packages; beside single-file modules it would only
        # land at the top of site-packages.
        self.assertEqual(glob.glob(os.path.join(STUBS, "py.typed")), [])


# Typed use of both modules: (code, the mypy error code its line must get,
# or None for a line that must pass).
SNIPPET = [
    ("from typing import Dict, List, Optional, Tuple", None),
    ("import pravik", None),
    ("import quillet", None),
    ("trie = pravik.Pravik({'ab': (1, 2)})", None),
    ("trie.add('ac', (3,))", None),
    ("found: Optional[List[int]] = trie.find('ab')", None),
    ("data: bytes = trie.pack()", None),
    ("pairs: List[Tuple[str, List[int]]] = list(pravik.Image(data).items())", None),
    ("fields: Dict[bytes, List[bytes]] = quillet.parse_header(b'Subject: x\\n\\n')", None),
    ("texts: Dict[str, List[str]] = quillet.parse_header('Subject: x\\n\\n')", None),
    ("names: List[Tuple[bytes, bytes]] = quillet.parse_addresses(b'To: a@b')", None),
    # Misuse.
    ("pravik.Pravik({'a': 'x'})", "dict-item"),
    ("trie.add('a', [1])", "arg-type"),
    ("count: int = trie.find('ab')", "assignment"),
    ("text: str = trie.pack()", "assignment"),
    ("pravik.Image.open(3)", "arg-type"),
    ("quillet.parse_addresses(3)", "call-overload"),
    ("quillet.parse_header(b'Subject: x\\n\\n').get('subject')", "call-overload"),
]


def run(args, cwd, env=None):
    process = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    out = process.communicate()[0].decode("utf-8", "replace")
    return process.returncode, out


def wheel_build_args():
    """How this interpreter builds a wheel without an index, or why it cannot:
    with setuptools and wheel from WHEELS (as the install tests do), or else
    with its own."""
    if sys.version_info[0] < 3:
        return None, "the stubs are for Python 3"
    if all(glob.glob(os.path.join(WHEELS, name + "-*.whl")) for name in ("setuptools", "wheel")):
        return ["--find-links", WHEELS, "--use-pep517"], None
    try:
        import setuptools  # noqa: F401
        import wheel  # noqa: F401
    except ImportError:
        return None, ("this interpreter cannot build a wheel offline (no setuptools and wheel "
                      "wheels in %s, nor both modules of its own)" % WHEELS)
    return ["--no-build-isolation"], None


def mypy_interpreter():
    """The interpreter named by mypy's own first line, resolved."""
    with open(MYPY) as f:
        first = f.readline()
    if not first.startswith("#!"):
        return None
    return os.path.realpath(first[2:].split()[0])


@unittest.skipIf(not os.path.exists(MYPY), "mypy is not installed (apt-get install mypy)")
class TypeCheckerOnTheWheel(unittest.TestCase):
    def setUp(self):
        # mypy 1.0 reads the site-packages of the interpreters it knows (up to
        # 3.11); the stubs are one file for every Python 3, so the check runs
        # once, under the interpreter mypy itself runs on.
        if os.path.realpath(sys.executable) != mypy_interpreter():
            self.skipTest("mypy runs under %s; the stubs are checked there" % mypy_interpreter())
        self.build_args, why = wheel_build_args()
        if why:
            self.skipTest(why)
        self.dir = tempfile.mkdtemp(prefix="stubs-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_mypy_finds_the_stubs_and_catches_misuse(self):
        source = os.path.join(self.dir, "source")
        shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(
            ".git", "build", "build-*", "*.egg-info", "__pycache__"))
        wheels = os.path.join(self.dir, "wheels")
        rc, out = run([sys.executable, "-m", "pip", "wheel", "-q", "--no-index", "--no-deps",
                       "--wheel-dir", wheels] + self.build_args + [source], self.dir)
        self.assertEqual(rc, 0, out)
        built = glob.glob(os.path.join(wheels, "*.whl"))
        self.assertEqual(len(built), 1, built)
        with zipfile.ZipFile(built[0]) as z:
            files = set(z.namelist())
        for name in shipped_stubs():
            self.assertIn(name + "-stubs/__init__.pyi", files)
        self.assertNotIn("py.typed", files)

        venv = os.path.join(self.dir, "venv")
        rc, out = run([sys.executable, "-m", "venv", venv], self.dir)
        self.assertEqual(rc, 0, out)
        python = os.path.join(venv, "bin", "python")
        rc, out = run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", built[0]],
                      self.dir)
        self.assertEqual(rc, 0, out)

        # Away from the tree, with nothing but the venv to find modules in.
        work = os.path.join(self.dir, "work")
        os.mkdir(work)
        with open(os.path.join(work, "snippet.py"), "w") as f:
            f.write("".join(code + "\n" for code, _ in SNIPPET))
        env = dict((k, v) for k, v in os.environ.items()
                   if k not in ("PYTHONPATH", "PYTHONHOME", "MYPYPATH"))
        rc, out = run([MYPY, "--python-executable", python, "--cache-dir", os.path.join(work, "cache"),
                       "--show-error-codes", "--no-error-summary", "snippet.py"], work, env)
        got = {}
        for line in out.splitlines():
            m = re.match(r"snippet\.py:(\d+): error: .*\[([\w-]+)\]$", line)
            if m:
                got[int(m.group(1))] = m.group(2)
        expected = dict((number, code) for number, (_, code) in enumerate(SNIPPET, 1) if code)
        self.assertEqual(got, expected, out)
        self.assertEqual(rc, 1, out)


if __name__ == "__main__":
    unittest.main()
