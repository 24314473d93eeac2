"""Ledger: a privacy budget kept in PostgreSQL, shared by processes.

psycopg 3 is imported only when a ledger is made or opened, so that the rest
of the package works without it.
"""

from __future__ import annotations

import importlib
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from datetime import UTC
from decimal import Decimal
from typing import TYPE_CHECKING, Any

from ._budget import (
    Charge,
    ProcessBound,
    check_what,
    fit,
    left,
    release_costs,
    statement_hash,
    total_cost,
)
from ._charge import Cost

if TYPE_CHECKING:
    import psycopg

__all__ = ["LEDGER_DDL", "LEDGER_SCHEMA", "Ledger"]

#: The schema that holds the ledger's tables.
LEDGER_SCHEMA = "ruvadarada_budget"

#: What ``Ledger.create`` runs (each statement only if its object is missing).
LEDGER_DDL: tuple[str, ...] = (
    "CREATE SCHEMA IF NOT EXISTS ruvadarada_budget",
    """CREATE TABLE IF NOT EXISTS ruvadarada_budget.budgets (
    name text PRIMARY KEY CHECK (name <> ''),
    epsilon numeric NOT NULL CHECK (epsilon > 0),
    delta numeric NOT NULL CHECK (delta >= 0 AND delta < 1),
    created_at timestamptz NOT NULL DEFAULT now(),
    created_by name NOT NULL DEFAULT current_user,
    last_charge timestamptz
)""",
    """CREATE TABLE IF NOT EXISTS ruvadarada_budget.charges (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    budget text NOT NULL REFERENCES ruvadarada_budget.budgets (name),
    at timestamptz NOT NULL DEFAULT now(),
    role name NOT NULL DEFAULT current_user,
    session_role name NOT NULL DEFAULT session_user,
    what text NOT NULL,
    statement_sha256 text CHECK (statement_sha256 ~ '^[0-9a-f]{64}$'),
    epsilon numeric NOT NULL CHECK (epsilon >= 0),
    delta numeric NOT NULL CHECK (delta >= 0)
)""",
    "CREATE INDEX IF NOT EXISTS charges_budget ON ruvadarada_budget.charges (budget)",
)

# What each statement of LEDGER_DDL makes.
_DDL_OBJECTS = (
    "ruvadarada_budget",
    "ruvadarada_budget.budgets",
    "ruvadarada_budget.charges",
    "ruvadarada_budget.charges_budget",
)

# Serialises the DDL of concurrent creates (CREATE ... IF NOT EXISTS is not
# safe against a concurrent create of the same object): "ruvadara" in ASCII.
_DDL_LOCK = 0x7275766164617261

_TOTAL = "SELECT epsilon, delta FROM ruvadarada_budget.budgets WHERE name = %s"
_SPENT = (
    "SELECT coalesce(sum(epsilon), 0), coalesce(sum(delta), 0)"
    " FROM ruvadarada_budget.charges WHERE budget = %s"
)
_HISTORY = (
    "SELECT what, at, epsilon, delta, statement_sha256"
    " FROM ruvadarada_budget.charges WHERE budget = %s ORDER BY id"
)
_INSERT = (
    "INSERT INTO ruvadarada_budget.charges (budget, what, statement_sha256, epsilon, delta)"
    " VALUES (%s, %s, %s, %s, %s) RETURNING at"
)

_MAX_NAME = 200
_PRIVATE = object()


def _psycopg() -> Any:
    try:
        return importlib.import_module("psycopg")
    except ModuleNotFoundError:
        raise ModuleNotFoundError(
            "Ledger needs psycopg 3: install the postgres extra (pip install '.[postgres]'"
            " in a clone, or the wheel with [postgres]) or pip install 'psycopg[binary]'"
        ) from None


def _connection(function: str, conn: object) -> psycopg.Connection[Any]:
    """The ledger's connection: a psycopg 3 Connection, open and idle (in
    autocommit mode or not), never inside a transaction of its caller."""
    pg = _psycopg()
    if not isinstance(conn, pg.Connection):
        raise TypeError(f"{function}: conn must be a psycopg.Connection, not {type(conn).__name__}")
    if conn.closed:
        raise ValueError(f"{function}: the ledger's connection is closed")
    status = conn.info.transaction_status
    if status != pg.pq.TransactionStatus.IDLE:
        raise ValueError(
            f"{function}: the ledger's connection is not idle ({status.name}): a charge"
            " commits its own transaction, and must never commit or join one of the"
            " caller's. Give the ledger a connection of its own."
        )
    connection: psycopg.Connection[Any] = conn
    return connection


def _name(function: str, name: object) -> str:
    if not isinstance(name, str):
        raise TypeError(f"{function}: name must be a str, not {type(name).__name__}")
    if not name or len(name) > _MAX_NAME or "\x00" in name:
        raise ValueError(f"{function}: name must be 1 to {_MAX_NAME} characters, without NUL")
    return name


def _cost(row: tuple[Any, ...] | None) -> Cost:
    assert row is not None
    return Cost(Decimal(row[0]), Decimal(row[1]))


class Ledger(ProcessBound):
    """A privacy budget kept in PostgreSQL (schema ``ruvadarada_budget``), so
    that every process that opens it by name shares it, and a crash loses no
    charge.

    Make one with ``Ledger.create(conn, name, epsilon, delta)`` and open it
    with ``Ledger.open(conn, name)``. ``conn`` is a psycopg 3 connection for
    the ledger alone: each call runs and commits its own transaction on it,
    and refuses a connection with an open transaction. It has the methods and
    properties of ``Budget``; a charge is one transaction that locks the
    budget's row, sums its charges (``numeric``), inserts the new charge and
    commits with ``synchronous_commit`` on, so noise may be drawn once
    ``charge`` has returned. Not picklable; a forked process cannot charge.
    """

    __slots__ = ("_conn", "_lock", "_name")
    _kind = "ledger"

    def __init__(self, conn: psycopg.Connection[Any], name: str, token: object = None) -> None:
        if token is not _PRIVATE:
            raise TypeError("Ledger: use Ledger.create(...) or Ledger.open(...)")
        super().__init__()
        self._conn = conn
        self._name = name
        self._lock = threading.Lock()

    # ------------------------------------------------------------------
    # Making and opening

    @classmethod
    def create(
        cls,
        conn: psycopg.Connection[Any],
        name: str,
        epsilon: float | Decimal,
        delta: float | Decimal,
    ) -> Ledger:
        """Make the budget ``name`` of (epsilon, delta), and the schema and
        tables if they are missing. Raises ValueError if the budget exists."""
        connection = _connection("Ledger.create", conn)
        name = _name("Ledger.create", name)
        total = total_cost("Ledger.create", epsilon, delta)
        with connection.transaction(), connection.cursor() as cur:
            cur.execute("SELECT pg_advisory_xact_lock(%s)", (_DDL_LOCK,))
            # Only what is missing: CREATE SCHEMA needs the CREATE privilege
            # on the database even when the schema exists, and an owner that
            # an administrator gave the schema need not have it.
            cur.execute(
                "SELECT to_regnamespace(%s) IS NOT NULL, to_regclass(%s) IS NOT NULL,"
                " to_regclass(%s) IS NOT NULL, to_regclass(%s) IS NOT NULL",
                _DDL_OBJECTS,
            )
            present = cur.fetchone()
            assert present is not None
            for statement, exists in zip(LEDGER_DDL, present, strict=True):
                if not exists:
                    cur.execute(statement)
            cur.execute(
                "INSERT INTO ruvadarada_budget.budgets (name, epsilon, delta)"
                " VALUES (%s, %s, %s) ON CONFLICT (name) DO NOTHING RETURNING name",
                (name, total.epsilon, total.delta),
            )
            if cur.fetchone() is None:
                raise ValueError(
                    f"Ledger.create: a budget named {name!r} exists already;"
                    " open it with Ledger.open"
                )
        return cls(connection, name, _PRIVATE)

    @classmethod
    def open(cls, conn: psycopg.Connection[Any], name: str) -> Ledger:
        """Open the budget ``name``; raises LookupError if there is none (a
        misspelt name never opens a fresh budget)."""
        connection = _connection("Ledger.open", conn)
        name = _name("Ledger.open", name)
        with connection.transaction(), connection.cursor() as cur:
            cur.execute("SELECT to_regclass('ruvadarada_budget.budgets') IS NOT NULL")
            exists = cur.fetchone()
            if exists is None or not exists[0]:
                raise LookupError(
                    f"Ledger.open: no budget named {name!r}: the ledger's tables"
                    f" ({LEDGER_SCHEMA}) do not exist in this database"
                )
            cur.execute(_TOTAL, (name,))
            if cur.fetchone() is None:
                raise LookupError(f"Ledger.open: no budget named {name!r}")
        return cls(connection, name, _PRIVATE)

    # ------------------------------------------------------------------

    @property
    def name(self) -> str:
        """The budget's name."""
        return self._name

    def __repr__(self) -> str:
        return f"Ledger({self._name!r})"

    @contextmanager
    def _transaction(self, function: str) -> Iterator[psycopg.Cursor[Any]]:
        with self._lock:
            self._check_process()
            connection = _connection(function, self._conn)
            with connection.transaction(), connection.cursor() as cur:
                yield cur

    def _read(self, cur: psycopg.Cursor[Any], lock: bool = False) -> tuple[Cost, Cost]:
        cur.execute(_TOTAL + (" FOR UPDATE" if lock else ""), (self._name,))
        row = cur.fetchone()
        if row is None:
            raise LookupError(f"Ledger: the budget {self._name!r} is gone")
        total = _cost(row)
        cur.execute(_SPENT, (self._name,))
        return total, _cost(cur.fetchone())

    @property
    def total(self) -> Cost:
        """The whole budget."""
        with self._transaction("Ledger.total") as cur:
            return self._read(cur)[0]

    @property
    def spent(self) -> Cost:
        """The sum of every charge so far, by every process."""
        with self._transaction("Ledger.spent") as cur:
            return self._read(cur)[1]

    @property
    def remaining(self) -> Cost:
        """What is left: total minus spent."""
        with self._transaction("Ledger.remaining") as cur:
            return left(*self._read(cur))

    @property
    def history(self) -> tuple[Charge, ...]:
        """Every charge, oldest first, by every process."""
        with self._transaction("Ledger.history") as cur:
            cur.execute(_HISTORY, (self._name,))
            rows = cur.fetchall()
        return tuple(
            Charge(what, at.astimezone(UTC), Cost(Decimal(e), Decimal(d)), digest)
            for what, at, e, d, digest in rows
        )

    def cost(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost:
        """What ``times`` such releases would cost; charges nothing."""
        return release_costs("Ledger.cost", epsilon, delta, sensitivity, times)

    def check(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost:
        """The cost of ``times`` such releases, if it fits what is left now;
        raises BudgetExceededError otherwise. Charges nothing (another process
        may spend the rest before a later charge)."""
        asked = release_costs("Ledger.check", epsilon, delta, sensitivity, times)
        with self._transaction("Ledger.check") as cur:
            total, spent = self._read(cur)
        fit("release", asked, total, spent)
        return asked

    def charge(
        self,
        epsilon: float,
        delta: float,
        sensitivity: float = 1.0,
        *,
        what: str = "release",
        statement: str | None = None,
        times: int = 1,
    ) -> Charge:
        """Charge ``times`` releases of ``truncated_laplace(epsilon, delta,
        sensitivity)`` in one committed transaction, or raise
        BudgetExceededError and charge nothing.

        Draw the noise only after this returns: the charge is then on disk.
        If it raises anything else (a lost connection during the commit), the
        charge may or may not have been made; draw nothing then either.
        """
        what = check_what("Ledger.charge", what)
        digest = statement_hash("Ledger.charge", statement)
        asked = release_costs("Ledger.charge", epsilon, delta, sensitivity, times)
        with self._transaction("Ledger.charge") as cur:
            # The commit below waits for the WAL flush, whatever the session's
            # or the server's setting.
            cur.execute("SET LOCAL synchronous_commit = on")
            total, spent = self._read(cur, lock=True)
            fit(what, asked, total, spent)
            cur.execute(_INSERT, (self._name, what, digest, asked.epsilon, asked.delta))
            row = cur.fetchone()
            assert row is not None
            cur.execute(
                "UPDATE ruvadarada_budget.budgets SET last_charge = now() WHERE name = %s",
                (self._name,),
            )
        return Charge(what, row[0].astimezone(UTC), asked, digest)


if TYPE_CHECKING:
    from ._budget import Budget, PrivacyBudget

    def _both_are_privacy_budgets(budget: Budget, ledger: Ledger) -> list[PrivacyBudget]:
        # mypy holds both classes to the protocol here.
        return [budget, ledger]
