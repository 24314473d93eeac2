"""Where a budget keeps its policy and its fuse.

A ``Ledger`` keeps both in its own schema, which the query role cannot write:
``ruvadarada_budget.policies`` (the policy as JSON, and the data's database:
its name and the cluster's system identifier) and ``ruvadarada_budget.fuses``
(a row while the fuse is blown). ``Ledger.create`` makes the two tables when
they are missing; ``Ledger.open`` never does, so a ledger made before them
opens with no policy and its tables as they were.

A ``Budget`` keeps its fuse, and the database its policy was first used on,
beside it in this process (``memory(budget)``), for as long as the Budget
lives: every session on one Budget shares them.
"""

from __future__ import annotations

import threading
import weakref
from dataclasses import dataclass
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any, Final

from ._schema import LEDGER_SCHEMA

if TYPE_CHECKING:
    import psycopg

    from ._policy import Policy

__all__ = ["FUSE_REASON", "POLICY_DDL", "Fuse", "Place"]

_S = LEDGER_SCHEMA

#: What ``Ledger.create`` runs for policies and fuses, each statement only if
#: its table is missing.
POLICY_DDL: tuple[str, ...] = (
    f"""CREATE TABLE IF NOT EXISTS {_S}.policies (
    budget text PRIMARY KEY REFERENCES {_S}.budgets (name),
    policy jsonb NOT NULL,
    database name NOT NULL,
    system_identifier bigint NOT NULL
)""",
    f"""CREATE TABLE IF NOT EXISTS {_S}.fuses (
    budget text PRIMARY KEY REFERENCES {_S}.budgets (name),
    blown_at timestamptz NOT NULL DEFAULT now(),
    reason text NOT NULL CHECK (reason = 'release failed after its charge')
)""",
)
_DDL_OBJECTS: Final = (f"{_S}.policies", f"{_S}.fuses")

#: The one reason a fuse blows. It is a fixed text: nothing of the failure
#: (which step, which error) is kept where a reader of the ledger sees it.
FUSE_REASON: Final = "release failed after its charge"

# The data's database, as the policy records it.
PLACE_QUERY: Final = (
    "SELECT pg_catalog.current_database(),"
    " (SELECT system_identifier FROM pg_catalog.pg_control_system())"
)


@dataclass(frozen=True, slots=True)
class Place:
    """A database: its name and the system identifier of its cluster."""

    database: str
    system_identifier: int

    def __str__(self) -> str:
        return f"database {self.database!r} of cluster {self.system_identifier}"


@dataclass(frozen=True, slots=True)
class Fuse:
    """A blown fuse: when, and the one fixed reason."""

    blown_at: datetime
    reason: str = FUSE_REASON


def place(cur: psycopg.Cursor[Any]) -> Place:
    """The database ``cur`` is connected to."""
    cur.execute(PLACE_QUERY)
    row = cur.fetchone()
    assert row is not None
    name = row[0].decode("utf-8", "surrogateescape") if isinstance(row[0], bytes) else row[0]
    return Place(str(name), int(row[1]))


def checked_place(who: str, policy: object, data: object) -> Place | None:
    """For ``Ledger.create``: None without a policy; else the database the
    policy protects, the one ``data`` (a connection to the data) reaches,
    once the policy binds there (``PolicyRefusal`` for a missing table, a
    nullable unit column, ...). TypeError unless ``policy`` is a Policy."""
    if policy is None:
        return None
    from . import _connection
    from ._policy import Policy, bind

    if not isinstance(policy, Policy):
        raise TypeError(f"{who}: policy must be a Policy, not {type(policy).__name__}")
    with _connection.checked_transaction(data, read_only=True, who=who) as conn:
        bound = bind(policy, conn)
    return Place(bound.database, bound.system_identifier)


# --------------------------------------------------------------------------
# In a ledger


def create_tables(cur: psycopg.Cursor[Any]) -> None:
    """The policies and fuses tables, those that are missing (inside
    ``Ledger.create``'s transaction, under its lock)."""
    cur.execute("SELECT to_regclass(%s) IS NOT NULL, to_regclass(%s) IS NOT NULL", _DDL_OBJECTS)
    present = cur.fetchone()
    assert present is not None
    for statement, exists in zip(POLICY_DDL, present, strict=True):
        if not exists:
            cur.execute(statement)


def store(cur: psycopg.Cursor[Any], budget: str, policy: Policy, where: Place) -> None:
    cur.execute(
        f"INSERT INTO {_S}.policies (budget, policy, database, system_identifier)"
        " VALUES (%s, %s::jsonb, %s, %s)",
        (budget, policy.to_json(), where.database, where.system_identifier),
    )


def _has(cur: psycopg.Cursor[Any], table: str) -> bool:
    cur.execute("SELECT to_regclass(%s) IS NOT NULL", (table,))
    row = cur.fetchone()
    return bool(row and row[0])


def read_policy(cur: psycopg.Cursor[Any], budget: str) -> tuple[Policy, Place] | None:
    """The budget's policy and the database it protects, or None (no policy,
    or a ledger made before policies existed). A role that may not read the
    table gets psycopg's InsufficientPrivilege: whether a policy exists is
    never guessed."""
    if not _has(cur, f"{_S}.policies"):
        return None
    cur.execute(
        "SELECT policy::text, database::text, system_identifier"
        f" FROM {_S}.policies WHERE budget = %s",
        (budget,),
    )
    row = cur.fetchone()
    if row is None:
        return None
    from ._policy import Policy

    return Policy.from_json(row[0]), Place(row[1], int(row[2]))


def has_fuse_table(cur: psycopg.Cursor[Any]) -> bool:
    return _has(cur, f"{_S}.fuses")


def read_fuse(cur: psycopg.Cursor[Any], budget: str) -> Fuse | None:
    if not has_fuse_table(cur):
        return None
    cur.execute(f"SELECT blown_at, reason FROM {_S}.fuses WHERE budget = %s", (budget,))
    row = cur.fetchone()
    return None if row is None else Fuse(row[0].astimezone(UTC), str(row[1]))


def blow(cur: psycopg.Cursor[Any], budget: str) -> None:
    """Record the fuse as blown; the first blowing stays."""
    cur.execute("SET LOCAL synchronous_commit = on")
    cur.execute(
        f"INSERT INTO {_S}.fuses (budget, reason) VALUES (%s, %s) ON CONFLICT (budget) DO NOTHING",
        (budget, FUSE_REASON),
    )


def clear(cur: psycopg.Cursor[Any], budget: str) -> bool:
    """Remove the budget's fuse; True if one was blown."""
    if not has_fuse_table(cur):
        return False
    cur.execute(f"DELETE FROM {_S}.fuses WHERE budget = %s RETURNING 1", (budget,))
    return cur.fetchone() is not None


# --------------------------------------------------------------------------
# Beside a Budget


class Memory:
    """What a Budget keeps for a policy road, in this process: its fuse and
    the database its policy was first used on."""

    __slots__ = ("fuse", "lock", "place", "running")

    def __init__(self) -> None:
        self.fuse: Fuse | None = None
        self.place: Place | None = None
        self.lock = threading.Lock()
        # Held while a policy release of the Budget reads the data.
        self.running = threading.Lock()

    def blow(self) -> None:
        with self.lock:
            if self.fuse is None:
                self.fuse = Fuse(datetime.now(UTC))

    def clear(self) -> bool:
        with self.lock:
            blown, self.fuse = self.fuse is not None, None
        return blown


_MEMORY: weakref.WeakKeyDictionary[object, Memory] = weakref.WeakKeyDictionary()
_MEMORY_LOCK = threading.Lock()


def memory(budget: object) -> Memory:
    """The road's state kept beside ``budget`` (made on first use)."""
    with _MEMORY_LOCK:
        found = _MEMORY.get(budget)
        if found is None:
            found = _MEMORY[budget] = Memory()
        return found
