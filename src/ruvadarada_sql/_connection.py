"""The one guard for every PostgreSQL connection the companion uses.

A statement the companion checked is read by the server under the session's
own settings, so a connection is used only when the server reads text as the
companion does (``standard_conforming_strings`` on, client encoding UTF-8),
and every statement goes through the extended query protocol, where one
message holds exactly one statement whatever the text says: a string the
server reads differently can change a value, never add a statement.

- ``guard(connection, who)``: the connection, typed, or TypeError/ValueError
  naming ``who``; ``guard(connection, who, own_transactions=True)`` for a
  connection that runs only fixed statements in transactions of its own (the
  ledger's).
- ``execute(connection, statement, params)``: one statement, extended
  protocol.
- ``checked_transaction(connection)``: a transaction (or a savepoint inside
  the caller's open one) that is always rolled back, for checks.
- ``planning(text, timeout_ms)`` and ``plan(connection, text, timeout_ms=)``:
  the statements that have PostgreSQL plan a text, and running them.
- ``Snapshot(connection, who)``: a release's read-only transaction, whose
  statements go out in batches, one round trip each (pipeline mode).

psycopg 3 is imported only when a connection is used: ``import
ruvadarada_sql`` works without it.
"""

from __future__ import annotations

import itertools
import os
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Final

if TYPE_CHECKING:
    import psycopg

#: The isolation levels ``checked_transaction`` accepts.
ISOLATION_LEVELS = frozenset({"read committed", "repeatable read", "serializable"})

#: How long planning one statement may take: planning evaluates constant
#: expressions and functions declared immutable or stable, which can take any
#: time.
EXPLAIN_TIMEOUT_MS = 5000

#: A statement to send: its text alone, or its text and psycopg's parameters.
Statement = bytes | tuple[bytes, Sequence[Any]]


def guard(
    connection: object, who: str, *, own_transactions: bool = False
) -> psycopg.Connection[Any]:
    """``connection`` when the companion may use it.

    TypeError (naming ``who``) when it is not a psycopg 3 ``Connection``
    (psycopg missing included); ValueError when it is closed, its transaction
    has failed, or the server reads text other than as the companion does:
    ``standard_conforming_strings`` off (a backslash in ``'...'`` escapes) or
    a client encoding other than UTF8 (in SJIS or EUC_JP a multibyte
    character can end in the byte of a backslash). Both settings are reported
    by the server on every change, so checking them costs no round trip.

    With ``own_transactions`` (the ledger's connection) it checks what a user
    needs that runs and commits transactions of its own and sends only fixed
    statements with parameters: open, not failed and idle (ValueError inside
    an open transaction, which it would commit or join); how the server reads
    text does not matter there.
    """
    try:
        import psycopg
    except ModuleNotFoundError:
        raise TypeError(
            f"{who}: connection must be a psycopg 3 Connection (psycopg is not installed)"
        ) from None
    if not isinstance(connection, psycopg.Connection):
        raise TypeError(
            f"{who}: connection must be a psycopg 3 Connection, not {type(connection).__name__}"
        )
    from psycopg import pq

    if connection.closed:
        raise ValueError(f"{who}: the connection is closed")
    info = connection.info
    status = info.transaction_status
    if status == pq.TransactionStatus.INERROR:
        raise ValueError(f"{who}: the connection's transaction has failed; roll it back first")
    if own_transactions and status != pq.TransactionStatus.IDLE:
        raise ValueError(
            f"{who}: the connection is not idle ({status.name}): each call commits a"
            " transaction of its own, and must never commit or join one of the caller's."
            " Give it a connection of its own."
        )
    if status not in (pq.TransactionStatus.IDLE, pq.TransactionStatus.INTRANS):
        raise ValueError(f"{who}: the connection is busy or broken ({status.name})")
    if own_transactions:
        return connection
    strings = info.parameter_status("standard_conforming_strings")
    if strings != "on":
        raise ValueError(
            f"{who}: the connection has standard_conforming_strings = {strings}; it must be on"
        )
    encoding = info.parameter_status("client_encoding")
    if encoding != "UTF8":
        raise ValueError(f"{who}: the connection's client_encoding is {encoding}; it must be UTF8")
    return connection


def _send(
    connection: psycopg.Connection[Any], statement: bytes | str, params: Sequence[Any] | None
) -> psycopg.Cursor[Any]:
    """One statement through the extended protocol: in pipeline mode psycopg
    always sends Parse/Bind/Execute, and the server refuses a text of several
    statements there ("cannot insert multiple commands into a prepared
    statement"). The pipeline ends (and the results arrive) before this
    returns."""
    (cursor,) = _batch(connection, [(statement, params)], callers_rows=True)
    return cursor


def execute(
    connection: object,
    statement: bytes | str,
    params: Sequence[Any] | None = None,
    *,
    who: str = "ruvadarada_sql",
) -> psycopg.Cursor[Any]:
    """Run exactly one statement and return its cursor (rows fetched).

    ``params`` are psycopg's (``%s`` placeholders); without them the text is
    sent as it is. Raises psycopg's errors for what the server refuses; a
    statement that needs a timeout of its own goes through ``plan`` or a
    ``Snapshot``.
    """
    return _send(guard(connection, who), statement, params)


@contextmanager
def checked_transaction(
    connection: object,
    *,
    read_only: bool = False,
    isolation: str | None = None,
    who: str = "ruvadarada_sql",
) -> Iterator[psycopg.Connection[Any]]:
    """A transaction for checks, always rolled back; yields the connection.

    On an idle connection (autocommit or not) it is a transaction of its own;
    inside the caller's open transaction, a savepoint. Either way it is rolled
    back on leaving, so what ran inside, settings changed with ``SET`` or
    ``set_config`` included, is undone and the caller's transaction is as it
    was. ``read_only`` makes it ``READ ONLY``; ``isolation`` (one of
    ``ISOLATION_LEVELS``) sets its level, which the server allows only in a
    transaction of its own: ValueError inside the caller's open transaction.
    What the rollback cannot undo: sequences advanced (``nextval``), and
    anything a function does outside the database.
    """
    conn = guard(connection, who)
    from psycopg import pq

    if isolation is not None:
        if isolation.lower() not in ISOLATION_LEVELS:
            raise ValueError(
                f"{who}: isolation must be one of {', '.join(sorted(ISOLATION_LEVELS))}, "
                f"not {isolation!r}"
            )
        if conn.info.transaction_status != pq.TransactionStatus.IDLE:
            raise ValueError(f"{who}: cannot set an isolation level inside an open transaction")
    with conn.transaction(force_rollback=True):
        if isolation is not None:
            _send(conn, f"SET TRANSACTION ISOLATION LEVEL {isolation.upper()}", None)
        if read_only:
            _send(conn, "SET TRANSACTION READ ONLY", None)
        yield conn


# Where planning keeps the caller's timeout while it runs under its own: a
# placeholder setting, local to the transaction (or savepoint) around it.
_SAVED_TIMEOUT: Final = "ruvadarada_sql.statement_timeout"


def planning(text: bytes, timeout_ms: int | None) -> list[Statement]:
    """The statements that have PostgreSQL plan ``text`` (``EXPLAIN``, plan
    only), under a statement timeout of ``timeout_ms`` when it is given.

    The timeout is set for the transaction and the caller's restored after
    the ``EXPLAIN``, all on the server, so the statements can share one round
    trip. They must run inside a transaction (or savepoint) that is rolled
    back afterwards: where the ``EXPLAIN`` fails, the caller's timeout comes
    back with that rollback.
    """
    explain = b"EXPLAIN " + text
    if timeout_ms is None:
        return [explain]
    if type(timeout_ms) is not int or timeout_ms <= 0:
        raise ValueError(f"timeout_ms must be a positive int, not {timeout_ms!r}")
    return [
        (
            b"SELECT pg_catalog.set_config(%s, pg_catalog.current_setting('statement_timeout'),"
            b" true)",
            [_SAVED_TIMEOUT],
        ),
        (b"SELECT pg_catalog.set_config('statement_timeout', %s, true)", [f"{timeout_ms}ms"]),
        explain,
        (
            b"SELECT pg_catalog.set_config('statement_timeout',"
            b" pg_catalog.current_setting(%s), true)",
            [_SAVED_TIMEOUT],
        ),
    ]


def _batch(
    connection: psycopg.Connection[Any],
    statements: Sequence[Statement],
    *,
    callers_rows: bool = False,
) -> list[Any]:
    """Every statement in one pipeline: one round trip, one statement per
    protocol message. The first error is raised once all results are in;
    the statements after it did not run. Rows come as plain tuples, or with
    ``callers_rows`` in the connection's own row factory."""
    import psycopg
    from psycopg.rows import tuple_row

    if not psycopg.Pipeline.is_supported():
        raise ValueError("ruvadarada_sql: the connection needs pipeline mode (libpq 14 or later)")
    cursors = []
    with connection.pipeline():
        for statement in statements:
            text, params = statement if isinstance(statement, tuple) else (statement, None)
            cursor = (
                connection.cursor() if callers_rows else connection.cursor(row_factory=tuple_row)
            )
            cursor.execute(text, params)
            cursors.append(cursor)
    return cursors


def plan(
    connection: object, text: bytes, *, timeout_ms: int | None, who: str = "ruvadarada_sql"
) -> None:
    """Have PostgreSQL plan ``text`` (``planning``), in one round trip.
    Raises psycopg's error when it does not. Must run inside a transaction or
    savepoint that is rolled back afterwards (``checked_transaction``)."""
    conn = guard(connection, who)
    for cursor in _batch(conn, planning(text, timeout_ms)):
        cursor.close()


_savepoints = itertools.count(1)
_cursors = itertools.count(1)


def server_cursor(statement: bytes, rows: int) -> tuple[bytes, bytes]:
    """The statements that declare a server-side cursor for ``statement``
    (a query; its name unique in the process, so that two snapshots on one
    connection never meet) and that fetch its next ``rows`` rows. The cursor
    ends with the transaction or savepoint it was declared in."""
    name = b"ruvadarada_rows_%d" % next(_cursors)
    declare = b"DECLARE " + name + b" NO SCROLL CURSOR FOR " + statement
    return declare, b"FETCH FORWARD %d FROM %s" % (rows, name)


class Snapshot:
    """A release's read-only transaction on a connection, sent in batches.

    ``send(statements)`` sends one batch and waits for its results: one
    round trip, one statement per protocol message. The first batch opens
    the transaction as well: on an idle connection ``REPEATABLE READ, READ
    ONLY`` of its own (a connection without autocommit opens it through
    psycopg, which costs one round trip more), inside the caller's open
    transaction a read-only savepoint at the caller's isolation level.
    ``send(statements, last=True)`` also rolls it back in the same round
    trip, and ``close()`` rolls back what is still open; after a batch that
    failed, the rollback goes again in a batch of its own.
    """

    def __init__(self, connection: object, who: str) -> None:
        from psycopg import pq

        conn = guard(connection, who)
        self._connection = conn
        self._who = who
        # A forked child shares the parent's socket: it never sends on it.
        self._pid = os.getpid()
        self._open = False
        self._closed = False
        if conn.info.transaction_status == pq.TransactionStatus.IDLE:
            self._savepoint: bytes | None = None
            if conn.autocommit:
                self._opening: list[Statement] = [
                    b"BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"
                ]
            else:
                # psycopg begins the transaction before the first statement.
                self._opening = [b"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"]
            self._closing: list[Statement] = [b"ROLLBACK"]
        else:
            name = b"ruvadarada_release_%d" % next(_savepoints)
            self._savepoint = name
            self._opening = [b"SAVEPOINT " + name, b"SET TRANSACTION READ ONLY"]
            self._closing = [b"ROLLBACK TO SAVEPOINT " + name, b"RELEASE SAVEPOINT " + name]

    @property
    def connection(self) -> psycopg.Connection[Any]:
        return self._connection

    @property
    def closed(self) -> bool:
        return self._closed

    def send(
        self, statements: Sequence[Statement], *, last: bool = False, callers_rows: bool = False
    ) -> list[Any]:
        """The cursors of ``statements`` (results fetched), sent in one round
        trip; with ``last``, the snapshot is rolled back in the same one. The
        rows are plain tuples, or with ``callers_rows`` in the connection's
        own row factory (for the rows a release hands out)."""
        if self._closed:
            raise ValueError(f"{self._who}: the release's transaction is already closed")
        if os.getpid() != self._pid:
            self._closed = True
            raise RuntimeError(
                f"{self._who}: this release was begun in process {self._pid}; a forked"
                " process never sends on the connection it inherited"
            )
        batch = list(statements)
        opening = 0
        if not self._open:
            guard(self._connection, self._who)
            opening = len(self._opening)
            batch[:0] = self._opening
            self._open = True
        if last:
            batch += self._closing
        try:
            cursors = _batch(self._connection, batch, callers_rows=callers_rows)
        except BaseException:
            self._rollback_after_failure()
            raise
        if last:
            self._closed = True
            for cursor in cursors[len(cursors) - len(self._closing) :]:
                cursor.close()
            cursors = cursors[: len(cursors) - len(self._closing)]
        for cursor in cursors[:opening]:
            cursor.close()
        return cursors[opening:]

    def close(self) -> None:
        """Roll back what is still open; idempotent."""
        if self._closed:
            return
        if not self._open or os.getpid() != self._pid:
            self._closed = True
            return
        self.send((), last=True)

    def _rollback_after_failure(self) -> None:
        """The rollback, alone, after a batch that failed (the statements
        after the failing one, a rollback among them, did not run). Where
        the connection is gone there is nothing left to roll back, and the
        batch's own error is the one to see."""
        import psycopg
        from psycopg import pq

        self._closed = True
        connection = self._connection
        if connection.closed or connection.broken:
            return
        status = connection.info.transaction_status
        if status not in (pq.TransactionStatus.INTRANS, pq.TransactionStatus.INERROR):
            return  # nothing began, or the connection is in no state to say
        try:
            for cursor in _batch(connection, self._closing):
                cursor.close()
        except psycopg.Error:
            if not (connection.closed or connection.broken):
                raise
