import os
from typing import Protocol, final

import pandas
import polars
import pyarrow

class _Reader(Protocol):
    def read(self) -> bytes: ...

_Text = str | list[str]

@final
class Dimension:
    @property
    def name(self) -> str: ...
    @property
    def codes(self) -> list[str]: ...
    @property
    def labels(self) -> list[str]: ...

@final
class Table:
    def __len__(self) -> int: ...
    @property
    def dimensions(self) -> list[Dimension]: ...
    @property
    def languages(self) -> list[str]: ...
    @property
    def metadata(self) -> dict[str, _Text | dict[str | tuple[str, ...], _Text]]: ...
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
) -> Table: ...
