from typing import Protocol, overload

__version__: str

class _Reader(Protocol):
    def read(self) -> bytes: ...

class _Writer(Protocol):
    def write(self, data: bytes, /) -> object: ...

@overload
def convert(input: str | bytes, output: str | bytes, include_codes: bool = False, include_labels: bool = True) -> None: ...
@overload
def convert(input: _Reader, output: _Writer, include_codes: bool = False, include_labels: bool = True) -> None: ...
