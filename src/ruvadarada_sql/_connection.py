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
- ``execute(connection, statement, params, timeout_ms=)``: one statement,
  extended protocol, optionally under a statement timeout that ends with it.
- ``checked_transaction(connection)``: a transaction (or a savepoint inside
  the caller's open one) that is always rolled back, for checks.

psycopg 3 is imported only when a connection is used: ``import
ruvadarada_sql`` works without it.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import psycopg

#: The isolation levels ``checked_transaction`` accepts.
ISOLATION_LEVELS = frozenset({"read committed", "repeatable read", "serializable"})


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
    import psycopg

    if not psycopg.Pipeline.is_supported():
        raise ValueError("ruvadarada_sql: the connection needs pipeline mode (libpq 14 or later)")
    cursor = connection.cursor()
    with connection.pipeline():
        cursor.execute(statement, params)
    return cursor


def execute(
    connection: object,
    statement: bytes | str,
    params: Sequence[Any] | None = None,
    *,
    timeout_ms: int | None = None,
    who: str = "ruvadarada_sql",
) -> psycopg.Cursor[Any]:
    """Run exactly one statement and return its cursor (rows fetched).

    ``params`` are psycopg's (``%s`` placeholders); without them the text is
    sent as it is. With ``timeout_ms`` the statement runs under that
    ``statement_timeout`` inside ``connection.transaction()``: a savepoint in
    the caller's open transaction (where the previous timeout is restored
    afterwards), else a transaction of its own that commits when the
    statement succeeds. Raises psycopg's errors for what the server refuses.
    """
    conn = guard(connection, who)
    if timeout_ms is None:
        return _send(conn, statement, params)
    if type(timeout_ms) is not int or timeout_ms <= 0:
        raise ValueError(f"{who}: timeout_ms must be a positive int, not {timeout_ms!r}")
    with conn.transaction():
        row = _send(conn, "SELECT current_setting('statement_timeout')", None).fetchone()
        before = "0" if row is None else str(row[0])
        _send(conn, "SELECT set_config('statement_timeout', %s, true)", [f"{timeout_ms}ms"])
        cursor = _send(conn, statement, params)
        # A released savepoint keeps a local setting to the transaction's end.
        _send(conn, "SELECT set_config('statement_timeout', %s, true)", [before])
    return cursor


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
