"""Both modules inside subinterpreters that each run under a GIL of their
own (Python 3.12+): every interpreter builds its own module objects, types
and Error classes, and keeps nothing that another interpreter sees."""
import os
import sys
import unittest

try:
    import _interpreters as interpreters  # 3.13
except ImportError:
    try:
        import _xxsubinterpreters as interpreters  # 3.12
    except ImportError:
        interpreters = None

# Writes what both modules answer to the file descriptor given.
CODE = """
import os, pravik, quillet
p = pravik.Pravik({u"k": (1, 2), u"\\xe9t\\xe9": (3,)})
p.add(u"\\U0001F600", (4294967295,))
answers = (
    p.find(u"k"), p.find(u"\\xe9t\\xe9"), p.find(u"\\ud83d\\ude00"), p.find(u"absent"), p.pack(),
    quillet.parse_header(b"A: 1\\nB: 2\\n x\\n\\n", True), quillet.parse_header(u"S: \\xe9\\n\\n"),
    quillet.decode_header(b"=?utf-8?q?caf=C3=A9?= x"), quillet.parse_addresses(u"To: B <b@c>, d@e"),
    pravik.Error.__name__, quillet.Error.__module__, type(p).__module__,
)
os.write(%d, repr(answers).encode("utf-8"))
"""


def isolated_interpreter():
    """A new interpreter with its own GIL, which imports only extensions that
    declare they support that."""
    if hasattr(interpreters, "new_config"):
        return interpreters.create(interpreters.new_config("isolated"))
    return interpreters.create(isolated=True)


def run(interpreter, code):
    """Runs code there; its exception, if any, as an AssertionError here."""
    failure = interpreters.run_string(interpreter, code)  # 3.12 raises instead
    if failure is not None:
        raise AssertionError(failure.formatted)


def answers(interpreter):
    """CODE's answers, from the main interpreter (None) or another one."""
    read, write = os.pipe()
    try:
        if interpreter is None:
            exec(CODE % write, {})
        else:
            run(interpreter, CODE % write)
        os.close(write)
        write = None
        return os.read(read, 1 << 16)
    finally:
        os.close(read)
        if write is not None:
            os.close(write)


@unittest.skipUnless(interpreters is not None and sys.version_info >= (3, 12),
                     "no subinterpreters with a GIL of their own before Python 3.12")
class Subinterpreters(unittest.TestCase):
    def test_each_interpreter_imports_and_uses_both_modules(self):
        expected = answers(None)
        first, second = isolated_interpreter(), isolated_interpreter()
        try:
            self.assertEqual(answers(first), expected)
            self.assertEqual(answers(second), expected)
            self.assertEqual(answers(first), expected)  # the first one's modules are still its own
        finally:
            interpreters.destroy(first)
        self.assertEqual(answers(second), expected)
        interpreters.destroy(second)
        self.assertEqual(answers(None), expected)

    def test_interpreters_come_and_go(self):
        # Each one frees its modules' state when it ends; the main
        # interpreter's modules are unaffected.
        for _ in range(20):
            interpreter = isolated_interpreter()
            run(interpreter, "import pravik, quillet\n"
                             "t = pravik.Pravik({u'x': (1,)})\n"
                             "assert t.find(u'x') == [1] and quillet.parse_addresses(b'To: a') == [(b'', b'a')]\n")
            interpreters.destroy(interpreter)
        self.assertEqual(answers(None), answers(None))

    def test_the_isolated_interpreter_refuses_modules_without_the_declaration(self):
        # Without this refusal the tests above would prove nothing.
        interpreter = isolated_interpreter()
        try:
            with self.assertRaises(Exception) as caught:
                run(interpreter, "import _testsinglephase")
            self.assertIn("does not support loading in subinterpreters", str(caught.exception))
        finally:
            interpreters.destroy(interpreter)


if __name__ == "__main__":
    unittest.main()
