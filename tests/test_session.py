"""The release session and its command line without a server: what a release
counts, how the estimator keys tables, where the true count may not go, and
the command line's errors."""

from __future__ import annotations

import importlib.util
import os
from pathlib import Path

import pytest

import ruvadarada_sql as rs
import sql_corpus
from helpers import check_misuse
from ruvadarada_sql import _count, _estimator, _resize, _session

# --------------------------------------------------------------------------
# what a release counts and bounds


@pytest.mark.parametrize(
    "sql, counted",
    [
        ("SELECT a FROM t", "SELECT a FROM t"),
        ("SELECT a FROM t;", "SELECT a FROM t"),
        # A trailing line comment would swallow ") AS q"; normalized, the
        # comment and the ';' stay outside the parentheses.
        ("SELECT a FROM t -- all of them\n", "SELECT a FROM t"),
        ("SELECT a\nFROM t; -- done\n/* really */", "SELECT a FROM t"),
        (
            "/* lead */ SELECT a FROM t ORDER BY a LIMIT 5",
            "/* lead */ SELECT a FROM t ORDER BY a LIMIT 5",
        ),
        ("SELECT '--;' AS x", "SELECT '--;' AS x"),
        ("VALUES (1), (2)", "VALUES (1), (2)"),
    ],
)
def test_the_count_query_wraps_the_normalized_statement(sql, counted):
    checked = _resize.check(sql)
    expected = (
        "SELECT pg_catalog.lpad(CAST(pg_catalog.count(*) AS pg_catalog.text), 20, '0')"
        f" FROM ({counted}) AS q"
    )
    assert checked.count_sql == expected.encode()
    assert checked.sql == checked.text.encode() == rs.normalize(sql).encode()


@pytest.mark.parametrize(
    "sql, noisy, bounded",
    [
        ("SELECT a FROM t -- c\n", 12, "SELECT a FROM t LIMIT 12 /* c */"),
        ("SELECT a FROM t ORDER BY a LIMIT 5;", 12, "SELECT a FROM t ORDER BY a LIMIT 5;"),
        ("SELECT a FROM t ORDER BY a LIMIT 50;", 12, "SELECT a FROM t ORDER BY a LIMIT 12;"),
    ],
)
def test_the_bound_is_placed_as_resize_places_it(sql, noisy, bounded):
    checked = _resize.check(sql)
    assert checked.bounded_sql(noisy) == bounded.encode()
    assert checked.bounded(noisy) == bounded


@pytest.mark.parametrize(
    "sql, reason",
    [
        ("INSERT INTO t VALUES (1)", "data_modifying"),
        ("SELECT 1; SELECT 2", "multiple_statements"),
        ("SELECT a FROM t FOR UPDATE", "locking_clause"),
        ("CREATE TABLE x (a int)", "not_a_query"),
        ("-- nothing", "no_statement"),
    ],
)
def test_statements_resize_refuses_are_refused(sql, reason):
    with pytest.raises(rs.UnboundedQueryError) as refusal:
        _resize.check(sql)
    assert refusal.value.reason == reason


def outcome(step):
    try:
        step()
    except rs.UnboundedQueryError as refusal:
        return refusal.reason
    return "bounded"


@pytest.mark.parametrize("case", sql_corpus.CASES, ids=lambda case: case.name)
def test_a_release_refuses_exactly_what_resize_refuses(case):
    # The session reads and checks a statement with resize's own steps
    # before charging; a check resize gains must reach the session too.
    by_resize = outcome(lambda: rs.resize(case.sql, 5, 1.0, 1e-5))
    assert outcome(lambda: _resize.check(case.sql)) == by_resize == case.expect
    if by_resize == "bounded":
        checked = _resize.check(case.sql)
        # The count query parses as one plain query around the statement.
        counting = _resize.check(checked.count_sql.decode())
        assert counting.plan.own is None and not counting.query.order_by
        # The bound the session places is the one resize places.
        assert checked.bounded(7) == rs.resize(case.sql, 7, 1e9, 0.5)


# --------------------------------------------------------------------------
# the true count stays inside _count.noised, and its reply has one width


class FakeCursor:
    def __init__(self, row):
        self.row = row
        self.closed = False

    def fetchone(self):
        return self.row

    def close(self):
        self.closed = True


def reply(count):
    return str(count).rjust(_count.WIDTH, "0")


@pytest.mark.parametrize("row", [(reply(7919),), {"lpad": reply(7919)}])
def test_noised_adds_noise_closes_the_cursor_and_keeps_no_count(row):
    cursor = FakeCursor(row)
    noisy = _count.noised(cursor, rs.ReleaseParameters(1000.0, 0.5))  # epsilon 1000: no noise
    assert noisy == 7919
    assert cursor.closed


@pytest.mark.parametrize(
    "row",
    [
        None,
        (None,),
        (7919,),  # a plain count: not the reply the session asks for
        ("7919",),  # not padded
        (reply(7919) + "0",),
        (reply(7919)[1:],),
        ("-" + reply(1)[1:],),
        (" " + reply(1)[1:],),
        (reply(1)[:-1] + "\N{MATHEMATICAL BOLD DIGIT ONE}",),
        ("٠" * _count.WIDTH,),  # Arabic-Indic zeros: digits to str.isdigit
        (reply(12).encode(),),
        (True,),
        (reply(5), reply(6)),
        {"count": reply(5), "x": 1},
        [reply(5)],
    ],
)
def test_noised_refuses_what_is_not_a_count_and_leaves_no_count_in_the_traceback(row):
    cursor = FakeCursor(row)
    with pytest.raises(RuntimeError, match="did not return a row count") as raised:
        _count.noised(cursor, rs.ReleaseParameters(1.0, 1e-5))
    assert cursor.closed
    frames = []
    tb = raised.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame)
        tb = tb.tb_next
    noised = [f for f in frames if f.f_code is _count.noised.__code__]
    assert noised and "count" not in noised[0].f_locals and "row" not in noised[0].f_locals


def test_noised_saturates():
    assert (
        _count.noised(FakeCursor((reply(2**63 - 1),)), rs.ReleaseParameters(1.0, 1e-5)) == 2**63 - 1
    )


def test_a_release_repr_shows_neither_rows_nor_their_number():
    release = _session.Release(
        rows=tuple((i,) for i in range(7919)),
        columns=("a",),
        sql="SELECT a FROM t LIMIT 7931",
        limit=7931,
        cost=rs.release_cost(1.0, 1e-5),
    )
    text = repr(release)
    assert "7919" not in text and "7918" not in text
    assert "7931" in text and "rows=<not shown>" in text


# --------------------------------------------------------------------------
# the estimator's keys


@pytest.mark.parametrize(
    "tables, keys",
    [
        ([("public", "Users", True), ("shop", "orders", False)], ["users", "shop.orders"]),
        # One name in two schemas: the one the search path finds is bare.
        ([("a", "t", True), ("b", "t", False)], ["t", "b.t"]),
        ([("Sales", "Q1", False)], ["sales.q1"]),
        # Only ASCII capitals fold, as in the estimator.
        ([("public", "ÄPFEL", True)], ["Äpfel"]),
    ],
)
def test_tables_are_keyed_as_the_estimator_folds(tables, keys):
    assert list(_estimator._keys(tables)) == keys


@pytest.mark.parametrize(
    "tables, key",
    [
        ([("public", "Users", True), ("public", "users", True)], "users"),
        ([("s", "T", False), ("S", "t", False)], "s.t"),
        # A visible table named with a dot against a schema-qualified key.
        ([("public", "s.t", True), ("s", "t", False)], "s.t"),
    ],
)
def test_tables_that_fold_together_are_refused(tables, key):
    with pytest.raises(ValueError, match=f"both have the key '{key}'"):
        _estimator._keys(tables)


@pytest.mark.parametrize(
    "value, name, error",
    [
        ("1", "epsilon", TypeError),
        (True, "epsilon", TypeError),
        (None, "delta", TypeError),
        (0.0, "epsilon", ValueError),
        (float("inf"), "epsilon", ValueError),
        (float("nan"), "epsilon", ValueError),
        (1.0, "delta", ValueError),
        (0.0, "delta", ValueError),
        (float("inf"), "sensitivity", ValueError),
        (-1.0, "sensitivity", ValueError),
    ],
)
def test_release_parameters_are_checked(value, name, error):
    parameters = {"epsilon": 1.0, "delta": 1e-5, "sensitivity": 1.0, name: value}
    with pytest.raises(error, match=f"^Session.release: {name} must"):
        _session._parameters("Session.release", **parameters)


def test_a_session_needs_a_psycopg_connection_and_a_budget():
    pytest.importorskip("psycopg")
    with pytest.raises(TypeError, match="^Session: connection must be a psycopg 3 Connection"):
        rs.Session("dbname=x", rs.Budget(1.0, 1e-5))


# --------------------------------------------------------------------------
# types

MISUSE = """\
import psycopg
import _talvex_join
import ruvadarada_sql as rs

session = rs.Session(psycopg.connect(""), rs.Budget(1.0, 1e-5))
rs.Session("dbname=x", rs.Budget(1.0, 1e-5))  # E: arg-type
rs.Session(psycopg.connect(""), 1.0)  # E: arg-type
release: rs.Release = session.release("SELECT 1", epsilon=0.1, delta=1e-7)
session.release("SELECT 1", 0.1, 1e-7)  # E: call-arg
session.release(b"SELECT 1", epsilon=0.1, delta=1e-7)  # E: arg-type
count: int = session.release_count("SELECT 1", epsilon=0.1, delta=1e-7)
limit: str = release.limit  # E: assignment
release.limit = 3  # E: misc
columns: tuple[str, ...] = release.columns
estimator: _talvex_join.TableSizeEstimator = session.estimator(0.1, 1e-7, sensitivity=2.0)
left: rs.Cost = session.remaining + session.spent + session.cost(0.1, 1e-7)
"""


@pytest.mark.slow
def test_mypy_holds_callers_to_the_annotations(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("psycopg")
    found = importlib.util.find_spec("ruvadarada_sql")
    package_root = Path(found.origin).parent.parent
    env = dict(os.environ)
    if package_root.name not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = str(package_root)
    check_misuse(MISUSE, tmp_path, env)
