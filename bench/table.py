"""The table every bench script prints (Python 2.7 and 3): rows of an
operation, its size, our figure, the alternative, its figure and the ratio,
in titled sections, then the goals, each measured, met or not.

The formatters below give a Figure, a text that keeps its number and unit,
so that a row of a section with a family is also handed to rows.emit as
numbers, with no second call in the script."""
from __future__ import print_function

import sys

import rows

try:
    _text = unicode  # noqa: F821
except NameError:  # Python 3
    _text = str


class Figure(_text):
    """A formatted figure with the number it shows (in seconds, bytes, bytes
    per second or a plain ratio) and its unit."""

    def __new__(cls, shown, value, unit):
        self = _text.__new__(cls, shown)
        self.value = value
        self.unit = unit
        return self


SECONDS_PER = {"s": 1.0, "us": 1e-6}


def in_unit(figure, unit):
    """figure's number in unit (a time shown in seconds beside one in
    microseconds, say), or None for a cell without a figure."""
    value = getattr(figure, "value", None)
    if value is None or figure.unit == unit:
        return value
    if figure.unit in SECONDS_PER and unit in SECONDS_PER:
        return value * SECONDS_PER[figure.unit] / SECONDS_PER[unit]
    raise ValueError("a row compares %s with %s" % (figure.unit, unit))


class Table(object):
    def __init__(self):
        self.lines = []
        self.family = None
        self.interpreter = None
        self.title = None

    def section(self, title, family=None, interpreter=None):
        """family (one of rows.FAMILIES) sends the section's rows to the
        bench's JSON; interpreter names where they ran, by default here."""
        self.lines.append(("section", title))
        self.title, self.family, self.interpreter = title, family, interpreter

    def row(self, op, n, ours, alt, theirs, ratio, family=None):
        """family: the row's, where it is not the section's."""
        self.lines.append(("row", (op, n, ours, alt, theirs, ratio)))
        unit = getattr(ours, "unit", None) or getattr(theirs, "unit", None)
        family = family or self.family
        if family and unit:
            # A ratio shown as a Figure is the JSON's; an empty cell means no
            # comparison; any other text (a ratio the other way round, "n/a")
            # leaves it to rows.ratio_of.
            ratio = getattr(ratio, "value", None if ratio == u"" else rows.COMPUTED)
            rows.emit(family, op, n, in_unit(ours, unit), alt, in_unit(theirs, unit), unit, self.interpreter,
                      self.title, ratio)

    def render(self):
        header = ("operation", "n", "pravik/quillet", "alternative", "alternative's", "ratio")
        cells_of_rows = [cells for kind, cells in self.lines if kind == "row"] + [header]
        widths = [max(len(r[i]) for r in cells_of_rows) for i in range(len(header))]
        right = (False, True, True, False, True, True)

        def fmt(cells):
            return "  ".join(c.rjust(w) if r else c.ljust(w)
                             for c, w, r in zip(cells, widths, right)).rstrip()
        out = [fmt(header), "-" * len(fmt(header))]
        for kind, cells in self.lines:
            out.append("[%s]" % cells if kind == "section" else fmt(cells))
        return "\n".join(out)


def render_goals(goals):
    """Lines of (goal, measured, met; None: not measured) triples."""
    if not goals:
        return []
    width = max(len(g[0]) for g in goals)
    measured_width = max(len(g[1]) for g in goals)
    return [u"%s  %s  %s" % (g[0].ljust(width), g[1].ljust(measured_width),
                             u"not measured" if g[2] is None else u"met" if g[2] else u"NOT met")
            for g in goals]


def write(lines):
    stream = getattr(sys.stdout, "buffer", sys.stdout)
    stream.write((u"\n".join(lines) + u"\n").encode("utf-8"))
    stream.flush()


def us(x, places=None):
    """x microseconds, with `places` decimals (by default 2 below 100)."""
    if places is None:
        places = 2 if x < 100 else 0
    return Figure(u"%.*f \u00b5s" % (places, x), x, "us")


def secs(x):
    return Figure(u"%.0f ms" % (x * 1e3) if x < 10 else u"%.1f s" % x, x, "s")


def mb(x):
    """x bytes."""
    return Figure(u"%.1f MB" % (x / 1e6), x, "bytes")


def mbps(x):
    """x bytes per second."""
    return Figure(u"%.0f MB/s" % (x / 1e6), x, "B/s")


def per_second(x, unit):
    """x things a second, in millions: keys/s, msgs/s."""
    return Figure(u"%.2f M/s" % (x / 1e6), x, unit)


def times(x):
    return Figure(u"%.1f\u00d7" % x if x < 100 else u"%.0f\u00d7" % x, x, None)


def count(n):
    return u"{:,}".format(n)
