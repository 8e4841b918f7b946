"""printstats and dump, read from file descriptor 1: they write through the C
library's stdout, which sys.stdout does not see."""
import os
import subprocess
import sys
import tempfile
import unittest

import pravik

from py23 import PY2


def console(call):
    """What call writes to fd 1, which must be all of it by the time it returns."""
    sys.stdout.flush()
    with tempfile.TemporaryFile() as captured:
        saved = os.dup(1)
        os.dup2(captured.fileno(), 1)
        try:
            os.write(1, b'<')
            result = call()
            os.write(1, b'>')
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        captured.seek(0)
        text = captured.read()
    assert result is None, result
    assert text[:1] + text[-1:] == b'<>', 'output not flushed before returning: %r' % text
    return text[1:-1].decode('latin-1')


EXAMPLE = {u'ab': (1, 2), u'ac': (3,)}


class PrintStats(unittest.TestCase):
    def test_figures(self):
        line = 'trie has %d nodes; string table len = %d, packed length = %d\n'
        fresh = pravik.Pravik()
        packed = pravik.Pravik(EXAMPLE)
        packed.pack()
        stale = pravik.Pravik(EXAMPLE)
        stale.pack()
        stale.add(u'ad', (4,))
        cases = [
            ('fresh', fresh, (1, 0, 0)),
            ('never packed', pravik.Pravik(EXAMPLE), (4, 0, 0)),
            ('after pack', packed, (4, 3, 48)),
            ('stale image still described', stale, (5, 3, 48)),
        ]
        for name, p, figures in cases:
            self.assertEqual(console(p.printstats), line % figures, name)
        self.assertEqual(console(lambda: fresh.printstats(1, 'ignored')), line % (1, 0, 0))


class Dump(unittest.TestCase):
    def test_trees(self):
        cases = [
            ('empty trie', {}, ''),
            ('worked example', EXAMPLE,
             'a\n  b\n    values: [1 2] [ab]\n  c\n    values: [3] [ac]\n'),
            ('key without values', {u'k': ()}, 'k\n  values: [] [k]\n'),
            ('inner terminal node', {u'a': (5,), u'ab': (6,)},
             'a\n  values: [5] [a]\n  b\n    values: [6] [ab]\n'),
            ('signed values', {u'n': (4294967295, 7, -2 ** 31)},
             'n\n  values: [-2147483648 -1 7] [n]\n'),
            ('non-ASCII label', {u'\u00e9': (1,)}, '?\n  values: [1] [?]\n'),
            ('high label with a printable low byte', {u'\u0141': (1,)}, '?\n  values: [1] [?]\n'),
            ('0x7F prints as itself', {u'\x7f': (1,)}, '\x7f\n  values: [1] [\x7f]\n'),
            ('0x1F and 0x20', {u'\x1f\x20': (1,)}, '?\n   \n    values: [1] [? ]\n'),
        ]
        for name, tokens, expected in cases:
            p = pravik.Pravik(tokens)
            self.assertEqual(console(p.dump), expected, name)

    def test_long_path_shown_whole(self):
        key = u'ab' * 1500
        p = pravik.Pravik({key: (9,)})
        lines = console(lambda: p.dump('ignored')).split('\n')
        self.assertEqual(len(lines), 3000 + 1 + 1)  # one per label, the values line, ''
        self.assertEqual(lines[2999], ' ' * 5998 + 'b')
        self.assertEqual(lines[3000], ' ' * 6000 + 'values: [9] [' + 'ab' * 1500 + ']')


class Flushing(unittest.TestCase):
    def test_output_is_flushed_before_returning(self):
        # A child whose C stdout is a fully buffered file (not -u, not a tty):
        # the diagnostics must come out between the raw writes around them.
        script = ('import os, pravik\n'
                  'p = pravik.Pravik({u"k": (1,)})\n'
                  'os.write(1, b"1\\n"); p.printstats()\n'
                  'os.write(1, b"2\\n"); p.dump()\n'
                  'os.write(1, b"3\\n")\n')
        env = dict(os.environ)
        env.pop('PYTHONUNBUFFERED', None)
        with tempfile.TemporaryFile() as out:
            subprocess.check_call([sys.executable, '-c', script], stdout=out, env=env)
            out.seek(0)
            text = out.read()
        self.assertEqual(text, b'1\ntrie has 2 nodes; string table len = 0, packed length = 0\n'
                               b'2\nk\n  values: [1] [k]\n3\n')

    def test_in_order_with_print(self):
        # Python 3's sys.stdout buffers apart from the C stream; what print
        # wrote before a diagnostic must still come out before it, to a
        # file and to a pipe.
        script = ('import sys, pravik\n'
                  'p = pravik.Pravik({u"k": (1,)})\n'
                  'print("1"); p.printstats()\n'
                  'sys.stdout.write("2\\n"); p.dump()\n'
                  'print("3")\n')
        expected = (b'1\ntrie has 2 nodes; string table len = 0, packed length = 0\n'
                    b'2\nk\n  values: [1] [k]\n3\n')
        env = dict(os.environ)
        env.pop('PYTHONUNBUFFERED', None)
        with tempfile.TemporaryFile() as out:
            subprocess.check_call([sys.executable, '-c', script], stdout=out, env=env)
            out.seek(0)
            self.assertEqual(out.read(), expected, 'to a file')
        child = subprocess.Popen([sys.executable, '-c', script], stdout=subprocess.PIPE, env=env)
        piped = child.communicate()[0]
        self.assertEqual((child.returncode, piped), (0, expected), 'to a pipe')


@unittest.skipIf(PY2, 'Python 3 strings hold code points')
class CodePoints(unittest.TestCase):
    def test_dump_shows_the_surrogate_pair(self):
        p = pravik.Pravik({u'\U0001F600': (1,)})
        self.assertEqual(console(p.dump), '?\n  ?\n    values: [1] [??]\n')


if __name__ == '__main__':
    unittest.main()
