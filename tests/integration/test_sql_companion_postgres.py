"""ruvadarada_sql against PostgreSQL: every released statement returns exactly
the original's rows under a live bound, or resize refused it; padding with a
connection never hands back a statement the server rejects, and leaves the
connection as it found it.

Every statement runs inside a transaction that is rolled back, so the
corpus's data-modifying statements change nothing.
"""

from __future__ import annotations

from collections import Counter

import pytest

import _ruvadarada
import ruvadarada_sql as rs
import sql_corpus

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
        # ORDER BY 0 in an aggregate with DISTINCT is not among its arguments.
        ("SELECT string_agg(DISTINCT name, ',' ORDER BY name) FROM regions", ["pad_orderby"]),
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
            "SELECT string_agg(DISTINCT name, ',' ORDER BY name) FROM regions",
            ["pad_orderby"],
            connection=conn,
        )
        assert result.skipped[0].reason == "rejected_by_postgres"
        assert conn.info.transaction_status == TransactionStatus.IDLE
        assert conn.autocommit is autocommit
        assert conn.execute("SELECT count(*) FROM regions").fetchone() == (8,)


def test_pad_keeps_the_callers_transaction(conn):
    conn.execute("CREATE TEMP TABLE scratch (a int) ON COMMIT DROP")
    conn.execute("INSERT INTO scratch VALUES (1)")
    result = rs.pad(
        "SELECT * FROM scratch WHERE a = 1",
        ["pad_column", "pad_delete", "pad_orderby"],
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
        (
            "SELECT set_config('standard_conforming_strings', 'off', false)",
            ValueError,
            "standard_conforming_strings = off",
        ),
        ("SET client_encoding = 'SJIS'", ValueError, "client_encoding is SJIS"),
        ("SET client_encoding = 'EUC_JP'", ValueError, "client_encoding is EUC_JP"),
        ("SET client_encoding = 'LATIN1'", ValueError, "client_encoding is LATIN1"),
        ("SELECT 1 / 0", ValueError, "transaction has failed"),
    ],
)
def test_the_guard_refuses_a_session_that_reads_text_differently(
    corpus_dsn, setting, error, message
):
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
def test_planning_runs_under_its_timeout_and_leaves_the_callers(
    corpus_dsn, autocommit, open_transaction
):
    with psycopg.connect(corpus_dsn, autocommit=autocommit) as conn:
        conn.execute("SET statement_timeout = '7s'")
        conn.execute(
            "CREATE FUNCTION pg_temp.slow() RETURNS int IMMUTABLE LANGUAGE plpgsql"
            " AS $$ BEGIN PERFORM pg_sleep(3); RETURN 1; END $$"
        )
        conn.commit()
        if autocommit and open_transaction:
            conn.execute("BEGIN")
        if open_transaction:
            conn.execute("SET LOCAL statement_timeout = '9s'")
        expected = "9s" if open_transaction else "7s"
        with pytest.raises(psycopg.errors.QueryCanceled):
            with _connection.checked_transaction(conn):
                _connection.plan(conn, b"SELECT pg_temp.slow()", timeout_ms=100)
        with _connection.checked_transaction(conn):
            # One round trip, and the caller's timeout back after the plan.
            _connection.plan(conn, b"SELECT 1", timeout_ms=100)
            assert conn.execute("SHOW statement_timeout").fetchone() == (expected,)
        status = conn.info.transaction_status
        assert status == (TransactionStatus.INTRANS if open_transaction else TransactionStatus.IDLE)
        assert conn.execute("SHOW statement_timeout").fetchone() == (expected,)
        result = rs.pad("SELECT 1", ["pad_query"], connection=conn, timeout_ms=100)
        assert result.applied == ("pad_query",)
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


# --------------------------------------------------------------------------
# Session settings: what resize releases is read alike under either strings
# setting; what a session with the setting off reads otherwise is refused.

VICTIM_SETUP = [
    "CREATE TEMP TABLE victim (id int)",
    "INSERT INTO victim SELECT generate_series(1, 5)",
    "CREATE TEMP TABLE t (id int, v text)",
    "INSERT INTO t SELECT g, 'v' || g FROM generate_series(1, 100) g",
]


@pytest.fixture
def session(corpus_dsn):
    """A connection with temp tables t (100 rows) and victim (5 rows)."""
    with psycopg.connect(corpus_dsn, autocommit=True) as connection:
        for statement in VICTIM_SETUP:
            connection.execute(statement)
        yield connection


def run_simple(conn, sql):
    """Through the simple query protocol, as a driver without parameters
    sends text: every statement of it runs."""
    cursor = conn.cursor()
    cursor.execute(sql.encode())
    return cursor


@pytest.mark.parametrize(
    "sql, reason",
    [
        ("SELECT id, v FROM t WHERE v <> 'a\\' OR v IS NULL -- ' --", "backslash_in_string"),
        ("SELECT 'a\\' , '; DELETE FROM victim; --'", "backslash_in_string"),
        ("SELECT id FROM t WHERE v = 'a\\'\n'; DELETE FROM victim; --'", "backslash_in_string"),
        ("SELECT set_config('standard_conforming_strings', 'off', false)", "session_setting"),
        (
            "SELECT id FROM t WHERE set_config('client_encoding', 'SJIS', false) <> ''",
            "session_setting",
        ),
    ],
)
def test_what_the_strings_setting_changes_is_refused(session, sql, reason):
    # The danger, shown with the raw rewrite: with the setting off the bound
    # lands in a string or a second statement runs.
    session.execute("SET standard_conforming_strings = off")
    raw = _ruvadarada.dp_resize(sql, 3, **EXACT)
    try:
        with session.transaction(force_rollback=True):
            run_simple(session, raw)
            victims = session.execute("SELECT count(*) FROM victim").fetchone()[0]
            unbounded = "FROM t" in sql and len(run_simple(session, raw).fetchall()) > 3
    except psycopg.Error:
        victims, unbounded = 5, True
    assert victims < 5 or unbounded or "set_config" in sql
    session.execute("RESET ALL")
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize(sql, 3, 1.0, 1e-5)
    assert info.value.reason == reason


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT id, v FROM t WHERE v <> E'a\\\\' OR v IS NULL ORDER BY id -- ' --",
        "SELECT E'a\\\\b', $$a\\b$$ AS \"a\\b\", 'it''s', 'a'\n'b' FROM t ORDER BY id",
        "SELECT E'\\x41\\n' || 'é' AS x FROM t WHERE v LIKE 'v1%' ORDER BY id",
    ],
)
def test_released_statements_read_alike_under_either_strings_setting(session, sql):
    released = rs.resize(sql, 5, **EXACT)
    results = []
    for setting in ("on", "off"):
        session.execute(f"SET standard_conforming_strings = {setting}")
        results.append(run_simple(session, released).fetchall())
        assert session.execute("SELECT count(*) FROM victim").fetchone() == (5,)
    session.execute("RESET ALL")
    assert results[0] == results[1]
    assert len(results[0]) == 5


@pytest.mark.parametrize(
    "setting",
    [
        "SET standard_conforming_strings = off",
        "SELECT set_config('standard_conforming_strings', 'off', false)",
        "SET client_encoding = 'SJIS'",
        "SET client_encoding = 'EUC_JP'",
    ],
)
def test_pad_refuses_a_session_that_reads_strings_otherwise(session, setting):
    session.execute(setting)
    sql = "SELECT id FROM t WHERE v <> 'a' OR v = '; COMMIT; DELETE FROM victim; --'"
    with pytest.raises(ValueError, match="^pad: the connection"):
        rs.pad(sql, ["pad_query"], connection=session)
    session.execute("RESET ALL")
    assert session.execute("SELECT count(*) FROM victim").fetchone() == (5,)


def test_the_explain_check_sends_one_statement(session):
    """Even a text that holds a second statement reaches the server as one
    message that the server refuses whole: nothing is committed or deleted."""
    sql = "SELECT 1; COMMIT; DELETE FROM victim"
    with pytest.raises(ValueError, match="^pad: not one statement"):
        rs.pad(sql, ["pad_query"], connection=session)
    with pytest.raises(psycopg.errors.SyntaxError):
        with _connection.checked_transaction(session):
            _connection.plan(session, sql.encode(), timeout_ms=1000)
    assert session.execute("SELECT count(*) FROM victim").fetchone() == (5,)


def test_the_explain_check_has_a_timeout(session):
    session.execute(
        "CREATE FUNCTION pg_temp.slow() RETURNS int IMMUTABLE LANGUAGE plpgsql"
        " AS $$ BEGIN PERFORM pg_sleep(3); RETURN 1; END $$"
    )
    with pytest.raises(ValueError, match="statement timeout"):
        rs.pad("SELECT pg_temp.slow()", ["pad_query"], connection=session, timeout_ms=200)
    assert session.info.transaction_status == TransactionStatus.IDLE


@pytest.mark.parametrize(
    "connection, error",
    [("dbname=x", TypeError), (None, None), (42, TypeError)],
)
def test_pad_names_itself_for_a_wrong_connection(connection, error):
    if error is None:
        assert rs.pad("SELECT 1", ["pad_query"], connection=connection).applied == ("pad_query",)
        return
    with pytest.raises(error, match="^pad: connection must be a psycopg 3 Connection"):
        rs.pad("SELECT 1", ["pad_query"], connection=connection)


def test_pad_refuses_a_closed_connection(corpus_dsn):
    conn = psycopg.connect(corpus_dsn)
    conn.close()
    with pytest.raises(ValueError, match="^pad: the connection is closed"):
        rs.pad("SELECT 1", ["pad_query"], connection=conn)


# --------------------------------------------------------------------------
# Padding changes nothing but the shape: every kept rewrite writes and
# returns the original's data, apart from its added result column.

DATA_SETUP = [
    "CREATE TEMP TABLE src (a int, b text)",
    "INSERT INTO src VALUES (1, 'x'), (2, 'y'), (3, NULL)",
    "CREATE TEMP TABLE dst (a int, b text, c int)",
    "CREATE TEMP TABLE employees (id int, salary numeric)",
    "INSERT INTO employees VALUES (1, 10), (2, 30)",
    "CREATE TEMP TABLE products (id int, price numeric)",
    "INSERT INTO products VALUES (1, 5), (2, 7)",
]
ADDED = {"pad_col", "pad_agg", "dummy"}
PAD_CASES = [
    # (statement, rewrite, kept)
    ("SELECT * FROM src ORDER BY a", "pad_column", True),
    ("SELECT * FROM src", "pad_join", True),
    ("SELECT AVG(salary) as avg_salary FROM employees", "pad_aggregate", True),
    ("SELECT AVG(price) FROM products", "pad_subquery", True),
    ("WITH w AS (SELECT * FROM src) SELECT * FROM w ORDER BY a", "pad_cte", True),
    ("SELECT * FROM src WHERE a = 1 OR b = 'y' ORDER BY a", "pad_delete", True),
    ("SELECT rank() OVER (ORDER BY a) FROM src ORDER BY a", "pad_orderby", True),
    ("INSERT INTO dst SELECT * FROM src", "pad_column", False),
    ("INSERT INTO dst SELECT * FROM src", "pad_join", False),
    ("INSERT INTO dst (a) SELECT AVG(salary) as avg_salary FROM employees", "pad_aggregate", False),
    ("INSERT INTO dst (a) SELECT AVG(price) FROM products", "pad_subquery", False),
    ("SELECT row_to_json(s)::text FROM (SELECT * FROM src) s ORDER BY 1", "pad_column", False),
    ("SELECT s::text FROM (SELECT * FROM src) s ORDER BY 1", "pad_column", False),
    ("WITH w AS (SELECT * FROM src) SELECT w::text FROM w ORDER BY 1", "pad_column", False),
    ("SELECT *, a FROM src ORDER BY 3", "pad_column", False),
    ("SELECT a FROM src UNION ALL SELECT a FROM src", "pad_join", False),
    ("SELECT * INTO TEMP copied FROM src", "pad_column", False),
    ("UPDATE dst SET a = 1 WHERE b = 'x'", "pad_update", False),
    ("UPDATE src SET b = 'z' WHERE a = 2", "pad_delete", True),
    ("WITH n AS (SELECT 4 AS a) INSERT INTO src SELECT a, 'w' FROM n", "pad_cte", True),
]


def data_of(conn, sql):
    """What ``sql`` returns and what every table holds after it, rolled back."""
    with conn.transaction(force_rollback=True):
        cursor = conn.execute(sql.encode())
        names = [column.name for column in cursor.description or []]
        returned = cursor.fetchall() if cursor.description else []
        tables = {
            name: sorted(conn.execute(f"SELECT * FROM {name}").fetchall(), key=repr)
            for name in ("src", "dst", "employees", "products")
        }
    return names, returned, tables


@pytest.mark.parametrize("sql, rewrite, kept", PAD_CASES)
def test_kept_padding_changes_only_the_shape(corpus_dsn, sql, rewrite, kept):
    with psycopg.connect(corpus_dsn) as conn:
        for statement in DATA_SETUP:
            conn.execute(statement)
        result = rs.pad(sql, [rewrite], connection=conn)
        assert result.applied == ((rewrite,) if kept else ()), result.skipped
        if not kept:
            assert result.skipped[0].reason in ("changes_result", "writes_data")
            assert rs.pad(sql, [rewrite]).applied == ()  # no server needed
            return
        names, returned, tables = data_of(conn, sql)
        padded_names, padded_returned, padded_tables = data_of(conn, result.sql)
        assert padded_tables == tables
        extra = [i for i, name in enumerate(padded_names) if name in ADDED and name not in names]
        assert len(extra) == len(padded_names) - len(names)
        stripped = [
            tuple(v for i, v in enumerate(row) if i not in extra) for row in padded_returned
        ]
        assert [n for i, n in enumerate(padded_names) if i not in extra] == names
        assert stripped == returned
        conn.rollback()


def test_planning_runs_immutable_functions_and_a_sequence_stays_advanced(session):
    """What the docs warn of: the check's EXPLAIN is rolled back, but a
    function declared IMMUTABLE runs at plan time, and nextval inside it is
    not undone."""
    session.execute("CREATE TEMP SEQUENCE ticks")
    session.execute(
        "CREATE FUNCTION pg_temp.tick() RETURNS bigint IMMUTABLE LANGUAGE sql"
        " AS $$ SELECT nextval('ticks') $$"
    )
    before = session.execute("SELECT last_value FROM ticks").fetchone()
    rs.pad("SELECT pg_temp.tick()", ["pad_query"], connection=session)
    after = session.execute("SELECT last_value FROM ticks").fetchone()
    assert after > before
    # A sequence of the database is not advanced: the check is read-only.
    session.execute("CREATE SEQUENCE kept")
    session.execute(
        "CREATE FUNCTION pg_temp.keep() RETURNS bigint IMMUTABLE LANGUAGE sql"
        " AS $$ SELECT nextval('kept') $$"
    )
    with pytest.raises(ValueError, match="read-only transaction"):
        rs.pad("SELECT pg_temp.keep()", ["pad_query"], connection=session)
    assert session.execute("SELECT is_called FROM kept").fetchone() == (False,)
    # resize itself refuses nextval where it can see it.
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize("SELECT nextval('ticks')", 1, 1.0, 1e-5)
    assert info.value.reason == "state_changing_function"
