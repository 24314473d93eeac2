"""Summaries of parsed statements, each built once from the JSON tree."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Any, Literal

from . import _postgast
from .errors import ParseError
from .tree import _decode_value, _json_tree, _offsets_zeroed

_pb = _postgast.pb

_MODIFYING = {
    "insert_stmt": "INSERT",
    "update_stmt": "UPDATE",
    "delete_stmt": "DELETE",
    "merge_stmt": "MERGE",
}
_MODIFYING_TYPES = frozenset({"InsertStmt", "UpdateStmt", "DeleteStmt", "MergeStmt"})
#: JSON node names (message names) to the node names used here (field names).
_NODE_NAMES: dict[str, str] = {field.json_name: field.name for field in _pb.Node.DESCRIPTOR.fields}


@dataclass(frozen=True, slots=True)
class Bound:
    """The expression of a ``LIMIT``/``FETCH`` count or of an ``OFFSET``.

    ``kind`` is ``"integer"`` for an integer constant (``value`` holds it),
    ``"null"`` for ``ALL`` or ``NULL`` (no bound) and ``"other"`` for anything
    else: a parameter, an expression, a non-integer constant. ``location`` is
    the constant's byte offset, -1 where the text holds none (the implied 1 of
    ``FETCH FIRST ROW ONLY``).
    """

    kind: Literal["integer", "null", "other"]
    value: int | None
    location: int


@dataclass(frozen=True, slots=True)
class Query:
    """What the companion needs of a top-level ``SELECT``/``VALUES``/``TABLE``."""

    into: bool
    modifying: bool  # a data-modifying statement anywhere (a WITH entry, say)
    locking: bool  # FOR UPDATE / FOR SHARE ... anywhere
    order_by: bool  # a top-level ORDER BY
    limit: Bound | None
    offset: Bound | None
    with_ties: bool


@dataclass(frozen=True, slots=True)
class Statement:
    """One parsed statement: its node name (``select_stmt``, ``insert_stmt``,
    ``create_stmt``...), for a query its summary, and the integer constants
    among the ORDER BY keys of its SELECTs (the top level only, unless parsed
    ``deep``): column positions, of which PostgreSQL accepts no 0."""

    node: str
    query: Query | None
    order_by_positions: tuple[int, ...]

    @property
    def modifying_keyword(self) -> str | None:
        """``INSERT``, ``UPDATE``, ``DELETE`` or ``MERGE`` for such a statement."""
        return _MODIFYING.get(self.node)


def parse(text: bytes, *, deep: bool) -> list[Statement]:
    """The statements of ``text``, read from libpg_query's JSON tree.

    With ``deep`` the ORDER BY positions of every SELECT are collected (else
    those of the top level only); data-modifying statements, INTO clauses and
    row locks are looked for in the whole tree either way. Raises ParseError.
    """
    tree = _json_tree(text)
    try:
        statements = json.loads(tree).get("stmts", [])
    except (RecursionError, ValueError):
        raise ParseError("the parse tree cannot be read", -1) from None
    flags = _flags(tree)
    return [_statement(raw.get("stmt", {}), flags, deep) for raw in statements]


_JSON_MODIFYING = tuple(f'"{name}":' for name in sorted(_MODIFYING_TYPES))
_JSON_INTO = '"intoClause":'
_JSON_LOCKING = '"lockingClause":'
_NON_SELECT_CTE = re.compile(r'"ctequery":\{"(?!SelectStmt")')
# One SELECT: the tree's head up to the statement's first field, and the tail
# after its last one, which closes the statement and the tree.
_ONE_SELECT_HEAD = re.compile(r'\{"version":\d+,"stmts":\[\{"stmt":\{"SelectStmt":\{')
_ONE_STATEMENT_TAIL_AT_END = re.compile(
    r'\}\}(?:,"stmt_location":\d+)?(?:,"stmt_len":\d+)?\}\]\}\Z'
)
_TAIL_MAX = 80  # its longest: two offsets of 10 digits
_KEY = re.compile(r'"(\w+)":')


@dataclass(frozen=True, slots=True)
class LimitSite:
    """The JSON tree of one SELECT, cut around its own LIMIT fields.

    ``before``: the tree up to the statement's ``limitOffset`` field, or its
    ``limitCount`` or ``limitOption`` field when it has none; ``offset``: its
    ``limitOffset`` field and the comma after it, offsets zeroed ("" when
    none); then come ``limitCount`` (when present) and ``limitOption``;
    ``after``: the statement's fields after them; ``tail``: what closes the
    statement and the tree, offsets zeroed. ``before`` and ``after`` keep
    their offsets: every node they hold starts before the LIMIT/OFFSET/FETCH
    clause, so a rewrite inside that clause or after the last token moves
    none of them (and where one did move, they are compared with offsets
    zeroed as well).
    """

    before: str
    offset: str
    after: str
    tail: str


@dataclass(frozen=True, slots=True)
class Reading:
    """The statements of a text and, for one SELECT, its ``LimitSite`` (None
    when its tree has not the expected shape). For a text of several
    statements, the flags of each ``Query`` are those of the whole text."""

    statements: tuple[Statement, ...]
    limit_site: LimitSite | None
    functions: frozenset[str] = frozenset()


def read(
    text: bytes, *, deep: bool, checked: bool = False, watch: frozenset[str] = frozenset()
) -> Reading:
    """The statements of ``text``, with ``deep`` searched whole for
    data-modifying statements, INTO clauses and row locks (as ``parse``);
    ORDER BY positions of the top level only. ``checked``: the caller has
    checked the text's size and nesting. ``Reading.functions`` holds the
    functions of ``watch`` that the text calls. Raises ParseError."""
    tree = _json_tree(text, checked=checked)
    try:
        found = _one_select(tree)
        if found is None:
            statements = json.loads(tree).get("stmts", [])
            flags = _flags(tree)
            return Reading(
                tuple(_statement(raw.get("stmt", {}), flags, False) for raw in statements),
                None,
                _watched(tree, watch),
            )
    except (RecursionError, ValueError, StopIteration):
        raise ParseError("the parse tree cannot be read", -1) from None
    members, tail = found
    select = {key: value for key, _, _, value in members}
    after = tree[members[-1][2] : tail]  # the fields not read
    if deep:
        flags = _flags(tree)
    else:
        # Its WITH entries, row locks and INTO clause, if any: lockingClause
        # comes first after limitOption, intoClause before the fields read.
        locking = after.startswith(',"lockingClause":')
        flags = (_modifying_cte(tree), "intoClause" in select, locking)
    statement = Statement("select_stmt", _query(select, *flags), _positions(select))
    return Reading((statement,), _limit_site(tree, members, tail), _watched(tree, watch))


def _watched(tree: str, watch: frozenset[str]) -> frozenset[str]:
    """The functions of ``watch`` that the tree calls."""
    if not watch:
        return frozenset()
    return functions(tree) & watch


def functions(tree: str) -> frozenset[str]:
    """The names (the last part of each, as the parser folded it) of every
    function a JSON tree calls."""
    names = set()
    at = tree.find(_FUNCNAME)
    while at >= 0:
        found = _FUNCNAME_LIST.match(tree, at)
        if found is not None:
            name = found.group(1)
            names.add(json.loads(f'"{name}"') if "\\" in name else name)
            end = found.end()
        else:  # a shape the pattern does not know: decode it
            value, end = _decode_value(tree, at + len(_FUNCNAME))
            if value:
                names.add(str(value[-1].get("String", {}).get("sval", "")))
        at = tree.find(_FUNCNAME, end)
    return frozenset(names)


_FUNCNAME = '"funcname":'
# A function's name list, its last part captured (a JSON string body).
_FUNCNAME_LIST = re.compile(
    r'"funcname":\[(?:\{"String":\{"sval":"(?:[^"\\]|\\.)*"\}\},)*'
    r'\{"String":\{"sval":"((?:[^"\\]|\\.)*)"\}\}\]'
)


_Member = tuple[str, int, int, Any]  # key, start, end, value


def _one_select(tree: str) -> tuple[list[_Member], int] | None:
    """For a tree of one SELECT, its fields up to ``limitOption`` (the
    fields after it, WITH entries and set operation branches, are not read)
    and where the tail starts; None for any other tree."""
    head = _ONE_SELECT_HEAD.match(tree)
    if head is None or tree.find('"stmt":', head.end()) >= 0:  # RawStmt alone has "stmt"
        return None
    members = []
    at = head.end()
    while True:
        key = _KEY.match(tree, at)
        if key is None:
            return None
        value, end = _decode_value(tree, key.end())
        members.append((key.group(1), at, end, value))
        if key.group(1) == "limitOption" or not tree.startswith(",", end):
            break
        at = end + 1
    tail = _ONE_STATEMENT_TAIL_AT_END.search(tree, max(end, len(tree) - _TAIL_MAX))
    if tail is None or (members[-1][0] != "limitOption" and tail.start() != end):
        return None
    return members, tail.start()


def _limit_site(tree: str, members: list[_Member], tail: int) -> LimitSite | None:
    keys = [key for key, _, _, _ in members]
    if keys[-1] != "limitOption":
        return None
    option = len(keys) - 1
    count = option - 1 if option > 0 and keys[option - 1] == "limitCount" else option
    offset = count - 1 if count > 0 and keys[count - 1] == "limitOffset" else count
    if {"limitCount", "limitOffset"} & set(keys[:offset]):
        return None
    return LimitSite(
        before=tree[: members[offset][1]],
        offset=_offsets_zeroed(tree[members[offset][1] : members[count][1]]),
        after=tree[members[option][2] : tail],
        tail=_offsets_zeroed(tree[tail:]),
    )


def _no_duplicate_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    fields = dict(pairs)
    if len(fields) != len(pairs):
        raise ValueError("a key is repeated")
    return fields


def _between(body: str, before: str, after: str) -> str | None:
    """``body`` without ``before`` and ``after``, when it starts and ends so."""
    if len(body) < len(before) + len(after):
        return None
    if not body.startswith(before) or not body.endswith(after):
        return None
    return body[len(before) : len(body) - len(after)]


def limit_in(text: bytes, site: LimitSite) -> Bound | None:
    """The top-level LIMIT count of ``text`` when its parse tree is, byte
    offsets aside, the one ``site`` was cut from with only the statement's
    own ``limitCount`` and ``limitOption`` fields replaced, by a count and
    ``LIMIT_OPTION_COUNT``; None otherwise. Raises ParseError.

    The text is not checked for nesting: it is one whose original was, with a
    count written in place of the LIMIT or after the last token."""
    tree = _json_tree(text, checked=True)
    tail = _ONE_STATEMENT_TAIL_AT_END.search(tree, max(0, len(tree) - _TAIL_MAX))
    if tail is None or _offsets_zeroed(tail.group()) != site.tail:
        return None
    body = tree[: tail.start()]
    middle = _between(body, site.before, site.after)
    if middle is None:
        zeroed = _offsets_zeroed
        middle = _between(zeroed(body), zeroed(site.before), zeroed(site.after))
        if middle is None:
            return None
    middle = _offsets_zeroed(middle)
    if not middle.startswith(site.offset):
        return None
    try:
        fields = json.loads(
            "{" + middle[len(site.offset) :] + "}", object_pairs_hook=_no_duplicate_keys
        )
    except ValueError:
        return None
    if list(fields) != ["limitCount", "limitOption"]:
        return None
    if fields["limitOption"] != "LIMIT_OPTION_COUNT":
        return None
    return _bound(fields["limitCount"])


def _statement(node: dict[str, Any], flags: tuple[bool, bool, bool], deep: bool) -> Statement:
    """One statement's summary; ``flags`` are those of the whole tree (read
    once: reading them per statement made many statements quadratic)."""
    json_name = next(iter(node), "")
    name = _NODE_NAMES.get(json_name, "")
    inner: dict[str, Any] = node.get(json_name, {})
    positions = _deep_positions(node) if deep else ()
    if name != "select_stmt":
        return Statement(name, None, positions)
    if not deep:
        positions = _positions(inner)
    return Statement(name, _query(inner, *flags), positions)


def _deep_positions(node: Any) -> tuple[int, ...]:
    """The ORDER BY positions of every SELECT below ``node``, by a walk that
    keeps its own stack (a tree can be deeper than Python's recursion)."""
    positions: list[int] = []
    stack = [node]
    while stack:
        current = stack.pop()
        if isinstance(current, dict):
            select = current.get("SelectStmt")
            if isinstance(select, dict):
                positions.extend(_positions(select))
            stack.extend(current.values())
        elif isinstance(current, list):
            stack.extend(current)
    return tuple(positions)


def _modifying_cte(tree: str) -> bool:
    """Whether a WITH entry anywhere is not a SELECT."""
    return _NON_SELECT_CTE.search(tree) is not None


def _flags(tree: str) -> tuple[bool, bool, bool]:
    """Whether a data-modifying statement, an INTO clause or a row lock is
    anywhere in the tree."""
    modifying = any(marker in tree for marker in _JSON_MODIFYING) or _modifying_cte(tree)
    return modifying, _JSON_INTO in tree, _JSON_LOCKING in tree


def _query(select: dict[str, Any], modifying: bool, into: bool, locking: bool) -> Query:
    """The summary of a top-level SELECT; the flags are read by the caller."""
    return Query(
        into=into,
        modifying=modifying,
        locking=locking,
        order_by="sortClause" in select,
        limit=_bound(select["limitCount"]) if "limitCount" in select else None,
        offset=_bound(select["limitOffset"]) if "limitOffset" in select else None,
        with_ties=select.get("limitOption") == "LIMIT_OPTION_WITH_TIES",
    )


def _bound(node: dict[str, Any]) -> Bound:
    const = node.get("A_Const")
    if const is None:
        return Bound("other", None, -1)
    location: int = const.get("location", 0)
    if const.get("isnull", False):
        return Bound("null", None, location)
    if "ival" in const:
        return Bound("integer", const["ival"].get("ival", 0), location)
    digits = const.get("fval", {}).get("fval", "")
    if digits.isdigit():
        # Integers beyond 32 bits come out of the lexer as FCONST.
        return Bound("integer", int(digits), location)
    return Bound("other", None, location)


def _positions(select: dict[str, Any]) -> tuple[int, ...]:
    """The integer constants among the ORDER BY keys of one SELECT."""
    positions = []
    for key in select.get("sortClause", []):
        const = key.get("SortBy", {}).get("node", {}).get("A_Const", {})
        if "ival" in const:
            positions.append(const["ival"].get("ival", 0))
    return tuple(positions)
