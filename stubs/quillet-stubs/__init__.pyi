# Type stubs for the quillet extension module (Python 3).  Texts come back
# as str for a str argument and as bytes for any bytes-like one.
from mmap import mmap
from typing import Dict, List, Optional, Tuple, Union, overload

_BytesLike = Union[bytes, bytearray, memoryview, mmap]

__version__: str

class Error(Exception): ...

@overload
def parse_header(header: str, lowercase_keys: bool = ...) -> Dict[str, List[str]]: ...
@overload
def parse_header(header: _BytesLike, lowercase_keys: bool = ...) -> Dict[bytes, List[bytes]]: ...

# Decoded texts are in their charset, so they are bytes whatever the argument.
def decode_header(header: Union[str, _BytesLike], /) -> List[Tuple[bytes, Optional[str]]]: ...

@overload
def parse_addresses(header: str, /) -> List[Tuple[str, str]]: ...
@overload
def parse_addresses(header: _BytesLike, /) -> List[Tuple[bytes, bytes]]: ...
