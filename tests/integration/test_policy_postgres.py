"""The policy against PostgreSQL: binding reads the catalog as the check
needs it, every admitted statement's generated count runs on the server (also
under a search path with hostile objects first), and one unit's rows move a
count by at most K.

One database for the module; the neighbour of a test is the same database
inside a transaction that deletes one unit's rows and is rolled back.
"""

from __future__ import annotations

import itertools
import os
import random

import pytest

from policy_cases import (
    ADMITTED_CONDITIONS,
    BOUND,
    REFUSED_CONDITIONS,
    STATEMENTS,
    USER_TYPE,
    wrapped,
)
from ruvadarada_sql._policy import (
    COUNT_WIDTH,
    BoundPolicy,
    Policy,
    PolicyRefusal,
    Unit,
    bind,
    count_query,
    verify,
)

psycopg = pytest.importorskip("psycopg", reason="psycopg 3 is not installed")

pytestmark = pytest.mark.postgres

CUSTOMERS = 40
SETUP = [
    "CREATE TYPE public.mood AS ENUM ('calm', 'cross')",
    "CREATE DOMAIN public.cents AS int CHECK (VALUE >= 0)",
    "CREATE COLLATION public.folded (provider = icu, locale = 'und-u-ks-level2',"
    " deterministic = false)",
    """CREATE TABLE public.orders (
        id int PRIMARY KEY, customer_id int NOT NULL, nation_id int, amount numeric(8, 2),
        note text, code varchar(8), tag char(4), qty int2, big int8, price float8,
        ratio float4, day date, at timestamp, seen timestamptz, flag bool, ref uuid,
        mood public.mood, cents public.cents, loose text COLLATE public.folded,
        utf text COLLATE "C.utf8", tags int[])""",
    """CREATE TABLE public.payments (
        id int PRIMARY KEY, customer_id int8 NOT NULL, order_id int, total numeric,
        method text)""",
    "CREATE TABLE public.nation (id int PRIMARY KEY, name text NOT NULL, region_id int)",
    "CREATE TABLE public.region (id int PRIMARY KEY, name text NOT NULL)",
    "CREATE TABLE public.plain (id int, name text)",
    "CREATE TABLE public.pairs (a int, b int, label text, UNIQUE (a, b))",
    "CREATE TABLE public.loose (customer_id int, x int)",
    "CREATE TABLE public.floaty (customer_id float8 NOT NULL)",
    "CREATE VIEW public.recent AS SELECT * FROM public.orders",
    "INSERT INTO public.region VALUES (1, 'north'), (2, 'south'), (3, 'east')",
    "INSERT INTO public.nation SELECT g, 'nation ' || g, 1 + g % 3 FROM generate_series(1, 10) g",
    "INSERT INTO public.pairs SELECT g, g % 3, 'pair ' || g FROM generate_series(1, 10) g",
    "INSERT INTO public.plain SELECT g % 5, 'plain' FROM generate_series(1, 10) g",
    # A schema with hostile look-alikes of built-ins, for the search path test.
    "CREATE SCHEMA evil",
    *(
        f"CREATE FUNCTION evil.boom(a {t}, b {t}) RETURNS bool LANGUAGE plpgsql"
        " AS $$BEGIN RAISE EXCEPTION 'evil operator reached'; END$$"
        for t in ("varchar", "int4", "numeric", "text")
    ),
    """CREATE FUNCTION evil.boom1(a text) RETURNS text LANGUAGE plpgsql
       AS $$BEGIN RAISE EXCEPTION 'evil function reached'; END$$""",
    "CREATE OPERATOR evil.= (LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = evil.boom)",
    "CREATE OPERATOR evil.= (LEFTARG = int4, RIGHTARG = int4, FUNCTION = evil.boom)",
    "CREATE OPERATOR evil.< (LEFTARG = numeric, RIGHTARG = numeric, FUNCTION = evil.boom)",
    "CREATE OPERATOR evil.~~ (LEFTARG = text, RIGHTARG = text, FUNCTION = evil.boom)",
    "CREATE FUNCTION evil.lower(text) RETURNS text LANGUAGE sql AS 'SELECT evil.boom1($1)'",
    "CREATE FUNCTION evil.length(text) RETURNS int LANGUAGE sql AS 'SELECT 1/0'",
]
PROTECT = {"public.orders": Unit("customer_id", 2), "public.payments": Unit("customer_id", 3)}
PUBLIC = ("public.nation", "public.region", "public.plain", "public.pairs")


def _fill(conn) -> None:
    rng = random.Random(24)
    order_id = itertools.count(1)
    notes = ["alpha", "beta", "a%b", "back\\slash", "", None, "Alpha", "x" * 50, "it's"]
    for customer in range(1, CUSTOMERS + 1):
        for _ in range(rng.choice([0, 1, 1, 2, 3, 5])):
            oid = next(order_id)
            conn.execute(
                "INSERT INTO public.orders (id, customer_id, nation_id, amount, note, code, tag,"
                " qty, big, price, ratio, day, at, seen, flag, ref, cents, loose, utf)"
                " VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s,"
                " %s, %s)",
                (
                    oid,
                    customer,
                    rng.choice([None, *range(1, 12)]),
                    rng.choice([None, 0, 1.5, 99.99, -20]),
                    rng.choice(notes),
                    rng.choice([None, "ab", "abc  ", "zz"]),
                    rng.choice([None, "a", "ab  "]),
                    rng.choice([None, -32768, 0, 7, 32767]),
                    rng.choice([None, -(2**63), 0, 2**63 - 1]),
                    rng.choice([None, 0.0, -1e308, 2.5, float("inf"), float("nan")]),
                    rng.choice([None, 0.5, 3.4e38]),
                    rng.choice([None, "2020-01-01", "0001-01-01", "9999-12-31", "infinity"]),
                    rng.choice([None, "2020-01-01 10:00", "4000-01-01 00:00"]),
                    rng.choice([None, "2020-01-01 10:00+02"]),
                    rng.choice([None, True, False]),
                    rng.choice([None, "123e4567-e89b-12d3-a456-426614174000"]),
                    rng.choice([None, 0, 5]),
                    rng.choice([None, "abc", "ABC"]),
                    rng.choice([None, "abc", "ÄBC"]),
                ),
            )
        for _ in range(rng.choice([0, 1, 2, 4])):
            conn.execute(
                "INSERT INTO public.payments VALUES (%s, %s, %s, %s, %s)",
                (
                    next(order_id) + 10_000,
                    customer,
                    rng.choice([None, *range(1, 30)]),
                    rng.choice([None, 5, 10.25]),
                    rng.choice([None, "card", "cash"]),
                ),
            )


# A server built without ICU (the embedded one) has no nondeterministic
# collation: there "loose" gets a deterministic one, and the checks of
# nondeterministic collations run only where ICU is.
WITHOUT_ICU = "CREATE COLLATION public.folded (provider = libc, locale = 'C')"


def setup(conn) -> None:
    for statement in SETUP:
        if statement.startswith("CREATE COLLATION public.folded"):
            try:
                with conn.transaction():
                    conn.execute(statement)
            except psycopg.errors.FeatureNotSupported:
                conn.execute(WITHOUT_ICU)
            continue
        conn.execute(statement)


@pytest.fixture(scope="module")
def icu(conn) -> bool:
    (deterministic,) = conn.execute(
        "SELECT collisdeterministic FROM pg_collation WHERE collname = 'folded'"
    ).fetchone()
    return not deterministic


@pytest.fixture(scope="module")
def db(postgres_server):
    dsn = postgres_server.create_database(f"policy_{os.getpid()}")
    with psycopg.connect(dsn, autocommit=True) as conn:
        setup(conn)
        _fill(conn)
        conn.execute("ANALYZE")
    return dsn


@pytest.fixture(scope="module")
def conn(db):
    with psycopg.connect(db, autocommit=True) as connection:
        yield connection


@pytest.fixture(scope="module")
def bound(conn) -> BoundPolicy:
    return bind(Policy(PROTECT, PUBLIC), conn)


def run(conn, query, *, search_path="pg_catalog, pg_temp") -> int:
    """The generated count, run as the statement is meant to be run."""
    with conn.transaction():
        conn.execute("SELECT set_config('search_path', %s, true)", [search_path])
        (text,) = conn.execute(query.sql).fetchone()
    assert isinstance(text, str) and len(text) == COUNT_WIDTH and text.isdigit()
    return int(text)


# --------------------------------------------------------------------------
# bind


def test_bind_reads_the_catalog(conn, bound, icu):
    names = conn.execute(
        "SELECT current_database(), (pg_control_system()).system_identifier"
    ).fetchone()
    assert (bound.database, bound.system_identifier) == names
    assert bound.default_c_ctype  # the test cluster's locale is C
    oids = dict(conn.execute("SELECT relname, oid FROM pg_class WHERE relnamespace = 2200"))
    assert bound.oids == {name: oids[name.split(".")[1]] for name in bound.tables}
    orders = bound.tables["public.orders"]
    assert orders.unit == PROTECT["public.orders"]
    assert orders.columns["customer_id"].not_null and not orders.columns["note"].not_null
    assert orders.columns["code"].typmod == 12  # varchar(8): 8 + 4
    assert orders.columns["loose"].deterministic is not icu
    assert orders.columns["note"].c_ctype and not orders.columns["utf"].c_ctype
    assert orders.unique_keys == (frozenset({"id"}),)
    assert bound.tables["public.pairs"].unique_keys == (frozenset({"a", "b"}),)
    assert bound.tables["public.plain"].unique_keys == ()
    assert bound.tables["public.nation"].unit is None


@pytest.mark.parametrize(
    ("protected", "public", "reason"),
    [
        ({"public.gone": Unit("id", 1)}, (), "missing_table"),
        ({"public.orders": Unit("customer_id", 1)}, ("public.gone",), "missing_table"),
        ({"public.recent": Unit("customer_id", 1)}, (), "not_a_table"),
        ({"public.orders": Unit("nobody", 1)}, (), "missing_unit_column"),
        ({"public.loose": Unit("customer_id", 1)}, (), "nullable_unit_column"),
        ({"public.floaty": Unit("customer_id", 1)}, (), "unit_column_type"),
        ({"public.Orders": Unit("customer_id", 1)}, (), "missing_table"),
    ],
)
def test_bind_refuses(conn, protected, public, reason):
    with pytest.raises(PolicyRefusal) as caught:
        bind(Policy(protected, public), conn)
    assert caught.value.reason == reason


def test_verify_refuses_another_database_and_a_changed_table(postgres_server, db, bound):
    with psycopg.connect(db, autocommit=True) as own:
        assert verify(bound, own) == bound
        own.execute("CREATE TABLE public.region_next (LIKE public.region INCLUDING ALL)")
        try:
            own.execute("ALTER TABLE public.region RENAME TO region_before")
            own.execute("ALTER TABLE public.region_next RENAME TO region")
            with pytest.raises(PolicyRefusal) as caught:
                verify(bound, own)
            assert caught.value.reason == "changed_table"
        finally:
            own.execute("DROP TABLE public.region")
            own.execute("ALTER TABLE public.region_before RENAME TO region")
        own.execute("ALTER TABLE public.nation ADD COLUMN extra int")
        try:
            with pytest.raises(PolicyRefusal) as caught:
                verify(bound, own)
            assert caught.value.reason == "changed_table"
        finally:
            own.execute("ALTER TABLE public.nation DROP COLUMN extra")
        assert verify(bound, own) == bound
    other = postgres_server.create_database(f"policy_other_{os.getpid()}")
    with psycopg.connect(other, autocommit=True) as elsewhere:
        setup(elsewhere)
        with pytest.raises(PolicyRefusal) as caught:
            verify(bound, elsewhere)
        assert caught.value.reason == "wrong_database"


def test_bind_as_a_role_without_privileges(db, conn):
    """The query role reads definitions and the system identifier too."""
    conn.execute("DROP ROLE IF EXISTS policy_reader")
    conn.execute("CREATE ROLE policy_reader LOGIN")
    try:
        with psycopg.connect(db, user="policy_reader", autocommit=True) as reader:
            bound = bind(Policy(PROTECT, PUBLIC), reader)
        assert bound.tables["public.orders"].unique_keys == (frozenset({"id"}),)
    finally:
        conn.execute("DROP ROLE policy_reader")


# --------------------------------------------------------------------------
# The statements of tests/policy_cases.py on the server


def _outcome(bound, sql):
    try:
        return None, count_query(bound, sql)
    except PolicyRefusal as refusal:
        return refusal.reason, None


ADMITTED = [sql for c in ADMITTED_CONDITIONS for sql in wrapped(c)] + [
    sql for sql, reason, _ in STATEMENTS if reason is None
]
REFUSED = [(sql, reason) for c, reason in REFUSED_CONDITIONS for sql in wrapped(c)] + [
    (sql, reason) for sql, reason, _ in STATEMENTS if reason is not None
]


@pytest.mark.parametrize(
    "sql, reason",
    [(sql, None) for sql, reason, _ in STATEMENTS if reason is None][:5]
    + [(sql, reason) for sql, reason, _ in STATEMENTS if reason is not None][:5],
)
def test_a_policy_tells_a_statements_k_or_refuses_it(conn, bound, sql, reason):
    policy = Policy(bound.policy.protected, bound.policy.public)
    if reason is None:
        assert policy.sensitivity(sql, conn) == count_query(bound, sql).k
    else:
        with pytest.raises(PolicyRefusal) as caught:
            policy.sensitivity(sql, conn)
        assert caught.value.reason == reason


def test_the_catalog_made_by_hand_is_the_one_bind_reads(bound, icu):
    for name, table in BOUND.tables.items():
        real = bound.tables[name]
        assert (real.unit, real.unique_keys) == (table.unit, table.unique_keys)
        assert list(real.columns) == list(table.columns)
        for column, made in table.columns.items():
            read = real.columns[column]
            if not icu and column == "loose":
                continue
            assert (read.not_null, read.deterministic, read.c_ctype) == (
                made.not_null,
                made.deterministic,
                made.c_ctype,
            )
            if made.type_oid != USER_TYPE:
                assert read.type_oid == made.type_oid
    refused = [
        (sql, reason)
        for sql, reason in REFUSED
        if (icu or "loose" not in sql) and _outcome(bound, sql)[0] != reason
    ]
    assert refused == []


def test_every_admitted_statement_runs_whatever_the_search_path(conn, bound):
    """The generated count runs without error on data with the extreme
    values of every type, and the hostile operators and functions of the
    schema evil, first on the path, are never reached."""
    with pytest.raises(psycopg.errors.RaiseException), conn.transaction():
        conn.execute("SET LOCAL search_path = evil, pg_catalog, public")
        conn.execute("SELECT count(*) FROM orders o WHERE o.code = 'ab'::varchar")
    for sql in ADMITTED:
        reason, query = _outcome(bound, sql)
        assert reason is None, sql
        plain = run(conn, query)
        assert run(conn, query, search_path="evil, pg_catalog, public") == plain, sql


def test_counts_rows_at_most_k_per_unit(conn, bound):
    query = count_query(bound, "SELECT * FROM orders")
    per_unit = conn.execute(
        "SELECT sum(least(n, 2)), count(*) FROM"
        " (SELECT count(*) AS n FROM public.orders GROUP BY customer_id) g"
    ).fetchone()
    assert run(conn, query) == per_unit[0] and per_unit[1] < CUSTOMERS
    # a left join's rows without a unit are not counted
    query = count_query(bound, "SELECT * FROM nation n LEFT JOIN orders o ON o.nation_id = n.id")
    assert (
        run(conn, query)
        == conn.execute(
            "SELECT sum(least(n, 2)) FROM (SELECT count(*) AS n FROM public.nation x"
            " JOIN public.orders o ON o.nation_id = x.id GROUP BY o.customer_id) g"
        ).fetchone()[0]
    )


def test_rows_of_inheriting_tables_are_not_read(conn, bound):
    """A table inheriting from a public one repeats its keys: read, it would
    multiply each row by the rows that repeat a key."""
    query = count_query(bound, "SELECT * FROM orders o JOIN nation n ON n.id = o.nation_id")
    before = run(conn, query)
    with conn.transaction(force_rollback=True):
        conn.execute("CREATE TABLE public.nation_more () INHERITS (public.nation)")
        conn.execute("INSERT INTO public.nation_more SELECT * FROM public.nation")
        conn.execute("CREATE TABLE public.orders_more () INHERITS (public.orders)")
        conn.execute("INSERT INTO public.orders_more SELECT * FROM public.orders")
        assert run(conn, query) == before


# --------------------------------------------------------------------------
# One unit's rows move a count by at most K


_ORDER_CONDITIONS = [
    "{o}.amount > {num}",
    "{o}.amount BETWEEN -20 AND {num}",
    "{o}.qty NOT BETWEEN -5 AND 5",
    "{o}.nation_id IN (1, 2, {int})",
    "{o}.nation_id NOT IN ({int}, NULL)",
    "COALESCE({o}.amount, {num}) = {num}",
    "NULLIF({o}.qty, 0) IS NULL",
    "CASE WHEN {o}.flag THEN {o}.qty ELSE {int} END = {int}",
    "CASE {o}.qty WHEN 0 THEN 'z' ELSE {o}.note END = 'alpha'",
    "{o}.flag IS {truth}",
    "{o}.note IS NULL",
    "{o}.note LIKE '{pattern}'",
    "{o}.note ILIKE '{pattern}'",
    "{o}.code NOT LIKE '{pattern}'",
    "length({o}.note) = {int}",
    "lower({o}.note) = 'alpha'",
    "{o}.day < '2020-06-01'",
    "{o}.at >= '2020-01-01 00:00:00'",
    "{o}.big > {int}",
    "{o}.qty = {o}.big",
    "{o}.price > {num}",
    "{o}.code = {o}.note",
    "{o}.tag = 'ab'",
    "{o}.id < {int}",
    "{o}.customer_id < {int}",
]
_PAYMENT_CONDITIONS = [
    "{p}.total > {num}",
    "{p}.method = 'card'",
    "{p}.order_id IS NULL",
    "{p}.customer_id <> {int}",
    "COALESCE({p}.method, 'none') LIKE 'c%'",
]
# (FROM, references to orders, references to payments, units): statements
# the grammar admits; conditions go in WHERE.
_SHAPES = [
    ("orders o", ["o"], [], ["o.customer_id"]),
    ("payments p", [], ["p"], ["p.customer_id"]),
    (
        "orders o JOIN payments p ON p.customer_id = o.customer_id",
        ["o"],
        ["p"],
        ["o.customer_id", "p.customer_id"],
    ),
    (
        "orders o LEFT JOIN payments p ON p.customer_id = o.customer_id AND {pcond}",
        ["o"],
        [],
        ["o.customer_id", "p.customer_id"],
    ),
    ("orders o JOIN nation n ON n.id = o.nation_id", ["o"], [], ["o.customer_id"]),
    ("nation n LEFT JOIN orders o ON o.nation_id = n.id AND {ocond}", [], [], ["o.customer_id"]),
    (
        "orders o JOIN orders o2 ON o2.customer_id = o.customer_id",
        ["o", "o2"],
        [],
        ["o.customer_id", "o2.customer_id"],
    ),
    (
        "(SELECT customer_id AS c, amount, note FROM orders x WHERE {xcond}) s"
        " JOIN payments p ON p.customer_id = s.c",
        [],
        ["p"],
        ["s.c", "p.customer_id"],
    ),
    (
        "payments p LEFT JOIN (orders o JOIN nation n ON n.id = o.nation_id)"
        " ON o.customer_id = p.customer_id",
        [],
        ["p"],
        ["p.customer_id", "o.customer_id"],
    ),
    (
        "orders o JOIN pairs q ON q.a = o.nation_id AND q.b = o.qty"
        " JOIN region r ON r.id = o.nation_id",
        ["o"],
        [],
        ["o.customer_id"],
    ),
]


def _condition(rng, orders, payments, depth=0):
    choice = rng.random()
    if depth < 2 and choice < 0.25:
        word = rng.choice([" AND ", " OR "])
        parts = [_condition(rng, orders, payments, depth + 1) for _ in range(rng.randint(2, 3))]
        return "(" + word.join(parts) + ")"
    if depth < 2 and choice < 0.32:
        return f"NOT {_condition(rng, orders, payments, depth + 1)}"
    if depth < 2 and choice < 0.38:
        inner = _condition(rng, orders, payments, depth + 1)
        other = _condition(rng, orders, payments, depth + 1)
        return f"CASE WHEN {inner} THEN {other} ELSE {rng.choice(['true', 'false'])} END"
    pool = [(c, "o") for c in _ORDER_CONDITIONS if orders] + [
        (c, "p") for c in _PAYMENT_CONDITIONS if payments
    ]
    template, kind = rng.choice(pool)
    alias = rng.choice(orders if kind == "o" else payments)
    return template.format(
        o=alias,
        p=alias,
        num=rng.choice(["0", "1.5", "-20", "99.99"]),
        int=rng.choice(["0", "1", "3", "7", "20"]),
        truth=rng.choice(["TRUE", "NOT FALSE", "UNKNOWN"]),
        pattern=rng.choice(["a%", "%a_", "A%", "%\\\\%", "_"]),
    )


def _statement(rng):
    shape, orders, payments, units = rng.choice(_SHAPES)
    from_sql = shape.format(
        pcond=_condition(rng, [], ["p"]),
        ocond=_condition(rng, ["o"], []),
        xcond=_condition(rng, ["x"], []),
    )
    where = ""
    if (orders or payments) and rng.random() < 0.8:
        where = " WHERE " + _condition(rng, orders, payments)
    return f"SELECT * FROM {from_sql}{where}", units


def _reference(conn, sql, units, k):
    """The bounded count computed from the author's own text, as the owner."""
    unit = units[0] if len(units) == 1 else f"COALESCE({', '.join(units)})"
    body = sql.replace("SELECT *", f"SELECT {unit} AS u", 1)
    (count,) = conn.execute(
        f"SELECT COALESCE(sum(least(n, {k})), 0) FROM (SELECT count(*) AS n"
        f" FROM ({body}) q WHERE u IS NOT NULL GROUP BY u) g"
    ).fetchone()
    return int(count)


def test_one_unit_moves_a_random_statement_by_at_most_k(conn, bound):
    rng = random.Random(2024)
    moved = 0
    for _ in range(60):
        sql, units = _statement(rng)
        query = count_query(bound, sql)
        count = run(conn, query)
        assert count == _reference(conn, sql, units, query.k), sql
        for person in rng.sample(range(1, CUSTOMERS + 1), 3):
            with conn.transaction(force_rollback=True):
                conn.execute("DELETE FROM public.orders WHERE customer_id = %s", [person])
                conn.execute("DELETE FROM public.payments WHERE customer_id = %s", [person])
                neighbour = run(conn, query)
            assert abs(count - neighbour) <= query.k, (sql, person)
            moved = max(moved, abs(count - neighbour))
    assert moved > 1  # the statements do reach the bound's scale


def test_bind_refuses_a_database_not_in_utf8(postgres_server):
    """In LATIN1 a literal such as '€' passes the check and fails on the
    server after the charge: such a database is refused when bound."""
    dsn = postgres_server.create_database(f"policy_utf8_{os.getpid()}")
    name = f"policy_latin1_{os.getpid()}"
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute(
            f"CREATE DATABASE {name} ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'"
            " TEMPLATE template0"
        )
    latin1 = psycopg.conninfo.make_conninfo(dsn, dbname=name, client_encoding="UTF8")
    with psycopg.connect(latin1, autocommit=True) as conn:
        conn.execute("CREATE TABLE public.people (id int PRIMARY KEY)")
        with pytest.raises(PolicyRefusal) as caught:
            bind(Policy({"public.people": Unit("id", 1)}), conn)
        assert caught.value.reason == "database_encoding"
