"""The few names the suite needs that differ between 2.7 and Python 3."""
import sys

PY2 = sys.version_info[0] == 2

if PY2:
    text_type = unicode  # noqa: F821
    unichr = unichr  # noqa: F821
    long_int = long  # noqa: F821
else:
    text_type = str
    unichr = chr
    long_int = int  # only in py2_only rows


def py2_only(cases):
    """The cases, on 2.7; nothing on Python 3 (for rows about long integers
    or wide units, which Python 3 does not have as 2.7 has them)."""
    return list(cases) if PY2 else []
