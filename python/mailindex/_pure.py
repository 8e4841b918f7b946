"""The indexing core in Python, on examples/index_mailbox.py's own token
rules: what the folder, the command line and the Dask build run on where the
native core is not built.  Same calls, same results, one thread."""
import importlib.util
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
_REFERENCE = os.path.join(_HERE, os.pardir, os.pardir, "examples", "index_mailbox.py")
_reference = None

BLOCK = 1 << 20


def reference():
    """examples/index_mailbox.py, loaded once: its rules are the reference."""
    global _reference
    if _reference is None:
        spec = importlib.util.spec_from_file_location("_index_mailbox_reference", _REFERENCE)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        _reference = module
    return _reference


def _lines(path, start, end):
    """(offset, line) for the lines of path from start up to end; a line
    that runs past end is cut there."""
    with open(path, "rb") as f:
        f.seek(start)
        offset = start
        position = start
        rest = b""
        while position < end:
            chunk = f.read(min(BLOCK, end - position))
            if not chunk:
                break
            position += len(chunk)
            # Lines end at LF only, as a file object's iteration ends them.
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            for line in lines:
                yield offset, line + b"\n"
                offset += len(line) + 1
        if rest:
            yield offset, rest


def envelope_offsets(path, start=0, end=None):
    """Offsets of the envelope lines ("From " at a line start) in [start, end)."""
    if end is None:
        end = os.path.getsize(path)
    return [offset for offset, line in _lines(path, start, end) if line.startswith(b"From ")]


def _first(fields, name):
    values = fields.get(name)
    return values[0] if values else None


def _message(header, quillet, ref):
    """(tokens, Message-ID, Date, From, Subject) of one header block."""
    tokens = ref.message_tokens(header, quillet)
    fields = quillet.parse_header(ref.c_string(header), lowercase_keys=True)
    texts = []
    for name, decode in ((b"message-id", False), (b"date", False), (b"from", True), (b"subject", True)):
        value = _first(fields, name)
        if value is None:
            texts.append(None)
        elif decode:
            texts.append(ref.decoded(value, quillet))
        else:
            texts.append(ref.to_text(value, None))
    return tokens, texts


def _pack(postings):
    import pravik
    return pravik.Pravik(dict((token, tuple(numbers)) for token, numbers in postings.items())).pack()


def _post(postings, tokens, number):
    for token in set(tokens):
        numbers = postings.get(token)
        if numbers is None:
            postings[token] = [number]
        else:
            numbers.append(number)


def index_mbox(path, start=0, end=None, first_number=1, rows=False, jobs=1, progress=None):
    """Indexes the messages of an mbox between start and end (start at an
    envelope line).  Returns (image, message count, rows): each row is
    (offset, length, Message-ID, Date, From, Subject), or rows is None."""
    import quillet
    ref = reference()
    if end is None:
        end = os.path.getsize(path)
    postings = {}
    table = [] if rows else None
    count = 0
    lines = None
    begin = None

    def finish(stop):
        nonlocal count
        count += 1
        tokens, texts = _message(ref.header_block(lines), quillet, ref)
        _post(postings, tokens, first_number + count - 1)
        if table is not None:
            table.append((begin, stop - begin) + tuple(texts))
        if progress is not None and count % 256 == 0:
            progress(count, stop - start)

    in_header = False
    for offset, line in _lines(path, start, end):
        if line.startswith(b"From "):
            if begin is not None:
                finish(offset)
            begin = offset
            lines = []
            in_header = True
        elif in_header:
            lines.append(line)
            if ref.is_empty_line(line):
                in_header = False
    if begin is not None:
        finish(end)
    return _pack(postings), count, table


def index_files(paths, first_number=1, rows=False, jobs=1, progress=None):
    """Indexes files that hold one message each.  Rows as index_mbox's,
    with offset 0 and the file's length."""
    import quillet
    ref = reference()
    postings = {}
    table = [] if rows else None
    for i, path in enumerate(paths):
        lines = []
        with open(path, "rb") as f:
            for line in f:
                lines.append(line)
                if ref.is_empty_line(line):
                    break
            length = os.fstat(f.fileno()).st_size
        tokens, texts = _message(ref.header_block(lines), quillet, ref)
        _post(postings, tokens, first_number + i)
        if table is not None:
            table.append((0, length) + tuple(texts))
        if progress is not None and (i + 1) % 256 == 0:
            progress(i + 1, 0)
    return _pack(postings), len(paths), table
