"""resize: a noisy LIMIT that PostgreSQL cannot lose or misread."""

from __future__ import annotations

import functools
import re
from dataclasses import dataclass
from typing import Literal, get_args

from . import _count, _pg
from ._parameters import ParameterError, ReleaseParameters
from ._text import Lexed, lex

Reason = Literal[
    "lex_error",
    "parse_error",
    "too_long",
    "no_statement",
    "multiple_statements",
    "not_a_query",
    "data_modifying",
    "data_modifying_cte",
    "select_into",
    "locking_clause",
    "session_setting",
    "state_changing_function",
    "backslash_in_string",
    "non_ascii_escape_string",
    "limit_not_constant",
    "offset_not_constant",
    "offset_without_order_by",
    "with_ties",
    "non_finite_budget",
    "verification_failed",
]

#: Every ``reason`` an UnboundedQueryError can carry, with what it means.
REASONS: dict[str, str] = {
    "lex_error": "PostgreSQL's lexer rejects the text",
    "parse_error": (
        "PostgreSQL's parser rejects the text, or it nests or chains operators deeper than"
        " is read safely"
    ),
    "too_long": "the text is longer than the companion reads (1 MiB of UTF-8)",
    "no_statement": "the text holds no statement",
    "multiple_statements": "the text holds more than one statement",
    "not_a_query": "the statement is not a query that returns rows (DDL, utility, EXPLAIN...)",
    "data_modifying": "the statement modifies data (INSERT, UPDATE, DELETE, MERGE, RETURNING)",
    "data_modifying_cte": "a WITH entry or subquery modifies data",
    "select_into": "SELECT ... INTO creates a table instead of returning rows",
    "locking_clause": "FOR UPDATE/SHARE takes row locks, which a bound would change",
    "session_setting": "the statement calls set_config, which changes the session's settings",
    "state_changing_function": (
        "the statement calls a built-in function that changes state outside its result"
        " (nextval, advisory locks, pg_notify, large objects, ...) or runs SQL given as text"
        " (query_to_xml, table_to_xml, dblink, ...)"
    ),
    "backslash_in_string": (
        "a plain '...' string holds a backslash, which a session with"
        " standard_conforming_strings off reads as an escape"
    ),
    "non_ascii_escape_string": (
        "an E'...' string holds a non-ASCII character, which a legacy client encoding"
        " can turn into a backslash"
    ),
    "limit_not_constant": (
        "the statement's own LIMIT/FETCH count is not a non-negative integer constant"
    ),
    "offset_not_constant": "the statement's OFFSET is not a non-negative integer constant",
    "offset_without_order_by": (
        "an OFFSET other than 0 without a top-level ORDER BY skips rows that can change"
        " with the bound"
    ),
    "with_ties": "FETCH ... WITH TIES returns more rows than its count",
    "non_finite_budget": "epsilon or sensitivity is infinite: the noise would be no noise",
    "verification_failed": "the rewritten statement did not parse back with the bound in place",
}


class UnboundedQueryError(ValueError):
    """The statement cannot be given a noisy bound safely; nothing was released.

    ``reason`` is one of the keys of ``ruvadarada_sql.REASONS``.
    """

    def __init__(self, reason: Reason, detail: str) -> None:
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


assert set(REASONS) == set(get_args(Reason))


def _refuse(reason: Reason, detail: str = "") -> UnboundedQueryError:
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
    except _pg.TooLongError as exc:
        raise _refuse("too_long", str(exc)) from None
    except _pg.LexError as exc:
        raise _refuse("lex_error", exc.message) from None
    if lexed.nesting > _pg.MAX_NESTING:
        raise _refuse(
            "parse_error",
            f"the statement nests or chains operators deeper than {_pg.MAX_NESTING} levels",
        )
    deep = not _pg.DEEP_CHECK_KEYWORDS.isdisjoint(lexed.kinds)
    try:
        reading = _pg.read(lexed.text, deep=deep, checked=True, watch=_WATCHED)
    except _pg.ParseError as exc:
        raise _refuse("parse_error", exc.message) from None
    statements = reading.statements
    if not statements:
        raise _refuse("no_statement")
    if len(statements) > 1:
        raise _refuse("multiple_statements", f"the text holds {len(statements)} statements")
    if lexed.backslash >= 0:
        raise _refuse(
            "backslash_in_string",
            f"a plain '...' string holds a backslash (byte {lexed.backslash}); write it as"
            " E'...' with the backslash doubled",
        )
    if lexed.non_ascii_escape >= 0:
        raise _refuse(
            "non_ascii_escape_string",
            f"an E'...' string holds a non-ASCII character (byte {lexed.non_ascii_escape})",
        )
    for name in sorted(reading.functions):
        if name in _SESSION_SETTING:
            raise _refuse("session_setting", f"the statement calls {name}")
        if name in _STATE_CHANGING:
            raise _refuse("state_changing_function", f"the statement calls {name}")
    return lexed, statements[0], reading.limit_site


#: Functions that change the session's settings for the rest of the session
#: (SET and RESET are statements of their own, refused as not_a_query).
_SESSION_SETTING = frozenset({"set_config"})
#: Built-in functions that change state beyond the rows a query returns, and
#: that a bound could change or a rollback would not undo: sequences, advisory
#: locks, notifications, large objects, other sessions, the server's files and
#: statistics, replication. Matched by name whatever the schema, so a function
#: of the same name in another schema is refused as well. A user-defined
#: function can do any of this; the companion does not read function bodies.
_STATE_CHANGING = frozenset(
    {
        "nextval",
        "setval",
        "pg_advisory_lock",
        "pg_advisory_lock_shared",
        "pg_try_advisory_lock",
        "pg_try_advisory_lock_shared",
        "pg_advisory_unlock",
        "pg_advisory_unlock_shared",
        "pg_advisory_unlock_all",
        "pg_advisory_xact_lock",
        "pg_advisory_xact_lock_shared",
        "pg_try_advisory_xact_lock",
        "pg_try_advisory_xact_lock_shared",
        "pg_notify",
        "lo_import",
        "lo_export",
        "lo_unlink",
        "lo_create",
        "lo_creat",
        "lo_from_bytea",
        "lo_put",
        "lo_truncate",
        "lo_truncate64",
        "lowrite",
        "lo_open",
        "lo_close",
        "pg_terminate_backend",
        "pg_cancel_backend",
        "pg_reload_conf",
        "pg_rotate_logfile",
        "pg_switch_wal",
        "pg_create_restore_point",
        "pg_promote",
        "pg_backup_start",
        "pg_backup_stop",
        "pg_wal_replay_pause",
        "pg_wal_replay_resume",
        "pg_log_backend_memory_contexts",
        "pg_import_system_collations",
        "pg_stat_reset",
        "pg_stat_reset_shared",
        "pg_stat_reset_single_table_counters",
        "pg_stat_reset_single_function_counters",
        "pg_stat_reset_slru",
        "pg_stat_reset_replication_slot",
        "pg_stat_reset_subscription_stats",
        "pg_create_physical_replication_slot",
        "pg_create_logical_replication_slot",
        "pg_drop_replication_slot",
        "pg_copy_physical_replication_slot",
        "pg_copy_logical_replication_slot",
        "pg_replication_slot_advance",
        "pg_logical_emit_message",
        "pg_logical_slot_get_changes",
        "pg_logical_slot_get_binary_changes",
        "pg_replication_origin_create",
        "pg_replication_origin_drop",
        "pg_replication_origin_advance",
        "pg_replication_origin_session_setup",
        "pg_replication_origin_session_reset",
        "pg_replication_origin_xact_setup",
        "pg_replication_origin_xact_reset",
        "pg_file_write",
        "pg_file_unlink",
        "pg_file_rename",
        "pg_file_sync",
        # Index maintenance runs inside a read-only transaction and a
        # rollback does not undo it; setseed changes the session's random
        # state past the rollback.
        "brin_summarize_new_values",
        "brin_summarize_range",
        "brin_desummarize_range",
        "gin_clean_pending_list",
        "setseed",
    }
)
#: Built-in functions that run SQL given to them as text, or read whole
#: relations: what they run is out of the check's sight (a string can name
#: any of the functions above), and planning evaluates them too. dblink's
#: functions, where the extension is installed, reach another session, so
#: a rollback undoes none of it. No list of names is enough against a role
#: that can create functions or use dblink (see docs/sql-companion.md).
_RUNS_TEXT = frozenset(
    {
        "query_to_xml",
        "query_to_xmlschema",
        "query_to_xml_and_xmlschema",
        "cursor_to_xml",
        "cursor_to_xmlschema",
        "table_to_xml",
        "table_to_xmlschema",
        "table_to_xml_and_xmlschema",
        "schema_to_xml",
        "schema_to_xmlschema",
        "schema_to_xml_and_xmlschema",
        "database_to_xml",
        "database_to_xmlschema",
        "database_to_xml_and_xmlschema",
        "ts_stat",
        "dblink",
        "dblink_exec",
        "dblink_connect",
        "dblink_connect_u",
        "dblink_disconnect",
        "dblink_send_query",
        "dblink_get_result",
        "dblink_is_busy",
        "dblink_cancel_query",
        "dblink_error_message",
        "dblink_get_connections",
        "dblink_get_notify",
        "dblink_open",
        "dblink_fetch",
        "dblink_close",
        "dblink_get_pkey",
        "dblink_build_sql_insert",
        "dblink_build_sql_update",
        "dblink_build_sql_delete",
    }
)
_STATE_CHANGING = _STATE_CHANGING | _RUNS_TEXT
_WATCHED = _SESSION_SETTING | _STATE_CHANGING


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
        # Replace the constant (or ALL / NULL) itself; a negated constant
        # ("- 0", which the parser folds into the constant 0 at the '-'),
        # from its first '-' to its digits.
        start = limit.location
        match = _COUNT_TOKEN.match(lexed.text, start)
        if match is None and lexed.text.startswith(b"-", start):
            match = _negated_count(lexed.text, start)
        if match is None:
            raise _refuse("limit_not_constant", "cannot find the LIMIT count in the text")
        return _Plan(start, match.end(), b"", b"", limit.value)
    # FETCH FIRST ROW ONLY: the count 1 is implied; it goes after FIRST/NEXT.
    tokens = _pg.scan(lexed.text)
    fetch = max((i for i, token in enumerate(tokens) if token[0] == _pg.FETCH), default=-1)
    if 0 <= fetch < len(tokens) - 1 and tokens[fetch + 1][0] in _pg.FIRST_OR_NEXT:
        at = tokens[fetch + 1][2]
        return _Plan(at, at, b" ", b"", limit.value)
    raise _refuse("limit_not_constant", "cannot place a count in this FETCH clause")


def _negated_count(text: bytes, start: int) -> re.Match[bytes] | None:
    """The digits after the '-' signs (and spaces and comments) at ``start``."""
    tokens = [token for token in _pg.scan(text[start:]) if token[0] not in _pg.COMMENTS]
    i = 0
    while i < len(tokens) and tokens[i][0] == 0x2D:  # '-'
        i += 1
    if i == 0 or i == len(tokens):
        return None
    return _COUNT_TOKEN.fullmatch(text, start + tokens[i][1], start + tokens[i][2])


_MAX_COUNT = 2**63 - 1


def _noisy_count(true_count: int, parameters: ReleaseParameters) -> int:
    """true_count plus the release's one truncated Laplace sample, saturated
    at 2**63 - 1 as dp_resize does."""
    return min(true_count + parameters.draw(), _MAX_COUNT)


def _check_arguments(
    sql: object, true_count: object, epsilon: object, delta: object, sensitivity: object
) -> ReleaseParameters:
    """TypeError naming resize for a wrong type; ValueError for a count or a
    parameter out of range; UnboundedQueryError for an infinite epsilon or
    sensitivity. Returns the release's parameters."""
    if not isinstance(sql, str):
        raise TypeError(f"resize: sql must be str, not {type(sql).__name__}")
    if type(true_count) is not int and (
        not isinstance(true_count, int) or isinstance(true_count, bool)
    ):
        raise TypeError(f"resize: true_count must be int, not {type(true_count).__name__}")
    if not 0 <= true_count <= _MAX_COUNT:
        raise ValueError("resize: true_count must be >= 0 and <= 2**63 - 1")
    try:
        return ReleaseParameters(epsilon, delta, sensitivity, who="resize")  # type: ignore[arg-type]
    except ParameterError as exc:
        if exc.infinite and exc.name != "delta":
            raise _refuse("non_finite_budget", exc.condition) from None
        raise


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
            raise _refuse("verification_failed", "the bound is not the statement's top-level LIMIT")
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


@dataclass(frozen=True, slots=True)
class Checked:
    """A statement that resize's checks accept, read once: its normalized
    text, where its bound goes, and what verifies the bounded text.

    It hands out, as the bytes that go to the server, what a release sends:
    ``sql`` (the statement to plan), ``count_sql`` (its rows counted, in a
    reply of fixed width) and ``bounded_sql(count)`` (the statement under its
    noisy bound)."""

    lexed: Lexed
    plan: _Plan
    query: _pg.Query
    site: _pg.LimitSite | None

    @property
    def text(self) -> str:
        return self.lexed.text.decode("utf-8")

    @property
    def sql(self) -> bytes:
        """The normalized statement."""
        return self.lexed.text

    @property
    def count_sql(self) -> bytes:
        """``SELECT`` of the statement's row count (``_count.COUNT``: a text
        of fixed width) over the statement without its ``;`` and trailing
        comments (a comment inside the parentheses would be harmless, a line
        comment cannot occur after normalization)."""
        lexed = self.lexed
        return b"SELECT " + _count.COUNT + b" FROM (" + lexed.text[: lexed.code_end] + b") AS q"

    def bounded_sql(self, count: int) -> bytes:
        """The statement with ``count`` as its top-level bound, verified.
        Raises UnboundedQueryError (``verification_failed``)."""
        plan = self.plan
        text = self.lexed.text
        if plan.own is not None and plan.own <= count:
            # The statement's own bound is already the smaller one.
            return text
        result = text[: plan.start] + plan.before + str(count).encode() + plan.after
        result += text[plan.end :]
        _verify(self.query, result, count, self.site)
        return result

    def bounded(self, count: int) -> str:
        """``bounded_sql(count)`` as a str."""
        return self.bounded_sql(count).decode("utf-8")


def check(sql: str) -> Checked:
    """Read and check ``sql`` as resize does; draws nothing. Raises
    UnboundedQueryError."""
    # Only a plain str is looked up: a subclass may define its own equality.
    if type(sql) is str and len(sql) <= _REMEMBERED_LENGTH:
        lexed, statement, site = _read_remembered(sql)
    else:
        lexed, statement, site = _read(sql)
    plan, query = _plan(lexed, statement)
    return Checked(lexed, plan, query, site)


def resize(
    sql: str,
    true_count: int,
    epsilon: float,
    delta: float,
    sensitivity: float = 1.0,
) -> str:
    """Bound the result of one query by a differentially private row count.

    The count is ``true_count`` plus one truncated Laplace sample drawn by
    ``_ruvadarada.truncated_laplace``, and saturates at 2**63 - 1. epsilon,
    delta and sensitivity are checked as every release's are (ValueError:
    epsilon finite and > 0, delta in (0, 1), sensitivity in [1, 10000]); an
    infinite epsilon or sensitivity is refused (``non_finite_budget``). The
    statement is normalized (see ``normalize``) and checked with PostgreSQL's
    parser before any noise is drawn; the bound is placed as its top-level
    LIMIT, before a trailing ``;`` and trailing comments. A statement's own
    ``LIMIT m`` (or ``FETCH FIRST m ROWS ONLY``) becomes the smaller of m and
    the noisy count, so whenever the noisy count is at least ``true_count``
    the result holds exactly the original's rows.

    The result is meant for a session with ``standard_conforming_strings``
    on and client encoding UTF8 (see ``docs/sql-companion.md``): texts read
    otherwise under other settings are refused.

    Raises UnboundedQueryError (a ValueError) with a ``reason`` when the
    statement cannot be bounded that way; nothing is drawn then. TypeError
    for an argument of the wrong type.
    """
    parameters = _check_arguments(sql, true_count, epsilon, delta, sensitivity)
    checked = check(sql)
    return checked.bounded(_noisy_count(true_count, parameters))
