"""ruvadarada_sql against PostgreSQL: every released statement returns exactly
the original's rows under a live bound, or resize refused it; padding with a
connection never hands back a statement the server rejects, and leaves the
connection as it found it.

Every statement runs inside a transaction that is rolled back, so the
corpus's data-modifying statements change nothing.
"""

from __future__ import annotations

import sys
from collections import Counter
from pathlib import Path

import pytest

import ruvadarada_sql as rs

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import sql_corpus  # noqa: E402

psycopg = pytest.importorskip("psycopg", reason="psycopg 3 is not installed")
from psycopg.pq import TransactionStatus  # noqa: E402

pytestmark = pytest.mark.postgres

# With epsilon = 1000 the noise is always 0: the bound is the given count.
EXACT = {"epsilon": 1000.0, "delta": 0.5}


@pytest.fixture(scope="module")
def corpus_dsn(postgres_server):
    dsn = postgres_server.create_database("sql_corpus")
    with psycopg.connect(dsn, autocommit=True) as conn:
        for statement in sql_corpus.SETUP:
            conn.execute(statement)
    return dsn


@pytest.fixture
def conn(corpus_dsn):
    with psycopg.connect(corpus_dsn) as connection:
        yield connection


def rows_of(conn, sql):
    """The rows ``sql`` returns, inside a transaction that is rolled back."""
    with conn.transaction(force_rollback=True):
        return conn.execute(sql.encode()).fetchall()


def plans(conn, sql):
    try:
        with conn.transaction(force_rollback=True):
            conn.execute(b"EXPLAIN " + sql.encode())
    except psycopg.Error as exc:
        return str(exc)
    return None


@pytest.mark.parametrize("case", sql_corpus.BOUNDED, ids=lambda case: case.name)
def test_resize_keeps_exactly_the_rows_under_a_live_bound(conn, case):
    original = rows_of(conn, case.sql)
    n = len(original)

    released = rows_of(conn, rs.resize(case.sql, n, 1.0, 1e-5))
    if case.ordered:
        assert released == original
    else:
        assert Counter(released) == Counter(original)

    # The bound is live: a count below the true one cuts the result there.
    for k in sorted({0, n // 2, n - 1}):
        if 0 <= k < n:
            cut = rows_of(conn, rs.resize(case.sql, k, **EXACT))
            assert len(cut) == k
            if case.ordered:
                assert cut == original[:k]
            else:
                assert not Counter(cut) - Counter(original)


@pytest.mark.parametrize("case", sql_corpus.REFUSED, ids=lambda case: case.name)
def test_resize_refuses_the_rest(case):
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize(case.sql, 3, 1.0, 1e-5)
    assert info.value.reason == case.expect


PADDABLE = [case for case in sql_corpus.CASES if case.expect not in ("multiple_statements",)]


@pytest.mark.parametrize("case", PADDABLE, ids=lambda case: case.name)
def test_padding_with_a_connection_keeps_statements_plannable(conn, case):
    if plans(conn, case.sql) is not None:
        with pytest.raises(ValueError, match="^pad: PostgreSQL does not plan the statement: "):
            rs.pad(case.sql, rs.REWRITES, connection=conn)
        return
    result = rs.pad(case.sql, rs.REWRITES, connection=conn)
    assert plans(conn, result.sql) is None
    assert conn.info.transaction_status == TransactionStatus.IDLE
    assert set(result.applied) | {s.rewrite for s in result.skipped} == set(rs.REWRITES)


@pytest.mark.parametrize(
    "sql, rewrites",
    [
        # One branch of a UNION gets a column the other lacks.
        ("SELECT * FROM regions UNION ALL SELECT * FROM regions", ["pad_column"]),
        # INSERT ... SELECT * gets more expressions than target columns.
        ("INSERT INTO regions SELECT * FROM regions WHERE false", ["pad_column"]),
        # A second dummy_cte of the same name.
        ("WITH a AS (SELECT 1) SELECT * FROM a", ["pad_cte", "pad_cte"]),
        # Columns that the table does not have.
        ("UPDATE orders SET status = 'x' WHERE id = 0", ["pad_update"]),
        ("INSERT INTO regions (id, name) VALUES (100, 'x')", ["pad_insert"]),
    ],
)
def test_only_the_server_catches_some_rewrites(conn, sql, rewrites):
    unchecked = rs.pad(sql, rewrites)
    assert unchecked.applied == tuple(rewrites)
    assert plans(conn, unchecked.sql) is not None

    checked = rs.pad(sql, rewrites, connection=conn)
    assert plans(conn, checked.sql) is None
    assert checked.skipped[-1].reason == "rejected_by_postgres"


@pytest.mark.parametrize("autocommit", [True, False])
def test_pad_leaves_an_idle_connection_idle(corpus_dsn, autocommit):
    with psycopg.connect(corpus_dsn, autocommit=autocommit) as conn:
        result = rs.pad(
            "SELECT * FROM regions UNION ALL SELECT * FROM regions", ["pad_column"], connection=conn
        )
        assert result.skipped[0].reason == "rejected_by_postgres"
        assert conn.info.transaction_status == TransactionStatus.IDLE
        assert conn.autocommit is autocommit
        assert conn.execute("SELECT count(*) FROM regions").fetchone() == (8,)


def test_pad_keeps_the_callers_transaction(conn):
    conn.execute("CREATE TEMP TABLE scratch (a int) ON COMMIT DROP")
    conn.execute("INSERT INTO scratch VALUES (1)")
    result = rs.pad(
        "SELECT * FROM scratch WHERE a = 1", ["pad_column", "pad_delete", "pad_orderby"],
        connection=conn,
    )
    assert result.applied == ("pad_column", "pad_delete")
    # Still the same open transaction, not aborted by a rejected EXPLAIN.
    assert conn.info.transaction_status == TransactionStatus.INTRANS
    assert conn.execute("SELECT a FROM scratch").fetchall() == [(1,)]
    assert rows_of(conn, result.sql) == [(1, 1)]
    conn.rollback()


def test_pad_refuses_a_failed_transaction(conn):
    with pytest.raises(psycopg.errors.DivisionByZero):
        conn.execute("SELECT 1 / 0")
    assert conn.info.transaction_status == TransactionStatus.INERROR
    with pytest.raises(ValueError, match="transaction has failed"):
        rs.pad("SELECT 1", ["pad_query"], connection=conn)
    assert conn.info.transaction_status == TransactionStatus.INERROR
    conn.rollback()


def test_pad_then_resize_on_the_server(conn):
    sql = "SELECT *\nFROM regions;\n-- every region"
    padded = rs.pad(sql, rs.REWRITES, connection=conn)
    assert padded.applied == ("pad_query", "pad_column", "pad_join")
    original = rows_of(conn, padded.sql)
    assert len(original) == 8
    released = rows_of(conn, rs.resize(padded.sql, len(original), 1.0, 1e-5))
    assert Counter(released) == Counter(original)
    assert len(rows_of(conn, rs.resize(padded.sql, 7, **EXACT))) == 7


# --------------------------------------------------------------------------
# The connection guard: every connection the companion uses goes through it.

from ruvadarada_sql import _connection  # noqa: E402


@pytest.mark.parametrize(
    "setting, error, message",
    [
        ("SET standard_conforming_strings = off", ValueError, "standard_conforming_strings = off"),
        ("SELECT set_config('standard_conforming_strings', 'off', false)", ValueError,
         "standard_conforming_strings = off"),
        ("SET client_encoding = 'SJIS'", ValueError, "client_encoding is SJIS"),
        ("SET client_encoding = 'EUC_JP'", ValueError, "client_encoding is EUC_JP"),
        ("SET client_encoding = 'LATIN1'", ValueError, "client_encoding is LATIN1"),
        ("SELECT 1 / 0", ValueError, "transaction has failed"),
    ],
)
def test_the_guard_refuses_a_session_that_reads_text_differently(corpus_dsn, setting, error,
                                                                  message):
    with psycopg.connect(corpus_dsn) as conn:
        with pytest.raises(psycopg.Error) if "/ 0" in setting else _nothing():
            conn.execute(setting)
        with pytest.raises(error, match=f"^who: .*{message}"):
            _connection.guard(conn, "who")


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def test_the_guard_refuses_what_is_not_an_open_connection(corpus_dsn):
    for wrong in ("dbname=x", None, object(), psycopg.connect):
        with pytest.raises(TypeError, match="^who: connection must be a psycopg 3 Connection"):
            _connection.guard(wrong, "who")
    conn = psycopg.connect(corpus_dsn)
    assert _connection.guard(conn, "who") is conn
    conn.close()
    with pytest.raises(ValueError, match="^who: the connection is closed"):
        _connection.guard(conn, "who")


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize(
    "statement",
    [
        "SELECT 1; SELECT 2",
        "SELECT 1; DELETE FROM regions",
        b"SELECT 1;\nCOMMIT",
    ],
)
def test_execute_sends_one_statement_only(corpus_dsn, autocommit, statement):
    with psycopg.connect(corpus_dsn, autocommit=autocommit) as conn:
        with pytest.raises(psycopg.errors.SyntaxError, match="multiple commands"):
            _connection.execute(conn, statement)
        conn.rollback()
        assert conn.execute("SELECT count(*) FROM regions").fetchone() == (8,)
        assert _connection.execute(conn, "SELECT 1; ").fetchall() == [(1,)]
        assert _connection.execute(conn, "SELECT %s::int + 1", [2]).fetchall() == [(3,)]


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("open_transaction", [True, False])
def test_execute_with_a_timeout_restores_the_callers_timeout(corpus_dsn, autocommit,
                                                             open_transaction):
    with psycopg.connect(corpus_dsn, autocommit=autocommit) as conn:
        conn.execute("SET statement_timeout = '7s'")
        conn.commit()
        if autocommit and open_transaction:
            conn.execute("BEGIN")
        if open_transaction:
            conn.execute("SET LOCAL statement_timeout = '9s'")
        expected = "9s" if open_transaction else "7s"
        with pytest.raises(psycopg.errors.QueryCanceled):
            _connection.execute(conn, "SELECT pg_sleep(5)", timeout_ms=100)
        status = conn.info.transaction_status
        assert status == (TransactionStatus.INTRANS if open_transaction else TransactionStatus.IDLE)
        row = _connection.execute(conn, "SELECT current_setting('statement_timeout')",
                                  timeout_ms=1000).fetchone()
        assert row == ("1s",)
        assert conn.execute("SHOW statement_timeout").fetchone() == (expected,)
        conn.rollback()


@pytest.mark.parametrize("autocommit", [True, False])
@pytest.mark.parametrize("open_transaction", [True, False])
def test_a_checked_transaction_is_always_rolled_back(corpus_dsn, autocommit, open_transaction):
    with psycopg.connect(corpus_dsn, autocommit=autocommit) as conn:
        if open_transaction:
            conn.execute("BEGIN" if autocommit else "SELECT 1")
            conn.execute("CREATE TEMP TABLE mine (a int)")
        before = conn.info.transaction_status
        with _connection.checked_transaction(conn, read_only=not open_transaction) as checked:
            checked.execute("SET search_path = nowhere")
            checked.execute("SELECT set_config('work_mem', '1MB', false)")
            if not open_transaction:
                with pytest.raises(psycopg.errors.ReadOnlySqlTransaction):
                    with checked.transaction():
                        checked.execute("UPDATE public.regions SET name = 'gone'")
            else:
                checked.execute("UPDATE public.regions SET name = 'gone'")
        assert conn.info.transaction_status == before
        assert conn.execute("SHOW search_path").fetchone() == ('"$user", public',)
        assert conn.execute("SHOW work_mem").fetchone() == ("4MB",)
        assert conn.execute("SELECT count(*) FROM regions WHERE name = 'gone'").fetchone() == (0,)
        if open_transaction:
            conn.execute("SELECT * FROM mine")  # the caller's work is intact
        conn.rollback()


def test_a_checked_transaction_sets_the_isolation_level(corpus_dsn):
    with psycopg.connect(corpus_dsn) as conn:
        with _connection.checked_transaction(conn, isolation="repeatable read") as checked:
            row = checked.execute("SHOW transaction_isolation").fetchone()
        assert row == ("repeatable read",)
        conn.execute("SELECT 1")
        with pytest.raises(ValueError, match="inside an open transaction"):
            with _connection.checked_transaction(conn, isolation="serializable"):
                pass
        with pytest.raises(ValueError, match="isolation must be one of"):
            with _connection.checked_transaction(conn, isolation="chaos"):
                pass
        assert conn.info.transaction_status == TransactionStatus.INTRANS
        conn.rollback()
