"""postgast's private entry points, all in this one module.

The companion reads libpg_query's JSON tree, which postgast's public
functions do not offer (they decode the protobuf tree, several times dearer
to produce, and whose decoder crashed on a deep tree). It takes three names
that postgast does not document: ``postgast.native.lib`` (the ctypes library,
with ``pg_query_parse`` and ``pg_query_free_parse_result``),
``postgast.errors.check_error`` (turns a result's error into
``PgQueryError``) and the result's ``parse_tree`` field. ``check()`` says
clearly which one a postgast release changed; a test calls it.

postgast is imported by name here: its generated protobuf stub is not valid
for a type checker (a field called ``None``), and a ``[[tool.mypy.overrides]]``
entry would hide it from this project's mypy only, not from the mypy of a
project that uses the companion and follows its imports (the typing test
runs exactly that). Its names are ``Any`` here, and nothing of them leaves the
``_pg`` package.
"""

from __future__ import annotations

import importlib
from typing import Any

postgast: Any = importlib.import_module("postgast")
pb: Any = postgast.pg_query_pb2
PgQueryError: type[Exception] = postgast.PgQueryError
lex: Any = postgast.scan
lib: Any = importlib.import_module("postgast.native").lib
check_error: Any = importlib.import_module("postgast.errors").check_error


def check() -> None:
    """Raises RuntimeError naming what a postgast release changed, if it
    changed one of the private names the companion relies on."""
    missing = [
        name
        for name, found in (
            ("postgast.native.lib.pg_query_parse", getattr(lib, "pg_query_parse", None)),
            (
                "postgast.native.lib.pg_query_free_parse_result",
                getattr(lib, "pg_query_free_parse_result", None),
            ),
            ("postgast.errors.check_error", check_error),
        )
        if not callable(found)
    ]
    if missing:
        raise RuntimeError(
            f"postgast {getattr(postgast, '__version__', '?')} no longer offers "
            f"{', '.join(missing)}: ruvadarada_sql._pg._postgast must be adapted"
        )
    result = lib.pg_query_parse(b"SELECT 1")
    try:
        check_error(result)
        tree = getattr(result, "parse_tree", None)
    finally:
        lib.pg_query_free_parse_result(result)
    if not isinstance(tree, bytes) or not tree.startswith(b'{"version":'):
        raise RuntimeError(
            "postgast's pg_query_parse result no longer holds the JSON tree in parse_tree:"
            " ruvadarada_sql._pg._postgast must be adapted"
        )
