"""docs/api.md against the modules themselves: its headings name every public
name of pravik, quillet and mailindex (module attributes, and the methods
of their types) and nothing they lack, and each doc string it quotes is the
object's own, as this interpreter's build gives it.

A heading names a thing as `module.name(...)` or `module.Type.method(...)`;
one that ends in "(Python 3)" names what 2.7's build does not have.  A
```docstring block under a heading quotes that thing's __doc__."""
import io
import os
import re
import sys
import types
import unittest

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
API = os.path.join(ROOT, "docs", "api.md")
MODULES = ("pravik", "quillet", "mailindex")
PY3 = sys.version_info[0] >= 3

HEADING = re.compile(r"^#+ +`((?:%s)(?:\.\w+)*)[^`]*`(.*)$" % "|".join(MODULES))
DOCSTRING = re.compile(r"^```docstring\n(.*?)\n```$", re.M | re.S)


def documented():
    """{qualified name: (Python 3 only?, quoted doc string or None)}."""
    with io.open(API, encoding="utf-8") as f:
        text = f.read()
    found = {}
    starts = [m.start() for m in re.finditer(r"^#", text, re.M)] + [len(text)]
    for start, end in zip(starts, starts[1:]):
        section = text[start:end]
        m = HEADING.match(section.split("\n", 1)[0])
        if not m:
            continue
        quoted = DOCSTRING.search(section)
        found[m.group(1)] = (m.group(2).strip().endswith("(Python 3)"), quoted.group(1) if quoted else None)
    return found


def importable(name):
    try:
        return __import__(name)
    except ImportError:
        return None


def public_names(module):
    """{qualified name: object}: the module's attributes that are not
    submodules, and the attributes its classes define themselves."""
    names = {}
    for name in dir(module):
        if name.startswith("_") and name != "__version__":
            continue
        obj = getattr(module, name)
        if isinstance(obj, types.ModuleType):
            continue
        qualified = "%s.%s" % (module.__name__, name)
        names[qualified] = obj
        if isinstance(obj, type):
            for attr in vars(obj):
                if not attr.startswith("_"):
                    names["%s.%s" % (qualified, attr)] = getattr(obj, attr)
    return names


def own_doc(obj):
    """The doc string a reader of help() gets for obj, or None for a value
    (a number, a version) whose doc is its type's."""
    if not (callable(obj) or isinstance(obj, type)):
        return None
    return obj.__doc__ or None


class ApiDoc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.documented = documented()
        cls.modules = [m for m in (importable(name) for name in MODULES) if m is not None]
        cls.public = {}
        for module in cls.modules:
            cls.public.update(public_names(module))

    def test_pravik_and_quillet_import_here(self):
        self.assertEqual([m.__name__ for m in self.modules][:2], ["pravik", "quillet"])

    def test_every_public_name_is_documented(self):
        missing = sorted(set(self.public) - set(self.documented))
        self.assertEqual(missing, [], "docs/api.md has no heading for these")

    def test_every_documented_name_exists(self):
        here = set(m.__name__ for m in self.modules)
        for name, (py3_only, _) in sorted(self.documented.items()):
            if name.split(".")[0] not in here:
                continue  # a module this interpreter has no build of (mailindex on 2.7)
            if name in [m.__name__ for m in self.modules]:
                continue  # the module's own heading
            if py3_only and not PY3:
                self.assertNotIn(name, self.public, "%s is marked (Python 3) but 2.7 has it" % name)
            else:
                self.assertTrue(name in self.public, "docs/api.md names %s, which the module lacks" % name)

    def test_quoted_doc_strings_are_the_objects_own(self):
        objects = dict(self.public)
        objects.update((m.__name__, m) for m in self.modules)
        for name, obj in sorted(objects.items()):
            doc = obj.__doc__ if isinstance(obj, types.ModuleType) else own_doc(obj)
            quoted = self.documented.get(name, (False, None))[1]
            self.assertEqual(quoted, doc, "the doc string of %s" % name)


if __name__ == "__main__":
    unittest.main()
