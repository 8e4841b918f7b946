"""The type stubs name exactly what the modules export: every public
function, class and method, and nothing the modules lack."""
import os
import sys
import unittest

import pravik
import quillet

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
STUBS = os.path.join(ROOT, "stubs")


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
            stubbed = stub_names(os.path.join(STUBS, module.__name__ + ".pyi"))
            self.assertEqual(stubbed, module_names(module), module.__name__)

    def test_marker_is_there(self):
        self.assertTrue(os.path.isfile(os.path.join(STUBS, "py.typed")))


if __name__ == "__main__":
    unittest.main()
