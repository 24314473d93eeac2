"""The true count of a release: how the server sends it and where it is noised.

Every count the session asks for comes back as the text of ``COUNT``: the
count in decimal, left-padded with zeros to ``WIDTH`` digits. A bigint has at
most 19 digits, so every reply carries exactly ``WIDTH`` bytes of value, and
its size on the wire (through TLS included) says nothing about the count.

The true count exists only inside ``noised``: it is parsed from the reply,
noised and dropped there, and the cursor that held it is closed.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Final

if TYPE_CHECKING:
    import psycopg

    from ._parameters import ReleaseParameters

#: Digits of every count reply (a bigint has at most 19).
WIDTH: Final = 20
#: The select-list item of every count query the session sends.
#: Every name qualified: the session's search path finds no function or
#: type of another schema here, so nothing but this expression sees the count.
COUNT: Final = b"pg_catalog.lpad(CAST(pg_catalog.count(*) AS pg_catalog.text), 20, '0')"

_INT64_MAX: Final = 2**63 - 1


def values(row: object) -> tuple[Any, ...]:
    """A row as a tuple, whatever the connection's row factory: a tuple
    (or named tuple) or a mapping (``dict_row``); () for anything else."""
    if isinstance(row, tuple):
        return row
    if isinstance(row, Mapping):
        return tuple(row.values())
    return ()


def _parsed(value: object) -> int | None:
    """The count a reply of ``COUNT`` holds, or None for anything else:
    exactly ``WIDTH`` ASCII digits, nothing more, nothing less."""
    if type(value) is not str or len(value) != WIDTH or not value.isascii():
        return None
    if not value.isdigit():
        return None
    return int(value)


def noised(cursor: psycopg.Cursor[Any], parameters: ReleaseParameters) -> int:
    """The one row of a ``COUNT`` query plus a truncated Laplace sample
    (``parameters.draw()``).

    The true count lives in this frame only, and is deleted before the frame
    ends, also when it ends with an exception (a traceback keeps the frame's
    locals as they are at its end); the cursor's result, which holds it as
    well, is dropped by closing the cursor.
    """
    count: int | None = None
    row: Any = None
    try:
        row = values(cursor.fetchone())
        if len(row) == 1:
            count = _parsed(row[0])
        if count is None:
            raise RuntimeError("the count query did not return a row count")
        sample = parameters.draw()
        return min(count + sample, _INT64_MAX)
    finally:
        del count, row
        cursor.close()
