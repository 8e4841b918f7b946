"""The examples of docs/image-format.md, read out of the page: each list of
words is the image Pravik packs for the trie above it, and
tools/pravik_image.py --pure reads it back as that trie, or refuses it with
the message the page gives."""
import io
import json
import os
import re
import struct
import subprocess
import sys
import unittest

import pravik
from py23 import unichr

ROOT = os.environ.get("PROJECT_ROOT") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      os.pardir, os.pardir)
DOC = os.path.join(ROOT, "docs", "image-format.md")
TOOL = os.path.join(ROOT, "tools", "pravik_image.py")

BLOCK = re.compile(r"^```words\n(.*?)^```", re.M | re.S)
WORD_LINE = re.compile(r"^\s*(\d+)\s+0x([0-9A-F]{8})(\s|$)")


def examples():
    """(first line, [(position, word, line)]) of every words block."""
    with io.open(DOC, encoding="utf-8") as f:
        text = f.read()
    found = []
    for block in BLOCK.finditer(text):
        lines = block.group(1).splitlines()
        rows = []
        for line in lines[1:]:
            m = WORD_LINE.match(line)
            rows.append((int(m.group(1)), int(m.group(2), 16), line) if m else (None, None, line))
        found.append((lines[0], rows))
    return found


def utf16_key(key):
    """The key as its UTF-16 units, one character each, as both interpreters
    hand such units to Pravik."""
    data = key.encode("utf-16-le", "surrogatepass") if sys.version_info[0] >= 3 else key.encode("utf-16-le")
    return u"".join(unichr(u) for u in struct.unpack("<%dH" % (len(data) // 2), data))


def run_pure(command, data):
    proc = subprocess.Popen([sys.executable, TOOL, "--pure", command, "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(data)
    return proc.returncode, out.decode("utf-8"), err.decode("utf-8")


class ImageFormatExamples(unittest.TestCase):
    def setUp(self):
        self.examples = examples()

    def test_the_page_has_both_kinds_of_example(self):
        heads = [head.split(":")[0] for head, _ in self.examples]
        self.assertGreaterEqual(heads.count("trie"), 10)
        self.assertGreaterEqual(heads.count("rejects"), 3)
        self.assertEqual(set(heads), set(["trie", "rejects"]))

    def test_every_line_is_a_word_at_the_next_position(self):
        for head, rows in self.examples:
            for n, (position, word, line) in enumerate(rows):
                self.assertEqual(position, n, "%s\n%s" % (head, line))

    def image(self, rows):
        words = [word for _, word, _ in rows]
        return struct.pack("<%dI" % len(words), *words)

    def test_each_trie_packs_to_its_words_and_reads_back(self):
        for head, rows in self.examples:
            if not head.startswith("trie:"):
                continue
            trie = json.loads(head[len("trie:"):])
            data = self.image(rows)
            packed = pravik.Pravik(dict((utf16_key(k), tuple(v)) for k, v in trie.items())).pack()
            self.assertEqual(packed, data, head)

            status, out, err = run_pure("check", data)
            self.assertEqual((status, err), (0, u""), head)
            self.assertTrue(out.startswith(u"-: ok, %d bytes" % len(data)), out)
            status, out, err = run_pure("keys", data)
            self.assertEqual((status, err), (0, u""), head)
            by_units = sorted((utf16_key(k), k, v) for k, v in trie.items() if v)
            want = u"".join(u"%s\t%s\n" % (k, u" ".join(str(x) for x in v)) for _, k, v in by_units)
            self.assertEqual(out, want, head)

    def test_each_refused_image_gets_its_message(self):
        for head, rows in self.examples:
            if not head.startswith("rejects:"):
                continue
            message = head[len("rejects:"):].strip()
            data = self.image(rows)
            self.assertEqual(run_pure("check", data), (1, u"", u"pravik_image: -: %s\n" % message))
            with self.assertRaises(pravik.Error) as caught:
                pravik.Image(data).check()
            self.assertEqual(str(caught.exception), message)


if __name__ == "__main__":
    unittest.main()
