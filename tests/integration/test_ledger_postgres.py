"""Ledger against PostgreSQL: budgets made once and opened by name, charges
that are exact sums and committed rows, connections that must be the
ledger's own, and processes that share a ledger (charging at once, creating
at once, killed right after a charge) without ever overspending it or losing
a charge.

Each test works in a database of its own, so the tables start missing.
"""

from __future__ import annotations

import hashlib
import itertools
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
from datetime import UTC, datetime
from decimal import Decimal
from pathlib import Path

import pytest

import ruvadarada_sql as rs
from helpers import documented_sql, in_child

psycopg = pytest.importorskip("psycopg", reason="psycopg 3 is not installed")
from psycopg.pq import TransactionStatus  # noqa: E402

pytestmark = pytest.mark.postgres

_databases = itertools.count()
CHILD_TIMEOUT = 120


@pytest.fixture
def dsn(postgres_server):
    return postgres_server.create_database(f"ledger_{os.getpid()}_{next(_databases)}")


@pytest.fixture
def conn(dsn):
    with psycopg.connect(dsn, autocommit=True) as connection:
        yield connection


def rows(dsn, query, params=()):
    with psycopg.connect(dsn, autocommit=True) as other:
        return other.execute(query, params).fetchall()


# --------------------------------------------------------------------------
# Making and opening


def test_create_makes_the_tables_and_the_budget_once(dsn, conn):
    assert rs.Ledger.names(conn) == ()
    ledger = rs.Ledger.create(conn, "pipeline", 1.0, 1e-5)
    assert ledger.total == rs.Cost(Decimal("1.0"), Decimal("0.00001"))
    assert ledger.spent == rs.Cost(Decimal(0), Decimal(0))
    assert ledger.history == ()
    assert rows(dsn, "SELECT name, epsilon, delta FROM ruvadarada_budget.budgets") == [
        ("pipeline", Decimal("1.0"), Decimal("0.00001"))
    ]
    with pytest.raises(ValueError, match="exists already"):
        rs.Ledger.create(conn, "pipeline", 5.0, 1e-3)
    # A second budget in the same tables.
    rs.Ledger.create(conn, "reports", 0.5, 0)
    assert rs.Ledger.names(conn) == ("pipeline", "reports")
    assert rs.Ledger.open(conn, "pipeline").total == ledger.total
    assert conn.info.transaction_status == TransactionStatus.IDLE


def test_an_unknown_name_never_opens_a_fresh_budget(dsn, conn):
    with pytest.raises(LookupError, match="do not exist in this database"):
        rs.Ledger.open(conn, "pipeline")
    rs.Ledger.create(conn, "pipeline", 1.0, 1e-5)
    for typo in ("pipelin", "Pipeline", "pipeline "):
        with pytest.raises(LookupError, match="no budget named"):
            rs.Ledger.open(conn, typo)
    for unusable, message in [("\udcff", "valid UTF-8"), ("a\x00b", "NUL"), ("", "1 to 200")]:
        with pytest.raises(ValueError, match=message):
            rs.Ledger.open(conn, unusable)
        with pytest.raises(ValueError, match=message):
            rs.Ledger.create(conn, unusable, 1.0, 1e-5)
    assert [name for (name,) in rows(dsn, "SELECT name FROM ruvadarada_budget.budgets")] == [
        "pipeline"
    ]


def test_the_ddl_is_the_documented_one(dsn, conn):
    rs.Ledger.create(conn, "pipeline", 1.0, 1e-5)
    tables = rows(
        dsn,
        "SELECT table_name FROM information_schema.tables WHERE table_schema = %s"
        " ORDER BY table_name",
        (rs.LEDGER_SCHEMA,),
    )
    assert tables == [
        ("budgets",),
        ("charges",),
        ("compositions",),
        ("fuses",),
        ("policies",),
        ("squares",),
    ]
    page = (Path(__file__).resolve().parents[2] / "docs" / "budget.md").read_text(encoding="utf-8")
    for statement in rs.LEDGER_DDL + rs.POLICY_DDL:
        assert statement in page


# --------------------------------------------------------------------------
# Charges


def test_ten_tenths_fit_exactly_and_every_charge_is_a_row(dsn, conn):
    ledger = rs.Ledger.create(conn, "pipeline", 1.0, 1e-5)
    before = datetime.now(UTC)
    made = [ledger.charge(0.1, 1e-7, what=f"query {i}", statement=f"SELECT {i}") for i in range(10)]
    with pytest.raises(rs.BudgetExceededError) as refused:
        ledger.charge(0.1, 1e-7, what="one more")
    assert refused.value.remaining.epsilon == 0
    assert ledger.spent == rs.release_cost(0.1, 1e-7) * 10
    assert ledger.spent.epsilon == 1
    assert ledger.remaining.epsilon == 0
    history = ledger.history
    assert history == tuple(made)
    assert all(before <= charge.at <= datetime.now(UTC) for charge in history)
    assert history[3].statement_hash == hashlib.sha256(b"SELECT 3").hexdigest()
    recorded = rows(
        dsn,
        "SELECT what, role, session_role, statement_sha256, epsilon, delta"
        " FROM ruvadarada_budget.charges ORDER BY id",
    )
    assert len(recorded) == 10
    assert recorded[0] == (
        "query 0",
        "postgres",
        "postgres",
        hashlib.sha256(b"SELECT 0").hexdigest(),
        Decimal("0.1"),
        Decimal("1.002E-7"),
    )


def test_check_cost_and_times(conn):
    ledger = rs.Ledger.create(conn, "pipeline", 1.0, 1e-5)
    assert ledger.cost(0.25, 1e-7, times=4) == rs.release_cost(0.25, 1e-7) * 4
    assert ledger.check(0.25, 1e-7, times=4) == rs.release_cost(0.25, 1e-7) * 4
    with pytest.raises(rs.BudgetExceededError):
        ledger.check(0.25, 1e-7, times=5)
    with pytest.raises(rs.BudgetExceededError):
        ledger.charge(0.25, 1e-7, times=5)
    assert ledger.history == ()
    ledger.charge(0.25, 1e-7, times=4)
    assert ledger.remaining.epsilon == 0
    assert isinstance(ledger, rs.PrivacyBudget)


def test_threads_sharing_one_ledger_never_overspend_it(conn):
    ledger = rs.Ledger.create(conn, "pipeline", 0.5, 1e-5)
    granted = []
    barrier = threading.Barrier(8)

    def worker():
        barrier.wait()
        while True:
            try:
                ledger.charge(0.01, 1e-9)
            except rs.BudgetExceededError:
                return
            granted.append(1)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(granted) == 50
    assert ledger.spent.epsilon == Decimal("0.5")


def test_a_charge_commits_without_changing_the_session(conn):
    # The test server runs with synchronous_commit off; a charge turns it on
    # for its own transaction only.
    ledger = rs.Ledger.create(conn, "pipeline", 1.0, 1e-5)
    ledger.charge(0.5, 1e-6)
    assert conn.execute("SHOW synchronous_commit").fetchone() == ("off",)


def test_the_connection_must_be_the_ledgers_own(dsn):
    with psycopg.connect(dsn) as plain:  # not in autocommit mode
        with pytest.raises(TypeError, match="Ledger.create: name"):
            rs.Ledger.create(plain, 3, 1.0, 1e-5)
        ledger = rs.Ledger.create(plain, "pipeline", 1.0, 1e-5)
        assert plain.info.transaction_status == TransactionStatus.IDLE
        ledger.charge(0.5, 1e-6)
        assert plain.info.transaction_status == TransactionStatus.IDLE
        # The caller opens a transaction on it: the ledger neither commits
        # nor joins it.
        plain.execute("CREATE TABLE scratch (a int)")
        for call in (
            lambda: ledger.charge(0.1, 1e-6),
            lambda: ledger.spent,
            lambda: rs.Ledger.open(plain, "pipeline"),
        ):
            with pytest.raises(ValueError, match="not idle"):
                call()
        assert plain.info.transaction_status == TransactionStatus.INTRANS
        plain.rollback()
        assert rows(dsn, "SELECT to_regclass('scratch')") == [(None,)]
        assert len(ledger.history) == 1
    with pytest.raises(ValueError, match="closed"):
        ledger.charge(0.1, 1e-6)
    with pytest.raises(TypeError, match="must be a psycopg 3 Connection"):
        rs.Ledger.open(dsn, "pipeline")
    with pytest.raises(TypeError):
        rs.Ledger(plain, "pipeline")


def test_a_ledger_cannot_be_pickled_and_a_forked_copy_cannot_charge(conn):
    ledger = rs.Ledger.create(conn, "pipeline", 1.0, 1e-5)
    with pytest.raises(TypeError, match="cannot be pickled or copied"):
        pickle.dumps(ledger)
    outcome = in_child(charge_in_child, ledger)
    assert "forked copy" in outcome, outcome
    # The parent's ledger still charges, and nothing came from the child.
    ledger.charge(0.1, 1e-6)
    assert len(ledger.history) == 1


def charge_in_child(ledger):
    try:
        ledger.charge(0.1, 1e-6)
    except RuntimeError as exc:
        return str(exc)
    return "charged"


# --------------------------------------------------------------------------
# Composition rules


def test_an_adaptive_ledger_keeps_its_rule_and_admits_what_a_budget_admits(dsn, conn):
    made = rs.Ledger.create(conn, "pipeline", 1.0, 1e-5, composition="adaptive", reserve=2e-6)
    rs.Ledger.create(conn, "plain", 1.0, 1e-5)
    ledger = rs.Ledger.open(conn, "pipeline")
    assert (made.composition, ledger.composition) == ("adaptive", "adaptive")
    assert ledger.reserve == Decimal("0.000002")
    assert rs.Ledger.open(conn, "plain").composition == "basic"
    budget = rs.Budget(1.0, 1e-5, composition="adaptive", reserve=2e-6)
    mix = [(0.05, 1e-8, 1.0, 2), (0.1, 1e-7, 3.0, 1), (0.02, 1e-9, 1.0, 5)]
    for epsilon, delta, sensitivity, times in mix:
        budget.charge(epsilon, delta, sensitivity, times=times)
        ledger.charge(epsilon, delta, sensitivity, times=times)
    assert ledger.spent == budget.spent and ledger.remaining == budget.remaining
    assert [c.cost for c in ledger.history] == [c.cost for c in budget.history]
    expected = budget.fits(0.03, 1e-9)
    assert ledger.fits(0.03, 1e-9) == expected > 0
    for _ in range(expected):
        ledger.charge(0.03, 1e-9)
    with pytest.raises(rs.BudgetExceededError):
        ledger.charge(0.03, 1e-9)
    assert ledger.fits(0.03, 1e-9) == 0
    squares = rows(dsn, "SELECT sum(epsilon_squared) FROM ruvadarada_budget.squares")
    assert squares == [
        (
            Decimal("0.05") ** 2 * 2
            + Decimal("0.1") ** 2
            + Decimal("0.02") ** 2 * 5
            + Decimal("0.03") ** 2 * expected,
        )
    ]
    with pytest.raises(ValueError, match="needs delta > 0"):
        rs.Ledger.create(conn, "none", 1.0, 0, composition="adaptive")
    # A stored rule changed behind the ledger's back is refused, not used.
    table = "ruvadarada_budget.compositions"
    for change in ("reserve = 0", "reserve = 0.00001", "rule = 'basic'", "rule = 'other'"):
        with psycopg.connect(dsn, autocommit=True) as owner:
            owner.execute(f"ALTER TABLE {table} DROP CONSTRAINT IF EXISTS compositions_rule_check")
            owner.execute(f"UPDATE {table} SET {change} WHERE budget = 'pipeline'")
            with pytest.raises(ValueError, match="keeps a rule that no budget is made with"):
                rs.Ledger.open(owner, "pipeline")
            owner.execute(
                f"UPDATE {table} SET rule = 'adaptive', reserve = 0.000002 WHERE budget = 'pipeline'"
            )
    assert rs.Ledger.open(conn, "pipeline").reserve == Decimal("0.000002")


def test_a_charge_without_its_square_counts_its_whole_epsilon_squared(dsn, conn):
    """A client that keeps no squares (one of the earlier layout, which opens
    every ledger as "basic") writes charges alone: the adaptive sum counts
    each such charge's epsilon squared whole, never less than it spent."""
    ledger = rs.Ledger.create(conn, "pipeline", 1.0, 1e-5, composition="adaptive")
    budget = rs.Budget(1.0, 1e-5, composition="adaptive")
    ledger.charge(0.05, 1e-8, times=2)
    budget.charge(0.05, 1e-8, times=2)
    one = rs.release_cost(0.05, 1e-8)
    with psycopg.connect(dsn, autocommit=True) as other:
        other.execute(
            "INSERT INTO ruvadarada_budget.charges (budget, what, epsilon, delta)"
            " VALUES ('pipeline', 'release', %s, %s)",
            (one.epsilon * 2, one.delta * 2),
        )
    # Two releases at 0.05 kept as one charge of 0.1: counted as one release at 0.1.
    budget.charge(0.1, 1e-8)
    assert ledger.spent.epsilon == budget.spent.epsilon
    assert ledger.fits(0.01, 1e-9) == budget.fits(0.01, 1e-9)


def test_a_ledger_made_before_composition_rules_opens_as_basic(dsn):
    """Tables of the earlier layout (no table for the rule), a keeper with
    the earlier grants: the budget opens as "basic" and charges, and nothing
    is added to its tables."""
    from psycopg.conninfo import make_conninfo

    with psycopg.connect(dsn, autocommit=True) as superuser:
        for statement in [
            "CREATE ROLE old_keeper LOGIN",
            *rs.LEDGER_DDL[:4],
            "INSERT INTO ruvadarada_budget.budgets (name, epsilon, delta) VALUES ('old', 1, 1e-5)",
            "GRANT USAGE ON SCHEMA ruvadarada_budget TO old_keeper",
            "GRANT SELECT, INSERT ON ruvadarada_budget.charges TO old_keeper",
            "GRANT SELECT, UPDATE (last_charge) ON ruvadarada_budget.budgets TO old_keeper",
        ]:
            superuser.execute(statement)
    before = rows(
        dsn,
        "SELECT table_name FROM information_schema.tables"
        " WHERE table_schema = 'ruvadarada_budget' ORDER BY 1",
    )
    assert before == [("budgets",), ("charges",)]
    with psycopg.connect(make_conninfo(dsn, user="old_keeper"), autocommit=True) as keeper:
        ledger = rs.Ledger.open(keeper, "old")
        assert (ledger.composition, ledger.reserve) == ("basic", 0)
        for _ in range(10):
            ledger.charge(0.1, 1e-7)
        with pytest.raises(rs.BudgetExceededError):
            ledger.charge(0.1, 1e-7)
        assert ledger.fits(0.01, 1e-9) == 0
    after = rows(
        dsn,
        "SELECT table_name FROM information_schema.tables"
        " WHERE table_schema = 'ruvadarada_budget' ORDER BY 1",
    )
    assert after == before
    # A new budget in the same schema makes the new tables; the old one
    # stays "basic".
    with psycopg.connect(dsn, autocommit=True) as owner:
        rs.Ledger.create(owner, "new", 1.0, 1e-5, composition="adaptive")
        assert rs.Ledger.open(owner, "old").composition == "basic"
        assert rs.Ledger.open(owner, "new").composition == "adaptive"


# --------------------------------------------------------------------------
# Processes


CHILD = textwrap.dedent(
    """
    import sys, time
    import psycopg
    import ruvadarada_sql as rs

    dsn, action, name = sys.argv[1:4]
    with psycopg.connect(dsn, autocommit=True) as conn:
        # Connected and imported: wait for the others, then go together.
        print("ready", flush=True)
        sys.stdin.readline()
        if action == "create":
            try:
                rs.Ledger.create(conn, name, 1.0, 1e-5)
            except ValueError as exc:
                print("refused", exc, flush=True)
            else:
                print("created", flush=True)
        elif action == "drain":
            ledger = rs.Ledger.open(conn, name)
            granted = 0
            while True:
                try:
                    ledger.charge(0.01, 1e-9, what="drain")
                except rs.BudgetExceededError:
                    break
                granted += 1
            print(granted, flush=True)
        elif action == "charge-and-wait":
            ledger = rs.Ledger.open(conn, name)
            ledger.charge(0.25, 1e-7, what="killed after this", statement="SELECT 1")
            print("charged", flush=True)
            time.sleep(600)
    """
)


def children(dsn, action, name, count):
    """``count`` processes running CHILD, started together once all are ready."""
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", CHILD, dsn, action, name],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(count)
    ]
    for process in processes:
        line = process.stdout.readline()
        assert line == "ready\n", line + process.stderr.read()
    for process in processes:
        process.stdin.write("go\n")
        process.stdin.flush()
    return processes


def outputs(processes):
    results = []
    for process in processes:
        out, err = process.communicate(timeout=CHILD_TIMEOUT)
        assert process.returncode == 0, err
        results.append(out.strip())
    return results


def test_processes_charging_one_ledger_at_once_never_overspend_it(dsn, conn):
    rs.Ledger.create(conn, "shared", 2.0, 1e-5)
    granted = [int(out) for out in outputs(children(dsn, "drain", "shared", 4))]
    # epsilon 2 holds exactly 200 charges of 0.01 (delta: 200 * 1e-9 fits).
    assert sum(granted) == 200, granted
    ledger = rs.Ledger.open(conn, "shared")
    assert ledger.spent == rs.release_cost(0.01, 1e-9) * 200
    assert ledger.remaining.epsilon == 0
    assert rows(dsn, "SELECT count(*) FROM ruvadarada_budget.charges") == [(200,)]


def test_processes_racing_for_the_last_adaptive_releases_never_overspend(dsn, conn):
    # (1, 1e-5) under the adaptive rule admits 393 releases at (0.01, 1e-9);
    # a charge of 0.15 first leaves room for far fewer, which 6 processes
    # race for.
    ledger = rs.Ledger.create(conn, "shared", 1.0, 1e-5, composition="adaptive")
    budget = rs.Budget(1.0, 1e-5, composition="adaptive")
    for book in (ledger, budget):
        book.charge(0.15, 1e-8, times=1)
    expected = budget.fits(0.01, 1e-9)
    assert 0 < expected < 393
    granted = [int(out) for out in outputs(children(dsn, "drain", "shared", 6))]
    assert sum(granted) == expected, granted
    for _ in range(expected):
        budget.charge(0.01, 1e-9)
    assert ledger.spent == budget.spent
    assert ledger.fits(0.01, 1e-9) == 0


def test_processes_creating_one_name_at_once_make_it_once(dsn):
    results = outputs(children(dsn, "create", "shared", 6))
    assert results.count("created") == 1, results
    refusals = [result for result in results if result != "created"]
    assert all(r.startswith("refused Ledger.create: a budget named") for r in refusals)
    assert rows(dsn, "SELECT count(*) FROM ruvadarada_budget.budgets") == [(1,)]


def test_a_charge_survives_the_process_killed_right_after_it(dsn, conn):
    rs.Ledger.create(conn, "shared", 1.0, 1e-5)
    (process,) = children(dsn, "charge-and-wait", "shared", 1)
    try:
        line = process.stdout.readline()
        assert line == "charged\n", process.stderr.read() if not line else line
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=CHILD_TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()
    assert process.returncode == -signal.SIGKILL
    with psycopg.connect(dsn, autocommit=True) as fresh:
        ledger = rs.Ledger.open(fresh, "shared")
        (charge,) = ledger.history
        assert charge.what == "killed after this"
        assert charge.cost == rs.release_cost(0.25, 1e-7)
        assert ledger.spent == charge.cost


# --------------------------------------------------------------------------
# The roles of docs/budget.md


def test_the_documented_roles_keep_queries_off_the_tables(dsn):
    from psycopg.conninfo import make_conninfo

    with psycopg.connect(dsn, autocommit=True) as superuser:
        for statement in documented_sql("ledger-roles"):
            superuser.execute(statement)

    def connect(role):
        return psycopg.connect(make_conninfo(dsn, user=role), autocommit=True)

    denied = psycopg.errors.InsufficientPrivilege
    with connect("budget_owner") as owner:
        rs.Ledger.create(owner, "pipeline", 1.0, 1e-5)
        for statement in documented_sql("ledger-grants"):
            owner.execute(statement)
    writes = [
        "UPDATE ruvadarada_budget.budgets SET epsilon = 100",
        "INSERT INTO ruvadarada_budget.budgets (name, epsilon, delta) VALUES ('mine', 100, 0.5)",
        "DELETE FROM ruvadarada_budget.charges",
        "UPDATE ruvadarada_budget.charges SET epsilon = 0",
        "TRUNCATE ruvadarada_budget.charges CASCADE",
        "DELETE FROM ruvadarada_budget.fuses",
        "UPDATE ruvadarada_budget.fuses SET blown_at = now()",
        "DELETE FROM ruvadarada_budget.policies",
        "UPDATE ruvadarada_budget.policies SET policy = '{}'",
        "INSERT INTO ruvadarada_budget.policies VALUES ('pipeline', '{}', 'x', 1)",
    ]
    with connect("budget_keeper") as keeper:
        ledger = rs.Ledger.open(keeper, "pipeline")
        ledger.charge(0.5, 1e-6, what="as the keeper")
        assert ledger.spent == rs.release_cost(0.5, 1e-6)
        assert ledger.policy is None and ledger.fuse is None
        for statement in writes:
            with pytest.raises(denied):
                keeper.execute(statement)
        with pytest.raises(denied):
            rs.Ledger.create(keeper, "mine", 100.0, 0.5)
    with connect("query_runner") as runner:
        for statement in [*writes, "SELECT * FROM ruvadarada_budget.charges"]:
            with pytest.raises(denied):
                runner.execute(statement)
        with pytest.raises((LookupError, denied)):
            rs.Ledger.open(runner, "pipeline")
    assert rows(dsn, "SELECT what, role FROM ruvadarada_budget.charges") == [
        ("as the keeper", "budget_keeper")
    ]
