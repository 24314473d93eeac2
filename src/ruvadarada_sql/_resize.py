"""resize: a noisy LIMIT that PostgreSQL cannot lose or misread."""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass

import _ruvadarada

from . import _pg
from ._text import Lexed, lex

#: Every ``reason`` an UnboundedQueryError can carry, with what it means.
REASONS: dict[str, str] = {
    "lex_error": "PostgreSQL's lexer rejects the text",
    "parse_error": "PostgreSQL's parser rejects the text",
    "no_statement": "the text holds no statement",
    "multiple_statements": "the text holds more than one statement",
    "not_a_query": "the statement is not a query that returns rows (DDL, utility, EXPLAIN...)",
    "data_modifying": "the statement modifies data (INSERT, UPDATE, DELETE, MERGE, RETURNING)",
    "data_modifying_cte": "a WITH entry or subquery modifies data",
    "select_into": "SELECT ... INTO creates a table instead of returning rows",
    "locking_clause": "FOR UPDATE/SHARE takes row locks, which a bound would change",
    "limit_not_constant": (
        "the statement's own LIMIT/FETCH count is not a non-negative integer constant"
    ),
    "offset_not_constant": "the statement's OFFSET is not a non-negative integer constant",
    "offset_without_order_by": (
        "an OFFSET other than 0 without a top-level ORDER BY skips rows that can change"
        " with the bound"
    ),
    "with_ties": "FETCH ... WITH TIES returns more rows than its count",
    "verification_failed": "the rewritten statement did not parse back with the bound in place",
}


class UnboundedQueryError(ValueError):
    """The statement cannot be given a noisy bound safely; nothing was released.

    ``reason`` is one of the keys of ``ruvadarada_sql.REASONS``.
    """

    def __init__(self, reason: str, detail: str) -> None:
        super().__init__(f"resize refused ({reason}): {detail}")
        self.reason = reason
        self.detail = detail


@dataclass(frozen=True, slots=True)
class _Plan:
    """Where the bound goes: bytes [start, end) of the normalized text are
    replaced by ``before`` + the count + ``after``. ``own`` is the statement's
    own LIMIT (None when it has none): a count at or above it changes nothing."""

    start: int
    end: int
    before: bytes
    after: bytes
    own: int | None


def _refuse(reason: str, detail: str = "") -> UnboundedQueryError:
    return UnboundedQueryError(reason, detail or REASONS[reason])


# A LIMIT count or ALL / NULL: a number (possibly 0x1F or 1_000) or a word.
_COUNT_TOKEN = re.compile(rb"[0-9A-Za-z_]+")


#: The normalized text, its one statement, and what ``_pg.limit_in`` needs to
#: verify a rewrite of it (None: verify by reading the rewrite afresh).
_Read = tuple[Lexed, _pg.Statement, _pg.LimitSite | None]


def _read(sql: str) -> _Read:
    """Normalize and parse ``sql``, which must hold one statement. Raises
    UnboundedQueryError."""
    try:
        lexed = lex(sql)
    except _pg.LexError as exc:
        raise _refuse("lex_error", exc.message) from None
    deep = not _pg.DEEP_CHECK_KEYWORDS.isdisjoint(lexed.kinds)
    try:
        reading = _pg.read(lexed.text, deep=deep)
    except _pg.ParseError as exc:
        raise _refuse("parse_error", exc.message) from None
    statements = reading.statements
    if not statements:
        raise _refuse("no_statement")
    if len(statements) > 1:
        raise _refuse("multiple_statements", f"the text holds {len(statements)} statements")
    return lexed, statements[0], reading.limit_site


# A pipeline releases the same statements again and again, and what _read
# finds depends on the text alone: the last _REMEMBERED texts of up to
# _REMEMBERED_LENGTH characters keep their reading. A reading holds the JSON
# tree, about 8 times the text (13 KB for the 1.5 KB benchmark query) and at
# most about 40 times (150 KB for 4 KB of "1 + 1 + ..."): 5 MB at most.
# Refusals are not remembered (lru_cache keeps no exception), and the bound is
# placed and verified again on every call.
_REMEMBERED = 32
_REMEMBERED_LENGTH = 4096
_read_remembered = functools.lru_cache(maxsize=_REMEMBERED)(_read)


def _plan(lexed: Lexed, statement: _pg.Statement) -> tuple[_Plan, _pg.Query]:
    """Check the statement and decide where its bound goes; draws nothing."""
    keyword = statement.modifying_keyword
    if keyword is not None:
        raise _refuse("data_modifying", f"{keyword} modifies data")
    query = statement.query
    if query is None:
        raise _refuse("not_a_query", f"a {statement.node} is not a query that returns rows")
    if query.modifying:
        raise _refuse("data_modifying_cte")
    if query.into:
        raise _refuse("select_into")
    if query.locking:
        raise _refuse("locking_clause")
    if query.with_ties:
        raise _refuse("with_ties")
    offset = query.offset
    if offset is not None:
        if offset.kind == "other" or (offset.value is not None and offset.value < 0):
            raise _refuse("offset_not_constant")
        if not query.order_by and offset.value:
            # OFFSET 0 and OFFSET NULL skip nothing, whatever the order.
            raise _refuse("offset_without_order_by")

    return _place(lexed, query), query


def _place(lexed: Lexed, query: _pg.Query) -> _Plan:
    limit = query.limit
    if limit is None:
        # No bound yet: append one after the last code token, so that a
        # trailing ';' and trailing comments stay behind it.
        return _Plan(lexed.code_end, lexed.code_end, b" LIMIT ", b"", None)
    if limit.kind == "other" or (limit.value is not None and limit.value < 0):
        raise _refuse("limit_not_constant")
    if limit.location >= 0:
        # Replace the constant (or ALL / NULL) itself.
        match = _COUNT_TOKEN.match(lexed.text, limit.location)
        if match is None:
            raise _refuse("limit_not_constant", "cannot find the LIMIT count in the text")
        return _Plan(match.start(), match.end(), b"", b"", limit.value)
    # FETCH FIRST ROW ONLY: the count 1 is implied; it goes after FIRST/NEXT.
    tokens = _pg.scan(lexed.text)
    fetch = max((i for i, token in enumerate(tokens) if token[0] == _pg.FETCH), default=-1)
    if 0 <= fetch < len(tokens) - 1 and tokens[fetch + 1][0] in _pg.FIRST_OR_NEXT:
        at = tokens[fetch + 1][2]
        return _Plan(at, at, b" ", b"", limit.value)
    raise _refuse("limit_not_constant", "cannot place a count in this FETCH clause")


def _noisy_count(true_count: int, epsilon: float, delta: float, sensitivity: float) -> int:
    """true_count plus one truncated Laplace sample, drawn by the native
    module (its checks, its engine, its saturation at 2**63 - 1)."""
    clause = _ruvadarada.dp_resize("", true_count, epsilon, delta, sensitivity)
    return int(clause.rpartition(" ")[2])


def _value(bound: _pg.Bound | None) -> tuple[str, int | None] | None:
    return None if bound is None else (bound.kind, bound.value)


def _verify(query: _pg.Query, result: bytes, count: int, site: _pg.LimitSite | None) -> None:
    """The result parses as one query that is the original one with ``count``
    as its top-level LIMIT: same OFFSET, ORDER BY and kind, no WITH TIES.

    Given the original's ``site``, the result's whole parse tree must be the
    original's, byte offsets aside, but for the top-level LIMIT count and
    option."""
    if site is not None:
        try:
            bound = _pg.limit_in(result, site)
        except _pg.ParseError as exc:
            raise _refuse("verification_failed", exc.message) from None
        if bound is None or bound.kind != "integer" or bound.value != count:
            raise _refuse(
                "verification_failed", "the bound is not the statement's top-level LIMIT"
            )
        return
    try:
        statements = _pg.parse(result, deep=False)
    except _pg.ParseError as exc:
        raise _refuse("verification_failed", exc.message) from None
    bounded = statements[0].query if len(statements) == 1 else None
    if (
        bounded is None
        or bounded.limit is None
        or bounded.limit.kind != "integer"
        or bounded.limit.value != count
        or bounded.with_ties
        or _value(bounded.offset) != _value(query.offset)
        or bounded.order_by != query.order_by
        or (bounded.into, bounded.modifying, bounded.locking) != (False, False, False)
    ):
        raise _refuse("verification_failed", "the bound is not the statement's top-level LIMIT")


def resize(
    sql: str,
    true_count: int,
    epsilon: float,
    delta: float,
    sensitivity: float = 1.0,
) -> str:
    """Bound the result of one query by a differentially private row count.

    The count is ``true_count`` plus one truncated Laplace sample drawn by
    ``_ruvadarada`` (its argument checks and ValueError messages apply), and
    saturates at 2**63 - 1. The statement is normalized (see ``normalize``)
    and checked with PostgreSQL's parser before any noise is drawn; the bound
    is placed as its top-level LIMIT, before a trailing ``;`` and trailing
    comments. A statement's own ``LIMIT m`` (or ``FETCH FIRST m ROWS ONLY``)
    becomes the smaller of m and the noisy count, so whenever the noisy count
    is at least ``true_count`` the result holds exactly the original's rows.

    Raises UnboundedQueryError (a ValueError) with a ``reason`` when the
    statement cannot be bounded that way; nothing is drawn then.
    """
    # Only a plain str is looked up: a subclass may define its own equality.
    if type(sql) is str and len(sql) <= _REMEMBERED_LENGTH:
        lexed, statement, site = _read_remembered(sql)
    else:
        lexed, statement, site = _read(sql)
    plan, query = _plan(lexed, statement)
    count = _noisy_count(true_count, epsilon, delta, sensitivity)
    if plan.own is not None and plan.own <= count:
        # The statement's own bound is already the smaller one.
        return lexed.text.decode("utf-8")
    text = lexed.text
    result = text[: plan.start] + plan.before + str(count).encode() + plan.after + text[plan.end :]
    _verify(query, result, count, site)
    return result.decode("utf-8")
