"""Words and lower case as Python 3.13 has them, on every Python 3.

The indexer's tokens are re.findall(r"\\w+", text.lower()) under Python 3.13
(Unicode 15.1.0).  Older interpreters know older Unicode versions, so both
rules come from _unicode_tables, which tools/make_text_tables.py generates
from 3.13 as it does the native core's tables: the pure path and the core
make the same index on every Python 3.  An interpreter of the tables' own
Unicode version runs its own str.lower() and re instead, which the tests hold
equal to the tables over every code point.
"""
import re
import unicodedata
from typing import Callable, Dict, List, Pattern

from mailindex import _unicode_tables as _tables

UNICODE_VERSION = _tables.UNICODE_VERSION

_LOWER = _tables.LOWER
_CAPITAL_SIGMA = "\u03a3"
_FINAL_SIGMA = "\u03c2"
_BEYOND_BMP = re.compile("[\U00010000-\U0010ffff]")
_compiled: Dict[str, Pattern[str]] = {}


def _pattern(name: str, repeat: str = "") -> Pattern[str]:
    """A class of the tables, compiled when first needed (the word class
    takes milliseconds)."""
    pattern = _compiled.get(name + repeat)
    if pattern is None:
        source: str = getattr(_tables, name)
        pattern = _compiled[name + repeat] = re.compile(source + repeat)
    return pattern


def _final_sigma(text: str, i: int) -> bool:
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


def table_lower(text: str) -> str:
    """text.lower() as Python 3.13 gives it, from the tables."""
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


def table_lower_words(text: str) -> List[str]:
    """re.findall(r"\\w+", text.lower()) as Python 3.13 gives it, from the
    tables."""
    text = table_lower(text)
    # re looks a class's characters past U+FFFF up one range at a time, so
    # text without any is split by the class that stops at U+FFFF.
    if _BEYOND_BMP.search(text):
        return _pattern("WORD_CLASS", "+").findall(text)
    return _pattern("WORD_BMP_CLASS", "+").findall(text)


_WORD = re.compile(r"\w+")


def _own_lower_words(text: str) -> List[str]:
    return _WORD.findall(text.lower())


lower: Callable[[str], str]
lower_words: Callable[[str], List[str]]
if unicodedata.unidata_version == UNICODE_VERSION:
    lower, lower_words = str.lower, _own_lower_words
else:
    lower, lower_words = table_lower, table_lower_words
