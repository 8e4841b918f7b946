"""Mail header indexing into packed pravik images.

The native core is `mailindex._core` (see its stubs); the pure-Python
reference path is examples/index_mailbox.py --pure.
"""
from mailindex._core import (MAX_MESSAGES, Error, ValueLimitError, __version__,  # noqa: F401
                             envelope_offsets, index_files, index_mbox)
