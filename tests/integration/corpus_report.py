"""What resize, pad and the raw text rewrites do with the statement corpus on
a real PostgreSQL server.

    python tests/integration/corpus_report.py --dsn "host=/tmp/pg port=5432 dbname=x user=postgres"

The database is left as it was: the corpus tables are created inside one
transaction that is rolled back at the end, and every statement runs in a
savepoint of its own.
"""

from __future__ import annotations

import argparse
import sys
from collections import Counter
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import psycopg

import _ruvadarada
import ruvadarada_sql as rs

# Run as a script, outside pytest and its `pythonpath`: tests/, which holds
# sql_corpus, is not on sys.path by itself.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import sql_corpus  # noqa: E402

EXACT = {"epsilon": 1000.0, "delta": 0.5}  # noise 0: the bound is the count given


@contextmanager
def savepoint(conn: psycopg.Connection[Any]) -> Iterator[None]:
    with conn.transaction(force_rollback=True):
        yield


def run(conn: psycopg.Connection[Any], sql: str) -> tuple[list[Any] | None, int]:
    """(rows or None for a statement without a result, rowcount); raises psycopg.Error."""
    with savepoint(conn):
        cursor = conn.execute(sql.encode())
        rows = cursor.fetchall() if cursor.description is not None else None
        return rows, cursor.rowcount


def same(a: list[Any] | None, b: list[Any] | None, ordered: bool) -> bool:
    if a is None or b is None:
        return a is b
    return a == b if ordered else Counter(a) == Counter(b)


def raw_outcome(conn: psycopg.Connection[Any], case: sql_corpus.Case) -> str:
    """What PostgreSQL does with the raw dp_resize rewrite of the statement."""
    try:
        original, original_count = run(conn, case.sql)
    except psycopg.Error:
        original, original_count = None, -1
    n = len(original) if original is not None else max(original_count, 0)
    try:
        rows, _ = run(conn, _ruvadarada.dp_resize(case.sql, n, 1.0, 1e-5))
    except psycopg.Error:
        return "rejected by PostgreSQL"
    if original is None:
        # A data-modifying or DDL statement: it ran. Does a smaller count
        # change what it does (an INSERT ... VALUES that inserts fewer rows)?
        try:
            _, cut_count = run(conn, _ruvadarada.dp_resize(case.sql, n // 2, **EXACT))
        except psycopg.Error:
            return "ran a statement without rows (modifies data or schema)"
        if cut_count != original_count:
            return "ran, modified data, and a smaller count changed how many rows"
        return "ran a statement without rows (modifies data or schema)"
    if not same(rows, original, case.ordered):
        return "ran, rows changed"
    if n > 0:
        k = n // 2
        try:
            cut, _ = run(conn, _ruvadarada.dp_resize(case.sql, k, **EXACT))
        except psycopg.Error:
            return "rejected by PostgreSQL (with a smaller count)"
        if cut is None or len(cut) > k:
            return "ran, bound not live (unbounded)"
    if case.expect not in ("bounded",):
        return f"ran, bounded, rows kept (but {case.expect})"
    return "ran, bounded, rows kept"


def companion_outcome(conn: psycopg.Connection[Any], case: sql_corpus.Case) -> str:
    try:
        released = rs.resize(case.sql, 0, 1.0, 1e-5)
    except rs.UnboundedQueryError as exc:
        return f"refused: {exc.reason}"
    original, _ = run(conn, case.sql)
    assert original is not None
    rows, _ = run(conn, rs.resize(case.sql, len(original), 1.0, 1e-5))
    if not same(rows, original, case.ordered):
        return "ROWS CHANGED"
    if original:
        k = len(original) // 2
        cut, _ = run(conn, rs.resize(case.sql, k, **EXACT))
        if cut is None or len(cut) != k:
            return "BOUND NOT LIVE"
    del released
    return "bounded, rows kept"


def plans(conn: psycopg.Connection[Any], sql: str) -> bool:
    try:
        with savepoint(conn):
            conn.execute(b"EXPLAIN " + sql.encode())
    except psycopg.Error:
        return False
    return True


def padding_table(conn: psycopg.Connection[Any]) -> list[tuple[str, ...]]:
    """Per rewrite, on every single statement of the corpus that PostgreSQL
    plans: how often the raw rewrite changed the text and how often the
    server then rejected it; the same for pad without and with a connection."""
    statements = [c.sql for c in sql_corpus.CASES if c.expect != "multiple_statements"]
    statements = [s for s in statements if plans(conn, s)]
    rows: list[tuple[str, ...]] = []
    for name in rs.REWRITES:
        raw = [getattr(_ruvadarada, name)(s) for s in statements]
        raw_changed = [(s, r) for s, r in zip(statements, raw, strict=True) if r != s]
        raw_rejected = sum(1 for _, r in raw_changed if not plans(conn, r))
        static = [rs.pad(s, [name]) for s in statements]
        static_kept = [p for p in static if p.applied]
        static_rejected = sum(1 for p in static_kept if not plans(conn, p.sql))
        checked = [rs.pad(s, [name], connection=conn) for s in statements]
        checked_kept = [p for p in checked if p.applied]
        checked_rejected = sum(1 for p in checked_kept if not plans(conn, p.sql))
        rows.append(
            (
                name,
                f"{len(raw_changed)} / {raw_rejected}",
                f"{len(static_kept)} / {static_rejected}",
                f"{len(checked_kept)} / {checked_rejected}",
            )
        )
    rows.insert(0, ("statements planned", str(len(statements)), "", ""))
    return rows


def markdown(headers: tuple[str, ...], rows: Sequence[Sequence[str]]) -> str:
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--dsn", required=True, help="an empty database (libpq string)")
    args = parser.parse_args()
    with psycopg.connect(args.dsn) as conn:
        for statement in sql_corpus.SETUP:
            conn.execute(statement)
        per_case = [
            (case.name, companion_outcome(conn, case), raw_outcome(conn, case))
            for case in sql_corpus.CASES
        ]
        pad_rows = padding_table(conn)
        conn.rollback()

    print(f"{len(per_case)} statements\n")
    print(markdown(("statement", "ruvadarada_sql.resize", "raw dp_resize"), per_case))
    print("\nresize:")
    for outcome, count in Counter(c for _, c, _ in per_case).most_common():
        print(f"  {count:3}  {outcome}")
    print("raw dp_resize:")
    for outcome, count in Counter(r for _, _, r in per_case).most_common():
        print(f"  {count:3}  {outcome}")
    print("\npadding, one rewrite at a time: changed or kept / of those rejected by PostgreSQL\n")
    print(markdown(("rewrite", "raw function", "pad, no connection", "pad, connection"), pad_rows))


if __name__ == "__main__":
    main()
