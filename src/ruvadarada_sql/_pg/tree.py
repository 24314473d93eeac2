"""The one parse tree the companion reads: libpg_query's JSON tree.

In libpg_query's JSON, keys are field or node names, written in a fixed
order, and a string holds no unescaped '"': a text like '"InsertStmt":' can
only be a key. So whether a tree holds a node or a field anywhere is a
substring test, and two trees that differ only in their byte offsets have the
same JSON once every offset is set to 0.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Any

from . import _postgast
from .errors import MAX_BYTES, LexError, ParseError
from .tokens import _error, _scan, check_nesting

#: Every field that holds a byte offset into the text (all ints; the protobuf
#: schema's ParseLoc fields).
_OFFSETS = re.compile(
    r'"(location|stmt_location|stmt_len|list_start|list_end|rexpr_list_start|rexpr_list_end'
    r'|name_location)":-?\d+'
)
_decode_value = json.JSONDecoder().raw_decode


def _json_tree(text: bytes, *, checked: bool = False) -> str:
    """The parse tree of ``text`` as JSON. Raises ParseError, also for a text
    whose tree could be too deep (see MAX_NESTING), unless the caller has
    ``checked`` that already."""
    if b"\0" in text:
        raise ParseError("the text contains a NUL character", text.index(b"\0"))
    if not checked:
        if len(text) > MAX_BYTES:
            raise ParseError(f"the text is longer than {MAX_BYTES} bytes", -1)
        try:
            kinds = [token.token for token in _scan(text)]
        except LexError as exc:
            raise ParseError(exc.message, exc.position) from None
        check_nesting(kinds)
    result = _postgast.lib.pg_query_parse(text)
    try:
        _postgast.check_error(result)
        tree: bytes = result.parse_tree
    except _postgast.PgQueryError as exc:
        raise ParseError(*_error(exc)) from None
    finally:
        _postgast.lib.pg_query_free_parse_result(result)
    return tree.decode("utf-8")


def _offsets_zeroed(tree: str) -> str:
    return _OFFSETS.sub(r'"\1":0', tree)


@dataclass(frozen=True, slots=True)
class Tree:
    """A text's JSON tree with every byte offset set to 0, and its statements
    decoded: two trees compare equal where the texts differ only in layout."""

    text: str
    statements: list[dict[str, Any]]


def decode_tree(text: bytes) -> Tree:
    """The tree of ``text`` (see ``Tree``). Raises ParseError."""
    zeroed = _offsets_zeroed(_json_tree(text))
    try:
        found: list[dict[str, Any]] = json.loads(zeroed).get("stmts", [])
    except (RecursionError, ValueError):
        raise ParseError("the parse tree cannot be read", -1) from None
    return Tree(zeroed, [raw.get("stmt", {}) for raw in found])
