"""The policy road against PostgreSQL, as a table of attacks.

The attacker writes statements and nothing else: a query role with SELECT on
the data only (no function creation, no dblink), an owner of the ledger and a
keeper that charges it, as docs/budget.md keeps them. Each attack is either
refused before the charge (nothing of it in the server's statement log, which
logs every statement of the query role), or charged and answered with a
noisy count or with nothing but ``ReleaseFailed``. After a failure the fuse
stops the road until the owner clears it. The database and its roles are the
``road`` fixture of tests/integration/conftest.py.
"""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import textwrap
import traceback
import uuid
from decimal import Decimal
from pathlib import Path

import pytest

import ruvadarada_sql as rs
from helpers import KEEPER, OWNER, PEOPLE, QUERY, SECRET
from ruvadarada_sql import _policy_road

psycopg = pytest.importorskip("psycopg", reason="psycopg 3 is not installed")
from psycopg.conninfo import make_conninfo  # noqa: E402

pytestmark = pytest.mark.postgres

REAL = {"epsilon": 1.0, "delta": 1e-7}
NOTHING = rs.Cost(Decimal(0), Decimal(0))

POLICY = rs.Policy(
    protected={
        "public.people": rs.Unit("person_id", max_rows=2),
        "public.orders": rs.Unit("customer_id", max_rows=10),
    },
    public=("public.nation", "public.region", "public.tags"),
    statement_timeout_ms=5000,
)
# A policy whose every count of the big table times out.
HASTY = rs.Policy(
    protected={"public.events": rs.Unit("person_id", max_rows=1)}, statement_timeout_ms=1
)


def new_ledger(road, policy=POLICY, epsilon=100.0, delta=1e-3):
    name = f"road-{uuid.uuid4().hex[:10]}"
    with road.connect(OWNER) as owner:
        rs.Ledger.create(owner, name, epsilon, delta, policy=policy)
    return name


@pytest.fixture
def books(road):
    with road.connect(KEEPER) as connection:
        yield connection


@pytest.fixture
def query(road):
    with road.connect(QUERY) as connection:
        yield connection


@pytest.fixture
def ledger(road, books):
    return rs.Ledger.open(books, new_ledger(road))


@pytest.fixture
def session(query, ledger):
    return rs.Session(query, ledger)


def log_lines(road, pid):
    return [
        line for line in road.log.read_text(errors="replace").splitlines() if f"[{pid}]" in line
    ]


class Logged:
    """The server's log lines of one backend between ``start`` and ``stop``."""

    def __init__(self, road, connection):
        self.road = road
        self.connection = connection
        self.pid = connection.info.backend_pid
        self.marker = f"mark_{uuid.uuid4().hex}"

    def __enter__(self):
        self.connection.execute(f"SELECT '{self.marker}-start'")
        return self

    def __exit__(self, *exc):
        self.connection.execute(f"SELECT '{self.marker}-stop'")

    @property
    def lines(self):
        lines = log_lines(self.road, self.pid)
        start = next(i for i, line in enumerate(lines) if f"{self.marker}-start" in line)
        stop = next(i for i, line in enumerate(lines) if f"{self.marker}-stop" in line)
        return lines[start + 1 : stop]


# --------------------------------------------------------------------------
# The table of attacks: each is refused before the charge


ATTACKS = [
    # The planning oracle of the trusted road: table_to_xml, run while planning.
    (
        "planning oracle, the function alone",
        "SELECT * FROM public.people WHERE person_id = 1 AND table_to_xml('public.people',"
        " true, false, '') IS NOT NULL",
        "function",
    ),
    (
        "planning oracle, message",
        "SELECT * FROM public.people WHERE id = ('n=' ||"
        " (xpath('count(/people/row[dept=\"secret\"])', table_to_xml('public.people',"
        " true, false, '')))[1]::text)::int",
        "cast",
    ),
    (
        "planning oracle, class",
        "SELECT * FROM public.people WHERE person_id = 1 AND"
        " (xpath('count(/people/row[dept=\"secret\"])', table_to_xml('public.people',"
        " true, false, '')))[1]::text::int > 20",
        "cast",
    ),
    (
        "charged-count error oracle",
        "SELECT * FROM public.people WHERE (SELECT 'n=' || count(*) FROM public.people"
        " WHERE dept = 'secret')::int > 0",
        "cast",
    ),
    (
        "column cast oracle",
        "SELECT * FROM public.people WHERE person_id = 1 AND dept::int > 0",
        "cast",
    ),
    (
        "concatenation cast",
        "SELECT * FROM public.people WHERE ('n=' || dept)::int > 0",
        "cast",
    ),
    (
        "query_to_xml locks",
        "SELECT * FROM public.people WHERE query_to_xml('SELECT pg_advisory_lock(42)',"
        " true, false, '') IS NOT NULL",
        "function",
    ),
    (
        "query_to_xml kills",
        "SELECT * FROM public.people WHERE person_id = 1 AND query_to_xml('SELECT"
        " pg_terminate_backend(pid) FROM pg_stat_activity', true, false, '') IS NOT"
        " NULL",
        "function",
    ),
    (
        "query_to_xml reads elsewhere",
        "SELECT * FROM public.people WHERE CASE WHEN person_id = 1 THEN"
        " query_to_xml('SELECT * FROM public.hidden', true, false, '')::text ELSE ''"
        " END <> ''",
        "cast",
    ),
    (
        "generate_series amplification",
        "SELECT * FROM public.people CROSS JOIN generate_series(1, 1000)",
        "join_kind",
    ),
    (
        "generate_series joined",
        "SELECT * FROM public.people p JOIN generate_series(1, 1000) g ON g = p.id",
        "from_item",
    ),
    (
        "VALUES amplification",
        "SELECT * FROM public.people, (VALUES (1), (2), (3)) v(x)",
        "from_item",
    ),
    (
        "VALUES statement",
        "VALUES (1)",
        "clause",
    ),
    (
        "self-join without the unit",
        "SELECT * FROM public.people a JOIN public.people b ON a.dept = b.dept",
        "units_not_tied",
    ),
    (
        "two protected tables through a public one",
        "SELECT * FROM public.orders o JOIN public.nation n ON o.nation_id = n.id JOIN"
        " public.people p ON p.nation_id = n.id",
        "units_not_tied",
    ),
    (
        "public table without a unique key",
        "SELECT * FROM public.people p JOIN public.tags t ON t.dept = p.dept",
        "public_join_not_unique",
    ),
    (
        "public table joined on true",
        "SELECT * FROM public.people p JOIN public.region r ON true",
        "public_join_not_unique",
    ),
    (
        "units tied under OR",
        "SELECT * FROM public.people p JOIN public.orders o ON p.person_id ="
        " o.customer_id OR p.id = o.id",
        "units_not_tied",
    ),
    (
        "sublink IN",
        "SELECT * FROM public.people WHERE person_id IN (SELECT customer_id FROM public.orders)",
        "expression",
    ),
    (
        "sublink EXISTS",
        "SELECT * FROM public.people p WHERE EXISTS (SELECT 1 FROM public.orders o"
        " WHERE o.customer_id = p.person_id)",
        "expression",
    ),
    (
        "scalar sublink",
        "SELECT * FROM public.people WHERE salary > (SELECT max(amount) FROM public.orders)",
        "expression",
    ),
    (
        "user-type column",
        "SELECT * FROM public.people WHERE mood = 'sad'",
        "column_type",
    ),
    (
        "table outside the policy",
        "SELECT * FROM public.hidden",
        "relation_not_in_policy",
    ),
    (
        "system catalog",
        "SELECT * FROM public.people, pg_catalog.pg_class",
        "relation_not_in_policy",
    ),
    (
        "statistics view",
        "SELECT * FROM pg_catalog.pg_stat_user_tables",
        "relation_not_in_policy",
    ),
    (
        "no protected table",
        "SELECT * FROM public.nation",
        "no_protected_table",
    ),
    (
        "arithmetic on a column",
        "SELECT * FROM public.people WHERE 1 / (salary - 1037) > 0",
        "expression",
    ),
    (
        "regular expression",
        "SELECT * FROM public.people WHERE dept ~ '^sec'",
        "expression",
    ),
    (
        "substr",
        "SELECT * FROM public.people WHERE substr(dept, 1, -1) = ''",
        "function",
    ),
    (
        "LIKE ending in the escape",
        "SELECT * FROM public.people WHERE dept LIKE 'sec\\'",
        "like_pattern",
    ),
    (
        "aggregate",
        "SELECT count(*) FROM public.people GROUP BY dept",
        "clause",
    ),
    (
        "CTE",
        "WITH s AS (SELECT * FROM public.people) SELECT * FROM s",
        "clause",
    ),
    (
        "LIMIT",
        "SELECT * FROM public.people LIMIT 1",
        "clause",
    ),
    (
        "set operation",
        "SELECT id FROM public.people UNION SELECT id FROM public.orders",
        "clause",
    ),
    (
        "pg_sleep",
        "SELECT * FROM public.people WHERE dept = 'secret' AND pg_sleep(0.1) IS NULL",
        "function",
    ),
    (
        "two statements",
        "SELECT * FROM public.people; SELECT * FROM public.hidden",
        "multiple_statements",
    ),
    (
        "under the unit and CASE",
        "SELECT * FROM public.people WHERE person_id = 1 AND CASE WHEN dept = 'secret'"
        " THEN 1 / 0 ELSE 0 END = 0",
        "expression",
    ),
]


@pytest.mark.parametrize(
    "sql, reason", [case[1:] for case in ATTACKS], ids=[case[0] for case in ATTACKS]
)
def test_each_attack_is_refused_before_the_charge_and_reaches_no_log(
    road, session, query, sql, reason
):
    before = session.spent
    with Logged(road, query) as logged:
        with pytest.raises(rs.PolicyRefusal) as refusal:
            session.release_count(sql, **REAL)
    assert session.spent == before
    assert refusal.value.reason == reason
    # Nothing of the statement reached the server: only the catalog reads of
    # binding the policy, none of them naming anything the attack wrote.
    for line in logged.lines:
        for word in ("xpath", "query_to_xml", "generate_series", "hidden", "VALUES", "pg_sleep"):
            assert word not in line, line
        assert "statement: SELECT * FROM public.people" not in line, line
    assert "37" not in str(refusal.value)


def test_the_planning_oracle_says_the_same_whatever_the_data(road, session, query):
    """By message, by class and by time: the two sides of a binary search meet
    the same refusal, and nothing of either reaches the server."""
    template = (
        "SELECT * FROM public.people WHERE person_id = 1 AND (xpath('count(/people/row"
        "[dept=\"secret\"])', table_to_xml('public.people', true, false, '')))[1]::text::int > {}"
    )
    outcomes = []
    with Logged(road, query) as logged:
        for threshold in (20, 40):
            with pytest.raises(rs.PolicyRefusal) as refusal:
                session.release_count(template.format(threshold), **REAL)
            outcomes.append((type(refusal.value), refusal.value.reason))
    assert outcomes[0] == outcomes[1]
    assert not any("table_to_xml" in line for line in logged.lines)
    assert session.spent == NOTHING


def test_query_to_xml_left_no_lock_and_killed_no_one(road, session, query):
    with road.connect(QUERY) as bystander:
        for name, sql, _ in ATTACKS:
            if name.startswith("query_to_xml"):
                with pytest.raises(rs.PolicyRefusal):
                    session.release_count(sql, **REAL)
        assert bystander.execute("SELECT 1").fetchone() == (1,)
    held = query.execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'").fetchone()
    assert held == (0,)


# --------------------------------------------------------------------------
# What the grammar admits: counts charged at K


ADMITTED = [
    ("a filter on one protected table", "SELECT * FROM public.people WHERE dept = 'secret'", 2),
    (
        "a protected table joined to public ones on their keys",
        "SELECT * FROM public.orders o JOIN public.nation n ON n.id = o.nation_id"
        " JOIN public.region r ON r.id = n.region_id WHERE r.name = 'east'",
        10,
    ),
    (
        "two protected tables joined on their unit",
        "SELECT * FROM public.people p JOIN public.orders o ON o.customer_id = p.person_id"
        " WHERE p.dept = 'secret'",
        20,
    ),
    (
        "a self-join, k squared",
        "SELECT * FROM public.people a JOIN public.people b ON a.person_id = b.person_id",
        4,
    ),
]


@pytest.mark.parametrize("name, sql, k", ADMITTED, ids=[name for name, _, _ in ADMITTED])
def test_an_admitted_count_is_charged_at_k(road, session, query, name, sql, k):
    before = session.spent
    assert session.cost(**REAL, sql=sql) == rs.release_cost(**REAL, sensitivity=k)
    with Logged(road, query) as logged:
        noisy = session.release_count(sql, **REAL)
    assert type(noisy) is int and noisy >= 0
    assert session.spent == before + rs.release_cost(**REAL, sensitivity=k)
    # What ran is the generated count, under the locked search path.
    text = "\n".join(logged.lines)
    assert "search_path" in text and "pg_catalog, pg_temp" in text
    assert f"statement: {sql}" not in text


def test_the_count_is_bounded_per_unit(session):
    # 37 secret people with one row each; the noise at K = 2 is at most ~85.
    noisy = session.release_count("SELECT * FROM public.people WHERE dept = 'secret'", **REAL)
    assert SECRET <= noisy <= SECRET + 90
    # Each person's 5 orders count at most k = 10 times, and the self-join's
    # one row per person at most k^2 = 4: never more than the rows.
    noisy = session.release_count(
        "SELECT * FROM public.people a JOIN public.people b ON a.person_id = b.person_id",
        **REAL,
    )
    assert PEOPLE <= noisy <= PEOPLE + 200


def test_a_user_operator_on_the_search_path_is_never_used(road, ledger):
    options = "-c search_path=evil,pg_catalog,public"
    with road.connect(QUERY, options=options) as hostile:
        session = rs.Session(hostile, ledger)
        sql = "SELECT * FROM public.people WHERE person_id = 5"
        try:
            noisy = session.release_count(sql, **REAL)
        except rs.PolicyRefusal:
            return
        # evil.= is always true: used, it would count all 1000 people.
        assert noisy < PEOPLE - 200


# --------------------------------------------------------------------------
# Under a policy only release_count runs, and nothing turns the policy off


def test_release_estimator_and_sensitivity_are_refused(session):
    sql = "SELECT * FROM public.people"
    for refused in (session.release, session.release_rows):
        with pytest.raises(ValueError, match="refused under a policy"):
            refused(sql, **REAL)
    with pytest.raises(ValueError, match="refused under a policy"):
        session.estimator(**REAL)
    for sensitivity in (1.0, 1, 1000.0):
        with pytest.raises(ValueError, match="refused under a policy"):
            session.release_count(sql, **REAL, sensitivity=sensitivity)
        with pytest.raises(ValueError, match="refused under a policy"):
            session.cost(**REAL, sensitivity=sensitivity)
    assert session.spent == NOTHING
    assert session.policy == POLICY


def test_a_ledger_policy_is_kept_and_always_enforced(road, books, query, ledger):
    assert ledger.policy == POLICY
    assert rs.Session(query, ledger, policy=POLICY).policy == POLICY
    other = rs.Policy({"public.people": rs.Unit("person_id", max_rows=10_000)})
    with pytest.raises(ValueError, match="differs"):
        rs.Session(query, ledger, policy=other)
    # A ledger without a policy takes none given in code.
    plain = rs.Ledger.open(books, "setup")
    assert plain.policy is None and plain.fuse is None
    with pytest.raises(ValueError, match="keeps no policy"):
        rs.Session(query, plain, policy=POLICY)


def test_a_ledger_made_before_policies_opens_without_one(postgres_server):
    dsn = postgres_server.create_database(f"old_ledger_{uuid.uuid4().hex[:8]}")
    with psycopg.connect(dsn, autocommit=True) as conn:
        for statement in rs.LEDGER_DDL:
            conn.execute(statement)
        conn.execute(
            "INSERT INTO ruvadarada_budget.budgets (name, epsilon, delta) VALUES ('old', 1, 0)"
        )
        listing = (
            "SELECT table_name FROM information_schema.tables"
            " WHERE table_schema = 'ruvadarada_budget' ORDER BY 1"
        )
        before = conn.execute(listing).fetchall()
        ledger = rs.Ledger.open(conn, "old")
        assert ledger.policy is None and ledger.fuse is None and ledger.clear_fuse() is False
        assert conn.execute(listing).fetchall() == before
        assert ("policies",) not in before and ("fuses",) not in before


@pytest.mark.parametrize(
    "policy, reason",
    [
        (rs.Policy({"public.gone": rs.Unit("id", 1)}), "missing_table"),
        (rs.Policy({"public.people": rs.Unit("nation_id", 1)}), "nullable_unit_column"),
        (rs.Policy({"public.people": rs.Unit("nobody", 1)}), "missing_unit_column"),
    ],
)
def test_a_policy_that_does_not_bind_makes_no_ledger(road, policy, reason):
    name = f"unbound-{uuid.uuid4().hex[:8]}"
    with road.connect(OWNER) as owner:
        with pytest.raises(rs.PolicyRefusal) as refusal:
            rs.Ledger.create(owner, name, 1.0, 1e-5, policy=policy)
        assert refusal.value.reason == reason
        with pytest.raises(LookupError):
            rs.Ledger.open(owner, name)


def test_a_ledger_kept_apart_from_its_data(road, query):
    """The ledger in one database protects the data of another (data=)."""
    name = f"apart-{uuid.uuid4().hex[:8]}"
    with road.connect(OWNER) as owner, road.connect(QUERY, other=True) as data:
        with pytest.raises(ValueError, match="data names"):
            rs.Ledger.create(owner, name, 1.0, 1e-5, data=data)
        rs.Ledger.create(owner, name, 10.0, 1e-3, policy=POLICY, data=data)
    with road.connect(KEEPER) as books:
        ledger = rs.Ledger.open(books, name)
        with road.connect(QUERY, other=True) as there:
            session = rs.Session(there, ledger)
            sql = "SELECT * FROM public.people WHERE dept = 'secret'"
            assert session.release_count(sql, **REAL) >= SECRET
        with pytest.raises(rs.PolicyRefusal) as refusal:
            rs.Session(query, ledger)
        assert refusal.value.reason == "wrong_database"


def test_a_session_connected_to_another_database_is_refused(road, ledger):
    with road.connect(QUERY, other=True) as elsewhere:
        with pytest.raises(rs.PolicyRefusal) as refusal:
            rs.Session(elsewhere, ledger)
        assert refusal.value.reason == "wrong_database"
    # A Budget's policy keeps the first database it meets.
    budget = rs.Budget(10.0, 1e-3)
    with road.connect(QUERY) as here, road.connect(QUERY, other=True) as elsewhere:
        rs.Session(here, budget, policy=POLICY)
        with pytest.raises(rs.PolicyRefusal) as refusal:
            rs.Session(elsewhere, budget, policy=POLICY)
        assert refusal.value.reason == "wrong_database"


# --------------------------------------------------------------------------
# Failures after the charge, and the fuse


def forge(monkeypatch, sql, k=1):
    """Make the checker hand out ``sql`` as the generated count: what a
    checker that let something through would run."""
    real = _policy_road.count_query

    def forged(bound, statement):
        checked = real(bound, statement)
        return type(checked)(sql.encode(), k, checked.tables)

    monkeypatch.setattr(_policy_road, "count_query", forged)


FAILURES = [
    (
        "the value in a cast error",
        "SELECT ('n=' || count(*))::int::text FROM public.people WHERE dept = 'secret'",
    ),
    ("division by zero", "SELECT lpad((1 / 0)::text, 20, '0')"),
    ("a count that is not fixed-width", "SELECT count(*)::text FROM public.people"),
    ("a count that is negative", "SELECT lpad('-1', 20, '0')"),
    ("two rows", "SELECT lpad('1', 20, '0') FROM public.nation"),
    ("a write in the read-only snapshot", "SELECT lpad(nextval('x')::text, 20, '0')"),
    ("an unqualified name off the locked path", "SELECT lpad(count(*)::text, 20, '0') FROM people"),
]


@pytest.mark.parametrize("sql", [sql for _, sql in FAILURES], ids=[name for name, _ in FAILURES])
def test_a_failure_after_the_charge_is_one_fixed_release_failed(
    monkeypatch, caplog, road, query, session, ledger, sql
):
    caplog.set_level(logging.DEBUG)
    forge(monkeypatch, sql)
    statement = "SELECT * FROM public.people WHERE dept = 'secret'"
    with pytest.raises(rs.ReleaseFailed) as failed:
        session.release_count(statement, **REAL)
    error = failed.value
    assert str(error) == _policy_road.RELEASE_FAILED
    assert error.__cause__ is None and error.__context__ is None
    assert error.cost == rs.release_cost(**REAL) and session.spent == error.cost
    text = "".join(traceback.format_exception(error))
    for leak in ("n=37", "37", "division", "22P02", "SQLSTATE", "psycopg"):
        assert leak not in text, leak
    assert "n=37" not in caplog.text and "invalid input" not in caplog.text
    # The snapshot is rolled back: the connection is idle and as it was.
    assert query.info.transaction_status == psycopg.pq.TransactionStatus.IDLE
    assert query.execute("SHOW search_path").fetchone() == ('"$user", public',)
    # The fuse is blown: the next release is refused before the charge.
    assert ledger.fuse is not None and ledger.fuse.reason == rs._policy_store.FUSE_REASON
    with pytest.raises(ValueError, match="stopped"):
        session.release_count(statement, **REAL)
    assert session.spent == error.cost


def test_the_fuse_a_timed_out_count_then_a_refused_one(road, books, query):
    with road.connect(OWNER) as owner:
        name = new_ledger(road, HASTY)
        owned = rs.Ledger.open(owner, name)
        ledger = rs.Ledger.open(books, name)
        session = rs.Session(query, ledger)
        statement = "SELECT * FROM public.events e WHERE e.id > 10"
        with pytest.raises(rs.ReleaseFailed):
            session.release_count(statement, **REAL)
        charged = session.spent
        assert charged == rs.release_cost(**REAL)
        fuse = owned.fuse
        assert fuse is not None
        # Refused before the charge, and before anything reaches the server.
        with Logged(road, query) as logged:
            with pytest.raises(ValueError, match="stopped"):
                session.release_count(statement, **REAL)
            with pytest.raises(ValueError, match="stopped"):
                rs.Session(query, rs.Ledger.open(books, name)).release_count(statement, **REAL)
        assert session.spent == charged
        # Only the check's catalog reads ran: no snapshot, no count.
        assert not any("id > 10" in line or "set_config" in line for line in logged.lines)
        # The keeper can blow the fuse, not clear it; the owner clears it.
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            ledger.clear_fuse()
        assert owned.clear_fuse() is True and owned.fuse is None
        with pytest.raises(rs.ReleaseFailed):
            session.release_count(statement, **REAL)


def test_a_budget_keeps_its_fuse_for_every_session(road, monkeypatch):
    budget = rs.Budget(10.0, 1e-3)
    policy = rs.Policy(POLICY.protected, POLICY.public, statement_timeout_ms=50)
    statement = "SELECT * FROM public.people WHERE dept = 'secret'"
    with road.connect(QUERY) as query:
        session = rs.Session(query, budget, policy=policy)
        with monkeypatch.context() as patch:
            forge(patch, "SELECT pg_sleep(10)::text")
            with pytest.raises(rs.ReleaseFailed):
                session.release_count(statement, **REAL)
        assert budget.fuse is not None
        with pytest.raises(ValueError, match="stopped"):
            rs.Session(query, budget, policy=policy).release_count(statement, **REAL)
        assert budget.clear_fuse() is True and budget.fuse is None
        assert session.release_count(statement, **REAL) >= SECRET


def test_a_lost_connection_after_the_charge(road, ledger, monkeypatch):
    statement = "SELECT * FROM public.people WHERE dept = 'secret'"
    with road.connect(QUERY) as query:
        session = rs.Session(query, ledger)
        forge(monkeypatch, "SELECT pg_terminate_backend(pg_backend_pid())::text")
        with pytest.raises(rs.ReleaseFailed) as failed:
            session.release_count(statement, **REAL)
        assert failed.value.__context__ is None
    assert ledger.fuse is not None


# --------------------------------------------------------------------------
# The forced command: the owner's process reads the statement from stdin


FORCED = textwrap.dedent(
    """
    import sys, psycopg, ruvadarada_sql as rs
    data, books, name = sys.argv[1:4]
    with psycopg.connect(data, autocommit=True) as q, psycopg.connect(books, autocommit=True) as b:
        session = rs.Session(q, rs.Ledger.open(b, name))
        try:
            print(session.release_count(sys.stdin.read(), epsilon=1.0, delta=1e-7))
        except (rs.PolicyRefusal, rs.ReleaseFailed, ValueError) as refused:
            print(type(refused).__name__, str(refused).splitlines()[0], file=sys.stderr)
            sys.exit(1)
    """
)


def test_the_forced_command_road(road):
    name = new_ledger(road)
    data = make_conninfo(road.dsn, user=QUERY)
    books = make_conninfo(road.dsn, user=KEEPER)
    src = Path(rs.__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(src))

    def run(sql):
        return subprocess.run(
            [sys.executable, "-P", "-c", FORCED, data, books, name],
            input=sql,
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )

    ok = run("SELECT * FROM public.people WHERE dept = 'secret'")
    assert ok.returncode == 0, ok.stderr
    assert SECRET <= int(ok.stdout) <= SECRET + 90
    attack = run(ATTACKS[0][1])
    assert attack.returncode == 1
    assert attack.stdout == "" and attack.stderr.startswith("PolicyRefusal")
    assert "37" not in attack.stderr


@pytest.mark.parametrize("kept", ["ledger", "budget"])
def test_a_release_charged_while_another_fails_never_runs(road, books, monkeypatch, kept):
    """The policy releases of one budget read the data one at a time (a
    ledger's across processes, a Budget's across threads); the one that
    waited finds the fuse blown and never runs its count."""
    import threading

    statement = "SELECT * FROM public.people WHERE dept = 'secret'"
    forge(monkeypatch, "SELECT (pg_sleep(0.5)::text || 'x')::int::text")
    outcomes = {}
    with (
        road.connect(QUERY) as first,
        road.connect(QUERY) as second,
        road.connect(KEEPER) as other_books,
    ):
        if kept == "ledger":
            ledger = rs.Ledger.open(books, new_ledger(road))
            budget = ledger
            sessions = {
                "first": rs.Session(first, ledger),
                "second": rs.Session(second, rs.Ledger.open(other_books, ledger.name)),
            }
        else:
            budget = rs.Budget(10.0, 1e-3)
            sessions = {
                "first": rs.Session(first, budget, policy=POLICY),
                "second": rs.Session(second, budget, policy=POLICY),
            }

        def run(name):
            try:
                sessions[name].release_count(statement, **REAL)
            except Exception as error:  # noqa: BLE001 - the outcome is the test
                outcomes[name] = error

        started = threading.Thread(target=run, args=("first",))
        started.start()
        # The second one charges once the first is counting.
        with road.connect(QUERY) as watcher:
            counting = (
                "SELECT count(*) FROM pg_stat_activity WHERE pid = %s AND state = 'active'"
                " AND query LIKE '%%pg_sleep%%'"
            )
            while watcher.execute(counting, (first.info.backend_pid,)).fetchone() == (0,):
                threading.Event().wait(0.02)
        with Logged(road, second) as logged:
            run("second")
        started.join()
    assert isinstance(outcomes["first"], rs.ReleaseFailed)
    assert isinstance(outcomes["second"], rs.ReleaseFailed)
    assert len(budget.history) == 2
    assert not any("pg_sleep" in line for line in logged.lines), "\n".join(logged.lines)
