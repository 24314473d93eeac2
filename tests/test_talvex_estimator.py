"""Behaviour of _talvex_join: the one-sided noise source, the table size
estimator (case folding, duplicates, join ordering, snapshots) and the
process-wide engine: calls that draw nothing, fork."""

import gc
import locale

import pytest

from _talvex_join import TableSizeEstimator, laplace_sample, noisy_count
from helpers import EXACT_EPSILON, INT64_MAX, INT64_MIN, INVALID_UTF8, in_child
from helpers import exact_estimator as exact


def entries(estimator):
    return [(e.table_name, e.noisy_size) for e in estimator.heap_snapshot()]


# --- noise source ------------------------------------------------------------


@pytest.mark.parametrize("scale", [1e-300, 1e-3, 1.0, 7.5, 1e300])
def test_laplace_sample_is_strictly_positive_and_finite(scale):
    for _ in range(200):
        sample = laplace_sample(scale)
        # u >= 1e-10 bounds every sample below by about scale * 1e-10.
        assert scale * 0.99e-10 <= sample < float("inf")


def test_laplace_sample_of_infinite_scale_is_infinite():
    assert laplace_sample(float("inf")) == float("inf")


@pytest.mark.parametrize(
    ("true_count", "epsilon", "sensitivity"),
    [(100, 1.0, 1.0), (0, 1.0, 1.0), (0, 0.01, 1.0), (10**12, 0.5, 3.0), (7, 1.0, 1e-6)],
)
def test_noisy_count_never_understates(true_count, epsilon, sensitivity):
    for _ in range(300):
        assert noisy_count(true_count, epsilon, sensitivity) >= true_count


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        # Scale 1/5e-324 overflows to infinity: an infinite sample saturates.
        ((5, 5e-324), INT64_MAX),
        ((0, 1e-300), INT64_MAX),
        ((INT64_MIN, 1e-300), INT64_MAX),
        ((0, 1.0, 1e308), INT64_MAX),
        # 2^63 - 1 is 2^63 in double precision, which saturates.
        ((INT64_MAX, 1.0), INT64_MAX),
        ((INT64_MAX, EXACT_EPSILON), INT64_MAX),
        # Negative counts clamp at zero unless the noise outweighs them.
        ((-1000, 1.0), 0),
        ((-1, EXACT_EPSILON), 0),
        ((INT64_MIN, 1.0), 0),
        # Counts go through double precision: 2^53 + 1 loses its last digit.
        ((2**53 + 1, EXACT_EPSILON), 2**53),
        ((2**53 + 2, EXACT_EPSILON), 2**53 + 2),
        ((12345, EXACT_EPSILON), 12345),
        ((0, EXACT_EPSILON), 0),
    ],
)
def test_noisy_count_rounding_clamping_and_saturation(args, expected):
    result = noisy_count(*args)
    assert type(result) is int
    assert result == expected


# --- estimator ---------------------------------------------------------------


def test_new_estimator_answers_as_empty():
    estimator = TableSizeEstimator()
    assert estimator.epsilon == 0.5
    assert estimator.table_count == 0
    assert estimator.heap_snapshot() == []
    assert estimator.noisy_size("users") == -1
    assert estimator.noisy_size("") == -1
    assert sorted(estimator.join_order(["b", "a", "c", "a"])) == ["a", "a", "b", "c"]
    assert estimator.join_order([]) == []


def test_load_stores_noisy_counts_at_least_the_true_counts():
    catalog = [("users", 100), ("orders", 200), ("products", 50)]
    estimator = TableSizeEstimator(0.5)
    estimator.load(catalog)
    assert estimator.table_count == 3
    for name, count in catalog:
        assert estimator.noisy_size(name) >= count
    snapshot = entries(estimator)
    assert sorted(snapshot) == sorted((n, estimator.noisy_size(n)) for n, _ in catalog)
    # Look-ups draw nothing: the answers stay put until the next load.
    assert [estimator.noisy_size(n) for n, _ in catalog] == [
        estimator.noisy_size(n) for n, _ in catalog
    ]
    assert entries(estimator) == snapshot


def test_negative_true_counts_store_non_negative_counts():
    estimator = TableSizeEstimator(1.0)
    estimator.load([("a", -5), ("b", INT64_MIN), ("c", 0)])
    assert estimator.noisy_size("b") == 0
    assert all(size >= 0 for _, size in entries(estimator))


def _ascii_fold(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


ALL_ASCII = "".join(map(chr, range(128)))


@pytest.mark.parametrize(
    ("loaded", "stored", "lookups"),
    [
        ("Users", "users", ["users", "USERS", "uSeRs", b"USERS"]),
        ("users", "users", ["Users"]),
        ("O'Brien_2024", "o'brien_2024", ["O'BRIEN_2024"]),
        # Only A..Z fold: the neighbours '@' and '[' and all control bytes stay.
        (ALL_ASCII, _ascii_fold(ALL_ASCII), [ALL_ASCII, ALL_ASCII.lower(), ALL_ASCII.upper()]),
        ("A\x00B", "a\x00b", ["a\x00B"]),
        ("", "", [""]),
    ],
    ids=["capitals", "lower", "punctuation", "all-ascii", "embedded-nul", "empty"],
)
def test_names_fold_ascii_capitals_for_storage_and_lookup(loaded, stored, lookups):
    estimator = exact([(loaded, 42)])
    assert entries(estimator) == [(stored, 42)]
    for name in lookups:
        assert estimator.noisy_size(name) == 42
    assert estimator.noisy_size(stored + "x") == -1


@pytest.mark.skipif(
    locale.nl_langinfo(locale.CODESET) not in ("UTF-8", "ANSI_X3.4-1968"),
    reason="bytes above 0x7F fold only in ASCII and UTF-8 character-type locales",
)
def test_non_ascii_bytes_are_left_alone():
    estimator = exact([("ÉCOLE", 1), ("Straße", 2), ("ĞÜŞ", 3)])
    assert entries(estimator) == [("École", 1), ("straße", 2), ("ĞÜŞ", 3)]
    assert estimator.noisy_size("école") == -1
    assert estimator.noisy_size("ÉCOLE") == 1
    assert estimator.noisy_size("STRAßE") == 2
    assert estimator.noisy_size("ğüş") == -1
    assert repr(estimator.heap_snapshot()[0]) == "TableEntry(table_name='École', noisy_size=1)"


def test_names_equal_after_folding_keep_last_count_in_map_and_both_in_heap():
    estimator = exact([("Users", 10), ("users", 20), ("orders", 5), ("USERS", 30), ("users", 20)])
    assert estimator.table_count == 2
    assert estimator.noisy_size("users") == 20
    assert entries(estimator) == [
        ("orders", 5),
        ("users", 10),
        ("users", 20),
        ("users", 20),
        ("users", 30),
    ]


def test_every_pair_and_every_load_draws_its_own_noise():
    # Scale 100: forty equal counts from independent draws would have
    # probability far below 1e-50.
    estimator = TableSizeEstimator(0.01)
    estimator.load([("t", 0)] * 20)
    first = [size for _, size in entries(estimator)]
    assert len(first) == 20
    assert len(set(first)) > 1
    estimator.load([("t", 0)] * 20)
    assert [size for _, size in entries(estimator)] != first


def test_join_order_sorts_by_noisy_count_and_keeps_names_as_passed():
    estimator = exact([("users", 100), ("orders", 200), ("products", 50)])
    assert estimator.join_order(["orders", "users", "products"]) == ["products", "users", "orders"]
    ordered = estimator.join_order(["missing", "ORDERS", "Users", "users", b"PRODUCTS", "users"])
    assert ordered[0] == "PRODUCTS"
    assert sorted(ordered[1:4]) == ["Users", "users", "users"]
    assert ordered[4:] == ["ORDERS", "missing"]
    assert estimator.join_order(["zz", "users", "aa"])[0] == "users"


def test_join_order_groups_equal_keys_and_puts_absent_names_last():
    estimator = exact([("orders", 5)])
    ordered = estimator.join_order(["missing", "Orders", "orders", "absent", "missing"])
    assert sorted(ordered[:2]) == ["Orders", "orders"]
    assert sorted(ordered[2:]) == ["absent", "missing", "missing"]


def test_join_order_saturated_counts_tie_with_absent_names():
    estimator = TableSizeEstimator(1e-300)
    estimator.load([("big", 1), ("huge", 2)])
    assert estimator.noisy_size("big") == INT64_MAX
    assert sorted(entries(estimator)) == [("big", INT64_MAX), ("huge", INT64_MAX)]
    assert sorted(estimator.join_order(["missing", "huge", "big"])) == ["big", "huge", "missing"]


def test_heap_snapshot_lists_every_pair_ascending():
    counts = [907, 3, 55, 3, 1200, 0, 78, 78, 5, 640, 12, 999]
    catalog = [(f"T{i}", c) for i, c in enumerate(counts)]
    estimator = exact(catalog)
    snapshot = entries(estimator)
    assert [size for _, size in snapshot] == sorted(counts)
    assert sorted(snapshot) == sorted((name.lower(), c) for name, c in catalog)


def test_heap_snapshot_of_noisy_counts_is_sorted_and_matches_lookups():
    estimator = TableSizeEstimator(0.05)
    estimator.load([(f"t{i}", (i * 37) % 101) for i in range(60)])
    snapshot = entries(estimator)
    sizes = [size for _, size in snapshot]
    assert sizes == sorted(sizes)
    assert all(estimator.noisy_size(name) == size for name, size in snapshot)


def test_snapshot_entries_are_independent_of_the_estimator():
    estimator = exact([("users", 100), ("orders", 200)])
    snapshot = estimator.heap_snapshot()
    estimator.load([("other", 1)])
    assert [(e.table_name, e.noisy_size) for e in snapshot] == [("users", 100), ("orders", 200)]
    del estimator
    gc.collect()
    assert [repr(e) for e in snapshot] == [
        "TableEntry(table_name='users', noisy_size=100)",
        "TableEntry(table_name='orders', noisy_size=200)",
    ]


def test_second_load_replaces_and_empty_load_empties():
    estimator = exact([("users", 100), ("orders", 200)])
    estimator.load([("products", 50)])
    assert estimator.table_count == 1
    assert estimator.noisy_size("users") == -1
    assert entries(estimator) == [("products", 50)]
    estimator.load([])
    assert estimator.table_count == 0
    assert estimator.heap_snapshot() == []
    assert estimator.noisy_size("products") == -1


def test_infinite_epsilon_constructs_but_cannot_load_a_table():
    estimator = exact([("users", 100)])
    infinite = TableSizeEstimator(float("inf"))
    assert infinite.epsilon == float("inf")
    infinite.load([])
    assert infinite.table_count == 0
    with pytest.raises(ValueError) as info:
        infinite.load([("users", 100), ("orders", 1)])
    assert str(info.value) == "laplace_sample: scale must be > 0"
    assert infinite.table_count == 0
    assert infinite.heap_snapshot() == []
    assert infinite.noisy_size("users") == -1
    # Estimators share no state besides the engine.
    assert estimator.noisy_size("users") == 100


def test_empty_string_is_an_ordinary_key():
    estimator = exact([("", 7), ("users", 3)])
    assert estimator.noisy_size("") == 7
    assert estimator.noisy_size(b"") == 7
    assert estimator.join_order(["", "users"]) == ["users", ""]


@pytest.mark.parametrize(
    ("name", "text"),
    [
        ("O'Brien", "TableEntry(table_name='o'brien', noisy_size=7)"),
        ("back\\slash\nline\t'", "TableEntry(table_name='back\\slash\nline\t'', noisy_size=7)"),
        ("", "TableEntry(table_name='', noisy_size=7)"),
        ("Wide_" + "x" * 5000, "TableEntry(table_name='wide_" + "x" * 5000 + "', noisy_size=7)"),
    ],
    ids=["apostrophe", "escapes", "empty", "long"],
)
def test_entry_repr_shows_name_byte_for_byte(name, text):
    (entry,) = exact([(name, 7)]).heap_snapshot()
    assert repr(entry) == text
    assert type(entry.noisy_size) is int


def test_entry_repr_shows_large_counts_in_plain_decimal():
    (entry,) = exact([("big", INT64_MAX)]).heap_snapshot()
    assert repr(entry) == f"TableEntry(table_name='big', noisy_size={INT64_MAX})"


@pytest.mark.parametrize("raw", INVALID_UTF8)
def test_invalid_utf8_names_are_stored_but_fail_only_on_decoding(raw):
    estimator = exact([(raw + b"X", 9), ("users", 1)])
    assert estimator.table_count == 2
    assert estimator.noisy_size(raw + b"x") == 9
    assert estimator.noisy_size(bytearray(raw + b"X")) == 9
    snapshot = estimator.heap_snapshot()
    assert [e.noisy_size for e in snapshot] == [1, 9]
    bad = snapshot[1]
    with pytest.raises(UnicodeDecodeError):
        bad.table_name
    with pytest.raises(UnicodeDecodeError):
        repr(bad)
    with pytest.raises(UnicodeDecodeError):
        estimator.join_order(["users", raw])
    with pytest.raises(UnicodeDecodeError):
        estimator.join_order([b"users", bytearray(raw)])
    # Nothing was lost or changed by the failed conversions.
    assert estimator.table_count == 2
    assert estimator.noisy_size(b"USERS") == 1
    assert estimator.join_order(["users"]) == ["users"]
    assert snapshot[0].table_name == "users"


# --- engine across processes -------------------------------------------------


def _draws():
    return [laplace_sample(1.0) for _ in range(8)] + [noisy_count(0, 0.01) for _ in range(8)]


def _no_draw_calls():
    """Calls that fail or only look up: none of them may consume engine output."""
    for call in (
        lambda: laplace_sample(0.0),
        lambda: laplace_sample(float("nan")),
        lambda: noisy_count(5, 0.0),
        lambda: noisy_count(5, 1.0, -1.0),
        lambda: noisy_count(5, float("inf")),
        lambda: noisy_count(1.5, 1.0),
        lambda: TableSizeEstimator(float("inf")).load([("t", 1)]),
    ):
        with pytest.raises((ValueError, TypeError)):
            call()
    estimator = TableSizeEstimator()
    estimator.load([])
    estimator.noisy_size("t")
    estimator.join_order(["a", "b"])
    estimator.heap_snapshot()


PRELUDES = {"nothing": lambda: None, "no-draw calls": _no_draw_calls}


def _prelude_then_draws(prelude):
    laplace_sample(1.0)  # the engine exists
    PRELUDES[prelude]()
    return _draws()


def _reference_draws():
    return [laplace_sample(1.0)] + _draws()


@pytest.mark.parametrize("prelude", PRELUDES)
def test_calls_that_draw_nothing_leave_the_engine_unchanged(fixed_key_env, prelude):
    # Interpreters whose /dev/urandom serves the same bytes draw alike.
    reference = in_child(_reference_draws, fresh=True, env=fixed_key_env)
    assert in_child(_prelude_then_draws, prelude, fresh=True, env=fixed_key_env) == reference[1:]


def test_a_forked_child_draws_its_own_sequence():
    before = _draws()  # the engine exists before the fork
    child = in_child(_draws)
    after = _draws()
    # The child took a new key: it repeats none of the parent's raw doubles,
    # earlier or later (equal only by a negligible chance); the counts are
    # sequences that agree only by a negligible chance too.
    assert not set(child[:8]) & set(before[:8] + after[:8])
    assert child[8:] not in (before[8:], after[8:])


def test_separate_processes_seed_differently():
    # Two engines seeded with 256 bits each practically never start alike, and
    # eight raw doubles (each keeping most of the bits of one engine output)
    # agree by chance with a negligible probability.
    assert in_child(_draws, fresh=True) != in_child(_draws, fresh=True)
