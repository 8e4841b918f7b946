"""pravik.Image: packed images read in place, next to the trie that was packed
and to tools/pravik_image.py, the reader the format's checks are written in."""

import errno
import mmap
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import unittest

import pravik
import pravik_image
from test_pack_roundtrip import random_fixture
import test_pravik_image as hand_built
from test_pravik_image import EXAMPLE, image, one_key, wide_node, wide_root

PY2 = sys.version_info[0] == 2


class AgreesWithTheTrie(unittest.TestCase):
    """A random trie with wide headers, long edge forms, every value kind,
    a lone -1 and a 3,000-unit key."""

    @classmethod
    def setUpClass(cls):
        random_fixture(cls)
        cls.img = pravik.Image(cls.image)

    def test_every_key_and_every_miss(self):
        for key in self.keys + self.absent_or_inner:
            found = self.trie.find(key)
            self.assertEqual(found, self.img.find(key), repr(key))
            self.assertEqual(found is not None, key in self.img, repr(key))
        self.assertEqual([-1], self.img.find(u"minus"))

    def test_items_are_the_keys_with_values_in_order(self):
        expected = [(key, self.trie.find(key)) for key in self.keys]
        expected = [(key, values) for key, values in expected if values is not None]
        self.assertEqual(expected, list(self.img.items()))
        # A pair let go of before the next step is reused for it.
        self.assertEqual(expected, [(key, values) for key, values in self.img.items()])
        self.assertEqual(len(expected), len(self.img))

    def test_check_and_stats_as_the_reader_cli(self):
        self.img.check()
        self.assertEqual(dict(pravik_image.stats(self.image)), self.img.stats())

    def test_the_tool_reads_through_it(self):
        bad = image(EXAMPLE[:7] + [0x80400009] + EXAMPLE[8:])
        pure = [pravik_image.items(self.image), pravik_image.stats(self.image)]
        with self.assertRaises(pravik_image.FormatError) as pure_error:
            pravik_image.items(bad)
        pravik_image.NATIVE = pravik.Image
        try:
            self.assertEqual(pure, [pravik_image.items(self.image), pravik_image.stats(self.image)])
            with self.assertRaises(pravik_image.FormatError) as native_error:
                pravik_image.items(bad)
        finally:
            pravik_image.NATIVE = None
        self.assertEqual(str(pure_error.exception), str(native_error.exception))


class FormatCases(unittest.TestCase):
    """Images built word by word: the worked example, every value kind in
    narrow and wide nodes, the long edge form."""

    def test_worked_example(self):
        img = pravik.Image(image(EXAMPLE))
        for key, expected in ((u"ab", [1, 2]), (u"ac", [3]), (u"a", None), (u"b", None),
                              (u"abc", None), (u"ad", None), (u"a\x00", None)):
            self.assertEqual(expected, img.find(key), key)
        self.assertEqual([(u"ab", [1, 2]), (u"ac", [3])], list(img.items()))
        self.assertEqual(2, len(img))

    def test_value_kinds(self):
        for build, cases in ((one_key, hand_built.ValueKinds.NARROW), (wide_node, hand_built.ValueKinds.WIDE)):
            for record, expected in cases:
                data = image(build(record))
                self.assertEqual(pravik_image.find(data, u"a"), pravik.Image(data).find(u"a"),
                                 [hex(w) for w in record])
                self.assertEqual(expected, pravik.Image(data).find(u"a"), [hex(w) for w in record])

    def test_long_edge_form(self):
        data = image(wide_root(1100))
        img = pravik.Image(data)
        self.assertEqual(pravik_image.items(data), list(img.items()))
        self.assertEqual(dict(pravik_image.stats(data)), img.stats())

    def test_empty_trie(self):
        img = pravik.Image(pravik.Pravik().pack())
        self.assertEqual((None, False, 0, []), (img.find(u"a"), u"a" in img, len(img), list(img.items())))


def answer(call):
    """What a lookup gives: its result, or the ValueError it raises."""
    try:
        return call()
    except ValueError as err:
        return ("ValueError", str(err))


class KeysPastTheBmp(unittest.TestCase):
    """The tool answers as pravik.Image does, with the module and without:
    Python 3 takes a character past U+FFFF as its UTF-16 pair and gives a pair
    back as one character; lone surrogates stay as they are; 2.7 refuses the
    character (this machine's 2.7 holds it as one 32-bit unit)."""
    KEYS = [u"\ud800", u"\ud83d\ude00", u"\ud83d", u"\ude00", u"\ud800\ude00", u"a\udc00",
            u"\U0001F600", u"\U0001F601", u"\U0001F600x", u"\U00010000", u"\U0010FFFF"]

    def images(self):
        yield image(hand_built.SURROGATES)
        if not PY2:
            yield pravik.Pravik({u"\U0001F600x": (1,), u"\ud800": (2,), u"a\udc00": (3,),
                                 u"\ud83d\ude01": (4,), u"\U00010000": (5,),
                                 u"\U0010FFFF": (6,)}).pack()

    def test_pure_and_native_agree(self):
        for data in self.images():
            img = pravik.Image(data)
            native_items = list(img.items())
            self.assertEqual(native_items, pravik_image.items(data))
            for key in self.KEYS:
                self.assertEqual(answer(lambda: img.find(key)),
                                 answer(lambda: pravik_image.find(data, key)), repr(key))
            pravik_image.NATIVE = pravik.Image
            try:
                self.assertEqual(native_items, pravik_image.items(data))
            finally:
                pravik_image.NATIVE = None

    def test_the_native_answers(self):
        data = image(hand_built.SURROGATES)
        img = pravik.Image(data)
        self.assertEqual([5], img.find(u"\ud83d\ude00"))
        if PY2:
            self.assertEqual([(u"\ud800", [6]), (u"\ud83d\ude00", [5])], list(img.items()))
            if len(u"\U0001F600") == 1:
                self.assertRaises(ValueError, img.find, u"\U0001F600")
        else:
            self.assertEqual([(u"\ud800", [6]), (u"\U0001F600", [5])], list(img.items()))
            self.assertEqual([5], img.find(u"\U0001F600"))


class Malformed(unittest.TestCase):
    def test_every_fault_worded_as_the_reader_cli(self):
        for what, words, _ in hand_built.Corruptions.CASES:
            data = words if isinstance(words, bytes) else image(words)
            with self.assertRaises(pravik_image.FormatError) as expected:
                pravik_image.check(data)
            try:
                img = pravik.Image(data)
            except pravik.Error as err:  # a fault in the header words
                self.assertEqual(str(expected.exception), str(err), what)
                continue
            for call in (img.check, img.stats, lambda: list(img.items()), lambda: len(img)):
                with self.assertRaises(pravik.Error) as caught:
                    call()
                self.assertEqual(str(expected.exception), str(caught.exception), what)

    def test_lookups_check_what_they_read(self):
        data = image(EXAMPLE[:7] + [0x80400009] + EXAMPLE[8:])  # edge to "ac" before the records
        img = pravik.Image(data)
        self.assertEqual([1, 2], img.find(u"ab"))
        for call in (lambda: img.find(u"ac"), lambda: u"ac" in img):
            with self.assertRaises(pravik.Error) as caught:
                call()
            self.assertEqual("word 7: edge distance 9 points before the first record",
                             str(caught.exception))

    def test_check_reads_again_while_len_and_stats_keep_the_first_check(self):
        data = bytearray(image(EXAMPLE))
        img = pravik.Image(data)
        img.check()
        counted = (len(img), img.stats())
        data[4 * 7:4 * 8] = struct.pack("<I", 0x80400009)  # the edge to "ac" now points before the records
        with self.assertRaises(pravik.Error) as caught:
            img.check()
        self.assertEqual("word 7: edge distance 9 points before the first record", str(caught.exception))
        self.assertEqual(counted, (len(img), img.stats()))
        data[4 * 7:4 * 8] = struct.pack("<I", EXAMPLE[7])
        img.check()

    def test_error_is_the_module_error(self):
        self.assertTrue(issubclass(pravik.Error, Exception))
        self.assertRaises(pravik.Error, pravik.Image, b"\0" * 15)


class Arguments(unittest.TestCase):
    def test_buffers_are_held_not_copied(self):
        data = bytearray(image(EXAMPLE))
        img = pravik.Image(data)
        self.assertRaises(BufferError, data.extend, b"\0\0\0\0")
        data[0x0C] = 0x02  # "ab" now holds 2 and 2, read in place
        with self.assertRaises(pravik.Error):
            img.find(u"ab")
        del img
        data.extend(b"\0\0\0\0")  # released with the Image
        for source in (image(EXAMPLE), memoryview(image(EXAMPLE)), memoryview(b"1234" + image(EXAMPLE))[4:]):
            self.assertEqual([3], pravik.Image(source).find(u"ac"), type(source))

    def test_refused_data(self):
        for data in (u"text", None, 48, [0] * 12):
            self.assertRaises(TypeError, pravik.Image, data)
        self.assertRaises(TypeError, pravik.Image)
        self.assertRaises(TypeError, pravik.Image, image(EXAMPLE), image(EXAMPLE))

    def test_items_iterators_come_from_images_only(self):
        items_type = type(pravik.Image(image(EXAMPLE)).items())
        self.assertRaises(TypeError, items_type)

    def test_keys_as_pravik_find_takes_them(self):
        trie = pravik.Pravik({u"ab": (1, 2)})
        img = pravik.Image(trie.pack())
        for key in (b"ab", 97, None, u"", u"\U0001F600"):
            try:
                trie.find(key)
                continue  # a character the interpreter stores as a surrogate pair
            except ValueError as err:
                expected = str(err)
            for call in (img.find, img.__contains__):
                with self.assertRaises(ValueError) as caught:
                    call(key)
                self.assertEqual(expected, str(caught.exception), repr(key))


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.path = os.path.join(self.dir, "words.pravik")
        with open(self.path, "wb") as f:
            f.write(image(EXAMPLE))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def mapped(self):
        with open("/proc/self/maps") as f:
            return self.path in f.read()

    def test_open_query_close_remove(self):
        img = pravik.Image.open(self.path)
        self.assertTrue(self.mapped())
        self.assertEqual(([1, 2], True, 2), (img.find(u"ab"), u"ac" in img, len(img)))
        del img
        self.assertFalse(self.mapped())
        os.remove(self.path)

    def test_paths_of_either_string_type(self):
        other = self.path.decode("ascii") if PY2 else self.path.encode("ascii")
        for path in (self.path, other):
            self.assertEqual([3], pravik.Image.open(path).find(u"ac"), repr(path))
        for path in (None, 3, self.path + "\0"):
            self.assertRaises((TypeError, ValueError), pravik.Image.open, path)

    def test_removed_while_open(self):
        img = pravik.Image.open(self.path)
        os.remove(self.path)
        self.assertEqual([(u"ab", [1, 2]), (u"ac", [3])], list(img.items()))

    def test_unopenable_files(self):
        empty = os.path.join(self.dir, "empty.pravik")
        open(empty, "wb").close()
        with self.assertRaises(pravik.Error) as caught:
            pravik.Image.open(empty)
        self.assertEqual("image length 0 is below the minimum of 16 bytes", str(caught.exception))
        for path, number in ((os.path.join(self.dir, "missing"), errno.ENOENT), (self.dir, errno.EISDIR)):
            with self.assertRaises(EnvironmentError) as caught:
                pravik.Image.open(path)
            self.assertEqual((number, path), (caught.exception.errno, caught.exception.filename))

    def test_files_that_are_not_regular_are_refused_at_once(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        server = socket.socket(socket.AF_UNIX)
        sock = os.path.join(self.dir, "socket")
        server.bind(sock)
        cases = [
            (fifo, errno.ENODEV, "not a regular file"),  # would wait for a writer
            ("/dev/null", errno.ENODEV, "not a regular file"),
            (self.dir, errno.EISDIR, os.strerror(errno.EISDIR)),
            (sock, errno.ENXIO, os.strerror(errno.ENXIO)),  # refused by open itself
        ]
        # A wait would hang the suite: the alarm interrupts it, and the test fails on EINTR instead.
        previous = signal.signal(signal.SIGALRM, lambda *args: None)
        try:
            for path, number, message in cases:
                signal.alarm(20)
                with self.assertRaises(EnvironmentError) as caught:
                    pravik.Image.open(path)
                signal.alarm(0)
                got = caught.exception
                self.assertEqual((number, message, path), (got.errno, got.strerror, got.filename), path)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)
            server.close()

    def test_bad_image_file(self):
        with open(self.path, "r+b") as f:
            f.write(b"\1")
        with self.assertRaises(pravik.Error) as caught:
            pravik.Image.open(self.path)
        self.assertEqual("word 0: header word 0 is 0x00000001, not 0", str(caught.exception))
        self.assertFalse(self.mapped())


def example_mmap(f):
    f.write(image(EXAMPLE))
    f.flush()
    return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


@unittest.skipIf(PY2, "Python 3 only")
class Python3Only(unittest.TestCase):
    def test_code_points_past_the_bmp_as_surrogate_pairs(self):
        keys = {u"\U0001F600x": (1,), u"\ud800": (2,), u"\U0010FFFF": (3,), u"\ud83d": (4,)}
        trie = pravik.Pravik(keys)
        img = pravik.Image(trie.pack())
        for key in keys:
            self.assertEqual(trie.find(key), img.find(key), repr(key))
        def units(key):
            data = key.encode("utf-16-le", "surrogatepass")
            return struct.unpack("<%dH" % (len(data) // 2), data)
        self.assertEqual(sorted(keys, key=units), [k for k, _ in img.items()])  # the units' order
        self.assertEqual([4], img.find(u"\ud83d"))  # the first half of the pair alone: its own key

    def test_mmap_stays_open_while_read(self):
        with tempfile.TemporaryFile() as f:
            m = example_mmap(f)
            img = pravik.Image(m)
            self.assertRaises(BufferError, m.close)
            self.assertEqual([3], img.find(u"ac"))
            del img
            m.close()


@unittest.skipIf(sys.version_info < (3, 12), "interpreters of their own from Python 3.12")
class Subinterpreter(unittest.TestCase):
    SCRIPT = """if 1:
        import os, pravik
        img = pravik.Image(pravik.Pravik({"ab": (1, 2)}).pack())
        try:
            pravik.Image(bytes(16))
        except pravik.Error as err:  # this interpreter's Error, from the type's module
            error = str(err)
        os.write(%d, repr((img.find("ab"), list(img.items()), error)).encode())
    """

    def test_image_in_an_interpreter_of_its_own(self):
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        read, write = os.pipe()
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, self.SCRIPT % write)
        finally:
            interpreters.destroy(interp)
            os.close(write)
        with os.fdopen(read) as f:
            self.assertEqual(repr(([1, 2], [("ab", [1, 2])], "word 2: table position 0 leaves no room "
                                   "for the root record")), f.read())


@unittest.skipUnless(PY2, "Python 2 only")
class Python2Only(unittest.TestCase):
    def test_mmap_is_refused(self):
        with tempfile.TemporaryFile() as f:
            m = example_mmap(f)
            self.assertRaises(TypeError, pravik.Image, m)
            m.close()


if __name__ == "__main__":
    unittest.main()
