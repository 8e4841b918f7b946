"""The table every bench script prints (Python 2.7 and 3): rows of an
operation, its size, our figure, the alternative, its figure and the ratio,
in titled sections, then the goals, each measured, met or not."""
from __future__ import print_function

import sys


class Table(object):
    def __init__(self):
        self.lines = []

    def section(self, title):
        self.lines.append(("section", title))

    def row(self, op, n, ours, alt, theirs, ratio):
        self.lines.append(("row", (op, n, ours, alt, theirs, ratio)))

    def render(self):
        header = ("operation", "n", "pravik/quillet", "alternative", "alternative's", "ratio")
        rows = [cells for kind, cells in self.lines if kind == "row"] + [header]
        widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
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


def us(x):
    return u"%.2f \u00b5s" % x if x < 100 else u"%.0f \u00b5s" % x


def secs(x):
    return u"%.0f ms" % (x * 1e3) if x < 10 else u"%.1f s" % x


def mb(x):
    return u"%.1f MB" % (x / 1e6)


def mbps(x):
    return u"%.0f MB/s" % (x / 1e6)


def times(x):
    return u"%.1f\u00d7" % x if x < 100 else u"%.0f\u00d7" % x


def count(n):
    return u"{:,}".format(n)
