"""Timing and memory helpers shared by the bench scripts (Python 2.7 and 3).

Every figure is a median of several runs, and the bodies that a row
compares are timed in turn, a run of each per round: this machine's speed
drifts by tens of percent over minutes, and a drift then falls on every body
of the comparison alike.  The garbage collector is off while a body runs, as
timeit does, for every body alike.

Memory is the growth of the resident set (/proc/self/statm) in a fresh child
process for each structure, so no side inherits another's freed pages; read
it through `resident_bytes`, which first hands the allocator's free pages
back to the system, so that what a build freed (marisa's keyset, say) is not
counted as kept.
"""
from __future__ import print_function

import ctypes
import ctypes.util
import gc
import os
import time

timer = time.time


def median(xs):
    xs = sorted(xs)
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2.0


def timed_runs(body, runs):
    """Seconds per run of body(), median of `runs`, collector off.  What body
    returns is released after the clock stops: building is timed, not freeing."""
    times = []
    for _ in range(runs):
        gc.collect()
        gc.disable()
        try:
            start = timer()
            result = body()
            times.append(timer() - start)
            del result
        finally:
            gc.enable()
    return median(times)


def paired_runs(bodies, runs):
    """timed_runs of bodies whose costs are compared, a round of each in turn."""
    times = [[] for _ in bodies]
    for _ in range(runs):
        for i, body in enumerate(bodies):
            times[i].append(timed_runs(body, 1))
    return [median(t) for t in times]


def calls_of(fn, items):
    def body():
        for item in items:
            fn(item)
    return body


def paired_per_call_us(calls, runs):
    """Microseconds per call of fn over items, for each (fn, items) of calls,
    timed in rounds as paired_runs."""
    secs = paired_runs([calls_of(fn, items) for fn, items in calls], runs)
    return [s / len(items) * 1e6 for s, (_, items) in zip(secs, calls)]


_libc = None


def malloc_trim():
    """Returns the allocator's free pages to the system, where the C library
    can (glibc's malloc_trim(0)); a no-op elsewhere."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(ctypes.util.find_library("c") or None)
    trim = getattr(_libc, "malloc_trim", None)
    if trim is not None:
        trim(0)


def resident_bytes(trim=True):
    """This process's resident set, after a collection and a trim."""
    if trim:
        gc.collect()
        malloc_trim()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0
