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

from . import _connection, _policy_store
from ._budget import Account, Book, Charge, Composition, Rule, Sums, Use, text
from ._mechanism import Cost
from ._parameters import composition as check_composition
from ._parameters import total
from ._schema import LEDGER_SCHEMA

if TYPE_CHECKING:
    import psycopg

    from ._policy import Policy

__all__ = ["LEDGER_DDL", "LEDGER_SCHEMA", "Ledger"]

_S = LEDGER_SCHEMA

#: What ``Ledger.create`` runs (each statement only if its object is missing).
LEDGER_DDL: tuple[str, ...] = (
    f"CREATE SCHEMA IF NOT EXISTS {_S}",
    f"""CREATE TABLE IF NOT EXISTS {_S}.budgets (
    name text PRIMARY KEY CHECK (name <> ''),
    epsilon numeric NOT NULL CHECK (epsilon > 0),
    delta numeric NOT NULL CHECK (delta >= 0 AND delta < 1),
    created_at timestamptz NOT NULL DEFAULT now(),
    created_by name NOT NULL DEFAULT current_user,
    last_charge timestamptz
)""",
    f"""CREATE TABLE IF NOT EXISTS {_S}.charges (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    budget text NOT NULL REFERENCES {_S}.budgets (name),
    at timestamptz NOT NULL DEFAULT now(),
    role name NOT NULL DEFAULT current_user,
    session_role name NOT NULL DEFAULT session_user,
    what text NOT NULL,
    statement_sha256 text CHECK (statement_sha256 ~ '^[0-9a-f]{{64}}$'),
    epsilon numeric NOT NULL CHECK (epsilon >= 0),
    delta numeric NOT NULL CHECK (delta >= 0)
)""",
    f"CREATE INDEX IF NOT EXISTS charges_budget ON {_S}.charges (budget)",
    f"""CREATE TABLE IF NOT EXISTS {_S}.compositions (
    budget text PRIMARY KEY REFERENCES {_S}.budgets (name),
    rule text NOT NULL CHECK (rule IN ('basic', 'adaptive')),
    reserve numeric NOT NULL CHECK (reserve >= 0 AND reserve < 1)
)""",
    f"""CREATE TABLE IF NOT EXISTS {_S}.squares (
    charge bigint PRIMARY KEY REFERENCES {_S}.charges (id),
    epsilon_squared numeric NOT NULL CHECK (epsilon_squared >= 0)
)""",
)

# What each statement of LEDGER_DDL makes.
_DDL_OBJECTS = (
    _S,
    f"{_S}.budgets",
    f"{_S}.charges",
    f"{_S}.charges_budget",
    f"{_S}.compositions",
    f"{_S}.squares",
)

# Serialises the DDL of concurrent creates (CREATE ... IF NOT EXISTS is not
# safe against a concurrent create of the same object): "ruvadara" in ASCII.
_DDL_LOCK = 0x7275766164617261

_PRESENT = "SELECT to_regnamespace(%s) IS NOT NULL" + ", to_regclass(%s) IS NOT NULL" * (
    len(_DDL_OBJECTS) - 1
)
_CREATE = (
    f"INSERT INTO {_S}.budgets (name, epsilon, delta)"
    " VALUES (%s, %s, %s) ON CONFLICT (name) DO NOTHING RETURNING name"
)
_TABLES = (
    f"SELECT to_regclass('{_S}.budgets') IS NOT NULL, to_regclass('{_S}.compositions') IS NOT NULL"
)
_RULE = f"INSERT INTO {_S}.compositions (budget, rule, reserve) VALUES (%s, %s, %s)"
_READ_RULE = f"SELECT rule, reserve FROM {_S}.compositions WHERE budget = %s"
_NAMES = f"SELECT name FROM {_S}.budgets ORDER BY name"
_TOTAL = f"SELECT epsilon, delta FROM {_S}.budgets WHERE name = %s"
_SPENT = (
    f"SELECT coalesce(sum(epsilon), 0), coalesce(sum(delta), 0) FROM {_S}.charges WHERE budget = %s"
)
_HISTORY = (
    "SELECT what, at, epsilon, delta, statement_sha256"
    f" FROM {_S}.charges WHERE budget = %s ORDER BY id"
)
# The sums an adaptive budget needs, in one read. A charge without its row
# of squares (made by a client that kept no squares) counts its whole
# epsilon squared: for k releases (k e)^2 >= k e^2, so such a charge can
# count too much, never too little.
_ADAPTIVE_SUMS = (
    "SELECT coalesce(sum(c.epsilon), 0), coalesce(sum(c.delta), 0),"
    " coalesce(sum(coalesce(q.epsilon_squared, c.epsilon * c.epsilon)), 0)"
    f" FROM {_S}.charges c LEFT JOIN {_S}.squares q ON q.charge = c.id WHERE c.budget = %s"
)
_INSERT = (
    f"INSERT INTO {_S}.charges (budget, what, statement_sha256, epsilon, delta)"
    " VALUES (%s, %s, %s, %s, %s) RETURNING id, at"
)
_INSERT_SQUARES = f"INSERT INTO {_S}.squares (charge, epsilon_squared) VALUES (%s, %s)"
_LAST_CHARGE = f"UPDATE {_S}.budgets SET last_charge = now() WHERE name = %s"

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


def _guarded(who: str, conn: object) -> psycopg.Connection[Any]:
    """The ledger's connection: a psycopg 3 Connection, open and idle (in
    autocommit mode or not), never inside a transaction of its caller."""
    _psycopg()  # the message that says how to install it
    return _connection.guard(conn, who, own_transactions=True)


def _name(function: str, name: object) -> str:
    name = text(function, "name", name)
    if not name or len(name) > _MAX_NAME:
        raise ValueError(f"{function}: name must be 1 to {_MAX_NAME} characters")
    return name


def _stored_rule(name: str, row: tuple[Any, ...], whole: Cost) -> Rule:
    """The rule a budget keeps, checked as ``Ledger.create`` checked it: a
    row changed since (a reserve of 0, or at or above the total delta)
    refuses the budget rather than admit by a rule it was not made with."""
    rule, reserve = row[0], Decimal(row[1])
    try:
        if rule == "basic" and reserve == 0:
            return Rule.of("basic", reserve)
        if rule == "adaptive":
            return Rule.of(rule, check_composition("Ledger.open", rule, whole, reserve))
    except (TypeError, ValueError):
        pass
    raise ValueError(
        f"Ledger.open: the budget {name!r} keeps a rule that no budget is made with"
        f" ({rule!r}, reserve {reserve}); its owner must look at the ledger's tables"
    )


def _cost(row: tuple[Any, ...] | None) -> Cost:
    assert row is not None
    return Cost(Decimal(row[0]), Decimal(row[1]))


class _Rows(Book):
    __slots__ = ("_cur", "_name")

    def __init__(
        self, cur: psycopg.Cursor[Any], name: str, total: Cost, rule: Rule, sums: Sums
    ) -> None:
        super().__init__(total, rule, sums)
        self._cur = cur
        self._name = name

    def keep(self, what: str, digest: str | None, one: Cost, releases: int) -> Charge:
        cost = one * releases
        self._cur.execute(_INSERT, (self._name, what, digest, cost.epsilon, cost.delta))
        row = self._cur.fetchone()
        assert row is not None
        if self.rule.name == "adaptive":
            added = Sums().plus(one, releases)
            self._cur.execute(_INSERT_SQUARES, (row[0], added.squares))
        self._cur.execute(_LAST_CHARGE, (self._name,))
        return Charge(what, row[1].astimezone(UTC), cost, digest)


class Ledger(Account):
    """A privacy budget kept in PostgreSQL (schema ``ruvadarada_budget``), so
    that every process that opens it by name shares it, and a crash loses no
    charge.

    Make one with ``Ledger.create(conn, name, epsilon, delta, composition=,
    reserve=)`` (the rule is kept with the budget, fixed for its life) and
    open it with ``Ledger.open(conn, name)``. ``conn`` is a psycopg 3
    connection for the ledger alone: each call runs and commits its own
    transaction on it, and refuses a connection with an open transaction. It
    has the methods and properties of ``Budget``; a charge is one transaction
    that locks the budget's row, sums its charges (``numeric``; under
    "adaptive" also the squares of their epsilons), inserts the new charge
    and commits with ``synchronous_commit`` on, so noise may be drawn once
    ``charge`` has returned. Not picklable; a forked process cannot charge.
    """

    __slots__ = ("_conn", "_lock", "_name", "_rule_value")
    _kind = "ledger"
    _label = "Ledger"

    def __init__(
        self,
        conn: psycopg.Connection[Any],
        name: str,
        token: object = None,
        rule: Rule | None = None,
    ) -> None:
        if token is not _PRIVATE or rule is None:
            raise TypeError("Ledger: use Ledger.create(...) or Ledger.open(...)")
        super().__init__()
        self._conn = conn
        self._name = name
        self._rule_value = rule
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
        *,
        composition: Composition = "basic",
        reserve: float | Decimal | None = None,
        policy: Policy | None = None,
        data: psycopg.Connection[Any] | None = None,
    ) -> Ledger:
        """Make the budget ``name`` of (epsilon, delta) under the rule
        ``composition`` (see ``Budget``), and the schema and tables if they
        are missing. Raises ValueError if the budget exists.

        With ``policy`` every session on the budget enforces it; it is kept
        with the database it protects: ``data``'s (a connection to the data,
        when the ledger lives elsewhere), else ``conn``'s."""
        connection = _guarded("Ledger.create", conn)
        name = _name("Ledger.create", name)
        whole = total("Ledger.create", epsilon, delta)
        kept = check_composition("Ledger.create", composition, whole, reserve)
        rule = Rule.of(composition, kept)
        if policy is None and data is not None:
            raise ValueError("Ledger.create: data names the database a policy protects")
        where = _policy_store.checked_place("Ledger.create", policy, data or connection)
        with connection.transaction(), connection.cursor() as cur:
            cur.execute("SELECT pg_advisory_xact_lock(%s)", (_DDL_LOCK,))
            # Only what is missing: CREATE SCHEMA needs the CREATE privilege
            # on the database even when the schema exists, and an owner that
            # an administrator gave the schema need not have it.
            cur.execute(_PRESENT, _DDL_OBJECTS)
            present = cur.fetchone()
            assert present is not None
            for statement, exists in zip(LEDGER_DDL, present, strict=True):
                if not exists:
                    cur.execute(statement)
            cur.execute(_CREATE, (name, whole.epsilon, whole.delta))
            if cur.fetchone() is None:
                raise ValueError(
                    f"Ledger.create: a budget named {name!r} exists already;"
                    " open it with Ledger.open"
                )
            cur.execute(_RULE, (name, rule.name, rule.reserve))
            _policy_store.create_tables(cur)
            if policy is not None and where is not None:
                _policy_store.store(cur, name, policy, where)
        return cls(connection, name, _PRIVATE, rule)

    @classmethod
    def open(cls, conn: psycopg.Connection[Any], name: str) -> Ledger:
        """Open the budget ``name``; raises LookupError if there is none (a
        misspelt name never opens a fresh budget). A budget made before
        ledgers kept a composition rule (no row in ``compositions``, or no
        such table) is "basic"; opening it changes nothing."""
        connection = _guarded("Ledger.open", conn)
        name = _name("Ledger.open", name)
        with connection.transaction(), connection.cursor() as cur:
            cur.execute(_TABLES)
            exists = cur.fetchone()
            if exists is None or not exists[0]:
                raise LookupError(
                    f"Ledger.open: no budget named {name!r}: the ledger's tables"
                    f" ({LEDGER_SCHEMA}) do not exist in this database"
                )
            cur.execute(_TOTAL, (name,))
            whole = cur.fetchone()
            if whole is None:
                raise LookupError(f"Ledger.open: no budget named {name!r}")
            rule = Rule.of("basic", Decimal(0))
            if exists[1]:
                cur.execute(_READ_RULE, (name,))
                found = cur.fetchone()
                if found is not None:
                    rule = _stored_rule(name, found, _cost(whole))
        return cls(connection, name, _PRIVATE, rule)

    @classmethod
    def names(cls, conn: psycopg.Connection[Any]) -> tuple[str, ...]:
        """The names of the budgets kept in ``conn``'s database, sorted; ()
        where it holds no ledger's tables."""
        connection = _guarded("Ledger.names", conn)
        with connection.transaction(), connection.cursor() as cur:
            cur.execute(_TABLES)
            exists = cur.fetchone()
            if exists is None or not exists[0]:
                return ()
            cur.execute(_NAMES)
            return tuple(str(row[0]) for row in cur.fetchall())

    # ------------------------------------------------------------------

    @property
    def name(self) -> str:
        """The budget's name."""
        return self._name

    def __repr__(self) -> str:
        return f"Ledger({self._name!r}, {self._rule_value.name})"

    def _rule(self) -> Rule:
        return self._rule_value

    @property
    def policy(self) -> Policy | None:
        """The policy every session on this budget enforces, or None."""
        with self._transaction("Ledger.policy") as cur:
            found = _policy_store.read_policy(cur, self._name)
        return None if found is None else found[0]

    @property
    def fuse(self) -> _policy_store.Fuse | None:
        """None, or when a policy release failed after its charge: until the
        owner clears it, every further policy release is refused."""
        with self._transaction("Ledger.fuse") as cur:
            return _policy_store.read_fuse(cur, self._name)

    def clear_fuse(self) -> bool:
        """The owner's action: clear the fuse; True if it was blown."""
        with self._transaction("Ledger.clear_fuse") as cur:
            return _policy_store.clear(cur, self._name)

    @contextmanager
    def _transaction(self, who: str) -> Iterator[psycopg.Cursor[Any]]:
        with self._lock:
            self._check_process()
            connection = _guarded(who, self._conn)
            with connection.transaction(), connection.cursor() as cur:
                yield cur

    @contextmanager
    def _book(self, who: str, use: Use) -> Iterator[Book]:
        """One transaction; for a charge, with the budget's row locked (so
        that concurrent charges of one budget wait for each other) and a
        commit that waits for the WAL flush, whatever the session's or the
        server's setting."""
        with self._transaction(who) as cur:
            if use == "charge":
                cur.execute("SET LOCAL synchronous_commit = on")
            cur.execute(_TOTAL + (" FOR UPDATE" if use == "charge" else ""), (self._name,))
            row = cur.fetchone()
            if row is None:
                raise LookupError(f"Ledger: the budget {self._name!r} is gone")
            whole = _cost(row)
            adaptive = self._rule_value.name == "adaptive"
            cur.execute(_ADAPTIVE_SUMS if adaptive else _SPENT, (self._name,))
            found = cur.fetchone()
            assert found is not None
            sums = Sums(*(Decimal(value) for value in found))
            yield _Rows(cur, self._name, whole, self._rule_value, sums)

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


if TYPE_CHECKING:
    from ._budget import Budget, PrivacyBudget

    def _both_are_privacy_budgets(budget: Budget, ledger: Ledger) -> list[PrivacyBudget]:
        # mypy holds both classes to the protocol here.
        return [budget, ledger]
