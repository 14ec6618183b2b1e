import datetime
import os
from collections.abc import Sequence
from typing import Literal, Protocol, final, overload

# Test-time consumers, not dependencies: without them (or their type information) the
# to_* methods return Any.
import pandas  # type: ignore[import-untyped,import-not-found,unused-ignore]
import polars  # type: ignore[import-untyped,import-not-found,unused-ignore]
import pyarrow  # type: ignore[import-untyped,import-not-found,unused-ignore]

class _Reader(Protocol):
    def read(self) -> bytes: ...

class _Writer(Protocol):
    def write(self, data: bytes, /) -> object: ...

class _ArrowStream(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

__version__: str

class PXError(ValueError):
    filename: str | bytes | None

@final
class Dimension:
    @property
    def name(self) -> str: ...
    @property
    def codes(self) -> list[str]: ...
    @property
    def labels(self) -> list[str]: ...
    @property
    def time(self) -> str | None: ...
    @property
    def dates(self) -> list[datetime.date | None] | None: ...
    @property
    def variable_type(self) -> str | None: ...
    @property
    def map(self) -> str | None: ...
    @property
    def note(self) -> str | None: ...
    @property
    def value_notes(self) -> dict[str, str]: ...
    @property
    def elimination(self) -> str | bool | None: ...
    @property
    def content(self) -> bool: ...
    @property
    def contents(self) -> list[dict[str, str]] | None: ...

@final
class Table:
    def __len__(self) -> int: ...
    @property
    def dimensions(self) -> list[Dimension]: ...
    @property
    def languages(self) -> list[str]: ...
    @property
    def symbols(self) -> dict[str, str]: ...
    @property
    def metadata(self) -> dict[str, str | list[str]]: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def to_arrow(self) -> pyarrow.Table: ...
    def to_pandas(self, **kwargs: object) -> pandas.DataFrame: ...
    def to_polars(self, **kwargs: object) -> polars.DataFrame: ...
    @overload
    def to_jsonstat(self, target: None = None) -> str: ...
    @overload
    def to_jsonstat(self, target: str | os.PathLike[str] | _Writer) -> None: ...

@final
class Finding:
    @property
    def file(self) -> str | bytes | None: ...
    @property
    def line(self) -> int: ...
    @property
    def severity(self) -> str: ...
    @property
    def rule(self) -> str: ...
    @property
    def message(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...

def check(
    source: str | os.PathLike[str] | _Reader,
    *,
    select: Sequence[str] | None = None,
    ignore: Sequence[str] | None = None,
) -> list[Finding]: ...
def read(
    source: str | os.PathLike[str] | _Reader,
    *,
    language: str | None = None,
    codes: bool = False,
    labels: bool = True,
    encoding: str | None = None,
    strict: bool = True,
    dates: bool = False,
    units: bool = False,
    notes: bool = False,
    names: Literal["name", "code"] = "name",
    time: str | None = None,
    allow_sparse: bool = False,
    threads: int | None = None,
) -> Table: ...

def read_jsonstat(
    source: str | bytes | bytearray | os.PathLike[str] | _Reader,
    *,
    codes: bool = False,
    labels: bool = True,
    dates: bool = False,
    units: bool = False,
    notes: bool = False,
) -> Table: ...

def write(
    data: _ArrowStream,
    target: str | os.PathLike[str] | _Writer,
    *,
    stub: Sequence[str] | None = None,
    heading: Sequence[str] | None = None,
    metadata: dict[str, str | int | list[str] | tuple[str, ...]] | None = None,
    encoding: str = "utf-8",
    keys: Sequence[str] | None = None,
) -> None: ...
