"""Both roads of the pipeline against a real PostgreSQL server.

Join road: (relname, reltuples) read from pg_class after ANALYZE, loaded into
a TableSizeEstimator. Query road: statements bounded by dp_resize and padded
by the rewrites, executed by the server, which shows which rewrites keep a
statement executable.
"""

import re

import pytest

import _ruvadarada
from _talvex_join import TableSizeEstimator

psycopg = pytest.importorskip(
    "psycopg", reason="psycopg 3 is not installed: pip install --group test"
)
from psycopg import sql  # noqa: E402

pytestmark = pytest.mark.postgres

CATALOG_SQL = """
    SELECT c.relname, c.reltuples
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relkind = 'r' AND n.nspname = %s
    ORDER BY c.relname
"""


def row_count(reltuples):
    """reltuples is a float estimate, -1 for a table never analysed."""
    return max(0, round(reltuples))


def read_catalog(shop):
    with psycopg.connect(shop.dsn) as conn:
        return conn.execute(CATALOG_SQL, (shop.schema,)).fetchall()


@pytest.fixture(scope="module")
def catalog(shop):
    return [(name, row_count(reltuples)) for name, reltuples in read_catalog(shop)]


def test_pg_class_holds_analysed_counts_and_minus_one_for_the_rest(shop):
    raw = dict(read_catalog(shop))
    assert set(raw) == set(shop.tables)  # tables only: no index, view or sequence
    assert all(isinstance(value, float) for value in raw.values())
    # ANALYZE reads every page of tables this small, so the estimate is exact.
    assert {name: raw[name] for name in shop.analysed} == {
        name: float(shop.tables[name]) for name in shop.analysed
    }
    assert raw["staging"] == -1.0
    with psycopg.connect(shop.dsn) as conn:
        for name in shop.analysed:
            query = sql.SQL("SELECT count(*) FROM {}").format(sql.Identifier(shop.schema, name))
            assert row_count(raw[name]) == conn.execute(query).fetchone()[0]


# One-sided noise of mean 1/EPSILON = 2: a gap of 40 rows between neighbours
# is crossed with probability below e^-20, and no draw exceeds NOISE_BOUND
# except with probability e^-30.
EPSILON = 0.5
NOISE_BOUND = 60


def test_estimator_loaded_from_pg_class_orders_joins_smallest_first(shop, catalog):
    estimator = TableSizeEstimator(EPSILON)
    estimator.load(catalog)

    assert estimator.table_count == len(shop.tables)
    for name, true_size in shop.tables.items():
        noisy = estimator.noisy_size(name)
        assert true_size <= noisy <= true_size + NOISE_BOUND, name
    clause = ["orders", "missing", "regions", "Products", "staging"]
    assert estimator.join_order(clause) == ["staging", "regions", "Products", "orders", "missing"]
    assert [entry.table_name for entry in estimator.heap_snapshot()] == [
        "staging",
        "regions",
        "products",
        "orders",
    ]


FINAL_LIMIT = re.compile(r" LIMIT (\d+);?\Z")
RESIZE_EPSILON = 1.0
RESIZE_DELTA = 1e-5

# (statement, true result count, rows the statement returns with no limit at all)
RESIZE_CASES = [
    ("SELECT id FROM shop.orders WHERE id <= 25", 25, 25),
    ("SELECT id FROM shop.orders WHERE id <= 25;", 25, 25),
    ('SELECT * FROM shop."Regions"', 40, 40),
    ("SELECT count(*) FROM shop.orders", 1, 1),
    ("SELECT id FROM shop.staging;", 0, 0),
    ("SELECT id FROM shop.orders ORDER BY id LIMIT 10", 10, 50_000),
    ("select id from shop.orders order by id limit 10 ;  ", 10, 50_000),
    ("SELECT id FROM shop.orders\nLIMIT 3;", 3, 50_000),
    ("SELECT status, count(*) FROM shop.orders GROUP BY status LIMIT 1", 1, 2),
]


@pytest.mark.parametrize("query, true_count, unlimited", RESIZE_CASES)
def test_dp_resize_bounds_what_the_server_returns(shop, query, true_count, unlimited):
    with psycopg.connect(shop.dsn) as conn:
        for _ in range(5):
            resized = _ruvadarada.dp_resize(query, true_count, RESIZE_EPSILON, RESIZE_DELTA)
            c_tilde = int(FINAL_LIMIT.search(resized).group(1))
            returned = len(conn.execute(resized).fetchall())
            assert returned <= c_tilde
            assert returned >= min(true_count, c_tilde)
            # The old LIMIT is gone: the server returns up to c_tilde rows of
            # the unbounded result, which can be more than the old LIMIT allowed.
            assert returned == min(unlimited, c_tilde)


REWRITE_SETUP = [
    "CREATE TABLE t (id int, a int, b int)",
    "INSERT INTO t SELECT g, g % 7, g % 11 FROM generate_series(1, 20) g",
    "CREATE TABLE t_padded (id int, a int, b int, pad_col int)",
    "INSERT INTO t_padded SELECT g, g % 7, g % 11, 1 FROM generate_series(1, 20) g",
    "CREATE TABLE emp (dept text, salary numeric)",
    "INSERT INTO emp VALUES ('ops', 10), ('ops', 20), ('dev', 30)",
    "CREATE TABLE products (id int, price numeric)",
    "INSERT INTO products SELECT g, g FROM generate_series(1, 5) g",
]

ACCEPTED = "accepted"
SECOND_LIMIT = '42601 syntax error at or near "LIMIT"'
AFTER_JOIN = '42601 syntax error at or near "LEFT"'
ORDER_BY_0 = "42P10 ORDER BY position 0 is not in select list"
SCALAR_SUBQUERY = "42601 subquery must return only one column"


def dp_resize(text):
    return _ruvadarada.dp_resize(text, 5, RESIZE_EPSILON, RESIZE_DELTA)


def apply(steps, text):
    for step in steps.split(" + "):
        text = dp_resize(text) if step == "dp_resize" else getattr(_ruvadarada, step)(text)
    return text


# (rewrites applied left to right, representative statement, what the server
# says to the rewritten statement). Every statement runs as it is; the outcome
# belongs to the rewrite.
REWRITE_OUTCOMES = [
    ("pad_query", "SELECT * FROM t", ACCEPTED),
    ("pad_column", "SELECT * FROM t", ACCEPTED),
    # The padded SELECT list may grow only where the context does not fix its width.
    (
        "pad_column",
        "SELECT * FROM t UNION ALL SELECT * FROM t",
        "42601 each UNION query must have the same number of columns",
    ),
    ("pad_aggregate", "SELECT dept, AVG(salary) as avg_salary FROM emp GROUP BY dept", ACCEPTED),
    (
        "pad_aggregate",
        "SELECT * FROM emp WHERE salary > (SELECT AVG(salary) as avg_salary FROM emp)",
        SCALAR_SUBQUERY,
    ),
    ("pad_cte", "WITH a AS (SELECT 1 AS x) SELECT * FROM a", ACCEPTED),
    (
        "pad_cte",
        "WITH RECURSIVE r AS (SELECT 1 AS n) SELECT * FROM r",
        '42601 syntax error at or near "r"',
    ),
    ("pad_join", "SELECT * FROM t", ACCEPTED),
    ("pad_join", "SELECT * FROM t WHERE id = 1", AFTER_JOIN),
    ("pad_join", "SELECT * FROM t;", AFTER_JOIN),
    ("pad_orderby", "SELECT a FROM t ORDER BY a", ORDER_BY_0),
    ("pad_subquery", "SELECT * FROM (SELECT AVG(price) FROM products) s", ACCEPTED),
    (
        "pad_subquery",
        "SELECT * FROM products WHERE price > (SELECT AVG(price) FROM products)",
        SCALAR_SUBQUERY,
    ),
    (
        "pad_insert",
        "INSERT INTO t (a, b) VALUES (1, 2)",
        '42703 column "pad_col" of relation "t" does not exist',
    ),
    (
        "pad_insert",
        "INSERT INTO t_padded (a, b) VALUES (1, 2)",
        "42601 INSERT has more target columns than expressions",
    ),
    (
        "pad_update",
        "UPDATE t SET a = 1 WHERE id = 2",
        '42703 column "pad_col" of relation "t" does not exist',
    ),
    ("pad_update", "UPDATE t_padded SET a = 1 WHERE id = 2", ACCEPTED),
    ("pad_delete", "DELETE FROM t WHERE id = 5", ACCEPTED),
    ("dp_resize", "SELECT a FROM t ORDER BY a LIMIT 10;", ACCEPTED),
    # A line break just before the final LIMIT is part of the whitespace the
    # clause is replaced with; a LIMIT inside a subquery is not final.
    ("dp_resize", "SELECT a FROM t\nLIMIT 10", ACCEPTED),
    ("dp_resize", "SELECT * FROM (SELECT * FROM t LIMIT 10) s", ACCEPTED),
    # An old LIMIT that is not a final plain count stays, and a second one follows.
    ("dp_resize", "SELECT a FROM t ORDER BY a LIMIT 10 OFFSET 5", SECOND_LIMIT),
    ("dp_resize", "SELECT a\nFROM t LIMIT 10", SECOND_LIMIT),
    ("dp_resize", "SELECT a FROM t LIMIT ALL", SECOND_LIMIT),
    ("dp_resize", "SELECT a FROM t FETCH FIRST 3 ROWS ONLY", SECOND_LIMIT),
    # Chains: the order of the rewrites decides.
    ("pad_join + dp_resize", "SELECT * FROM t", ACCEPTED),
    ("dp_resize + pad_join", "SELECT * FROM t", AFTER_JOIN),
    ("pad_query + dp_resize", "SELECT * FROM t", ACCEPTED),
    ("pad_query + dp_resize", "SELECT * FROM t LIMIT 10", SECOND_LIMIT),
    ("pad_query + dp_resize", "SELECT * FROM t;", SECOND_LIMIT),
    ("dp_resize + pad_query", "SELECT * FROM t LIMIT 10;", ACCEPTED),
    ("pad_column + pad_orderby", "SELECT * FROM t ORDER BY a", ORDER_BY_0),
    # The demonstration's query road.
    (
        "pad_column + pad_delete + dp_resize + pad_query",
        "SELECT * FROM t WHERE a = 1 ORDER BY b;",
        ACCEPTED,
    ),
]


@pytest.fixture(scope="module")
def rewrite_conn(postgres_server):
    dsn = postgres_server.create_database("rewrites")
    with psycopg.connect(dsn) as conn:
        with conn.transaction():
            for statement in REWRITE_SETUP:
                conn.execute(statement)
        yield conn


def outcome(conn, statement):
    """ACCEPTED, or the SQLSTATE and message the server rejects it with.
    Each statement runs in a transaction of its own that is rolled back."""
    try:
        with conn.transaction(force_rollback=True):
            conn.execute(statement)
    except psycopg.Error as exc:
        return f"{exc.sqlstate} {exc.diag.message_primary}"
    return ACCEPTED


def markdown(rows):
    def cell(text):
        return "`" + text.replace("\n", "\\n").replace("|", "\\|") + "`"

    lines = ["| rewrite | statement | PostgreSQL on the rewritten statement |", "|---|---|---|"]
    for steps, statement, result in rows:
        verdict = ACCEPTED if result == ACCEPTED else "rejected: " + cell(result)
        chain = " → ".join(f"`{step}`" for step in steps.split(" + "))
        lines.append(f"| {chain} | {cell(statement)} | {verdict} |")
    return "\n".join(lines) + "\n"


# The major versions whose answers REWRITE_OUTCOMES holds (PostgreSQL 15.18
# and 18.6 answer alike); another version's answers need a table of their own.
REWRITE_OUTCOMES_VERSIONS = (15, 18)


def test_which_rewrites_keep_a_statement_executable(postgres_server, rewrite_conn, tmp_path):
    if postgres_server.major not in REWRITE_OUTCOMES_VERSIONS:
        pytest.skip(
            f"REWRITE_OUTCOMES holds the answers of PostgreSQL {REWRITE_OUTCOMES_VERSIONS}, "
            f"not of {postgres_server.version}"
        )
    measured = []
    for steps, statement, _ in REWRITE_OUTCOMES:
        assert outcome(rewrite_conn, statement) == ACCEPTED, statement
        rewritten = apply(steps, statement)
        assert rewritten != statement, (steps, statement)
        measured.append((steps, statement, outcome(rewrite_conn, rewritten)))

    table = markdown(measured)
    (tmp_path / "rewrites.md").write_text(table)
    print(table)
    assert measured == REWRITE_OUTCOMES
