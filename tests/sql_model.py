"""A pure-Python reference for the text handling of ``_ruvadarada``.

Bytes in, bytes out. The native code scans for the trailing LIMIT by hand;
this model deliberately takes another road and runs the original pattern
through Python's ``re``, adapted to ECMAScript's reading of it:

* ``.`` excludes both line feed and carriage return (Python's excludes only
  the line feed), so it becomes ``[^\\n\\r]``;
* ``\\s`` is exactly the six ASCII whitespace bytes, ``\\d`` exactly 0-9;
* ``$`` is the very end of the text (Python's ``$`` also matches before a
  final line feed), so it becomes ``\\Z``.

With ``fullmatch`` Python's backtracking tries the lazy group at increasing
lengths and keeps the first that lets the rest reach the end: the same
shortest group 1 that the ECMAScript matcher reports. The model's matcher is
quadratic on long whitespace runs, so it is meant for fuzz-sized texts only.
"""

import re

# --- padding -----------------------------------------------------------------

PAD_QUERY_PREFIX = b"\n    -- ruvadarada padding\n    "
PAD_QUERY_SUFFIX = b"\n    -- end padding\n"
PAD_JOIN_SUFFIX = b" LEFT JOIN (SELECT 1 as dummy) rr ON 1=1 /* ruvadarada join */"

# Rewrites of the first occurrence: name -> (search text, replacement).
SPLICES = {
    "pad_column": (b"SELECT *", b"SELECT *, /* ruvadarada */ 1 as pad_col /* end */"),
    "pad_aggregate": (
        b"AVG(salary) as avg_salary",
        b"AVG(salary) as avg_salary, /* ruvadarada */ SUM(0) as pad_agg /* end */",
    ),
    "pad_cte": (b"WITH ", b"WITH dummy_cte AS (SELECT 1 as pad_col), /* ruvadarada */ "),
    "pad_orderby": (b"ORDER BY ", b"ORDER BY 0 /* ruvadarada */, "),
    "pad_subquery": (
        b"SELECT AVG(price) FROM products",
        b"SELECT AVG(price), /* ruvadarada */ 0 as pad_col /* end */ FROM products",
    ),
    "pad_insert": (b") VALUES (", b", pad_col /* ruvadarada */) VALUES ("),
    "pad_update": (b"SET ", b"SET pad_col = 0, /* ruvadarada */ "),
    "pad_delete": (b"WHERE ", b"WHERE 1=1 /* ruvadarada */ AND "),
}

# Every padding function, in the module's registration order.
PAD_NAMES = (
    "pad_query",
    "pad_column",
    "pad_aggregate",
    "pad_cte",
    "pad_join",
    "pad_orderby",
    "pad_subquery",
    "pad_insert",
    "pad_update",
    "pad_delete",
)


def _splice_first(sql: bytes, search: bytes, replacement: bytes) -> bytes:
    # A literal regular-expression search, kept apart from bytes.find so the
    # model does not lean on the same kind of substring search as the code.
    found = re.search(re.escape(search), sql)
    if found is None:
        return sql
    return sql[: found.start()] + replacement + sql[found.end() :]


def pad(name: str, sql: bytes) -> bytes:
    """What the padding function ``name`` returns for ``sql``."""
    sql = bytes(sql)
    if name == "pad_query":
        return PAD_QUERY_PREFIX + sql + PAD_QUERY_SUFFIX
    if name == "pad_join":
        return sql + PAD_JOIN_SUFFIX
    search, replacement = SPLICES[name]
    return _splice_first(sql, search, replacement)


# --- LIMIT resize ------------------------------------------------------------

SQL_SPACE = b" \t\n\x0b\x0c\r"

_SPACE = rb"[ \t\n\x0b\x0c\r]"
TRAILING_LIMIT = re.compile(
    rb"([^\n\r]*?)" + _SPACE + rb"+[Ll][Ii][Mm][Ii][Tt]" + _SPACE + rb"+[0-9]+" + _SPACE + rb"*\Z"
)


def trim_semicolon(sql: bytes) -> tuple[bytes, bool]:
    """The working text after the trailing-semicolon step, and the flag."""
    sql = bytes(sql)
    stripped = sql.rstrip(SQL_SPACE)
    if not stripped.endswith(b";"):
        return sql, False
    return stripped[:-1].rstrip(SQL_SPACE), True


def resize_parts(sql: bytes) -> tuple[bytes, bool]:
    """``(head, semicolon)``: the result is head + b" LIMIT " + digits (+ b";")."""
    work, semicolon = trim_semicolon(sql)
    match = TRAILING_LIMIT.fullmatch(work)
    head = match.group(1) if match else work
    return head, semicolon


def resize(sql: bytes, c_tilde: int) -> bytes:
    """What ``dp_resize`` returns when true count plus noise is ``c_tilde``."""
    head, semicolon = resize_parts(sql)
    return head + b" LIMIT " + str(c_tilde).encode("ascii") + (b";" if semicolon else b"")


def parse_resized(result: bytes, head: bytes, semicolon: bool) -> int | None:
    """The new limit if ``result`` has the shape the model predicts, else None."""
    lead = head + b" LIMIT "
    if not result.startswith(lead):
        return None
    digits = result[len(lead) :]
    if semicolon:
        if not digits.endswith(b";"):
            return None
        digits = digits[:-1]
    if not digits or any(b not in b"0123456789" for b in digits):
        return None
    if digits.startswith(b"0") and digits != b"0":
        return None
    return int(digits)
