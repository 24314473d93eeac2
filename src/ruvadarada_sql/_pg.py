"""The one door to the PostgreSQL parser.

Everything the companion knows about SQL comes through this module: the
token stream of PostgreSQL's own lexer and a small summary of each parsed
statement. It wraps ``postgast`` (ctypes bindings to libpg_query, the server's
parser extracted as a library); no other module of the package imports it,
so a change of parser library stays in this file.

All positions are byte offsets into the UTF-8 text, as the parser reports
them.

Parse trees come in two forms. ``parse`` decodes libpg_query's protobuf tree,
whose encoding costs the library most of a parse; ``read`` and ``limit_in``,
the check and verification of resize, take its JSON tree, several times
cheaper to produce, decode only the statement's fields up to its LIMIT, and
compare the rest as text.

postgast is imported by name at run time: its generated protobuf stub holds
annotations that are not valid Python (a field called ``None``), and a type
checker that followed the import would stop there. Its objects are therefore
``Any`` inside this module, and nothing of them leaves it.
"""

from __future__ import annotations

import importlib
import json
import re
from collections.abc import Iterator
from dataclasses import dataclass
from itertools import compress
from typing import Any, Literal

_postgast: Any = importlib.import_module("postgast")
_pb: Any = _postgast.pg_query_pb2
_PgQueryError: type[Exception] = _postgast.PgQueryError
# libpg_query's JSON entry point, which postgast's public functions do not
# offer: its tree costs a fraction of the protobuf one to produce.
_lib: Any = importlib.import_module("postgast.native").lib
_check_error: Any = importlib.import_module("postgast.errors").check_error

_WITH_TIES: int = _pb.LimitOption.Value("LIMIT_OPTION_WITH_TIES")


def _kind(name: str) -> int:
    number: int = _pb.Token.Value(name)
    return number


#: A token: its kind (libpg_query's token number), start and end. Plain
#: tuples: a statement has hundreds of tokens, and resize reads them all.
Token = tuple[int, int, int]

SQL_COMMENT = _kind("SQL_COMMENT")
C_COMMENT = _kind("C_COMMENT")
COMMENTS = frozenset({SQL_COMMENT, C_COMMENT})
SEMICOLON = _kind("ASCII_59")
SCONST = _kind("SCONST")
_IDENT = _kind("IDENT")
FETCH = _kind("FETCH")
FIRST_OR_NEXT = frozenset({_kind("FIRST_P"), _kind("NEXT")})
#: Literal tokens that a line break followed by another quoted string
#: continues (PostgreSQL joins the two into one constant).
QUOTED_LITERALS = frozenset(map(_kind, ("SCONST", "USCONST", "BCONST", "XCONST")))
#: Keywords without which a statement can hold no data-modifying statement,
#: INTO clause or row lock anywhere: only a statement that contains one of
#: them needs the walk over its whole tree.
DEEP_CHECK_KEYWORDS = frozenset(
    map(_kind, ("INTO", "INSERT", "UPDATE", "DELETE_P", "MERGE", "SHARE"))
)
#: Tokens that may hold whitespace or line breaks: comments, literals, dollar
#: quotes and quoted identifiers (an IDENT only when it starts with '"').
_HOLDERS = COMMENTS | QUOTED_LITERALS | {_kind("UIDENT")}
_TRAILING = COMMENTS | {SEMICOLON}

# How deep a parse tree can get, read from the tokens alone. libpg_query
# builds and serializes its tree recursively, and so does Python's JSON
# decoder: a long chain like 1+1+...+1 (each operator one level deeper) or deep
# nesting overflows the C stack of a thread (measured: "SELECT 1+1+...+1" of
# 1,000 terms crashes the JSON reading in a thread with a 256 KB stack, 400
# terms do not; of nested "(SELECT" 200 levels do not). The estimate counts,
# per open bracket, parenthesis or CASE, the tokens since the last list
# separator that can add a level (operators, keywords, JOIN, UNION, ::, NOT,
# ...), plus LEVEL_COST per open level; identifiers and constants add none,
# and commas, AND, OR (whose chains the parser keeps flat), WHEN, THEN, ELSE
# and ';' start a new chain. It errs on the side of refusing.
MAX_NESTING = 256
LEVEL_COST = 4
_OPENERS = frozenset({40, 91, _kind("CASE")})  # ( [ CASE
_CLOSERS = {41: frozenset({40, _kind("CASE")}), 93: frozenset({91}), _kind("END_P"): frozenset({_kind("CASE")})}
_CHAIN_ENDS = frozenset(
    {44, SEMICOLON} | set(map(_kind, ("AND", "OR", "WHEN", "THEN", "ELSE")))
)
_FLAT = COMMENTS | frozenset(
    {46, _IDENT}  # .
    | set(map(_kind, ("ICONST", "FCONST", "SCONST", "USCONST", "BCONST", "XCONST", "UIDENT", "PARAM")))
)
#: The longest text read, in bytes of UTF-8: the JSON tree is up to about 40
#: times the text, and its decoded form several times that again.
MAX_BYTES = 1 << 20


def nesting(kinds: list[int]) -> int:
    """An upper estimate of the depth of the parse tree of these tokens (see
    MAX_NESTING), in one pass."""
    chains = [0]
    openers = [0]
    total = worst = LEVEL_COST
    flat = _FLAT
    for kind in kinds:
        if kind in flat:
            continue
        if kind in _CHAIN_ENDS:
            total -= chains[-1]
            chains[-1] = 0
        elif kind in _OPENERS:
            chains.append(0)
            openers.append(kind)
            total += LEVEL_COST
        elif kind in _CLOSERS and openers[-1] in _CLOSERS[kind]:
            total -= chains.pop() + LEVEL_COST
            openers.pop()
        else:
            chains[-1] += 1
            total += 1
        if total > worst:
            worst = total
    return worst


def check_nesting(kinds: list[int]) -> None:
    """Raises ParseError when the tree of these tokens could be too deep to
    read safely."""
    if nesting(kinds) > MAX_NESTING:
        raise ParseError(
            f"the statement nests or chains operators deeper than {MAX_NESTING} levels", -1
        )

_MODIFYING = {
    "insert_stmt": "INSERT",
    "update_stmt": "UPDATE",
    "delete_stmt": "DELETE",
    "merge_stmt": "MERGE",
}
_MODIFYING_TYPES = frozenset({"InsertStmt", "UpdateStmt", "DeleteStmt", "MergeStmt"})
#: JSON node names (message names) to the node names used here (field names).
_NODE_NAMES: dict[str, str] = {
    field.json_name: field.name for field in _pb.Node.DESCRIPTOR.fields
}


class SqlSyntaxError(ValueError):
    """PostgreSQL's lexer or parser rejected the text.

    ``message`` is the lexer's or parser's own, ``position`` the 0-based byte
    offset (in the text's UTF-8) of the offending token, -1 when unknown; the
    exception's text may say more (which function refused, say).
    """

    def __init__(self, message: str, position: int, text: str | None = None) -> None:
        super().__init__(message if text is None else text)
        self.message = message
        #: 0-based byte offset of the offending token, -1 when unknown.
        self.position = position


class TooLongError(ValueError):
    """The text is longer than MAX_BYTES."""

    def __init__(self, size: int) -> None:
        super().__init__(f"the text is {size} bytes of UTF-8, more than the {MAX_BYTES} read")
        self.size = size


class LexError(SqlSyntaxError):
    """The text cannot be cut into tokens (an unterminated quote or comment)."""


class ParseError(SqlSyntaxError):
    """The tokens do not form valid statements."""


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


def _error(exc: Exception) -> tuple[str, int]:
    """Message and 0-based byte position of a PgQueryError."""
    message: str = getattr(exc, "message", str(exc))
    cursor: int = getattr(exc, "cursorpos", 0)
    return message, cursor - 1 if cursor > 0 else -1


def _scan(text: bytes) -> Any:
    if b"\0" in text:
        raise LexError("the text contains a NUL character", text.index(b"\0"))
    try:
        return _postgast.scan(text.decode("utf-8")).tokens
    except _PgQueryError as exc:
        raise LexError(*_error(exc)) from None


def scan(text: bytes) -> list[Token]:
    """The tokens of ``text``, comments included, in order.

    Raises LexError for text PostgreSQL's lexer rejects, and for a NUL byte,
    which the server never accepts in a statement (and which would cut the
    text short on its way into the C library).
    """
    return [(t.token, t.start, t.end) for t in _scan(text)]


@dataclass(frozen=True, slots=True)
class Scan:
    """What normalizing needs of a text's tokens, read in one pass.

    ``holders``: the tokens that may hold whitespace (comments, literals,
    dollar quotes, quoted identifiers), in order; every other token is free of
    whitespace. ``start``/``end``: the span from the first token to the last,
    ``code_end``: the end of the last token that is neither a comment nor
    ``;`` (-1 when there is none), ``kinds``: every token kind present.
    """

    holders: list[Token]
    start: int
    end: int
    code_end: int
    kinds: frozenset[int]
    nesting: int


def scan_holders(text: bytes) -> Scan:
    """Like ``scan``, but keeping only what ``Scan`` holds.

    Reading a field of a token costs more than anything else done with it,
    so only the kinds are read of every token; spans only of the few tokens
    that matter.
    """
    tokens = _scan(text)
    if not tokens:
        return Scan([], 0, 0, -1, frozenset(), 0)
    kinds = [token.token for token in tokens]
    # The holders' indices, by a test of every kind that runs in C.
    indices = list(compress(range(len(kinds)), map(_HOLDERS.__contains__, kinds)))
    if b'"' in text:  # else no IDENT can be a quoted identifier
        indices = sorted(
            indices
            + [
                i
                for i in compress(range(len(kinds)), map(_IDENT.__eq__, kinds))
                if text[tokens[i].start] == 0x22
            ]
        )
    picked = [tokens[i] for i in indices]
    code_end = -1
    for i in range(len(kinds) - 1, -1, -1):
        if kinds[i] not in _TRAILING:
            code_end = tokens[i].end
            break
    return Scan(
        [(t.token, t.start, t.end) for t in picked],
        tokens[0].start,
        tokens[-1].end,
        code_end,
        frozenset(kinds),
        nesting(kinds),
    )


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
    return [_statement_json(raw.get("stmt", {}), flags, deep) for raw in statements]


@dataclass(frozen=True, slots=True)
class Tree:
    """A text's JSON tree with every byte offset set to 0, and its statements
    decoded: two trees compare equal where the texts differ only in layout."""

    text: str
    statements: list[dict[str, Any]]


def tree(text: bytes) -> Tree:
    """The tree of ``text`` (see ``Tree``). Raises ParseError."""
    zeroed = _offsets_zeroed(_json_tree(text))
    try:
        found: list[dict[str, Any]] = json.loads(zeroed).get("stmts", [])
    except (RecursionError, ValueError):
        raise ParseError("the parse tree cannot be read", -1) from None
    return Tree(zeroed, [raw.get("stmt", {}) for raw in found])


# ---------------------------------------------------------------------------
# The JSON tree: the one-statement check of resize, and its verification.
#
# In libpg_query's JSON, keys are field or node names, written in a fixed
# order, and a string holds no unescaped '"': a text like '"InsertStmt":' can
# only be a key. So whether a tree holds a node or a field anywhere is a
# substring test, and two trees that differ only in their byte offsets have
# the same JSON once every offset is set to 0.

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
    result = _lib.pg_query_parse(text)
    try:
        _check_error(result)
        tree: bytes = result.parse_tree
    except _PgQueryError as exc:
        raise ParseError(*_error(exc)) from None
    finally:
        _lib.pg_query_free_parse_result(result)
    return tree.decode("utf-8")


def _offsets_zeroed(tree: str) -> str:
    return _OFFSETS.sub(r'"\1":0', tree)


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


def read(text: bytes, *, deep: bool, checked: bool = False) -> Reading:
    """The statements of ``text``, with ``deep`` searched whole for
    data-modifying statements, INTO clauses and row locks (as ``parse``);
    ORDER BY positions of the top level only. ``checked``: the caller has
    checked the text's size and nesting. Raises ParseError."""
    tree = _json_tree(text, checked=checked)
    try:
        found = _one_select(tree)
        if found is None:
            statements = json.loads(tree).get("stmts", [])
            flags = _flags(tree)
            return Reading(
                tuple(_statement_json(raw.get("stmt", {}), flags, False) for raw in statements),
                None,
                functions(tree),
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
    statement = Statement("select_stmt", _query_json(select, *flags), _positions_json(select))
    return Reading((statement,), _limit_site(tree, members, tail), functions(tree))


def functions(tree: str) -> frozenset[str]:
    """The names (the last part of each, as the parser folded it) of every
    function a JSON tree calls."""
    names = set()
    at = tree.find(_FUNCNAME)
    while at >= 0:
        value, end = _decode_value(tree, at + len(_FUNCNAME))
        if value:
            names.add(str(value[-1].get("String", {}).get("sval", "")))
        at = tree.find(_FUNCNAME, end)
    return frozenset(names)


_FUNCNAME = '"funcname":'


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
    return _bound_json(fields["limitCount"])


def _statement_json(node: dict[str, Any], flags: tuple[bool, bool, bool], deep: bool) -> Statement:
    """One statement's summary; ``flags`` are those of the whole tree (read
    once: reading them per statement made many statements quadratic)."""
    json_name = next(iter(node), "")
    name = _NODE_NAMES.get(json_name, "")
    inner: dict[str, Any] = node.get(json_name, {})
    positions = _deep_positions(node) if deep else ()
    if name != "select_stmt":
        return Statement(name, None, positions)
    if not deep:
        positions = _positions_json(inner)
    return Statement(name, _query_json(inner, *flags), positions)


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
                positions.extend(_positions_json(select))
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


def _query_json(select: dict[str, Any], modifying: bool, into: bool, locking: bool) -> Query:
    """The summary of a top-level SELECT; the flags are read by the caller."""
    return Query(
        into=into,
        modifying=modifying,
        locking=locking,
        order_by="sortClause" in select,
        limit=_bound_json(select["limitCount"]) if "limitCount" in select else None,
        offset=_bound_json(select["limitOffset"]) if "limitOffset" in select else None,
        with_ties=select.get("limitOption") == "LIMIT_OPTION_WITH_TIES",
    )


def _bound_json(node: dict[str, Any]) -> Bound:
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


def _positions_json(select: dict[str, Any]) -> tuple[int, ...]:
    """The integer constants among the ORDER BY keys of one SELECT."""
    positions = []
    for key in select.get("sortClause", []):
        const = key.get("SortBy", {}).get("node", {}).get("A_Const", {})
        if "ival" in const:
            positions.append(const["ival"].get("ival", 0))
    return tuple(positions)
