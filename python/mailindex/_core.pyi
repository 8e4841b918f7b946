"""The native indexing core of mailindex (Python 3 only).

Every call releases the interpreter's lock while its threads run, takes it
back about every 0.25 s to call `progress` and to look for a signal (Ctrl-C
raises KeyboardInterrupt from the call within about 0.25 s, with every
thread stopped and nothing returned), and takes it for the few header pieces
whose charset only the interpreter's codecs know.

Message numbers are 32-bit values: `first_number` is the number of the first
message indexed, and a call that would number a message past MAX_MESSAGES
raises Error.  The image and every count are the same for every `jobs`.
"""
import sys
from typing import Callable, List, Optional, Protocol, Sequence, Tuple, Union

if sys.version_info >= (3, 8):
    from typing import TypedDict
else:  # pragma: no cover
    TypedDict = dict

__version__: str
MAX_MESSAGES: int  # 2**31 - 1

# Called with (messages done, bytes read) so far.
Progress = Callable[[int, int], object]


class _HasFileno(Protocol):
    def fileno(self) -> int: ...


Descriptor = Union[int, _HasFileno]

# One per message, in message order, when `rows` is true:
# (byte offset, length, Message-ID, Date, From, Subject).  For an mbox the
# offset is that of the message's envelope line and the length runs to the
# next envelope line (or the end of the range); for a message file the
# offset is 0 and the length the file's size.  Message-ID and Date are the
# first such field as written (its bytes read as UTF-8, else Latin-1), From
# and Subject the first such field decoded as the indexer decodes them
# (encoded words included); "" where the field is absent.
Row = Tuple[int, int, str, str, str, str]


class Error(Exception):
    """A failure the caller reports as one line (too many messages, a
    mailbox that is not a regular file, an image too large to pack).  A
    file that cannot be opened or read raises OSError with its name."""


class ValueLimitError(Error):
    """The image format cannot hold this many values for one key at its
    node (at most 65,535 at a node with 32 or more children, 2**24 - 1
    elsewhere).  args: (key, number of values)."""
    key: str
    count: int


class IndexResult(TypedDict):
    image: Optional[bytes]   # the packed pravik image; None when pack=False or written to write_to
    image_size: int          # its length in bytes; 0 when pack=False
    messages: int            # messages indexed
    tokens: int              # tokens found, repeats included
    distinct_tokens: int     # the image's keys
    trie_nodes: int          # one per distinct key prefix, the root included
    bytes_read: int
    vanished: List[str]      # message files gone before they could be read (index_files)
    rows: Optional[List[Row]]
    # Wall-clock seconds: reading to merged postings (the threads' part),
    # loading the store, packing.
    seconds: Tuple[float, float, float]


def envelope_offsets(path: str, start: int = 0, end: Optional[int] = None) -> List[int]:
    """Byte offsets of the envelope lines (lines that begin with "From ")
    that start in [start, end) of the mbox at path, ascending; end defaults
    to the file's size.  A file whose first line is not an envelope line is
    one message (the whole file), and has none."""


def index_mbox(path: str, start: int = 0, end: Optional[int] = None, first_number: int = 1,
               jobs: int = 1, progress: Optional[Progress] = None, rows: bool = False,
               pack: bool = True, write_to: Optional[Descriptor] = None) -> IndexResult:
    """Indexes the messages of the mbox at path whose envelope lines start in
    [start, end) (end defaults to the size at the call; bytes appended later
    are not read, a file cut short ends the run early).  start must be 0 or
    the offset of an envelope line.  At start 0, a file whose first line is
    not an envelope line is one message.  jobs threads split the range at
    envelope lines.  With write_to (a file descriptor or an object with
    fileno()), the image is written there, at the descriptor's position,
    instead of returned."""


def index_files(paths: Sequence[str], first_number: int = 1, jobs: int = 1,
                progress: Optional[Progress] = None, rows: bool = False,
                pack: bool = True, write_to: Optional[Descriptor] = None) -> IndexResult:
    """Indexes each file as one message, numbered in the order given (a
    Maildir's cur/ and new/ as the caller lists them).  A file that no
    longer exists is skipped, takes no number, and is listed in
    "vanished"."""
