"""Release sessions against PostgreSQL: a release counts, bounds and runs in
one read-only snapshot, pays before it reads and refuses what it cannot pay
without running anything; the caller's transaction is left as it was; the
true count reaches nothing the session returns, raises or logs; the sound
estimator keys every table and charges what one person can change."""

from __future__ import annotations

import gc
import logging
import sys
import traceback
import uuid
from collections import Counter
from pathlib import Path

import pytest

import ruvadarada_sql as rs

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import sql_corpus  # noqa: E402

psycopg = pytest.importorskip("psycopg", reason="psycopg 3 is not installed")
from psycopg.pq import TransactionStatus  # noqa: E402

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
    # One person changes at most floor(sensitivity) of the four counts.
    assert session.spent == rs.release_cost(**REAL)
    session.estimator(**REAL, sensitivity=3.0)
    assert session.spent == rs.release_cost(**REAL) + rs.release_cost(**REAL, sensitivity=3.0) * 3
    session.estimator(**REAL, sensitivity=40.0)
    assert session.spent == (
        rs.release_cost(**REAL)
        + rs.release_cost(**REAL, sensitivity=3.0) * 3
        + rs.release_cost(**REAL, sensitivity=40.0) * 4
    )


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
