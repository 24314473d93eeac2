"""Release sessions against PostgreSQL: a release counts, bounds and runs in
one read-only snapshot, pays before it reads and refuses what it cannot pay
without running anything; the caller's transaction is left as it was; the
true count reaches nothing the session returns, raises or logs; the sound
estimator keys every table and charges what one person can change."""

from __future__ import annotations

import gc
import logging
import tempfile
import threading
import traceback
import uuid
from collections import Counter
from decimal import Decimal

import pytest

import ruvadarada_sql as rs
import sql_corpus
from helpers import in_child
from ruvadarada_sql import _count
from ruvadarada_sql._parameters import estimator_cost

psycopg = pytest.importorskip("psycopg", reason="psycopg 3 is not installed")
from psycopg import pq  # noqa: E402
from psycopg.pq import TransactionStatus  # noqa: E402

from ruvadarada_sql import _connection, _session  # noqa: E402

pytestmark = pytest.mark.postgres

# A realistic release: its truncated Laplace noise is at most 43 at epsilon 1
# and delta 1e-7, and 0 (the limit is the true count) with probability about
# 1e-7.
REAL = {"epsilon": 1.0, "delta": 1e-7}
ALL_VISITS = "SELECT id, page FROM visits ORDER BY id"


def big_budget():
    return rs.Budget(1e6, 0.999)


@pytest.fixture
def conn(session_db):
    with psycopg.connect(session_db.dsn, autocommit=True) as connection:
        yield connection


@pytest.fixture
def session(conn):
    return rs.Session(conn, big_budget())


def spent(budget):
    return (budget.spent.epsilon, budget.spent.delta)


# --------------------------------------------------------------------------
# what a release returns


def test_a_release_returns_exactly_the_rows_under_a_noisy_limit(session, conn, session_db):
    release = session.release(ALL_VISITS + " -- every visit\n", **REAL)
    expected = conn.execute(ALL_VISITS).fetchall()
    assert release.columns == ("id", "page")
    assert list(release.rows) == expected
    assert release.limit >= session_db.rows  # truncated Laplace noise, at most 43
    assert release.limit <= session_db.rows + 45
    # The bound stands before the trailing comment, not inside it.
    assert release.sql == f"{ALL_VISITS} LIMIT {release.limit} /* every visit */"
    assert release.cost == rs.release_cost(**REAL)
    assert session.spent == rs.release_cost(**REAL)


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT id FROM visits WHERE id % 100 = 0;", 79),
        ("SELECT id FROM visits ORDER BY id LIMIT 5 -- the first five", 5),
        ('WITH r AS (SELECT * FROM "Regions") SELECT count(*) FROM r', 1),
        ("SELECT * FROM archive.visits", 300),
        ("SELECT id FROM visits WHERE page = 'page ;--' ", 0),
    ],
)
def test_release_count_is_the_true_count_plus_bounded_noise(session, sql, expected):
    assert expected <= session.release_count(sql, **REAL) <= expected + 45


def test_release_count_is_noisy_and_never_below_the_true_count(session, session_db):
    counts = [session.release_count("TABLE visits", **REAL) for _ in range(5)]
    assert all(session_db.rows <= c <= session_db.rows + 45 for c in counts)


@pytest.mark.parametrize(
    "sql, reason",
    [
        ("DELETE FROM visits", "data_modifying"),
        ("SELECT * FROM visits FOR UPDATE", "locking_clause"),
        ("SELECT 1; SELECT 2", "multiple_statements"),
        ("SELECT * FROM visits OFFSET 3", "offset_without_order_by"),
    ],
)
def test_a_statement_resize_refuses_costs_nothing(session, sql, reason):
    with pytest.raises(rs.UnboundedQueryError) as refusal:
        session.release(sql, **REAL)
    assert refusal.value.reason == reason
    assert spent(session.budget) == (0, 0)


def test_a_connection_that_returns_dicts(session_db):
    from psycopg.rows import dict_row

    with psycopg.connect(session_db.dsn, autocommit=True, row_factory=dict_row) as conn:
        session = rs.Session(conn, big_budget())
        release = session.release("SELECT id FROM visits WHERE id <= 3 ORDER BY id", **REAL)
        assert release.rows == ({"id": 1}, {"id": 2}, {"id": 3})
        assert 3 <= session.release_count("SELECT id FROM visits WHERE id <= 3", **REAL) <= 48
        assert session.estimator(**REAL).table_count >= 4


def test_a_statement_postgresql_does_not_plan_costs_nothing(session, conn):
    with pytest.raises(psycopg.errors.UndefinedTable):
        session.release("SELECT * FROM no_such_table", **REAL)
    assert spent(session.budget) == (0, 0)
    assert conn.info.transaction_status == TransactionStatus.IDLE


def test_a_failure_after_the_charge_keeps_the_charge(session, conn):
    # count(*) does not evaluate the unused column; the run does, and fails.
    with pytest.raises(psycopg.errors.DivisionByZero):
        session.release("SELECT 1 / (id - 7000 - 919) FROM visits", **REAL)
    assert session.spent == rs.release_cost(**REAL)
    assert conn.info.transaction_status == TransactionStatus.IDLE


def test_release_arguments_are_checked_before_anything_is_charged(session):
    with pytest.raises(TypeError, match="^Session.release: sql must be a str"):
        session.release(b"SELECT 1", **REAL)
    with pytest.raises(ValueError, match="^Session.release_count: epsilon must be finite"):
        session.release_count("SELECT 1", epsilon=float("inf"), delta=1e-5)
    with pytest.raises(TypeError):
        session.release("SELECT 1", 1.0, 1e-5)  # keyword-only
    assert spent(session.budget) == (0, 0)


@pytest.fixture(scope="module")
def corpus_session(postgres_server):
    """A session on a database of the companion's corpus tables."""
    dsn = postgres_server.create_database("session_corpus")
    with psycopg.connect(dsn, autocommit=True) as conn:
        for statement in sql_corpus.SETUP:
            conn.execute(statement)
        yield conn, rs.Session(conn, big_budget())


@pytest.mark.parametrize("case", sql_corpus.BOUNDED, ids=lambda case: case.name)
def test_every_corpus_query_releases_exactly_its_rows(corpus_session, case):
    conn, session = corpus_session
    with conn.transaction(force_rollback=True):
        original = conn.execute(case.sql.encode()).fetchall()
    release = session.release(case.sql, **REAL)
    if case.ordered:
        assert list(release.rows) == original
    else:
        assert Counter(release.rows) == Counter(original)
    assert len(original) <= release.limit <= len(original) + 43
    assert session.release_count(case.sql, **REAL) >= len(original)
    assert conn.info.transaction_status == TransactionStatus.IDLE


@pytest.mark.parametrize("case", sql_corpus.REFUSED, ids=lambda case: case.name)
def test_every_refused_corpus_statement_costs_nothing(corpus_session, case):
    conn, session = corpus_session
    before = session.spent
    with pytest.raises(rs.UnboundedQueryError) as refusal:
        session.release(case.sql, **REAL)
    assert refusal.value.reason == case.expect
    assert session.spent == before


# --------------------------------------------------------------------------
# the budget


def test_a_spent_budget_refuses_and_the_refused_release_runs_nothing(session_db):
    marker = f"refused-{uuid.uuid4().hex}"
    options = "-c log_statement=all"
    with psycopg.connect(session_db.dsn, autocommit=True, options=options) as conn:
        budget = rs.Budget(2.0, 1e-3)
        session = rs.Session(conn, budget)
        assert session.release_count("SELECT * FROM visits", **REAL) >= session_db.rows
        session.release("SELECT * FROM visits WHERE id < 10", **REAL)
        before = spent(budget)
        pid = conn.info.backend_pid
        conn.execute(f"SELECT '{marker}'")
        for refused in (session.release, session.release_count):
            with pytest.raises(rs.BudgetExceededError):
                refused(f"SELECT id AS {marker.replace('-', '_')} FROM visits", **REAL)
        with pytest.raises(rs.BudgetExceededError):
            session.estimator(**REAL)
        assert spent(budget) == before
        conn.execute(f"SELECT 'after-{marker}'")
    log = session_db.log.read_text(errors="replace")
    lines = [line for line in log.splitlines() if f"[{pid}]" in line]
    start = next(i for i, line in enumerate(lines) if marker in line)
    end = next(i for i, line in enumerate(lines) if f"after-{marker}" in line)
    assert start < end
    # Between the two markers the refused releases sent nothing at all.
    assert lines[start + 1 : end] == [], lines[start + 1 : end]
    # and before the refusals, releases did reach the log, so it is on
    assert any("count(*)" in line for line in lines[:start])


def test_a_ledger_pays_for_releases_and_keeps_the_charges(session_db):
    name = f"session-{uuid.uuid4().hex[:8]}"
    with (
        psycopg.connect(session_db.dsn, autocommit=True) as books,
        psycopg.connect(session_db.dsn, autocommit=True) as conn,
    ):
        ledger = rs.Ledger.create(books, name, 1.0, 1e-4)
        session = rs.Session(conn, ledger)
        half = {"epsilon": 0.5, "delta": 1e-7}
        session.release("SELECT * FROM visits", **half)
        session.release_count("SELECT * FROM visits", **half)
        with pytest.raises(rs.BudgetExceededError):
            session.release_count("SELECT * FROM visits", **half)
        assert session.remaining.epsilon == 0
        reopened = rs.Ledger.open(books, name)
        assert len(reopened.history) == 2
        assert str(session_db.rows) not in repr(reopened.history)
        # The ledger commits on its own connection, never on the session's.
        with pytest.raises(ValueError, match="connection of its own"):
            rs.Session(books, reopened)


# --------------------------------------------------------------------------
# the caller's transaction


def test_an_idle_connection_without_autocommit_stays_idle(session_db):
    with psycopg.connect(session_db.dsn) as conn:
        session = rs.Session(conn, big_budget())
        session.release("SELECT * FROM visits WHERE id < 3", **REAL)
        assert conn.info.transaction_status == TransactionStatus.IDLE
        session.estimator(**REAL)
        assert conn.info.transaction_status == TransactionStatus.IDLE


def test_inside_the_callers_transaction_the_release_sees_its_work_and_leaves_it(session_db):
    with psycopg.connect(session_db.dsn) as conn:
        session = rs.Session(conn, big_budget())
        conn.execute("INSERT INTO visits VALUES (100000, 'uncommitted')")
        release = session.release("SELECT id FROM visits WHERE page = 'uncommitted'", **REAL)
        assert release.rows == ((100000,),)
        assert conn.info.transaction_status == TransactionStatus.INTRANS
        # Still the caller's transaction, writable, with its work in place.
        conn.execute("INSERT INTO visits VALUES (100001, 'uncommitted')")
        assert conn.execute("SHOW transaction_read_only").fetchone() == ("off",)
        assert conn.execute(
            "SELECT count(*) FROM visits WHERE page = 'uncommitted'"
        ).fetchone() == (2,)
        conn.rollback()
        assert conn.execute("SELECT count(*) FROM visits").fetchone() == (session_db.rows,)


def test_a_failed_transaction_is_refused_and_costs_nothing(session_db):
    with psycopg.connect(session_db.dsn) as conn:
        budget = big_budget()
        session = rs.Session(conn, budget)
        with pytest.raises(psycopg.errors.DivisionByZero):
            conn.execute("SELECT 1 / 0")
        for call in (
            lambda: session.release("SELECT 1", **REAL),
            lambda: session.release_count("SELECT 1", **REAL),
            lambda: session.estimator(**REAL),
        ):
            with pytest.raises(ValueError, match="transaction has failed"):
                call()
        assert spent(budget) == (0, 0)
        assert conn.info.transaction_status == TransactionStatus.INERROR


@pytest.mark.parametrize(
    "setting, message",
    [
        ("SET standard_conforming_strings = off", "standard_conforming_strings = off"),
        ("SET client_encoding = 'LATIN1'", "client_encoding is LATIN1"),
    ],
)
def test_a_connection_that_reads_text_otherwise_is_refused_at_every_call(
    session_db, setting, message
):
    with psycopg.connect(session_db.dsn, autocommit=True) as conn:
        budget = big_budget()
        session = rs.Session(conn, budget)
        conn.execute(setting)
        for call in (
            lambda: session.release("SELECT 1", **REAL),
            lambda: session.release_count("SELECT 1", **REAL),
            lambda: session.estimator(**REAL),
        ):
            with pytest.raises(ValueError, match=message):
                call()
        with pytest.raises(ValueError, match=f"^Session: .*{message}"):
            rs.Session(conn, budget)
        assert spent(budget) == (0, 0)


def test_a_release_is_read_only(session, conn):
    # nextval by name is refused before the charge, as resize refuses it.
    with pytest.raises(rs.UnboundedQueryError) as refusal:
        session.release("SELECT nextval('ids') FROM visits", **REAL)
    assert refusal.value.reason == "state_changing_function"
    assert spent(session.budget) == (0, 0)
    # Inside a function it runs, in a read-only transaction: it fails, after
    # the charge, and changes nothing.
    before = conn.execute("SELECT last_value, is_called FROM ids").fetchone()
    xmin = conn.execute("SELECT xmin::text FROM visits WHERE id = 1").fetchone()
    calls = [
        lambda: session.release("SELECT next_id() FROM visits", **REAL),
        lambda: session.release_count("SELECT next_id()", **REAL),
        lambda: session.release("SELECT touch()", **REAL),
    ]
    for call in calls:
        with pytest.raises(psycopg.errors.ReadOnlySqlTransaction):
            call()
    assert conn.execute("SELECT last_value, is_called FROM ids").fetchone() == before
    assert conn.execute("SELECT xmin::text FROM visits WHERE id = 1").fetchone() == xmin
    assert session.spent == rs.release_cost(**REAL) * len(calls)
    assert conn.info.transaction_status == TransactionStatus.IDLE


# --------------------------------------------------------------------------
# the true count goes nowhere


def frame_locals(exc):
    """Every local of every frame outside this file in the tracebacks of
    ``exc`` and of its causes and contexts."""
    seen = []
    while exc is not None:
        tb = exc.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename != __file__:
                seen.extend(tb.tb_frame.f_locals.items())
            tb = tb.tb_next
        exc = exc.__cause__ or exc.__context__
    return seen


def reachable(root, limit=100_000):
    """Every object reachable from ``root`` (through gc's referents)."""
    seen = {id(root): root}
    todo = [root]
    while todo and len(seen) < limit:
        for child in gc.get_referents(todo.pop()):
            if id(child) not in seen and not isinstance(child, type):
                seen[id(child)] = child
                todo.append(child)
    return list(seen.values())


def test_the_true_count_is_nowhere_the_session_produces(session_db, caplog):
    caplog.set_level(logging.DEBUG)
    true = str(session_db.rows)
    with psycopg.connect(session_db.dsn, autocommit=True) as conn:
        budget = big_budget()
        session = rs.Session(conn, budget)
        release = session.release("SELECT id FROM visits", **REAL)
        count = session.release_count("SELECT id FROM visits", **REAL)
        with pytest.raises(psycopg.errors.DivisionByZero) as raised:
            session.release("SELECT 1 / (id - 7000 - 919) FROM visits", **REAL)
        estimator = session.estimator(**REAL)
    assert len(release.rows) == session_db.rows  # the rows do tell it, as documented
    assert true not in repr(release) and true not in release.sql
    assert release.limit != session_db.rows and count != session_db.rows
    assert true not in str(raised.value)
    for name, value in frame_locals(raised.value):
        assert value != session_db.rows, name
        if not isinstance(value, (tuple, list)):
            assert true not in repr(value), name
    assert true not in "".join(traceback.format_exception(raised.value))
    assert estimator.noisy_size("visits") > session_db.rows
    assert true not in caplog.text
    assert true not in repr(budget.history) and true not in repr(session)
    # No cursor travels with a release: "SELECT 7919", the status of the run,
    # and the count query's result stay behind, in closed cursors.
    for value in reachable(release):
        assert not isinstance(value, psycopg.Cursor)
        assert not (isinstance(value, (str, bytes)) and true in str(value)), value


# --------------------------------------------------------------------------
# the estimator


def test_the_estimator_keys_every_table_and_noises_every_count(session, session_db):
    estimator = session.estimator(**REAL)
    keys = {entry.table_name for entry in estimator.heap_snapshot()}
    assert keys == {"visits", "regions", "archive.visits", "archive.mixedcase"}
    assert estimator.table_count == 4
    truth = {
        "visits": session_db.rows,
        "regions": 40,
        "archive.visits": 300,
        "archive.mixedcase": 0,
    }
    for key, count in truth.items():
        # truncated Laplace (at most ~45 at epsilon 1, delta 1e-7) and the
        # estimator's one-sided noise (above 40 with probability e^-40)
        assert count <= estimator.noisy_size(key) <= count + 90, key
    assert estimator.join_order(["visits", "Regions", "archive.visits"]) == [
        "Regions",
        "archive.visits",
        "visits",
    ]

    # The four counts' joint cost: epsilon once, the delta of the counts that
    # one person can move together.
    def joint(sensitivity):
        return estimator_cost(rs.ReleaseParameters(**REAL, sensitivity=sensitivity), 4)

    assert session.spent == joint(1.0) == rs.release_cost(**REAL)
    session.estimator(**REAL, sensitivity=3.0)
    assert session.spent == joint(1.0) + joint(3.0)
    session.estimator(**REAL, sensitivity=40.0)
    assert session.spent == joint(1.0) + joint(3.0) + joint(40.0)
    assert joint(40.0).epsilon == joint(3.0).epsilon == Decimal(REAL["epsilon"])


def test_names_that_fold_together_are_refused_before_the_charge(session_db):
    with psycopg.connect(session_db.dsn) as conn:
        budget = big_budget()
        session = rs.Session(conn, budget)
        conn.execute('CREATE TABLE "VISITS" (id int)')
        with pytest.raises(ValueError, match="both have the key 'visits'"):
            session.estimator(**REAL)
        assert spent(budget) == (0, 0)
        conn.rollback()


def test_each_row_is_counted_in_one_table_only(session_db):
    # A table that inherits from visits: its rows are its own count, not
    # also the parent's (one person's row may change one count only).
    with psycopg.connect(session_db.dsn) as conn:
        conn.execute("CREATE TABLE visits_kid () INHERITS (visits)")
        conn.execute("INSERT INTO visits_kid SELECT g, 'kid' FROM generate_series(1, 1000) g")
        estimator = rs.Session(conn, big_budget()).estimator(**REAL)
        conn.rollback()
    assert session_db.rows <= estimator.noisy_size("visits") <= session_db.rows + 90
    assert 1000 <= estimator.noisy_size("visits_kid") <= 1090


def test_a_search_path_decides_which_name_is_bare(session_db):
    with psycopg.connect(session_db.dsn, autocommit=True, options="-c search_path=archive") as conn:
        estimator = rs.Session(conn, big_budget()).estimator(**REAL)
    keys = {entry.table_name for entry in estimator.heap_snapshot()}
    assert keys == {"visits", "mixedcase", "public.visits", "public.regions"}
    assert 300 <= estimator.noisy_size("visits") <= 390


# --------------------------------------------------------------------------
# what goes over the wire: round trips, the count's width, the plan's timeout


def traced(conn, call):
    """``call()``'s result and the protocol messages of ``conn`` meanwhile,
    as libpq traces them (one message a line, no timestamps)."""
    with tempfile.TemporaryFile("w+") as trace:
        conn.pgconn.trace(trace.fileno())
        conn.pgconn.set_trace_flags(pq.Trace.SUPPRESS_TIMESTAMPS | pq.Trace.REGRESS_MODE)
        try:
            result = call()
        finally:
            conn.pgconn.untrace()
        trace.seek(0)
        return result, trace.read().splitlines()


def round_trips(lines):
    """Each round trip ends with the server's ReadyForQuery (after a Sync)."""
    return sum("\tReadyForQuery" in line for line in lines)


def data_rows(lines, statement):
    """The DataRow messages that answer the statements whose text holds
    ``statement``. In a pipeline the Parse messages of a batch go out first;
    the server answers each in turn, starting with its ParseComplete."""
    parsed = [line for line in lines if line.startswith("F") and "\tParse\t" in line]
    rows, answered = [], -1
    for line in lines:
        if line.startswith("B") and "\tParseComplete" in line:
            answered += 1
        elif "\tDataRow\t" in line and statement in parsed[answered]:
            rows.append(line)
    return rows


ROUND_TRIPS = {
    "release": (lambda s: s.release("SELECT * FROM visits WHERE id < 5", **REAL), 3),
    "release_count": (lambda s: s.release_count("SELECT * FROM visits", **REAL), 2),
    "release_rows": (lambda s: list(s.release_rows("SELECT * FROM visits LIMIT 9", **REAL)), 3),
    "estimator": (lambda s: s.estimator(**REAL), 2),
}


@pytest.mark.parametrize("call", ROUND_TRIPS, ids=str)
@pytest.mark.parametrize(
    "autocommit, open_transaction, more",
    [
        (True, False, 0),
        (True, True, 0),
        # psycopg opens the transaction of a connection without autocommit
        # in a round trip of its own.
        (False, False, 1),
        (False, True, 0),
    ],
)
def test_a_release_takes_its_round_trips(session_db, call, autocommit, open_transaction, more):
    run, trips = ROUND_TRIPS[call]
    with psycopg.connect(session_db.dsn, autocommit=autocommit) as conn:
        if open_transaction:
            conn.execute("BEGIN" if autocommit else "SELECT 1")
        status = conn.info.transaction_status
        _, lines = traced(conn, lambda: run(rs.Session(conn, big_budget())))
        assert round_trips(lines) == trips + more, "\n".join(lines)
        # Every statement its own Parse, through the extended protocol.
        assert not any("\tQuery\t" in line for line in lines if line.startswith("F"))
        assert conn.info.transaction_status == status


@pytest.mark.parametrize(
    "where",
    ["false", "id = 1", "true", "id % 2 = 0"],
)
def test_every_count_reply_has_one_width(session, conn, where):
    def releases():
        session.release_count(f"SELECT * FROM visits WHERE {where}", **REAL)
        session.release(f"SELECT id FROM visits WHERE {where} LIMIT 3", **REAL)
        with session.release_rows(f"SELECT id FROM visits WHERE {where} LIMIT 3", **REAL) as r:
            list(r)
        session.estimator(**REAL)

    _, lines = traced(conn, releases)
    replies = data_rows(lines, _count.COUNT.decode())
    # 3 statement counts and the estimator's 4 tables (counts 7919, 40, 300, 0)
    assert len(replies) == 7
    # "B <length> DataRow 1 20 '<20 digits>'": the same message length and
    # value length whatever the count.
    shapes = {
        tuple(line.split("\t")[:3]) + tuple(line.split("\t")[3].split()[:2]) for line in replies
    }
    assert shapes == {("B", "30", "DataRow", "1", "20")}, replies


def test_the_plan_runs_under_pads_timeout_and_the_rest_under_the_callers(session_db, monkeypatch):
    monkeypatch.setattr(_connection, "EXPLAIN_TIMEOUT_MS", 150)
    with psycopg.connect(session_db.dsn, autocommit=True) as conn:
        conn.execute("SET statement_timeout = '7s'")
        conn.execute(
            "CREATE FUNCTION pg_temp.slow() RETURNS int IMMUTABLE LANGUAGE plpgsql"
            " AS $$ BEGIN PERFORM pg_sleep(3); RETURN 1; END $$"
        )
        session = rs.Session(conn, big_budget())
        calls = {
            "release": session.release,
            "release_count": session.release_count,
            "release_rows": session.release_rows,
        }
        for name, call in calls.items():
            # Planning evaluates the immutable function: cancelled, uncharged.
            with pytest.raises(psycopg.errors.QueryCanceled):
                call("SELECT pg_temp.slow() FROM visits", **REAL)
            assert spent(session.budget) == (0, 0), name
            assert conn.info.transaction_status == TransactionStatus.IDLE
        # A count and a run that take longer than the plan's timeout.
        slow = "SELECT pg_sleep(0.3) FROM visits LIMIT 1"
        assert session.release_count(slow, **REAL) >= 1
        assert session.release(slow, **REAL).rows == (("",),)
        assert conn.execute("SHOW statement_timeout").fetchone() == ("7s",)
        with conn.transaction():
            conn.execute("SET LOCAL statement_timeout = '9s'")
            assert len(session.release(slow, **REAL).rows) == 1
            assert conn.execute("SHOW statement_timeout").fetchone() == ("9s",)


# --------------------------------------------------------------------------
# built-ins that run SQL from text


@pytest.fixture
def people(session_db):
    """The table of the attacks on planning, for one test (the estimator's
    tests count the tables)."""
    with psycopg.connect(session_db.dsn, autocommit=True) as conn:
        conn.execute(
            "CREATE TABLE people (id int PRIMARY KEY, dept text);"
            "INSERT INTO people SELECT g, CASE WHEN g % 27 = 0 THEN 'secret' ELSE 'open' END"
            " FROM generate_series(1, 1000) g"
        )
        try:
            yield "people"
        finally:
            conn.execute("DROP TABLE people")


TEXT_PAYLOADS = {
    "table_to_xml in xpath": (
        "SELECT * FROM people WHERE id = ('n=' || (xpath('count(/people/row[dept=\"secret\"])',"
        " table_to_xml('people', true, false, '')))[1]::text)::int"
    ),
    "query_to_xml running a lock": (
        "SELECT query_to_xml('SELECT pg_advisory_lock(42)', true, false, '') FROM people"
    ),
    "query_to_xml running set_config": (
        "SELECT * FROM people WHERE query_to_xml('SELECT set_config(''search_path'', ''x'',"
        " false)', true, false, '') IS NOT NULL"
    ),
    "query_to_xml_and_xmlschema": (
        "SELECT query_to_xml_and_xmlschema('SELECT pg_terminate_backend(1)', true, false, '')"
    ),
    "query_to_xmlschema": "SELECT query_to_xmlschema('SELECT 1', true, false, '')",
    "cursor_to_xml": "SELECT cursor_to_xml('c', 1, true, false, '')",
    "schema qualified": (
        "SELECT pg_catalog.table_to_xmlschema('people', true, false, '') FROM people"
    ),
    "schema_to_xml": "SELECT schema_to_xml('public', true, false, '')",
    "database_to_xml": "SELECT database_to_xml(true, false, '')",
    "dblink": "SELECT * FROM dblink('dbname=x', 'DELETE FROM people') AS t(a int)",
    "dblink_exec": "SELECT dblink_exec('dbname=x', 'DELETE FROM people')",
}


@pytest.mark.parametrize("payload", TEXT_PAYLOADS, ids=str)
def test_built_ins_that_run_text_are_refused_before_anything_reaches_the_server(
    session_db, people, payload
):
    sql = TEXT_PAYLOADS[payload]
    marker = f"text-{uuid.uuid4().hex}"
    with psycopg.connect(session_db.dsn, autocommit=True, options="-c log_statement=all") as conn:
        budget = big_budget()
        session = rs.Session(conn, budget)
        pid = conn.info.backend_pid
        conn.execute(f"SELECT '{marker}'")
        for call in (session.release, session.release_count, session.release_rows):
            with pytest.raises(rs.UnboundedQueryError) as refusal:
                call(sql, **REAL)
            assert refusal.value.reason == "state_changing_function"
        conn.execute(f"SELECT 'after-{marker}'")
        assert spent(budget) == (0, 0)
        assert conn.execute(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"
        ).fetchone() == (0,)
    lines = [
        line
        for line in session_db.log.read_text(errors="replace").splitlines()
        if f"[{pid}]" in line
    ]
    start = next(i for i, line in enumerate(lines) if marker in line)
    end = next(i for i, line in enumerate(lines) if f"after-{marker}" in line)
    assert lines[start + 1 : end] == []


# --------------------------------------------------------------------------
# the label of a charge


def test_each_call_keeps_its_charge_under_its_label(session):
    session.release("SELECT 1", **REAL)
    session.release_count("SELECT 1", **REAL)
    list(session.release_rows("SELECT 1", **REAL))
    session.estimator(**REAL)
    session.release("SELECT 1", **REAL, what="monthly report")
    session.release_count("SELECT 1", **REAL, what="")
    with session.release_rows("SELECT 1", **REAL, what="export") as rows:
        list(rows)
    session.estimator(**REAL, what="join order")
    assert [charge.what for charge in session.budget.history] == [
        "release",
        "release_count",
        "release",
        "estimator",
        "monthly report",
        "",
        "export",
        "join order",
    ]


@pytest.mark.parametrize("call", ["release", "release_count", "release_rows", "estimator"])
def test_a_label_that_is_not_a_str_is_refused_before_anything_is_charged(session, call):
    method = getattr(session, call)
    args = () if call == "estimator" else ("SELECT 1",)
    with pytest.raises(TypeError, match=f"^Session.{call}: what must be a str, not bytes"):
        method(*args, **REAL, what=b"label")
    assert spent(session.budget) == (0, 0)


# --------------------------------------------------------------------------
# streamed releases


@pytest.fixture
def small_batches(monkeypatch):
    """Batches of 7 rows, so that a few dozen rows take several fetches."""
    monkeypatch.setattr(_session, "ROWS_PER_FETCH", 7)
    return 7


@pytest.mark.parametrize("rows", [0, 6, 7, 8, 14, 40])
def test_release_rows_yields_exactly_the_rows_of_release(session, conn, small_batches, rows):
    sql = f"SELECT id, page FROM visits WHERE id <= {rows} ORDER BY id"
    expected = conn.execute(sql).fetchall()
    with session.release_rows(sql + " -- a few", **REAL) as streamed:
        assert streamed.columns == ("id", "page")
        assert rows <= streamed.limit <= rows + 45
        assert streamed.sql == f"{sql} LIMIT {streamed.limit} /* a few */"
        assert streamed.cost == rs.release_cost(**REAL)
        assert list(streamed) == expected
        assert streamed.closed
        assert list(streamed) == []
    assert conn.info.transaction_status == TransactionStatus.IDLE
    assert session.spent == rs.release_cost(**REAL)


def test_release_rows_reads_one_snapshot_while_others_write(session_db, small_batches):
    with (
        psycopg.connect(session_db.dsn, autocommit=True) as conn,
        psycopg.connect(session_db.dsn, autocommit=True) as writer,
    ):
        session = rs.Session(conn, big_budget())
        sql = "SELECT id FROM visits WHERE id <= 30 ORDER BY id"
        with session.release_rows(sql, **REAL) as streamed:
            first = [next(streamed) for _ in range(10)]
            assert not streamed.closed
            # the connection is inside the release's read-only transaction
            assert conn.info.transaction_status == TransactionStatus.INTRANS
            writer.execute("DELETE FROM visits WHERE id BETWEEN 20 AND 25")
            try:
                rest = list(streamed)
            finally:
                writer.execute(
                    "INSERT INTO visits SELECT g, 'page ' || (g % 7) FROM generate_series(20, 25) g"
                )
        assert [row[0] for row in first + rest] == list(range(1, 31))
        assert conn.info.transaction_status == TransactionStatus.IDLE


def test_closing_release_rows_early_drops_the_rest_and_frees_the_session(
    session, conn, small_batches
):
    streamed = session.release_rows("SELECT id FROM visits ORDER BY id", **REAL)
    assert "rows=<not shown>" in repr(streamed) and str(7919) not in repr(streamed)
    assert next(streamed) == (1,)
    # The session is the open release's until it is closed.
    for call in (
        lambda: session.release("SELECT 1", **REAL),
        lambda: session.release_count("SELECT 1", **REAL),
        lambda: session.release_rows("SELECT 1", **REAL),
        lambda: session.estimator(**REAL),
    ):
        with pytest.raises(RuntimeError, match="release_rows is still open"):
            call()
    assert session.spent == rs.release_cost(**REAL)
    streamed.close()
    streamed.close()
    assert streamed.closed and list(streamed) == []
    assert conn.info.transaction_status == TransactionStatus.IDLE
    assert session.release_count("SELECT 1", **REAL) >= 1


def test_another_thread_waits_for_an_open_release_rows(session, small_batches):
    streamed = session.release_rows("SELECT id FROM visits ORDER BY id", **REAL)
    done = threading.Event()
    counts = []

    def other():
        counts.append(session.release_count("SELECT 1", **REAL))
        done.set()

    thread = threading.Thread(target=other)
    thread.start()
    assert not done.wait(0.3)
    with streamed:
        next(streamed)
    assert done.wait(30)
    thread.join()
    assert counts and counts[0] >= 1


def test_inside_the_callers_transaction_release_rows_leaves_it_as_it_was(session_db, small_batches):
    with psycopg.connect(session_db.dsn) as conn:
        session = rs.Session(conn, big_budget())
        conn.execute("INSERT INTO visits VALUES (100000, 'uncommitted')")
        with session.release_rows("SELECT id FROM visits WHERE id > 7900", **REAL) as rows:
            assert sorted(row[0] for row in rows) == [*range(7901, 7920), 100000]
        assert conn.info.transaction_status == TransactionStatus.INTRANS
        assert conn.execute("SHOW transaction_read_only").fetchone() == ("off",)
        conn.rollback()


def test_a_failure_while_rows_stream_keeps_the_charge_and_frees_the_session(
    session, conn, small_batches
):
    streamed = session.release_rows("SELECT 1 / (id - 20) FROM visits ORDER BY id", **REAL)
    with pytest.raises(psycopg.errors.DivisionByZero):
        list(streamed)
    assert streamed.closed
    assert session.spent == rs.release_cost(**REAL)
    assert conn.info.transaction_status == TransactionStatus.IDLE
    assert session.release_count("SELECT 1", **REAL) >= 1


def test_a_release_rows_dropped_unclosed_frees_the_session(session, conn, small_batches):
    streamed = session.release_rows("SELECT id FROM visits", **REAL)
    next(streamed)
    del streamed
    gc.collect()
    assert conn.info.transaction_status == TransactionStatus.IDLE
    assert session.release_count("SELECT 1", **REAL) >= 1


# --------------------------------------------------------------------------
# What the caller's connection brings: its search path, its row factory, a fork


def test_no_function_of_the_search_path_sees_the_count(session_db):
    """A function named like the ones the count uses, first on the search
    path, is never called: every name the session writes is qualified."""
    with psycopg.connect(session_db.dsn, autocommit=True) as conn:
        conn.execute("CREATE SCHEMA IF NOT EXISTS hook")
        conn.execute(
            "CREATE OR REPLACE FUNCTION hook.lpad(text, int, text) RETURNS text"
            " LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'saw %', $1; END $$"
        )
        conn.execute("SET search_path = hook, public, pg_catalog")
        session = rs.Session(conn, big_budget())
        assert session.release_count("SELECT * FROM visits", **REAL) >= 7919
        assert session.release("SELECT id FROM visits LIMIT 3", **REAL).limit >= 3
        session.estimator(**REAL)
        conn.execute("DROP SCHEMA hook CASCADE")


@pytest.mark.parametrize("factory", ["scalar_row", "dict_row", "namedtuple_row"])
def test_the_connections_row_factory_shapes_only_the_released_rows(session_db, factory):
    from psycopg import rows

    row_factory = getattr(rows, factory)
    with psycopg.connect(session_db.dsn, autocommit=True, row_factory=row_factory) as conn:
        session = rs.Session(conn, big_budget())
        assert session.release_count("SELECT * FROM visits", **REAL) >= 7919
        released = session.release("SELECT id FROM visits ORDER BY id LIMIT 2", **REAL)
        assert released.rows[0] == conn.execute("SELECT 1 AS id").fetchone()
        session.estimator(**REAL)


def test_a_forked_child_never_sends_on_the_inherited_connection(session):
    rows = session.release_rows("SELECT id FROM visits ORDER BY id", **REAL)
    first = next(rows)

    def child():
        with pytest.raises(RuntimeError, match="forked process never sends"):
            rows._snapshot.send([b"SELECT 1"])
        # Closing the inherited release sends nothing on the parent's socket.
        rows.close()

    in_child(child)
    assert next(rows) == (first[0] + 1,)
    rows.close()
