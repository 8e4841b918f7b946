"""C-level views of the interpreter for the failure-path tests: the error
indicator, which Python code cannot see directly, and the process's own
standard output, where the trie's diagnostics print."""
import ctypes
import os
import sys

_libc = ctypes.CDLL(None)
_err_occurred = ctypes.pythonapi.PyErr_Occurred
_err_occurred.restype = ctypes.c_void_p


def pending_error():
    """The error still set in the interpreter, or None.

    A call that returned a result with an error set leaves it there; a ctypes
    call into the interpreter's API raises whatever error is pending when it
    returns, so the leftover shows up here as an exception."""
    try:
        _err_occurred()
    except BaseException as e:
        return e
    return None


class Quiet(object):
    """Sends file descriptor 1 to /dev/null: printstats and dump write there
    through printf, not through sys.stdout."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        _libc.fflush(None)
        os.dup2(self.saved, 1)
        os.close(self.saved)
