"""The estimator's in-place argument paths against pybind11's own conversion.

load, noisy_size and join_order read an exact str, and an exact list or tuple
of exact items, in place; every other argument goes through pybind11. Each
case below pairs an argument that takes the in-place path with twins that
cannot (subclasses, other containers, bytes), and checks that the results,
the exceptions and their messages are the same, and that a refused catalog
leaves the estimator as it was."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

import pytest

from _talvex_join import TableSizeEstimator
from helpers import EXACT_EPSILON, INT64_MAX, Index, incompatible

# Noise too small to move a count: loads through different paths can be
# compared value for value.
EXACT = EXACT_EPSILON


class Str(str):
    pass


class Int(int):
    pass


class List(list):  # type: ignore[type-arg]
    pass


class Tuple(tuple):  # type: ignore[type-arg]
    pass


def generator(items: list[Any]) -> Iterator[Any]:
    yield from items


def state(estimator: TableSizeEstimator) -> tuple[int, list[tuple[str, int]]]:
    entries = sorted((e.table_name, e.noisy_size) for e in estimator.heap_snapshot())
    return estimator.table_count, entries


def refusal(method: Callable[..., Any], *args: Any) -> str:
    """pybind11's TypeError message for a refused call of a bound method."""
    return incompatible(method.__doc__.splitlines()[0], method.__self__, *args)


def outcome(call: Callable[[], Any]) -> tuple[str, Any]:
    try:
        return "ok", call()
    except Exception as error:  # noqa: BLE001 - the exception is the result compared
        return type(error).__name__, str(error)


NAMES = ["Users", "orders", "", "ÄRGER", "naïve", "日本", "x" * 40, "ORDERS", "a\x00b"]
CATALOG = [(name, 10 * i + 3) for i, name in enumerate(NAMES)] + [("Users", 7), ("neg", -5)]


@pytest.fixture
def loaded() -> TableSizeEstimator:
    estimator = TableSizeEstimator(EXACT)
    estimator.load(CATALOG)
    return estimator


# ------------------------------------------------------------------- load


CATALOG_TWINS: dict[str, Callable[[list[tuple[Any, Any]]], Any]] = {
    "tuple": tuple,
    "list subclass": List,
    "tuple subclass": Tuple,
    "generator": generator,
    "list of lists": lambda c: [list(p) for p in c],
    "tuple subclass items": lambda c: [Tuple(p) for p in c],
    "str subclass names": lambda c: [(Str(n), v) for n, v in c],
    "bytes names": lambda c: [(n.encode(), v) for n, v in c],
    "bytearray names": lambda c: [(bytearray(n.encode()), v) for n, v in c],
    "int subclass counts": lambda c: [(n, Int(v)) for n, v in c],
    "__index__ counts": lambda c: [(n, Index(v)) for n, v in c],
    "last item generic": lambda c: c[:-1] + [(Str(c[-1][0]), c[-1][1])],
    "dict items": lambda c: dict(c).items(),
}


@pytest.mark.parametrize("twin", CATALOG_TWINS)
def test_load_stores_the_same_through_every_path(twin: str, loaded: TableSizeEstimator) -> None:
    catalog = CATALOG if twin != "dict items" else list(dict(CATALOG).items())
    other = TableSizeEstimator(EXACT)
    other.load(CATALOG_TWINS[twin](catalog))
    if twin == "dict items":
        loaded.load(catalog)
    assert state(other) == state(loaded)
    for name in NAMES + ["missing", "users", "USERS"]:
        assert other.noisy_size(name) == loaded.noisy_size(name)


def test_load_keeps_the_last_draw_of_a_repeated_name(loaded: TableSizeEstimator) -> None:
    assert loaded.noisy_size("users") == 7
    assert loaded.table_count == len(CATALOG) - 2  # Users twice, ORDERS folds onto orders
    assert ("users", 3) in state(loaded)[1] and ("users", 7) in state(loaded)[1]
    assert loaded.noisy_size("neg") == 0


@pytest.mark.parametrize("count", [0, 1, 2**53, INT64_MAX, -(2**63), True, False], ids=repr)
def test_load_counts_at_the_edges_of_the_fast_path(count: int) -> None:
    fast, generic = TableSizeEstimator(EXACT), TableSizeEstimator(EXACT)
    fast.load([("t", count)])
    generic.load([(Str("t"), count)])
    assert state(fast) == state(generic)


BAD_ITEMS: list[Any] = [
    ("big", 2**63),
    ("small", -(2**63) - 1),
    ("float", 1.5),
    ("float int", 2.0),
    ("\ud800", 1),  # a str with no UTF-8 form
    (Str("\udfff"), 1),
    ("three", 1, 2),
    ("one",),
    "pair",
    None,
    (None, 1),
    (b"ok", None),
    (Index(2**64), "x"),
    (1, "swapped"),
]


@pytest.mark.parametrize("bad", BAD_ITEMS, ids=repr)
@pytest.mark.parametrize("container", [list, tuple, List, generator], ids=lambda c: c.__name__)
@pytest.mark.parametrize("position", ["first", "last"])
def test_load_refusal_keeps_message_and_state(
    bad: Any, container: Callable[[list[Any]], Any], position: str, loaded: TableSizeEstimator
) -> None:
    before = state(loaded)
    items = [("good", 1)] * 50
    items = [bad, *items] if position == "first" else [*items, bad]
    argument = container(items)
    with pytest.raises(TypeError) as raised:
        loaded.load(argument)
    assert str(raised.value) == refusal(loaded.load, argument)
    assert state(loaded) == before


@pytest.mark.parametrize(
    "catalog",
    ["users", b"users", {"users": 1}, iter([("users", 1)]), 5, None],
    ids=["str", "bytes", "dict", "list iterator", "int", "None"],
)
def test_load_refuses_what_is_no_sequence_of_pairs(
    catalog: Any, loaded: TableSizeEstimator
) -> None:
    before = state(loaded)
    with pytest.raises(TypeError) as raised:
        loaded.load(catalog)
    assert str(raised.value) == refusal(loaded.load, catalog)
    assert state(loaded) == before


def test_load_of_a_large_list_reuses_nothing_stale() -> None:
    estimator = TableSizeEstimator(EXACT)
    first = [(f"T{i}", i) for i in range(5000)]
    second = [(f"u{i}", 2 * i) for i in range(3000)] + [("U0", 1)]
    estimator.load(first)
    estimator.load(second)
    assert estimator.table_count == 3000
    assert estimator.noisy_size("t0") == -1 and estimator.noisy_size("u0") == 1
    assert estimator.noisy_size("U2999") == 5998
    estimator.load(first)
    assert estimator.table_count == 5000 and estimator.noisy_size("u1") == -1
    assert state(estimator)[1] == sorted((f"t{i}", i) for i in range(5000))


# ------------------------------------------------------------- noisy_size


NAME_TWINS: dict[str, Callable[[str], Any]] = {
    "str subclass": Str,
    "bytes": str.encode,
    "bytearray": lambda n: bytearray(n.encode()),
}


@pytest.mark.parametrize("twin", NAME_TWINS)
@pytest.mark.parametrize("name", NAMES + ["USERS", "missing", "Ärger"], ids=repr)
def test_noisy_size_is_the_same_through_every_path(
    twin: str, name: str, loaded: TableSizeEstimator
) -> None:
    assert loaded.noisy_size(name) == loaded.noisy_size(NAME_TWINS[twin](name))
    assert loaded.noisy_size(table_name=name) == loaded.noisy_size(name)


@pytest.mark.parametrize(
    "name", ["\ud800", Str("\ud800"), "ok\udc80", None, 3, 2.5, ["users"]], ids=repr
)
def test_noisy_size_refusals_keep_their_message(name: Any, loaded: TableSizeEstimator) -> None:
    with pytest.raises(TypeError) as raised:
        loaded.noisy_size(name)
    assert str(raised.value) == refusal(loaded.noisy_size, name)


# ------------------------------------------------------------- join_order


TABLES = ["missing", "Users", "orders", "日本", "ORDERS", "naïve", "", "x" * 40, "users", "q"]

TABLES_TWINS: dict[str, Callable[[list[str]], Any]] = {
    "tuple": tuple,
    "list subclass": List,
    "generator": generator,
    "str subclass items": lambda t: [Str(n) for n in t],
    "one str subclass item": lambda t: t[:-1] + [Str(n) for n in t[-1:]],
    "bytes items": lambda t: [n.encode() for n in t],
}


@pytest.mark.parametrize("twin", TABLES_TWINS)
@pytest.mark.parametrize("count", [0, 1, 2, 10])
def test_join_order_is_the_same_through_every_path(
    twin: str, count: int, loaded: TableSizeEstimator
) -> None:
    tables = TABLES[:count]
    fast = loaded.join_order(tables)
    assert loaded.join_order(TABLES_TWINS[twin](tables)) == fast
    assert loaded.join_order(tables=tuple(tables)) == fast
    assert sorted(fast) == sorted(tables)
    keys = [loaded.noisy_size(n) for n in fast]
    keys = [INT64_MAX if k < 0 else k for k in keys]
    assert keys == sorted(keys)


def test_join_order_returns_a_new_list_of_new_str(loaded: TableSizeEstimator) -> None:
    tables = ["orders", "Users", "日本", "naïve", "q", ""]
    result = loaded.join_order(tables)
    assert type(result) is list and result is not tables
    assert all(type(n) is str for n in result)
    long_names = [n for n in result if len(n) > 1]
    assert long_names and not any(n is t for n in long_names for t in tables)
    result.append("more")  # the caller owns it
    assert loaded.join_order(tables) == result[:-1]
    assert all(type(n) is str for n in loaded.join_order([Str("users"), b"orders"]))


@pytest.mark.parametrize(
    "tables",
    [
        ["users", "\ud800"],
        ("\udfff",),
        ["users", None],
        ["users", 3],
        "users",
        b"users",
        {"users": 1},
        iter(["users"]),
        None,
    ],
    ids=repr,
)
def test_join_order_refusals_keep_their_message(tables: Any, loaded: TableSizeEstimator) -> None:
    with pytest.raises(TypeError) as raised:
        loaded.join_order(tables)
    assert str(raised.value) == refusal(loaded.join_order, tables)


def test_join_order_accepts_sets_and_views(loaded: TableSizeEstimator) -> None:
    names = {"users": 1, "orders": 2, "missing": 3}
    assert loaded.join_order(names.keys()) == loaded.join_order(list(names))
    assert sorted(loaded.join_order(set(names))) == sorted(names)


def test_bytes_names_that_are_not_utf8_fail_on_the_way_out(loaded: TableSizeEstimator) -> None:
    with pytest.raises(UnicodeDecodeError):
        loaded.join_order([b"\xff", "users"])


# ------------------------------------------------------------------- fold


def test_fold_changes_exactly_the_ascii_capitals_at_every_offset() -> None:
    """Every byte value at every offset of names short and long (the fold
    works on whole words with a byte-wise tail)."""
    catalog: list[tuple[bytes, int]] = []
    for length in (1, 2, 7, 8, 9, 15, 16, 17, 24, 31):
        for at in range(length):
            for value in range(256):
                name = bytearray(b"Za" * length)[:length]
                name[at] = value
                catalog.append((bytes(name), len(catalog)))
    expected: dict[bytes, int] = {}
    for name, count in catalog:
        expected[bytes(b + 32 if 65 <= b <= 90 else b for b in name)] = count
    estimator = TableSizeEstimator(EXACT)
    estimator.load(catalog)
    assert estimator.table_count == len(expected)
    assert all(estimator.noisy_size(name) == count for name, count in expected.items())
    assert all(estimator.noisy_size(name) == expected[name.lower()] for name, _ in catalog)
