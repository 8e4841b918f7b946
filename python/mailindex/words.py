"""Words and lower case as Python 3.13 has them, on every Python 3.

The indexer's tokens are re.findall(r"\\w+", text.lower()) under Python 3.13
(Unicode 15.1.0).  Older interpreters know older Unicode versions, so both
rules come from _unicode_tables, which tools/make_text_tables.py generates
from 3.13 as it does the native core's tables: the pure path and the core
make the same index on every Python 3.
"""
import re

from mailindex import _unicode_tables as _tables

UNICODE_VERSION = _tables.UNICODE_VERSION

_LOWER = _tables.LOWER
_CAPITAL_SIGMA = "\u03a3"
_FINAL_SIGMA = "\u03c2"

# re looks a class's characters past U+FFFF up one range at a time, so text
# without any is split by the class that stops at U+FFFF.  The classes
# that only rare text needs are compiled when it first comes.
_WORD_BMP = re.compile(_tables.WORD_BMP_CLASS + "+")
_BEYOND_BMP = re.compile("[\U00010000-\U0010ffff]")
_compiled = {}


def _pattern(name, repeat=""):
    pattern = _compiled.get(name + repeat)
    if pattern is None:
        pattern = _compiled[name + repeat] = re.compile(getattr(_tables, name) + repeat)
    return pattern


def _final_sigma(text, i):
    """Whether the capital sigma at text[i] ends a word, as CPython's
    str.lower() decides: a cased letter before it, case-ignorables between,
    and no cased letter after the case-ignorables that follow."""
    cased = _pattern("CASED_CLASS").match
    ignorable = _pattern("CASE_IGNORABLE_CLASS").match
    j = i - 1
    while j >= 0 and ignorable(text[j]):
        j -= 1
    if j < 0 or not cased(text[j]):
        return False
    j = i + 1
    while j < len(text) and ignorable(text[j]):
        j += 1
    return j == len(text) or not cased(text[j])


def lower(text):
    """text.lower() as Python 3.13 gives it."""
    if text.isascii():
        return text.lower()  # the same in every Unicode version
    if _CAPITAL_SIGMA in text:
        # Decided on the original text, as lower() does; the final form is
        # cased and not case-ignorable, as the capital is, so putting it in
        # changes no later decision.
        chars = list(text)
        for i, ch in enumerate(chars):
            if ch == _CAPITAL_SIGMA and _final_sigma(text, i):
                chars[i] = _FINAL_SIGMA
        text = "".join(chars)
    return text.translate(_LOWER)


def lower_words(text):
    """re.findall(r"\\w+", text.lower()) as Python 3.13 gives it."""
    text = lower(text)
    if _BEYOND_BMP.search(text):
        return _pattern("WORD_CLASS", "+").findall(text)
    return _WORD_BMP.findall(text)
