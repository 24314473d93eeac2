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

from ruvadarada_sql._policy import (
    COUNT_WIDTH,
    BoundPolicy,
    Policy,
    PolicyRefusal,
    Unit,
    bind,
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


@pytest.fixture(scope="module")
def db(postgres_server):
    dsn = postgres_server.create_database(f"policy_{os.getpid()}")
    with psycopg.connect(dsn, autocommit=True) as conn:
        for statement in SETUP:
            conn.execute(statement)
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


def test_bind_reads_the_catalog(conn, bound):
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
    assert not orders.columns["loose"].deterministic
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
