"""Robustness of both modules: very long texts, adversarial whitespace, huge
catalogs, repeated calls and threads. (Refused arguments and invalid UTF-8
have their tables with each module's bindings tests.)

Every input here must end in a return value or a Python exception. Checks
that could crash or hang the interpreter, or that need a lot of memory, run
in a fresh child interpreter (the ``check_*`` functions below, started through
``in_child``) with a timeout that only exists to catch a hang. Nothing here
measures speed.
"""

import math
import os
import random
import sys
import threading

import pytest

import _ruvadarada as rv
import _talvex_join as tj
import sql_model as model
from helpers import INT64_MAX, in_child, truncated_laplace_max

MIB = 1 << 20

# Noise is always 0 for these parameters (the mechanism's shift is NaN and
# clamps to 0), so dp_resize's new limit equals the true count exactly.
SILENT = (math.inf, 0.5, 1.0)
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def _filler(unit: bytes, size: int) -> bytes:
    return (unit * (size // len(unit) + 1))[:size]


def _resized(head, limit, semicolon=False):
    return head + " LIMIT " + str(limit) + (";" if semicolon else "")


# --- long texts through every text function ------------------------------------

_ASCII_UNIT = b"select a_b, c from tt join uu on k = k and "
_UTF8_UNIT = "sélect «é—ü» from 表 and ".encode()
_ALL_SEARCH_TEXTS = b" | ".join(search for search, _ in model.SPLICES.values())


def check_text_functions(megabytes):
    """Pad, resize and estimate on texts of the given size, str and bytes alike."""
    size = megabytes * MIB
    for unit in (_ASCII_UNIT, _UTF8_UNIT):
        body = _filler(unit, size)
        body = body[: len(body.decode("utf-8", "ignore").encode())]  # whole characters only
        for raw in (body, body + b" " + _ALL_SEARCH_TEXTS + b" tail"):
            text = raw.decode()
            for name in model.PAD_NAMES:
                expected = model.pad(name, raw).decode()
                got = getattr(rv, name)(text)
                assert got == expected, f"{name} differs on a {megabytes} MiB text"
            del got, expected
        # One bytes and one bytearray call per size is enough for the other conversions.
        assert rv.pad_delete(bytearray(raw)) == model.pad("pad_delete", raw).decode()
        assert rv.pad_query(raw) == model.pad("pad_query", raw).decode()

        text = body.decode()
        assert rv.dp_resize(text, 7, *SILENT) == _resized(text, 7)
        assert rv.dp_resize(text + " LIMIT 10 ;\n", 7, *SILENT) == _resized(text, 7, True)
        broken = text[: len(text) // 2] + "\n" + text[len(text) // 2 :] + " LIMIT 10"
        assert rv.dp_resize(broken, 7, *SILENT) == _resized(broken, 7)
        got = rv.dp_resize(text + "\tlimit\t3", 100, 1.0, 1e-5)
        limit = model.parse_resized(got.encode(), body, False)
        assert limit is not None and 100 <= limit <= 100 + truncated_laplace_max(1.0, 1e-5)

    spaces = " " * (size // 2)
    assert rv.dp_resize("x" + spaces + "LIMIT" + spaces + "1", 3, *SILENT) == "x LIMIT 3"

    name = _filler(b"Orders_", size).decode()
    est = tj.TableSizeEstimator(0.5)
    est.load([(name, 5), (name.upper(), 7), ("small", 1)])
    assert est.table_count == 2
    assert est.noisy_size(name.lower()) == est.noisy_size(name) >= 7
    assert sorted(len(e.table_name) for e in est.heap_snapshot()) == [5, size, size]
    order = est.join_order(["absent", name, "small"])
    assert order[-1] == "absent" and sorted(order[:2], key=len) == ["small", name]


def test_text_functions_on_megabyte_texts():
    check_text_functions(4)


@pytest.mark.slow
def test_text_functions_on_hundred_megabyte_texts():
    in_child(check_text_functions, 100, fresh=True, timeout=1800)


# --- adversarial whitespace for dp_resize --------------------------------------

_SIX = " \t\n\v\f\r"


def _adversarial_cases(size):
    """Yield (label, sql, expected head, semicolon) for runs of ``size`` bytes.

    A head of None stands for the whole input: nothing matched, nothing trimmed.
    Cases are built one at a time, so only a couple are in memory at once.
    """
    s = " " * size
    mixed = (_SIX * (size // 6 + 1))[:size]
    yield ("only spaces", s, s, False)
    yield ("spaces around the keyword", "x" + s + "LIMIT" + s + "1", "x", False)
    yield (
        "six kinds everywhere",
        "x" + mixed + "limit" + mixed + "9" + mixed + ";" + mixed,
        "x",
        True,
    )
    yield ("empty group", s + "LIMIT" + s + "1", "", False)
    yield ("no digits", "x" + s + "LIMIT" + s, None, False)
    yield ("truncated keyword", "x" + s + "LIMI" + s + "1", None, False)
    yield ("junk after count", "x" + s + "LIMIT" + s + "1" + s + "x", None, False)
    yield ("many short runs", "a " * (size // 2) + "LIMIT 1", ("a " * (size // 2))[:-1], False)
    yield ("many limits", " LIMIT 1" * (size // 8), " LIMIT 1" * (size // 8 - 1), False)
    yield ("many semicolons", ";" * size, ";" * (size - 1), True)
    yield ("semicolon in spaces", s + ";" + s, "", True)
    yield ("line feeds before keyword", "x" + "\n" * size + "LIMIT 1", "x", False)
    yield ("carriage return leads", "\r" + s + "LIMIT 1", "", False)
    yield ("huge count", "x LIMIT " + "9" * size, "x", False)
    yield ("line feed in group", "x\n" + "a" * size + " LIMIT 1", None, False)
    yield (
        "digits and spaces",
        "x " + "1 " * (size // 2) + "LIMIT 1",
        "x " + ("1 " * (size // 2))[:-1],
        False,
    )


def check_adversarial_resize(size, against_model=False):
    wrong = []
    for label, sql, head, semicolon in _adversarial_cases(size):
        expected = _resized(sql if head is None else head, 42, semicolon)
        got = rv.dp_resize(sql, 42, *SILENT)
        if got != expected:
            wrong.append(f"{label}: got {got[:60]!r}...{got[-60:]!r} ({len(got)} chars)")
        # The same case as bytes, which skips the str conversion.
        if rv.dp_resize(sql.encode(), 42, *SILENT) != got:
            wrong.append(f"{label}: bytes and str disagree")
        # The model's matcher is quadratic: it checks the table at small sizes only.
        if against_model and model.resize(sql.encode(), 42).decode() != expected:
            wrong.append(f"{label}: the model disagrees with the table")
    assert not wrong, "\n".join(wrong)


def test_dp_resize_on_short_whitespace_runs_agrees_with_the_model():
    check_adversarial_resize(24, against_model=True)


def test_dp_resize_on_twenty_megabyte_whitespace_runs():
    in_child(check_adversarial_resize, 20 * MIB, fresh=True, timeout=900)


# --- catalogs and join orders of a million names --------------------------------


def check_million_names():
    n = 10**6
    names = [f"Table_{i:07d}" for i in range(n)]
    counts = [(i * 7919) % 100_003 for i in range(n)]
    est = tj.TableSizeEstimator(0.5)
    est.load(list(zip(names, counts)))
    assert est.table_count == n

    noisy = [est.noisy_size(name.upper()) for name in names]
    assert all(v >= c for v, c in zip(noisy, counts)), "a noisy count fell below its true count"
    snapshot = est.heap_snapshot()
    sizes = [entry.noisy_size for entry in snapshot]
    assert sizes == sorted(sizes)
    assert sorted(entry.table_name for entry in snapshot) == [name.lower() for name in names]
    del snapshot, sizes

    query = names + [f"absent_{i}" for i in range(1000)]
    random.Random(7).shuffle(query)
    order = est.join_order(query)
    assert sorted(order) == sorted(query)
    keys = [est.noisy_size(t) for t in order]
    keys = [INT64_MAX if k < 0 else k for k in keys]
    assert all(a <= b for a, b in zip(keys, keys[1:])), "join_order is not smallest-first"
    assert all(k == INT64_MAX for k in keys[-1000:])

    # Case-folded duplicates: one map entry per folded name, one heap entry per pair.
    est.load(
        [(name.upper(), 1) for name in names[: n // 2]] + [(name, 2) for name in names[: n // 2]]
    )
    assert est.table_count == n // 2
    assert len(est.heap_snapshot()) == n

    # Every name absent: all keys equal, the result is still a permutation.
    fresh = tj.TableSizeEstimator(0.5)
    assert sorted(fresh.join_order(query)) == sorted(query)


@pytest.mark.slow
def test_million_pair_catalog_and_million_name_join_order():
    in_child(check_million_names, fresh=True, timeout=1800)


# --- repeated calls keep memory flat ---------------------------------------------------


def _rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _swallow(exc_type, func, *args):
    def call():
        try:
            func(*args)
        except exc_type:
            pass
        else:
            raise AssertionError(f"{func.__name__}{args} did not raise {exc_type.__name__}")

    return call


def _repeated_calls():
    sql = "SELECT * FROM t WHERE a = 1 ORDER BY a LIMIT 10;"
    est = tj.TableSizeEstimator(0.5)
    est.load([("users", 100), ("orders", 200), ("products", 50)])
    entry = est.heap_snapshot()[0]
    calls = [(name, lambda f=getattr(rv, name): f(sql)) for name in model.PAD_NAMES]
    calls += [
        ("pad_column bytes", lambda: rv.pad_column(b"SELECT * FROM t")),
        ("truncated_laplace", lambda: rv.truncated_laplace(1.0, 1e-5)),
        ("dp_resize", lambda: rv.dp_resize(sql, 10, 1.0, 1e-5)),
        ("dp_resize ValueError", _swallow(ValueError, rv.dp_resize, sql, -1, 1.0, 1e-5)),
        ("dp_resize TypeError", _swallow(TypeError, rv.dp_resize, None, 1, 1.0, 1e-5)),
        ("pad_query UnicodeDecodeError", _swallow(UnicodeDecodeError, rv.pad_query, b"\xff")),
        ("laplace_sample", lambda: tj.laplace_sample(2.0)),
        ("noisy_count", lambda: tj.noisy_count(100, 0.5)),
        ("noisy_count ValueError", _swallow(ValueError, tj.noisy_count, 100, 0.0)),
        ("TableSizeEstimator", lambda: tj.TableSizeEstimator(0.5)),
        ("TableSizeEstimator ValueError", _swallow(ValueError, tj.TableSizeEstimator, -1.0)),
        ("load", lambda: est.load([("users", 100), ("orders", 200), ("products", 50)])),
        ("load TypeError", _swallow(TypeError, est.load, [("users", 1.5)])),
        ("noisy_size", lambda: est.noisy_size("USERS")),
        ("join_order", lambda: est.join_order(["orders", "users", "absent", "products"])),
        ("heap_snapshot", est.heap_snapshot),
        ("table_count and epsilon", lambda: (est.table_count, est.epsilon)),
        ("TableEntry fields and repr", lambda: (entry.table_name, entry.noisy_size, repr(entry))),
    ]
    return calls


def check_flat_memory(calls, warmup, allowance):
    grown = []
    for label, call in _repeated_calls():
        for _ in range(warmup):
            call()
        before = _rss_bytes()
        for _ in range(calls):
            call()
        growth = _rss_bytes() - before
        if growth > allowance:
            grown.append(f"{label}: +{growth / MIB:.1f} MiB over {calls} calls")
    assert not grown, "\n".join(grown)


@pytest.mark.slow
@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's allocator keeps freed memory")
def test_million_repeated_calls_do_not_grow_memory():
    # A leak of even one small allocation per call would add tens of MiB.
    in_child(check_flat_memory, 10**6, 10**5, 8 * MIB, fresh=True, timeout=1800)


# --- threads ---------------------------------------------------------------------------


def test_eight_threads_calling_concurrently_get_correct_results():
    shared = tj.TableSizeEstimator(0.5)
    catalog = [(f"T{i}", i * 10) for i in range(200)]
    shared.load(catalog)
    sizes = {name.lower(): shared.noisy_size(name) for name, _ in catalog}
    snapshot = [(e.table_name, e.noisy_size) for e in shared.heap_snapshot()]
    noise_max = truncated_laplace_max(1.0, 1e-5)

    templates = [
        "WITH a AS (SELECT * FROM t{k}) UPDATE x SET v = {i} WHERE id = {k} ORDER BY id LIMIT {i};",
        "INSERT INTO t{k} (a) VALUES ({i}) -- AVG(salary) as avg_salary",
        "SELECT * FROM (SELECT AVG(price) FROM products) s{k}\nLIMIT {i}",
    ]
    barrier = threading.Barrier(8)
    failures = []

    def worker(k):
        try:
            barrier.wait()
            own = tj.TableSizeEstimator(1.0)
            rng = random.Random(k)
            for i in range(300):
                sql = templates[i % len(templates)].format(k=k, i=i)
                raw = sql.encode()
                for name in model.PAD_NAMES:
                    assert getattr(rv, name)(sql) == model.pad(name, raw).decode(), name
                head, semicolon = model.resize_parts(raw)
                got = rv.dp_resize(sql, i, 1.0, 1e-5)
                limit = model.parse_resized(got.encode(), head, semicolon)
                assert limit is not None and i <= limit <= i + noise_max
                assert 0 <= rv.truncated_laplace(1.0, 1e-5) <= noise_max

                names = rng.sample(sorted(sizes), 5) + ["absent"]
                assert all(shared.noisy_size(n.upper()) == sizes[n] for n in names[:5])
                order = shared.join_order(names)
                assert sorted(order) == sorted(names) and order[-1] == "absent"
                assert [sizes[n] for n in order[:5]] == sorted(sizes[n] for n in names[:5])
                if i % 50 == 0:
                    assert [
                        (e.table_name, e.noisy_size) for e in shared.heap_snapshot()
                    ] == snapshot

                own.load([(f"Mine{k}", i), ("other", 1)])
                assert own.table_count == 2 and own.noisy_size(f"MINE{k}") >= i
        except BaseException as exc:  # reported below: threads cannot fail the test themselves
            failures.append(f"thread {k}: {exc!r}")

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=600)
    finally:
        sys.setswitchinterval(old_interval)
    assert not any(thread.is_alive() for thread in threads), "a thread hung"
    assert not failures, "\n".join(failures)
    assert sizes == {name.lower(): shared.noisy_size(name) for name, _ in catalog}
