"""Types, the casts that cannot fail, and literals checked in Python.

A literal takes the type of what it meets, and is converted here, at check
time, exactly as the server's input function would, or refused: the
generated statement then holds only conversions already seen to succeed.
"""

from __future__ import annotations

import datetime
import math
import re
from typing import Final

from ._types import PolicyRefusal

#: The built-in scalar types a statement may use (names in pg_catalog).
TYPES: Final = frozenset(
    {
        "bool",
        "int2",
        "int4",
        "int8",
        "numeric",
        "float4",
        "float8",
        "text",
        "varchar",
        "bpchar",
        "name",
        "date",
        "timestamp",
        "timestamptz",
        "uuid",
    }
)
TEXT_TYPES: Final = frozenset({"text", "varchar", "bpchar", "name"})
#: The casts no value can make fail, besides a type to itself: integer
#: widening, integer to numeric, float4 to float8, text-like types to text.
TOTAL_CASTS: Final = frozenset(
    {
        ("int2", "int4"),
        ("int2", "int8"),
        ("int2", "numeric"),
        ("int4", "int8"),
        ("int4", "numeric"),
        ("int8", "numeric"),
        ("float4", "float8"),
        ("varchar", "text"),
        ("bpchar", "text"),
        ("name", "text"),
    }
)
#: Type names a cast may be written with (as libpg_query reports them).
TYPE_ALIASES: Final = {name: name for name in TYPES} | {
    "int": "int4",
    "integer": "int4",
    "smallint": "int2",
    "bigint": "int8",
    "real": "float4",
    "decimal": "numeric",
    "boolean": "bool",
}

_INT_RANGE: Final = {"int2": 2**15, "int4": 2**31, "int8": 2**63}
_INTEGER = re.compile(r"[+-]?[0-9]+\Z")
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE]([+-]?[0-9]+))?\Z")
_DATE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}\Z")
_TIMESTAMP = re.compile(
    r"([0-9]{4}-[0-9]{2}-[0-9]{2})(?:[ T]([0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]{1,6})?)?))?"
    r"(Z|[+-][0-9]{2}(?::?[0-9]{2})?)?\Z"
)
_UUID = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\Z")
#: Numeric literals are kept short: a few hundred digits, small exponents.
_MAX_DIGITS: Final = 300
_MAX_EXPONENT: Final = 400
#: The normal ranges of float4 and float8: an input below the smallest normal
#: value may underflow to 0, which the server refuses.
_FLOAT_LIMITS: Final = {"float4": (1.2e-38, 3.4e38), "float8": (2.3e-308, 1.7e308)}


def reaches(source: str, target: str) -> bool:
    """Whether every value of ``source`` converts to ``target`` without error."""
    return source == target or (source, target) in TOTAL_CASTS


def common(types: set[str]) -> str | None:
    """The least type every one of ``types`` reaches by a total cast."""
    candidates = [t for t in sorted(TYPES) if all(reaches(u, t) for u in types)]
    for candidate in candidates:
        if all(reaches(candidate, other) for other in candidates):
            return candidate
    return None


def quote_text(value: str) -> str:
    """``value`` as a standard SQL string literal."""
    return "'" + value.replace("'", "''") + "'"


def typed(value: str | None, type_name: str) -> str:
    """A literal with an explicit cast to a pg_catalog type."""
    text = "NULL" if value is None else quote_text(value)
    return f"CAST({text} AS pg_catalog.{type_name})"


def _refuse(kind: str, value: object, type_name: str, why: str) -> PolicyRefusal:
    shown = value if kind == "str" else str(value)
    if isinstance(shown, str) and len(shown) > 40:
        shown = shown[:40] + "..."
    return PolicyRefusal("literal", f"the literal {shown!r} as {type_name}: {why}")


def _decimal(kind: str, value: object, type_name: str) -> str:
    text = str(value) if kind == "int" else value
    if kind not in ("int", "float", "str") or not isinstance(text, str):
        raise _refuse(kind, value, type_name, "not a number")
    match = _DECIMAL.match(text)
    if match is None:
        raise _refuse(kind, value, type_name, "not a plain decimal number")
    if len(text) > _MAX_DIGITS or (match.group(1) and abs(int(match.group(1))) > _MAX_EXPONENT):
        raise _refuse(kind, value, type_name, "too many digits or too large an exponent")
    return text


def literal(kind: str, value: object, type_name: str) -> str:
    """The SQL of a literal (``kind`` one of int, float, str, bool, null, as
    the parser typed it) converted to ``type_name``, or PolicyRefusal when
    the server's conversion could fail or would not be the one asked for."""
    if kind == "null":
        return typed(None, type_name)
    if isinstance(value, str) and (
        "\0" in value or not value.isprintable() and _unencodable(value)
    ):
        raise _refuse(kind, value, type_name, "a character the server does not take")
    if type_name in _INT_RANGE:
        if kind == "int":
            number = value
        elif kind in ("float", "str") and isinstance(value, str) and _INTEGER.match(value):
            number = int(value)
        else:
            raise _refuse(kind, value, type_name, "not an integer")
        assert isinstance(number, int)
        limit = _INT_RANGE[type_name]
        if not -limit <= number < limit:
            raise _refuse(kind, value, type_name, "out of range")
        return typed(str(number), type_name)
    if type_name == "numeric":
        return typed(_decimal(kind, value, type_name), type_name)
    if type_name in _FLOAT_LIMITS:
        text = _decimal(kind, value, type_name)
        number = float(text)
        smallest, largest = _FLOAT_LIMITS[type_name]
        zero = not any(c in "123456789" for c in text.split("e")[0].split("E")[0])
        if not math.isfinite(number) or abs(number) > largest:
            raise _refuse(kind, value, type_name, "out of range")
        if not zero and abs(number) < smallest:
            raise _refuse(kind, value, type_name, "out of range (underflow)")
        return typed(text, type_name)
    if kind != "str" and not (kind == "bool" and type_name == "bool"):
        raise _refuse(kind, value, type_name, "not a string")
    if type_name in TEXT_TYPES:
        assert isinstance(value, str)
        return typed(value, type_name)
    if type_name == "bool":
        if kind == "bool":
            return typed("true" if value else "false", type_name)
        if (
            kind == "str"
            and isinstance(value, str)
            and value.lower() in ("true", "false", "t", "f")
        ):
            return typed(value.lower(), type_name)
        raise _refuse(kind, value, type_name, "not true or false")
    assert isinstance(value, str)
    if type_name == "uuid":
        if _UUID.match(value) is None:
            raise _refuse(kind, value, type_name, "not a uuid in its standard form")
        return typed(value, type_name)
    if type_name == "date":
        if _DATE.match(value) is None or not _iso_date(value):
            raise _refuse(kind, value, type_name, "not a date YYYY-MM-DD of years 1 to 9999")
        return typed(value, type_name)
    match = _TIMESTAMP.match(value)
    if match is None or not _iso_date(match.group(1)):
        raise _refuse(kind, value, type_name, "not an ISO timestamp of years 1 to 9999")
    if match.group(3) is not None and type_name == "timestamp":
        raise _refuse(kind, value, type_name, "a time zone on a timestamp without time zone")
    if match.group(2) is not None:
        try:
            datetime.time.fromisoformat(match.group(2))
        except ValueError:
            raise _refuse(kind, value, type_name, "not a valid time of day") from None
    offset = match.group(3)
    if offset not in (None, "Z") and abs(int(offset[:3])) > 15:
        raise _refuse(kind, value, type_name, "a time zone offset beyond 15 hours")
    if offset not in (None, "Z") and len(offset) > 3 and int(offset[-2:]) >= 60:
        raise _refuse(kind, value, type_name, "a time zone offset of 60 minutes or more")
    return typed(value, type_name)


def _unencodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def _iso_date(text: str) -> bool:
    try:
        return datetime.date.fromisoformat(text).year >= 1
    except ValueError:
        return False
