import datetime
import os
from typing import Protocol, final

# Test-time consumers, not dependencies: without them (or their type information) the
# to_* methods return Any.
import pandas  # type: ignore[import-untyped,import-not-found,unused-ignore]
import polars  # type: ignore[import-untyped,import-not-found,unused-ignore]
import pyarrow  # type: ignore[import-untyped,import-not-found,unused-ignore]

class _Reader(Protocol):
    def read(self) -> bytes: ...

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
    def to_pandas(self) -> pandas.DataFrame: ...
    def to_polars(self) -> polars.DataFrame: ...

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
) -> Table: ...
