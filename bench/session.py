"""The release session's own work per release, apart from the server.

A release is resize's reading and checks of the statement, the budget's check
and charge, EXPLAIN, the count, one noise draw, the bound placed and
verified, the run and the Release. Here the connection answers at once: the
companion's connection layer (guard, execute, the snapshot's transaction) is
replaced by stand-ins that return canned cursors, so what is timed is the
session's Python and the budget's, not a round trip. resize alone on the same
statement is timed beside it, in interleaved rounds.

    .venv/bin/python bench/session.py [--rounds N]

bench/run.py times the same contenders in its row "dp_resize 1.5 KB analytic,
one text" (make_release below).
"""

from __future__ import annotations

import argparse
import contextlib
import statistics
import sys
import timeit
import types
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import workloads as w


class _Cursor:
    """What the session reads of a psycopg cursor."""

    def __init__(self, rows: list[tuple[Any, ...]], columns: tuple[str, ...]) -> None:
        self._rows = rows
        self.description = [types.SimpleNamespace(name=name) for name in columns]

    def fetchone(self) -> tuple[Any, ...] | None:
        return self._rows[0] if self._rows else None

    def fetchall(self) -> list[tuple[Any, ...]]:
        return self._rows

    def close(self) -> None:
        pass

    def __enter__(self) -> _Cursor:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _Connection:
    """A connection that is idle and answers every statement at once."""

    def __init__(self, true_count: int) -> None:
        from psycopg import pq

        self.info = types.SimpleNamespace(transaction_status=pq.TransactionStatus.IDLE)
        self._count = [(true_count,)]
        self._rows = [(i, f"row {i}") for i in range(true_count)]

    def answer(self, statement: bytes | str) -> _Cursor:
        head = statement[:22] if isinstance(statement, bytes) else statement[:22].encode()
        if head.startswith(b"SELECT count(*) FROM ("):
            return _Cursor(self._count, ("count",))
        if head.startswith(b"EXPLAIN "):
            return _Cursor([("Seq Scan",)], ("QUERY PLAN",))
        return _Cursor(self._rows, ("id", "label"))


def _instant_layer(connection: _Connection) -> types.SimpleNamespace:
    @contextlib.contextmanager
    def checked_transaction(conn: Any, **_: Any) -> Iterator[Any]:
        yield conn

    return types.SimpleNamespace(
        guard=lambda conn, who: conn,
        execute=lambda conn, statement, params=None, **_: connection.answer(statement),
        checked_transaction=checked_transaction,
    )


@dataclass
class InstantSession:
    """Session.release and Session.release_count on an instant connection.
    ``renew`` gives the session a fresh budget (call it before each sample:
    a budget of delta < 1 pays for about 1 / delta releases); ``restore``
    puts the real connection layer back."""

    release: Callable[..., Any]
    release_count: Callable[..., Any]
    renew: Callable[[], None]
    restore: Callable[[], None]


def make_release(true_count: int = w.TRUE_COUNT) -> InstantSession:
    import ruvadarada_sql
    from ruvadarada_sql import _session

    connection = _Connection(true_count)
    real = _session._connection
    _session._connection = _instant_layer(connection)
    session = ruvadarada_sql.Session(connection, ruvadarada_sql.Budget(1e12, 0.999999))

    def renew() -> None:
        session._budget = ruvadarada_sql.Budget(1e12, 0.999999)

    def restore() -> None:
        _session._connection = real

    return InstantSession(session.release, session.release_count, renew, restore)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    rounds = parser.parse_args().rounds

    import ruvadarada_sql

    instant = make_release()
    text = w.ANALYTIC_QUERY
    eps, delta = 1.0, 1e-5
    contenders = {
        "ruvadarada_sql.resize": lambda: ruvadarada_sql.resize(text, w.TRUE_COUNT, eps, delta),
        "Session.release": lambda: instant.release(text, epsilon=eps, delta=delta),
        "Session.release_count": lambda: instant.release_count(text, epsilon=eps, delta=delta),
    }
    timers = {name: timeit.Timer(f) for name, f in contenders.items()}
    numbers = {}
    for name, timer in timers.items():
        instant.renew()
        numbers[name] = max(1, min(timer.autorange()[0], 20_000))
    samples: dict[str, list[float]] = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            instant.renew()
            samples[name].append(timers[name].timeit(numbers[name]) / numbers[name])
    instant.restore()
    size = len(text.encode())
    print(
        f"per call, {size / w.KB:.1f} KB analytic query, true count {w.TRUE_COUNT}, "
        f"median of {rounds} interleaved rounds, no server round trip:"
    )
    base = statistics.median(samples["ruvadarada_sql.resize"])
    for name in names:
        median = statistics.median(samples[name])
        print(f"  {name:24} {median * 1e6:8.1f} us   {median / base:5.2f} x resize")


if __name__ == "__main__":
    main()
