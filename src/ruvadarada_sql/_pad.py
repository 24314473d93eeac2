"""pad: the padding rewrites, kept only where the statement survives them."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, cast, get_args

import _ruvadarada

from . import _connection, _pg
from ._text import lex

if TYPE_CHECKING:
    import psycopg

Rewrite = Literal[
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
]
#: The ten rewrites of ``_ruvadarada``, in its order.
REWRITES: tuple[Rewrite, ...] = get_args(Rewrite)

_FUNCTIONS: dict[str, Callable[[str], str]] = {
    name: getattr(_ruvadarada, name) for name in REWRITES
}

PadReason = Literal[
    "no_match",
    "inside_token",
    "lex_error",
    "parse_error",
    "not_one_statement",
    "statement_kind_changed",
    "order_by_position",
    "writes_data",
    "changes_result",
    "rejected_by_postgres",
]

#: Every reason a rewrite can be skipped for, with what it means.
PAD_REASONS: dict[str, str] = {
    "no_match": "the rewrite found nothing to change",
    "inside_token": "the splice lands inside a literal, quoted identifier, comment or keyword",
    "lex_error": "PostgreSQL's lexer rejects the padded text",
    "parse_error": "PostgreSQL's parser rejects the padded text",
    "not_one_statement": "the padded text is not exactly one statement",
    "statement_kind_changed": "the padded text is a different kind of statement",
    "order_by_position": "the padding puts ORDER BY 0, a column position PostgreSQL rejects",
    "writes_data": "the rewrite writes a column the statement does not write (pad_col)",
    "changes_result": (
        "the rewrite would change more than the statement's own top-level result columns:"
        " it lands in an INSERT source, a subquery, a CTE, a view body, a set operation, or"
        " shifts a column position or shadows a name"
    ),
    "rejected_by_postgres": "PostgreSQL does not plan the padded statement (EXPLAIN failed)",
}


assert set(PAD_REASONS) == set(get_args(PadReason))


@dataclass(frozen=True, slots=True)
class Skipped:
    """A rewrite that was not kept, with a key of ``PAD_REASONS`` and a detail."""

    rewrite: Rewrite
    reason: PadReason
    detail: str


@dataclass(frozen=True, slots=True)
class PadResult:
    """The padded statement, the rewrites kept (in order) and those skipped."""

    sql: str
    applied: tuple[Rewrite, ...]
    skipped: tuple[Skipped, ...]


@dataclass(frozen=True, slots=True)
class _State:
    text: bytes
    tokens: list[_pg.Token]
    statement: _pg.Statement
    tree: _pg.Tree


#: Rewrites that add a column to the target list they land in, one that adds
#: a join, and the names each brings in.
_ADDS_COLUMN = frozenset({"pad_column", "pad_aggregate", "pad_subquery"})
_WRITES = frozenset({"pad_insert", "pad_update"})
_NAMES: dict[str, tuple[str, ...]] = {
    "pad_column": ("pad_col",),
    "pad_aggregate": ("pad_agg",),
    "pad_subquery": ("pad_col",),
    "pad_join": ("dummy", "rr"),
    "pad_cte": ("dummy_cte",),
}


def _without(fields: dict[str, Any], key: str) -> dict[str, Any]:
    return {k: v for k, v in fields.items() if k != key}


def _has_position(select: dict[str, Any]) -> bool:
    """Whether a top-level ORDER BY, GROUP BY or DISTINCT ON key is a column
    position (an integer constant), which an added column can shift."""
    for key in ("sortClause", "groupClause", "distinctClause"):
        for item in select.get(key, []):
            node = item.get("SortBy", {}).get("node", item) if isinstance(item, dict) else {}
            if isinstance(node, dict) and "ival" in node.get("A_Const", {}):
                return True
    return False


def _shape_only(name: Rewrite, before: _pg.Tree, after: _pg.Tree) -> str | None:
    """None when the rewrite changes nothing but the shape of the statement's
    own result (an added top-level column, or nothing); else what it changes.
    Both trees have their byte offsets zeroed."""
    names = _NAMES.get(name, ())
    for added in names:
        if f':"{added}"' in before.text:  # any name or string equal to it
            return f"the statement already names {added}"
    if name == "pad_cte" or name not in _ADDS_COLUMN and name != "pad_join":
        # pad_cte adds an unused WITH entry (no name of the statement's can
        # now mean it); the others add comments or always-true conditions.
        return None
    old, new = before.statements[0], after.statements[0]
    select = old.get("SelectStmt")
    padded = new.get("SelectStmt")
    if not isinstance(select, dict) or not isinstance(padded, dict):
        return "it does not land in a SELECT's own result"
    if select.get("op", "SETOP_NONE") != "SETOP_NONE" or "intoClause" in select:
        return "it lands in a set operation or a SELECT INTO"
    if _has_position(select):
        return "an ORDER BY, GROUP BY or DISTINCT ON position could shift"
    if name == "pad_join":
        old_from, new_from = select.get("fromClause", []), padded.get("fromClause", [])
        if _without(select, "fromClause") != _without(padded, "fromClause") or not old_from:
            return "it does not join at the statement's own FROM clause"
        join = new_from[-1].get("JoinExpr", {}) if len(new_from) == len(old_from) else {}
        if (
            new_from[:-1] != old_from[:-1]
            or join.get("jointype") != "JOIN_LEFT"
            or join.get("larg") != old_from[-1]
        ):
            return "it does not join at the statement's own FROM clause"
        return None
    old_list, new_list = select.get("targetList", []), padded.get("targetList", [])
    if _without(select, "targetList") != _without(padded, "targetList"):
        return "it changes more than the statement's own result columns"
    if len(new_list) != len(old_list) + 1 or not any(
        new_list[:i] + new_list[i + 1 :] == old_list for i in range(len(new_list))
    ):
        return "it changes more than the statement's own result columns"
    return None


def _words(state: _State) -> list[tuple[int, bytes]]:
    text = state.text
    return [(kind, text[start:end]) for kind, start, end in state.tokens]


def _keeps_every_token(old: list[tuple[int, bytes]], new: list[tuple[int, bytes]]) -> bool:
    """Every token of ``old`` is in ``new``, unchanged and in order: what the
    rewrite added sits between tokens (``pad_query`` adds at both ends)."""
    remaining = iter(new)
    return all(any(token == candidate for candidate in remaining) for token in old)


def _code_end(state: _State) -> int:
    """Byte offset after the last token that is neither a comment nor ``;``."""
    for kind, _, end in reversed(state.tokens):
        if kind not in _pg.COMMENTS and kind != _pg.SEMICOLON:
            return end
    return 0


def _one(text: bytes) -> _pg.Statement:
    statements = _pg.parse(text, deep=True)
    if len(statements) != 1:
        raise _pg.ParseError(f"the text holds {len(statements)} statements", -1)
    return statements[0]


#: How long one EXPLAIN may take: planning evaluates constant expressions and
#: functions declared immutable, which can take any time.
EXPLAIN_TIMEOUT_MS = _connection.EXPLAIN_TIMEOUT_MS


def _explain(connection: psycopg.Connection[Any], text: bytes, timeout_ms: int) -> str | None:
    """None when PostgreSQL plans ``text``, else its first error line.

    Through the connection guard: one statement per message in the extended
    protocol (the text cannot smuggle a second one, however the session reads
    its strings), under a statement timeout, in a transaction or savepoint
    that is always rolled back."""
    import psycopg

    try:
        # Read only: planning evaluates functions of constant arguments, and
        # a rollback does not undo what some of them do (nextval).
        with _connection.checked_transaction(connection, read_only=True, who="pad"):
            _connection.plan(connection, text, timeout_ms=timeout_ms, who="pad")
    except psycopg.Error as exc:
        return str(exc).partition("\n")[0] or type(exc).__name__
    return None


def _try(
    state: _State, name: Rewrite, connection: psycopg.Connection[Any] | None, timeout_ms: int
) -> _State | Skipped:
    original = state.text.decode("utf-8")
    if name == "pad_join":
        # It appends: give it the statement without its trailing ';' and
        # comments, which then follow the join.
        cut = len(state.text[: _code_end(state)].decode("utf-8"))
        padded = _FUNCTIONS[name](original[:cut]) + original[cut:]
    else:
        padded = _FUNCTIONS[name](original)
    if padded == original:
        return Skipped(name, "no_match", PAD_REASONS["no_match"])
    text = padded.encode("utf-8")
    try:
        tokens = _pg.scan(text)
    except _pg.LexError as exc:
        return Skipped(name, "lex_error", exc.message)
    if not _keeps_every_token(_words(state), [(k, text[a:b]) for k, a, b in tokens]):
        return Skipped(name, "inside_token", PAD_REASONS["inside_token"])
    try:
        statements = _pg.parse(text, deep=True)
    except _pg.ParseError as exc:
        return Skipped(name, "parse_error", exc.message)
    if len(statements) != 1:
        return Skipped(name, "not_one_statement", f"{len(statements)} statements")
    statement = statements[0]
    if statement.node != state.statement.node:
        return Skipped(
            name, "statement_kind_changed", f"{state.statement.node} became {statement.node}"
        )
    if 0 in statement.order_by_positions and 0 not in state.statement.order_by_positions:
        return Skipped(name, "order_by_position", PAD_REASONS["order_by_position"])
    if name in _WRITES:
        return Skipped(name, "writes_data", PAD_REASONS["writes_data"])
    try:
        tree = _pg.decode_tree(text)
    except _pg.ParseError as exc:
        return Skipped(name, "parse_error", exc.message)
    change = _shape_only(name, state.tree, tree)
    if change is not None:
        return Skipped(name, "changes_result", change)
    if connection is not None:
        error = _explain(connection, text, timeout_ms)
        if error is not None:
            return Skipped(name, "rejected_by_postgres", error)
    return _State(text, tokens, statement, tree)


# The largest statement_timeout PostgreSQL takes, in milliseconds.
_MAX_TIMEOUT_MS = 2**31 - 1


def _rewrites(sql: object, rewrites: object, timeout_ms: object) -> list[Rewrite]:
    """The rewrites ``pad`` was asked for, in order, once its arguments pass:
    TypeError (naming pad) for an argument of the wrong type, ValueError for
    an unknown rewrite or a timeout that is not positive."""
    if not isinstance(sql, str):
        raise TypeError(f"pad: sql must be str, not {type(sql).__name__}")
    if isinstance(rewrites, (str, bytes)):
        raise TypeError("pad: rewrites must be an iterable of rewrite names, not a single str")
    try:
        given = list(rewrites)  # type: ignore[call-overload]  # checked here
    except TypeError:
        raise TypeError(
            f"pad: rewrites must be an iterable of rewrite names, not {type(rewrites).__name__}"
        ) from None
    if type(timeout_ms) is not int:
        raise TypeError(f"pad: timeout_ms must be int, not {type(timeout_ms).__name__}")
    if not 0 < timeout_ms <= _MAX_TIMEOUT_MS:
        raise ValueError(f"pad: timeout_ms must be in [1, {_MAX_TIMEOUT_MS}]")
    names: list[Rewrite] = []
    for name in given:
        if not isinstance(name, str):
            raise TypeError(f"pad: a rewrite name must be str, not {type(name).__name__}")
        if name not in _FUNCTIONS:
            raise ValueError(
                f"pad: unknown rewrite {name!r}; expected one of {', '.join(REWRITES)}"
            )
        names.append(cast(Rewrite, name))
    return names


def pad(
    sql: str,
    rewrites: Iterable[Rewrite],
    connection: psycopg.Connection[Any] | None = None,
    *,
    timeout_ms: int = EXPLAIN_TIMEOUT_MS,
) -> PadResult:
    """Apply padding rewrites in turn, keeping each only where it is safe.

    The statement is first normalized (see ``normalize``), so the rewrites'
    fixed search texts meet single spaces. A rewrite is kept when its splice
    lands between tokens (every token of the statement is still there, in
    order), the result is still one statement of the same kind, it writes
    nothing the statement does not write (``pad_insert`` and ``pad_update``
    never qualify), it changes nothing but the statement's own top-level
    result columns (read from the parse trees: not an INSERT source, a
    subquery, CTE or view body, a set operation), and, with a psycopg 3
    ``connection``, PostgreSQL plans it. ``pad_join`` is given the statement
    without its trailing ``;`` and comments. Skipped rewrites come back with a
    key of ``PAD_REASONS``.

    The connection goes through the companion's guard
    (``standard_conforming_strings`` on, client encoding UTF8, a usable
    transaction); each ``EXPLAIN`` is one statement in the extended protocol,
    under a statement timeout of ``timeout_ms``, inside a transaction or
    savepoint that is always rolled back, so the connection is left as it
    was. Planning can run functions declared immutable (see the docs).

    Raises TypeError (naming pad) for arguments of the wrong type, a
    connection that is not a psycopg 3 Connection included; ValueError for an
    unknown rewrite name, a connection the guard refuses, a statement
    PostgreSQL does not plan before any padding, and SqlSyntaxError (a
    ValueError) for text that is not exactly one statement PostgreSQL's
    parser accepts.
    """
    names = _rewrites(sql, rewrites, timeout_ms)
    checked = None if connection is None else _connection.guard(connection, "pad")
    try:
        text = lex(sql).text
        state = _State(text, _pg.scan(text), _one(text), _pg.decode_tree(text))
    except _pg.TooLongError as exc:
        raise ValueError(f"pad: {exc}") from None
    except _pg.SqlSyntaxError as exc:
        raise _pg.SqlSyntaxError(
            exc.message, exc.position, f"pad: not one statement PostgreSQL accepts: {exc.message}"
        ) from None
    if checked is not None:
        error = _explain(checked, state.text, timeout_ms)
        if error is not None:
            raise ValueError(f"pad: PostgreSQL does not plan the statement: {error}")
    applied: list[Rewrite] = []
    skipped: list[Skipped] = []
    for name in names:
        outcome = _try(state, name, checked, timeout_ms)
        if isinstance(outcome, Skipped):
            skipped.append(outcome)
        else:
            state = outcome
            applied.append(name)
    return PadResult(state.text.decode("utf-8"), tuple(applied), tuple(skipped))
