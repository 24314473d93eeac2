"""pad: the padding rewrites, kept only where the statement survives them."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, get_args

import _ruvadarada

from . import _pg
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

#: Every reason a rewrite can be skipped for, with what it means.
PAD_REASONS: dict[str, str] = {
    "no_match": "the rewrite found nothing to change",
    "inside_token": "the splice lands inside a literal, quoted identifier, comment or keyword",
    "lex_error": "PostgreSQL's lexer rejects the padded text",
    "parse_error": "PostgreSQL's parser rejects the padded text",
    "not_one_statement": "the padded text is not exactly one statement",
    "statement_kind_changed": "the padded text is a different kind of statement",
    "order_by_position": "the padding puts ORDER BY 0, a column position PostgreSQL rejects",
    "rejected_by_postgres": "PostgreSQL does not plan the padded statement (EXPLAIN failed)",
}


@dataclass(frozen=True, slots=True)
class Skipped:
    """A rewrite that was not kept, with a key of ``PAD_REASONS`` and a detail."""

    rewrite: Rewrite
    reason: str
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


def _explain(connection: psycopg.Connection[Any], text: bytes) -> str | None:
    """None when PostgreSQL plans ``text``, else its first error line. Runs
    inside a transaction or savepoint that is always rolled back."""
    import psycopg

    try:
        with connection.transaction(force_rollback=True):
            connection.execute(b"EXPLAIN " + text)
    except psycopg.Error as exc:
        return str(exc).partition("\n")[0] or type(exc).__name__
    return None


def _try(
    state: _State, name: Rewrite, connection: psycopg.Connection[Any] | None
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
    if connection is not None:
        error = _explain(connection, text)
        if error is not None:
            return Skipped(name, "rejected_by_postgres", error)
    return _State(text, tokens, statement)


def pad(
    sql: str,
    rewrites: Iterable[Rewrite],
    connection: psycopg.Connection[Any] | None = None,
) -> PadResult:
    """Apply padding rewrites in turn, keeping each only where it is safe.

    The statement is first normalized (see ``normalize``), so the rewrites'
    fixed search texts meet single spaces. A rewrite is kept when its splice
    lands between tokens (every token of the statement is still there, in
    order), the result is still one statement of the same kind, and, with a
    psycopg 3 ``connection``, PostgreSQL plans it: ``EXPLAIN`` runs inside a
    transaction or savepoint that is always rolled back, so the connection is
    left as it was. ``pad_join`` is given the statement without its trailing
    ``;`` and comments. Skipped rewrites come back with a key of
    ``PAD_REASONS``.

    Raises ValueError for an unknown rewrite name, for text that is not
    exactly one statement PostgreSQL's parser accepts, and, with a connection,
    for a statement PostgreSQL does not plan before any padding, or a
    connection whose transaction has failed.
    """
    names = list(rewrites)
    for name in names:
        if name not in _FUNCTIONS:
            raise ValueError(
                f"pad: unknown rewrite {name!r}; expected one of {', '.join(REWRITES)}"
            )
    try:
        text = lex(sql).text
        state = _State(text, _pg.scan(text), _one(text))
    except _pg.SqlSyntaxError as exc:
        raise ValueError(f"pad: not one statement PostgreSQL accepts: {exc.message}") from None
    if connection is not None:
        from psycopg.pq import TransactionStatus

        if connection.info.transaction_status == TransactionStatus.INERROR:
            raise ValueError("pad: the connection's transaction has failed; roll it back first")
        error = _explain(connection, state.text)
        if error is not None:
            raise ValueError(f"pad: PostgreSQL does not plan the statement: {error}")
    applied: list[Rewrite] = []
    skipped: list[Skipped] = []
    for name in names:
        outcome = _try(state, name, connection)
        if isinstance(outcome, Skipped):
            skipped.append(outcome)
        else:
            state = outcome
            applied.append(name)
    return PadResult(state.text.decode("utf-8"), tuple(applied), tuple(skipped))
