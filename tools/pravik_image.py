#!/usr/bin/env python
"""Reader for pravik's packed trie images (the bytes that Pravik.pack returns).

Needs the standard library only (see NATIVE below); runs unchanged under Python 2.7 and 3.x.

    check(image)      -> Layout; raises FormatError unless the image is well formed
    find(image, key)  -> list of signed 32-bit values, or None (absent, or no values)
    items(image)      -> [(key, values), ...] for every key that has values, by key
    stats(image)      -> [(name, number), ...] size figures

Command line:

    python pravik_image.py check IMAGE
    python pravik_image.py find IMAGE WORD
    python pravik_image.py keys IMAGE
    python pravik_image.py stats IMAGE

    python pravik_image.py --pure COMMAND ...

IMAGE is a file name or "-" for standard input.  Exit status 0 on success, 1 for a
malformed image or an unreadable file, 2 for a bad command line; errors are one line
on standard error.

Where the pravik module can be imported, items(), stats() and the command line read
through its native reader, pravik.Image, which checks the same things in the same
order and words its faults the same way; --pure, or setting NATIVE to None, keeps
to the code here.

Two things worth knowing about the format:

- A node whose only value is -1 (0xFFFFFFFF) is written as kind 3 with one extension
  word: kind 0 would need field 0, which means "no values".  A kind-0 record with
  field 0 always reads as no values.
- The character table's length is not stored.  Its region runs from the table
  position to the end of the image, an even number of 16-bit units.  The table is
  strictly ascending, so a 0 label can only be its first entry; a table with an even
  count therefore never ends in a 0 unit, and one with an odd count always does (the
  fill).  Hence: a final 0 unit is the fill, anything else is a label.  The region
  [0x0000, 0x0000] is the one-entry table [0x0000] plus its fill.

Every walk is iterative: the depth of an image is the length of its longest key.
"""

import struct
import sys

__all__ = ["FormatError", "Layout", "Record", "STAT_NAMES", "check", "encode_values", "find",
           "items", "stats", "main"]

try:
    import pravik
    NATIVE = getattr(pravik, "Image", None)  # a module built before the reader has none
except ImportError:
    NATIVE = None

try:
    _range = xrange
except NameError:  # Python 3
    _range = range

try:
    _unichr = unichr
    _text = unicode
except NameError:  # Python 3
    _unichr = chr
    _text = str

# Python 3's pravik takes a character past U+FFFF as its UTF-16 surrogate
# pair and gives a pair back as the one character; 2.7's refuses it.
_PAIRS = sys.version_info[0] >= 3

HEADER_WORDS = 3
MIN_IMAGE_BYTES = 16  # the three header words and an empty root record
NARROW_MAX_CHILDREN = 31
SHORT_MAX_DISTANCE = 0x1FFFFF
SHORT_MAX_INDEX = 0x3FF
LONG_EDGE_MARK = 0x01
KIND2_MAX_UNIT_VALUE = 0xFFFE  # kind 2 holds values below 0xFFFF
KIND2_MAX_WORDS = 255
WORD = 0xFFFFFFFF


class FormatError(ValueError):
    """The bytes are not a well-formed packed trie image."""


class Record(object):
    """One decoded node record.  Positions are in 32-bit words.

    `edges` holds (table index, child position, position of the edge, long form?)
    in stored order; `values` are unsigned 32-bit words in stored order.
    """

    __slots__ = ("start", "end", "wide", "kind", "field", "values", "edges")

    def __init__(self, start, end, wide, kind, field, values, edges):
        self.start = start
        self.end = end
        self.wide = wide
        self.kind = kind
        self.field = field
        self.values = values
        self.edges = edges


class Layout(object):
    """A checked image: its words, table and records (post-order, as stored)."""

    __slots__ = ("length", "root", "table_pos", "table", "fill", "records", "by_start")

    def __init__(self, length, root, table_pos, table, fill, records):
        self.length = length
        self.root = root
        self.table_pos = table_pos
        self.table = table
        self.fill = fill
        self.records = records
        self.by_start = dict((r.start, r) for r in records)


def _signed(word):
    return word - 0x100000000 if word & 0x80000000 else word


def _as_bytes(image):
    if isinstance(image, bytes):
        return image
    return memoryview(image).tobytes()


# ---------------------------------------------------------------------------
# Value encodings

def encode_values(values, wide):
    """The (kind, field, extension words) the format prescribes for `values`
    (unsigned words in stored order) at a narrow or wide node.

    Kinds 0 and 1 cost no words and kind 2 never costs more than kind 3, so the
    first applicable kind in number order is the cheapest."""
    width = 16 if wide else 24
    k = len(values)
    if k == 0:
        return 0, 0, []
    if k == 1 and values[0] != WORD and values[0] + 1 < 1 << width:
        return 0, (values[0] + 1) & WORD, []
    half = width // 2
    if k == 2 and max(values) < 1 << half:
        return 1, values[0] | (values[1] << half), []
    if max(values) <= KIND2_MAX_UNIT_VALUE:
        below = [v for v in values if v < (1 << (width - 8)) - 1]
        others = list(values)
        inline_field = 0
        if below:
            others.remove(max(below))
            inline_field = max(below) + 1
        units = [v + 1 for v in others] + [0] * (len(others) % 2)
        words = [units[j] | (units[j + 1] << 16) for j in _range(0, len(units), 2)]
        if len(words) <= KIND2_MAX_WORDS:
            return 2, inline_field | (len(words) << (width - 8)), words
    return 3, k & ((1 << width) - 1), list(values)


def _in_store_order(values):
    """Whether `values` can be a store's value set in its order.  Values fewer than
    2**31 apart compare consistently, so the store holds them strictly ascending;
    wider sets have no order to check."""
    signed = [_signed(v) for v in values]
    if len(signed) < 2 or max(signed) - min(signed) > 0x7FFFFFFF:
        return True
    return all(a < b for a, b in zip(signed, signed[1:]))


# ---------------------------------------------------------------------------
# Records

def _read_record(word_at, start, limit, table_count, want_values=True, stop_at=None):
    """Decode the record at `start`; every word it uses lies below `limit` (the
    table position).  Checks what one record can show on its own.

    A lookup passes want_values=False to skip the value words (values is then None)
    and stop_at to stop after the first edge whose table index is at least that.
    """

    def word(pos):
        if pos >= limit:
            raise FormatError("word %d: record at word %d runs into the character table "
                              "(word %d)" % (pos, start, limit))
        return word_at(pos)

    head = word(start)
    wide = bool(head >> 31)
    kind = (head >> 29) & 3
    if wide:
        count = (head >> 16) & 0x1FFF
        field = head & 0xFFFF
        width = 16
        if count <= NARROW_MAX_CHILDREN:
            raise FormatError("word %d: wide header for %d children (a narrow header holds "
                              "up to %d)" % (start, count, NARROW_MAX_CHILDREN))
    else:
        count = (head >> 24) & 0x1F
        field = head & 0xFFFFFF
        width = 24

    pos = start + 1
    if not want_values:
        if kind == 2:
            pos += field >> (width - 8)
        elif kind == 3:
            pos += field
        values = None
    elif kind == 0:
        values = [field - 1] if field else []
    elif kind == 1:
        half = width // 2
        values = [field & ((1 << half) - 1), field >> half]
    elif kind == 2:
        inline_field = field & ((1 << (width - 8)) - 1)
        ext = field >> (width - 8)
        units = []
        for _ in _range(ext):
            w = word(pos)
            units.append(w & 0xFFFF)
            units.append(w >> 16)
            pos += 1
        if units and units[-1] == 0:
            units.pop()  # the final 0 unit of an odd count
        if 0 in units:
            raise FormatError("word %d: kind 2 unit 0 before the last unit"
                              % (start + 1 + units.index(0) // 2))
        values = [u - 1 for u in units]
        if inline_field:
            inline = inline_field - 1
            at = 0
            while at < len(values) and values[at] < inline:
                at += 1
            values.insert(at, inline)
    else:
        if field == 0:
            raise FormatError("word %d: kind 3 with a count of 0" % start)
        values = []
        for _ in _range(field):
            values.append(word(pos))
            pos += 1

    if values is not None:
        if not _in_store_order(values):
            raise FormatError("word %d: values %s are not in the store's order"
                              % (start, [_signed(v) for v in values]))
        want_kind, want_field, _ = encode_values(values, wide)
        if (want_kind, want_field) != (kind, field):
            raise FormatError("word %d: values %s are written as kind %d, field 0x%X; the "
                              "format writes kind %d, field 0x%X"
                              % (start, [_signed(v) for v in values], kind, field,
                                 want_kind, want_field))

    edges = []
    last_index = -1
    for _ in _range(count):
        at = pos
        w = word(pos)
        if w >> 31:
            index = (w >> 21) & 0x3FF
            distance = w & 0x1FFFFF
            long_form = False
            pos += 1
        else:
            distance = w
            mark = word(pos + 1)
            if mark & 0xFF != LONG_EDGE_MARK:
                raise FormatError("word %d: long edge marker 0x%02X, not 0x%02X"
                                  % (pos + 1, mark & 0xFF, LONG_EDGE_MARK))
            index = mark >> 8
            long_form = True
            pos += 2
            if distance <= SHORT_MAX_DISTANCE and index <= SHORT_MAX_INDEX:
                raise FormatError("word %d: long edge form for distance %d and index %d, "
                                  "which the short form holds" % (at, distance, index))
        if distance == 0:
            raise FormatError("word %d: edge distance 0 (children come before parents)" % at)
        target = start - distance
        if target < HEADER_WORDS:
            raise FormatError("word %d: edge distance %d points before the first record"
                              % (at, distance))
        if index >= table_count:
            raise FormatError("word %d: table index %d out of range (the table has %d "
                              "entries)" % (at, index, table_count))
        if index <= last_index:
            raise FormatError("word %d: edge labels not in ascending order" % at)
        last_index = index
        edges.append((index, target, at, long_form))
        if stop_at is not None and index >= stop_at:
            break
    return Record(start, pos, wide, kind, field, values, edges)


# ---------------------------------------------------------------------------
# Header and table

def _open(data):
    """Check the length, the header words and the table; return
    (word count, root, table position, table, fill?)."""
    length = len(data)
    if length % 4:
        raise FormatError("image length %d is not a multiple of 4" % length)
    if length < MIN_IMAGE_BYTES:
        raise FormatError("image length %d is below the minimum of %d bytes"
                          % (length, MIN_IMAGE_BYTES))
    nwords = length // 4
    zero, root, table_pos = struct.unpack_from("<3I", data, 0)
    if zero != 0:
        raise FormatError("word 0: header word 0 is 0x%08X, not 0" % zero)
    if table_pos > nwords:
        raise FormatError("word 2: table position %d is past the end of the image (%d words)"
                          % (table_pos, nwords))
    if table_pos <= HEADER_WORDS:
        raise FormatError("word 2: table position %d leaves no room for the root record"
                          % table_pos)
    if not HEADER_WORDS <= root < table_pos:
        raise FormatError("word 1: root position %d is outside the records (words %d to %d)"
                          % (root, HEADER_WORDS, table_pos - 1))
    units = list(struct.unpack_from("<%dH" % (2 * (nwords - table_pos)), data, 4 * table_pos))
    fill = bool(units) and units[-1] == 0
    if fill:
        units.pop()
    for j in _range(1, len(units)):
        if units[j] <= units[j - 1]:
            raise FormatError("word %d: character table not strictly ascending at entry %d "
                              "(0x%04X after 0x%04X)"
                              % (table_pos + j // 2, j, units[j], units[j - 1]))
    return nwords, root, table_pos, units, fill


def _depth_first(by_start, root):
    """Yield (True, record, path) on entering and (False, record, path) on leaving
    each record, children in stored order.  `path` is the list of table indexes
    from the root, shared and updated in place."""
    path = []
    stack = [(by_start[root], 0)]
    yield True, stack[0][0], path
    while stack:
        record, next_edge = stack[-1]
        if next_edge == len(record.edges):
            stack.pop()
            yield False, record, path
            if path:
                path.pop()
            continue
        stack[-1] = (record, next_edge + 1)
        index, target = record.edges[next_edge][:2]
        child = by_start[target]
        path.append(index)
        stack.append((child, 0))
        yield True, child, path


def check(image):
    """Check the whole structure of `image`; return its Layout or raise FormatError."""
    data = _as_bytes(image)
    nwords, root, table_pos, table, fill = _open(data)
    words = struct.unpack_from("<%dI" % table_pos, data, 0)

    records = []
    pos = HEADER_WORDS
    while pos < table_pos:
        record = _read_record(words.__getitem__, pos, table_pos, len(table))
        records.append(record)
        pos = record.end
    if records[-1].start != root:
        raise FormatError("word 1: root position %d is not the last record (which starts at "
                          "word %d, directly before the table)" % (root, records[-1].start))

    starts = set(r.start for r in records)
    parent_edge = {}
    used = set()
    for record in records:
        for index, target, at, _ in record.edges:
            if target not in starts:
                raise FormatError("word %d: edge distance %d lands on word %d, which is not "
                                  "the start of a record" % (at, record.start - target, target))
            if target in parent_edge:
                raise FormatError("word %d: record at word %d is reached twice (also from "
                                  "word %d)" % (at, target, parent_edge[target]))
            parent_edge[target] = at
            used.add(index)
    for record in records[:-1]:
        if record.start not in parent_edge:
            raise FormatError("word %d: record is not reachable from the root" % record.start)
    for j, label in enumerate(table):
        if j not in used:
            raise FormatError("word %d: table entry %d (0x%04X) is not the label of any edge"
                              % (table_pos + j // 2, j, label))

    layout = Layout(4 * nwords, root, table_pos, table, fill, records)
    order = 0
    for entering, record, _ in _depth_first(layout.by_start, root):
        if entering:
            continue
        if records[order] is not record:
            raise FormatError("word %d: record out of post-order (the record at word %d comes "
                              "here)" % (records[order].start, record.start))
        order += 1
    return layout


# ---------------------------------------------------------------------------
# Lookups

def _key_units(key):
    if not isinstance(key, _text):
        raise ValueError("key must be a unicode string")
    units = [ord(ch) for ch in key]
    if units and max(units) > 0xFFFF:
        if not _PAIRS:
            raise ValueError("pravik can only handle UCS-2 (16-bit) characters")
        wide = units
        units = []
        for u in wide:
            if u > 0xFFFF:
                units += [0xD800 + ((u - 0x10000) >> 10), 0xDC00 + ((u - 0x10000) & 0x3FF)]
            else:
                units.append(u)
    return units


def _pairs_joined(key):
    """key with each surrogate pair as its character, lone surrogates kept."""
    return key.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")


def find(image, key):
    """The values of `key` (a unicode string of 16-bit units; on Python 3 a
    character past U+FFFF stands for its surrogate pair) as signed 32-bit
    integers in stored order, or None when the key is absent or has no values.

    Reads only the table and the records on the key's path, checking what it reads;
    check() validates the rest.  The empty key names the root."""
    units = _key_units(key)
    data = _as_bytes(image)
    _, root, table_pos, table, _ = _open(data)

    def word_at(pos):
        return struct.unpack_from("<I", data, 4 * pos)[0]

    node = root
    for unit in units:
        index = _table_index(table, unit)
        if index < 0:
            return None
        record = _read_record(word_at, node, table_pos, len(table), False, index)
        if not record.edges or record.edges[-1][0] != index:
            return None
        node = record.edges[-1][1]
    values = _read_record(word_at, node, table_pos, len(table), True, 0).values
    if not values:
        return None
    return [_signed(v) for v in values]


def _table_index(table, unit):
    lo, hi = 0, len(table) - 1
    while lo <= hi:
        mid = (lo + hi) // 2
        if table[mid] < unit:
            lo = mid + 1
        elif table[mid] > unit:
            hi = mid - 1
        else:
            return mid
    return -1


def _native_image(image_or_path, is_path=False):
    try:
        return NATIVE.open(image_or_path) if is_path else NATIVE(image_or_path)
    except pravik.Error as err:
        raise FormatError(str(err))


def _native_call(method):
    try:
        return method()
    except pravik.Error as err:
        raise FormatError(str(err))


def _native_items(img):
    return _native_call(lambda: list(img.items()))


def _native_stats(img):
    figures = _native_call(img.stats)
    return [(name, figures[name]) for name in STAT_NAMES]


def items(image):
    """Every key that has values, with its values, in ascending key order:
    [(key, [signed values]), ...].  On Python 3 a key's surrogate pairs come
    back as their characters.  Checks the image first."""
    if NATIVE is not None:
        return _native_items(_native_image(image))
    return _pure_items(image)


def _pure_items(image):
    layout = check(image)
    table = layout.table
    # Only a table with a high surrogate can give a key a pair.
    pairs = _PAIRS and any(0xD800 <= u < 0xDC00 for u in table)
    result = []
    for entering, record, path in _depth_first(layout.by_start, layout.root):
        if entering and record.values:
            key = u"".join(_unichr(table[j]) for j in path)
            if pairs:
                key = _pairs_joined(key)
            result.append((key, [_signed(v) for v in record.values]))
    return result


STAT_NAMES = ("image bytes", "record words", "table words", "node records", "narrow headers",
              "wide headers", "leaves", "edges", "short edges", "long edges", "table entries",
              "table fill units", "nodes without values", "kind 0 single", "kind 1 pair",
              "kind 2 short list", "kind 3 long list", "value extension words", "values",
              "longest key")


def stats(image):
    """Size figures of a checked image, as (name, number) pairs in the order of
    STAT_NAMES."""
    if NATIVE is not None:
        return _native_stats(_native_image(image))
    return _pure_stats(image)


def _pure_stats(image):
    layout = check(image)
    records = layout.records
    edges = [e for r in records for e in r.edges]
    long_edges = sum(1 for e in edges if e[3])
    value_words = sum(r.end - r.start - 1 - sum(2 if e[3] else 1 for e in r.edges)
                      for r in records)
    kinds = [0] * 4
    for r in records:
        if r.values:
            kinds[r.kind] += 1
    deepest = 0
    for entering, _, path in _depth_first(layout.by_start, layout.root):
        if entering:
            deepest = max(deepest, len(path))
    return [
        ("image bytes", layout.length),
        ("record words", layout.table_pos - HEADER_WORDS),
        ("table words", layout.length // 4 - layout.table_pos),
        ("node records", len(records)),
        ("narrow headers", sum(1 for r in records if not r.wide)),
        ("wide headers", sum(1 for r in records if r.wide)),
        ("leaves", sum(1 for r in records if not r.edges)),
        ("edges", len(edges)),
        ("short edges", len(edges) - long_edges),
        ("long edges", long_edges),
        ("table entries", len(layout.table)),
        ("table fill units", int(layout.fill)),
        ("nodes without values", sum(1 for r in records if not r.values)),
        ("kind 0 single", kinds[0]),
        ("kind 1 pair", kinds[1]),
        ("kind 2 short list", kinds[2]),
        ("kind 3 long list", kinds[3]),
        ("value extension words", value_words),
        ("values", sum(len(r.values) for r in records)),
        ("longest key", deepest),
    ]


# ---------------------------------------------------------------------------
# Command line

def _display(key):
    """A key as one printable line: surrogate pairs joined, control characters,
    lone surrogates and backslashes escaped."""
    out = []
    units = [ord(ch) for ch in key]
    j = 0
    while j < len(units):
        u = units[j]
        if (0xD800 <= u < 0xDC00 and j + 1 < len(units) and 0xDC00 <= units[j + 1] < 0xE000
                and sys.maxunicode > 0xFFFF):
            out.append(_unichr(0x10000 + ((u - 0xD800) << 10) + (units[j + 1] - 0xDC00)))
            j += 2
            continue
        if u == 0x5C:
            out.append(u"\\\\")
        elif u < 0x20 or 0x7F <= u < 0xA0 or 0xD800 <= u < 0xE000:
            out.append(u"\\u%04x" % u)
        else:
            out.append(_unichr(u))
        j += 1
    return u"".join(out)


def _read_image(name):
    if name == "-":
        stream = getattr(sys.stdin, "buffer", sys.stdin)
        return stream.read()
    with open(name, "rb") as f:
        return f.read()


def _write(lines):
    stream = getattr(sys.stdout, "buffer", sys.stdout)
    for line in lines:
        stream.write(line.encode("utf-8") + b"\n")
    stream.flush()


def _word_argument(word):
    if not isinstance(word, _text):
        word = word.decode("utf-8")  # Python 2 hands over bytes
    return word


def _run(command, data, word, native):
    """Output lines of one command; raises FormatError."""
    if command == "check":
        if native:
            figures = dict(_native_stats(_native_image(data)))
            shape = (figures["image bytes"], figures["node records"], figures["table entries"])
        else:
            layout = check(data)
            shape = (layout.length, len(layout.records), len(layout.table))
        return [u"ok, %d bytes, %d records, %d table entries" % shape]
    if command == "find":
        if not native:
            check(data)
            return [u"%s" % (find(data, word),)]
        img = _native_image(data)
        _native_call(img.check)
        # The empty key names the root, which a Pravik key never is.
        return [u"%s" % ((_native_call(lambda: img.find(word)) if word else find(data, word)),)]
    if command == "keys":
        return (u"%s\t%s" % (_display(key), u" ".join(u"%d" % v for v in values))
                for key, values in (_native_items(_native_image(data)) if native
                                    else _pure_items(data)))
    return (u"%s: %d" % row for row in (_native_stats(_native_image(data)) if native
                                         else _pure_stats(data)))


def main(argv=None):
    import argparse
    parser = argparse.ArgumentParser(
        prog="pravik_image", description="Check and read a packed pravik trie image.")
    parser.add_argument("--pure", action="store_true",
                        help="read with the code here even where pravik.Image is importable")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for name, text in (("check", "check the image's structure"),
                       ("keys", "list every key that has values, with its values"),
                       ("stats", "print size figures")):
        p = sub.add_parser(name, help=text, description=text)
        p.add_argument("image", metavar="IMAGE", help="image file, or - for standard input")
    p = sub.add_parser("find", help="print the values of one key", description=(
        "print the values of one key as a list, or None when it has none"))
    p.add_argument("image", metavar="IMAGE", help="image file, or - for standard input")
    p.add_argument("word", metavar="WORD", help="the key (UTF-8)")
    args = parser.parse_args(argv)

    try:
        data = _read_image(args.image)
    except (IOError, OSError) as err:
        sys.stderr.write("pravik_image: cannot read %s: %s\n" % (args.image, err.strerror or err))
        return 1
    word = None
    if args.command == "find":
        try:
            word = _word_argument(args.word)
            _key_units(word)
        except ValueError as err:
            sys.stderr.write("pravik_image: bad WORD: %s\n" % err)
            return 2
    try:
        lines = _run(args.command, data, word, NATIVE is not None and not args.pure)
        if args.command == "check":
            lines = [u"%s: %s" % (args.image, lines[0])]
        _write(lines)
    except FormatError as err:
        sys.stderr.write("pravik_image: %s: %s\n" % (args.image, err))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
