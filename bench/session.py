"""The release session's cost: its own work per release, and on a server.

Without a server: a release is resize's reading and checks of the statement,
the budget's check and charge, the plan, the count, one noise draw, the bound
placed and verified, the run and the Release. Here the connection answers at
once: the companion's connection layer (the guard and the snapshot's batches)
is replaced by stand-ins that return canned cursors, so what is timed is the
session's Python and the budget's, not a round trip. resize alone on the same
statement is timed beside it, in interleaved rounds.

With ``--dsn``: the same calls on a real connection (autocommit), beside the
plain query, for a statement of 1 row and one of 20,000 rows (a temporary
table of the benchmark's connection), with the round trips each call takes on
its connection (libpq's trace: one ReadyForQuery per round trip).

With ``--compare BEFORE_SRC``: both, in child processes that alternate the
package in BEFORE_SRC (a source tree's ``src``, e.g. from ``git archive``)
and the one of ``--after`` (this checkout's ``src`` by default), and the
medians of each side with their ratio.

    .venv/bin/python bench/session.py [--rounds N] [--dsn DSN]
    .venv/bin/python bench/session.py --compare /tmp/before/src [--dsn DSN] [--times 5]

bench/run.py times the no-server contenders in its row "dp_resize 1.5 KB
analytic, one text" (make_release below).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import timeit
import types
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import workloads as w

HERE = Path(__file__).resolve().parent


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
        self.autocommit = True
        self._count = [(true_count,)]
        self._padded = [(str(true_count).rjust(20, "0"),)]
        self._rows = [(i, f"row {i}") for i in range(true_count)]

    def answer(self, statement: bytes | str | tuple[Any, ...]) -> _Cursor:
        if isinstance(statement, tuple):
            statement = statement[0]
        head = statement[:22] if isinstance(statement, bytes) else statement[:22].encode()
        if head.startswith(b"SELECT count(*) FROM ("):
            return _Cursor(self._count, ("count",))
        if head.startswith(b"SELECT lpad(count(*)::"):
            return _Cursor(self._padded, ("lpad",))
        if head.startswith(b"EXPLAIN "):
            return _Cursor([("Seq Scan",)], ("QUERY PLAN",))
        return _Cursor(self._rows, ("id", "label"))


class _Snapshot:
    """The release's snapshot on an instant connection."""

    def __init__(self, connection: _Connection, who: str) -> None:
        self.connection = connection
        self.closed = False

    def send(self, statements: Any, *, last: bool = False) -> list[_Cursor]:
        self.closed = self.closed or last
        return [self.connection.answer(statement) for statement in statements]

    def close(self) -> None:
        self.closed = True


def _instant_layer(connection: _Connection) -> types.SimpleNamespace:
    """The connection layer of the session, answering at once: what the
    session of this tree uses (guard, Snapshot, planning) and what earlier
    ones used (guard, execute, checked_transaction)."""
    from ruvadarada_sql import _connection

    @contextlib.contextmanager
    def checked_transaction(conn: Any, **_: Any) -> Iterator[Any]:
        yield conn

    return types.SimpleNamespace(
        guard=lambda conn, who: conn,
        execute=lambda conn, statement, params=None, **_: connection.answer(statement),
        checked_transaction=checked_transaction,
        Snapshot=_Snapshot,
        planning=getattr(_connection, "planning", None),
        EXPLAIN_TIMEOUT_MS=getattr(_connection, "EXPLAIN_TIMEOUT_MS", None),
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
    layer = _instant_layer(connection)
    replaced = [(_session, "_connection", layer)]
    with contextlib.suppress(ImportError):
        from ruvadarada_sql import _estimator

        replaced.append((_estimator, "_connection", layer))
    saved = [(module, name, getattr(module, name)) for module, name, _ in replaced]
    for module, name, value in replaced:
        setattr(module, name, value)
    session = ruvadarada_sql.Session(connection, ruvadarada_sql.Budget(1e12, 0.999999))

    def renew() -> None:
        session._budget = ruvadarada_sql.Budget(1e12, 0.999999)

    def restore() -> None:
        for module, name, value in saved:
            setattr(module, name, value)

    return InstantSession(session.release, session.release_count, renew, restore)


def _interleaved(
    contenders: dict[str, Callable[[], Any]], rounds: int, renew: Callable[[], None]
) -> dict[str, float]:
    """The median seconds per call of each contender, over ``rounds``
    interleaved rounds (each round starts with another contender)."""
    timers = {name: timeit.Timer(f) for name, f in contenders.items()}
    numbers = {}
    for name, timer in timers.items():
        renew()
        numbers[name] = max(1, min(timer.autorange()[0], 20_000))
    samples: dict[str, list[float]] = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            renew()
            samples[name].append(timers[name].timeit(numbers[name]) / numbers[name])
    return {name: statistics.median(values) for name, values in samples.items()}


def instant_figures(rounds: int) -> dict[str, float]:
    import ruvadarada_sql

    instant = make_release()
    text = w.ANALYTIC_QUERY
    eps, delta = 1.0, 1e-5
    contenders = {
        "ruvadarada_sql.resize": lambda: ruvadarada_sql.resize(text, w.TRUE_COUNT, eps, delta),
        "Session.release": lambda: instant.release(text, epsilon=eps, delta=delta),
        "Session.release_count": lambda: instant.release_count(text, epsilon=eps, delta=delta),
    }
    try:
        return _interleaved(contenders, rounds, instant.renew)
    finally:
        instant.restore()


# -- on a server ----------------------------------------------------------------

SERVER_ROWS = 20_000
_SETUP = (
    "CREATE TEMPORARY TABLE bench_rows (id int PRIMARY KEY, label text)",
    f"INSERT INTO bench_rows SELECT g, 'row ' || g FROM generate_series(1, {SERVER_ROWS}) g",
    "ANALYZE bench_rows",
)
ONE_ROW = "SELECT id, label FROM bench_rows WHERE id = 17"
ALL_ROWS = "SELECT id, label FROM bench_rows"


def _round_trips(conn: Any, call: Callable[[], Any]) -> int:
    from psycopg import pq

    with tempfile.TemporaryFile("w+") as trace:
        conn.pgconn.trace(trace.fileno())
        conn.pgconn.set_trace_flags(pq.Trace.SUPPRESS_TIMESTAMPS | pq.Trace.REGRESS_MODE)
        try:
            call()
        finally:
            conn.pgconn.untrace()
        trace.seek(0)
        return trace.read().count("\tReadyForQuery")


def server_figures(dsn: str, rounds: int) -> tuple[dict[str, float], dict[str, int]]:
    """Median seconds per call and round trips per call on a real server."""
    import psycopg

    import ruvadarada_sql

    real = {"epsilon": 1.0, "delta": 1e-7}
    with psycopg.connect(dsn, autocommit=True) as conn:
        for statement in _SETUP:
            conn.execute(statement)
        session = ruvadarada_sql.Session(conn, ruvadarada_sql.Budget(1e12, 0.999999))

        def renew() -> None:
            session._budget = ruvadarada_sql.Budget(1e12, 0.999999)

        def streamed(sql: str) -> Callable[[], Any]:
            def call() -> None:
                with session.release_rows(sql, **real) as rows:
                    for _ in rows:
                        pass

            return call

        contenders: dict[str, Callable[[], Any]] = {
            "plain query, 1 row": lambda: conn.execute(ONE_ROW).fetchall(),
            "Session.release, 1 row": lambda: session.release(ONE_ROW, **real),
            "Session.release_count, 1 row": lambda: session.release_count(ONE_ROW, **real),
            "plain query, 20k rows": lambda: conn.execute(ALL_ROWS).fetchall(),
            "Session.release, 20k rows": lambda: session.release(ALL_ROWS, **real),
        }
        if hasattr(session, "release_rows"):
            contenders["Session.release_rows, 1 row"] = streamed(ONE_ROW)
            contenders["Session.release_rows, 20k rows"] = streamed(ALL_ROWS)
        trips = {name: _round_trips(conn, call) for name, call in contenders.items()}
        return _interleaved(contenders, rounds, renew), trips


# -- before and after ------------------------------------------------------------


def _child(src: Path, opts: argparse.Namespace, out: Path) -> dict[str, Any]:
    env = {**os.environ, "PYTHONPATH": str(src)}
    command = [sys.executable, "-P", str(Path(__file__)), "--rounds", str(opts.rounds)]
    command += ["--json", str(out)]
    if opts.dsn:
        command += ["--dsn", opts.dsn]
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
    return json.loads(out.read_text())


def compare(opts: argparse.Namespace) -> None:
    sides = {"before": Path(opts.compare).resolve(), "after": Path(opts.after).resolve()}
    runs: dict[str, list[dict[str, Any]]] = {"before": [], "after": []}
    with tempfile.TemporaryDirectory() as scratch:
        for i in range(opts.times):
            # Alternate which side goes first, so neither always runs on a
            # warmer or colder machine.
            order = ["before", "after"] if i % 2 == 0 else ["after", "before"]
            for side in order:
                runs[side].append(_child(sides[side], opts, Path(scratch) / f"{side}.json"))
                print(f"run {i + 1}/{opts.times} {side} done", file=sys.stderr, flush=True)
    print(
        f"Medians of {opts.times} interleaved runs of each side (each run the median of "
        f"{opts.rounds} rounds); before = {sides['before']}, after = {sides['after']}"
    )
    for table in ("instant", "server"):
        names = list(dict.fromkeys(n for run in runs["after"] for n in run.get(table, {})))
        if not names:
            continue
        print(
            "\nno server round trip (us per call):"
            if table == "instant"
            else "\non the server (us per call, round trips on the release's connection):"
        )
        for name in names:
            figures = {}
            for side in sides:
                values = [run[table][name] for run in runs[side] if name in run.get(table, {})]
                figures[side] = statistics.median(values) if values else None
            trips = {s: runs[s][0].get("round_trips", {}).get(name) for s in sides}
            before, after = figures["before"], figures["after"]
            ratio = f"{after / before:5.2f}" if before and after else "    -"
            shown = "  ".join(
                f"{side} {figures[side] * 1e6:9.1f}" if figures[side] else f"{side}         -"
                for side in sides
            )
            trip = f"  trips {trips['before']} -> {trips['after']}" if table == "server" else ""
            print(f"  {name:34} {shown}  after/before {ratio}{trip}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--dsn", help="a local server to time the calls on as well")
    parser.add_argument("--json", type=Path, help="write the figures here (for --compare)")
    parser.add_argument("--compare", metavar="BEFORE_SRC", help="a source tree's src to compare")
    parser.add_argument("--after", default=str(HERE.parent / "src"), help="with --compare")
    parser.add_argument("--times", type=int, default=5, help="runs of each side, with --compare")
    opts = parser.parse_args()
    if opts.compare:
        compare(opts)
        return

    rounds = opts.rounds
    instant = instant_figures(rounds)
    figures: dict[str, Any] = {"instant": instant}
    if opts.dsn:
        figures["server"], figures["round_trips"] = server_figures(opts.dsn, rounds)
    if opts.json:
        opts.json.write_text(json.dumps(figures))
        return
    size = len(w.ANALYTIC_QUERY.encode())
    print(
        f"per call, {size / w.KB:.1f} KB analytic query, true count {w.TRUE_COUNT}, "
        f"median of {rounds} interleaved rounds, no server round trip:"
    )
    base = instant["ruvadarada_sql.resize"]
    for name, median in instant.items():
        print(f"  {name:24} {median * 1e6:8.1f} us   {median / base:5.2f} x resize")
    if opts.dsn:
        print(f"\non the server ({SERVER_ROWS} rows in the table), median of {rounds} rounds:")
        for name, median in figures["server"].items():
            trips = figures["round_trips"][name]
            print(f"  {name:34} {median * 1e6:9.1f} us   {trips} round trips")


if __name__ == "__main__":
    main()
