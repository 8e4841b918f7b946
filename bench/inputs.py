"""The generated inputs the bench scripts share (Python 2.7 and 3)."""
import io
import os

# The token sets `make bench` writes with make_tokens.py into its data folder.
TOKEN_COUNTS = (500000, 1000000)


def tokens_path(data, n):
    return os.path.join(data, "tokens-%d.txt" % n)


def load_tokens(path):
    """The token set as a user's index holds it: {token: (number, ...)}."""
    d = {}
    with io.open(path, encoding="utf-8") as f:
        for line in f:
            key, _, values = line.rstrip(u"\n").partition(u"\t")
            d[key] = tuple(int(v) for v in values.split())
    return d


def dict_key_by_key(d):
    """A dict built as a program fills one, an item at a time.  On Python 3
    dict(d) of an exact dict copies its table whole, which builds nothing."""
    out = {}
    for key, values in getattr(d, "iteritems", d.items)():  # no list of the items on 2.7
        out[key] = values
    return out
