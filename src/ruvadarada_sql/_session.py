"""Session: private releases of query results under a privacy budget.

A release counts a statement's rows inside PostgreSQL, bounds the statement by
that count plus truncated Laplace noise (``resize``), and runs the bounded
statement, with the count and the run in one read-only snapshot. The budget
(a ``Budget`` in memory or a ``Ledger`` in PostgreSQL) pays for every release
before anything about the data is read, and refuses a release it cannot pay.

The true count exists only inside ``_noised``: it is read from the count
query's row, noised and dropped there, and the cursor that held it is closed.
Nothing the session returns, raises or logs carries it.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Mapping, Sequence
from contextlib import AbstractContextManager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Final

import _ruvadarada
import _talvex_join

from . import _connection, _policy_road, _resize
from ._budget import Budget
from ._ledger import LEDGER_SCHEMA, Ledger
from ._mechanism import Cost
from ._parameters import ReleaseParameters, estimator_cost
from ._policy import Policy
from ._policy_road import DEFAULT_SENSITIVITY

if TYPE_CHECKING:
    import psycopg

_log = logging.getLogger("ruvadarada_sql.session")

_INT64_MAX: Final = 2**63 - 1


# Ordinary tables the role may read, outside the system schemas, other
# sessions' temporary schemas and the ledger's schema, with whether the search
# path finds them by their bare name.
_CATALOG: Final = b"""SELECT n.nspname, c.relname, pg_catalog.pg_table_is_visible(c.oid)
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind = 'r'
AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_(catalog|toast)'
AND n.nspname <> %s
AND NOT pg_catalog.pg_is_other_temp_schema(n.oid)
AND pg_catalog.has_table_privilege(c.oid, 'SELECT')
ORDER BY 1, 2"""


def _values(row: object) -> tuple[Any, ...]:
    """A row as a tuple, whatever the connection's row factory: a tuple
    (or named tuple) or a mapping (``dict_row``); () for anything else."""
    if isinstance(row, tuple):
        return row
    if isinstance(row, Mapping):
        return tuple(row.values())
    return ()


def _noised(cursor: psycopg.Cursor[Any], epsilon: float, delta: float, sensitivity: float) -> int:
    """The one row of a ``count(*)`` query plus a truncated Laplace sample.

    The true count lives in this frame only, and is deleted before the frame
    ends, also when it ends with an exception (a traceback keeps the frame's
    locals as they are at its end); the cursor's result, which holds it as
    well, is dropped by closing the cursor.
    """
    count: Any = None
    row: Any = None
    try:
        row = _values(cursor.fetchone())
        if len(row) == 1:
            count = row[0]
        if type(count) is not int or count < 0:
            raise RuntimeError("the count query did not return a row count")
        sample = _ruvadarada.truncated_laplace(epsilon, delta, sensitivity)
        return min(count + sample, _INT64_MAX)
    finally:
        del count, row
        cursor.close()


def _counting(checked: _resize.Checked) -> bytes:
    """``SELECT count(*)`` over the statement without its ``;`` and trailing
    comments (a comment inside the parentheses would be harmless, a line
    comment cannot occur after normalization)."""
    lexed = checked.lexed
    return b"SELECT count(*) FROM (" + lexed.text[: lexed.code_end] + b") AS q"


def _parameters(who: str, epsilon: object, delta: object, sensitivity: object) -> ReleaseParameters:
    """The release parameters, checked; TypeError for a non-number,
    ValueError for a value no release can use."""
    return ReleaseParameters(epsilon, delta, sensitivity, who=who)  # type: ignore[arg-type]


@dataclass(frozen=True, slots=True, eq=False, repr=False)
class Release:
    """What a release returns: the rows of the bounded statement, their
    column names, the bounded SQL that ran and its noisy limit, and what the
    release cost.

    The noisy limit is differentially private; the rows are not: whenever the
    limit is at least the true count, their number is the true count. The
    repr shows neither the rows nor their number.
    """

    rows: tuple[Any, ...]
    columns: tuple[str, ...]
    sql: str
    limit: int
    cost: Cost

    def __repr__(self) -> str:
        return (
            f"Release(columns={self.columns!r}, sql={self.sql!r}, limit={self.limit!r}, "
            f"cost={self.cost!r}, rows=<not shown>)"
        )


class Session:
    """Private releases over one psycopg 3 connection, paid from one budget.

    ``budget`` is a ``Budget`` (kept in this process) or a ``Ledger`` (kept in
    PostgreSQL, through a connection of its own). ``release`` returns a
    statement's rows bounded by a noisy count; ``release_count`` returns only
    the noisy count; ``estimator`` loads a ``TableSizeEstimator`` from noised
    counts of every table.

    Each call checks the statement and the budget first: a refusal then
    costs nothing. Once the charge is committed it stays, whatever happens
    afterwards.

    With ``policy`` (or on a Ledger that keeps one) the author of a
    statement may be hostile: only ``release_count`` runs, on the policy
    road (``PolicyRefusal`` before the charge, ``ReleaseFailed`` after it).
    """

    def __init__(
        self,
        connection: psycopg.Connection[Any],
        budget: Budget | Ledger,
        policy: Policy | None = None,
    ) -> None:
        _connection.guard(connection, "Session")
        _check_budget(budget, connection)
        self._connection = connection
        self._budget = budget
        self._lock = threading.Lock()
        # Under a policy (given here beside a Budget, or kept by the Ledger)
        # only release_count runs, and only on the policy road.
        self._road = _policy_road.road(connection, budget, policy, "Session")

    def __repr__(self) -> str:
        return f"Session(budget={self._budget!r})"

    @property
    def budget(self) -> Budget | Ledger:
        """The budget every release of this session is charged to."""
        return self._budget

    @property
    def policy(self) -> Policy | None:
        """The policy this session enforces, or None."""
        return None if self._road is None else self._road.policy

    @property
    def spent(self) -> Cost:
        """What the budget has paid so far, by this session and any other."""
        return self._budget.spent

    @property
    def remaining(self) -> Cost:
        """What the budget can still pay."""
        return self._budget.remaining

    def cost(
        self,
        epsilon: float,
        delta: float,
        sensitivity: float = DEFAULT_SENSITIVITY,
        *,
        sql: str | None = None,
    ) -> Cost:
        """What one release with these parameters charges; charges nothing.
        Under a policy give the statement instead of a sensitivity: its
        release is charged at sensitivity K."""
        if self._road is not None:
            _policy_road.no_sensitivity("Session.cost", sensitivity)
            with self._lock:
                return self._road.cost(self._connection, sql, epsilon, delta)
        if sql is not None:
            raise ValueError("Session.cost: sql is for a session under a policy")
        return _parameters("Session.cost", epsilon, delta, sensitivity).cost()

    def release(
        self, sql: str, *, epsilon: float, delta: float, sensitivity: float = DEFAULT_SENSITIVITY
    ) -> Release:
        """Run ``sql`` bounded by its true row count plus truncated Laplace
        noise, after charging one release to the budget.

        In this order: the statement is checked as ``resize`` checks it and
        the budget must be able to pay (``BudgetExceededError`` otherwise);
        PostgreSQL plans it (``EXPLAIN``); the charge is committed; its rows
        are counted with ``count(*)`` and the statement bounded by the noisy
        count runs, both in one snapshot. Refusals before the charge cost
        nothing; a failure after it keeps the charge.

        ``sensitivity`` bounds how many rows of the result one person can add
        or remove.
        """
        who = "Session.release"
        _policy_road.refuse(self._road, who)
        checked, parameters = self._prepare(who, sql, epsilon, delta, sensitivity)
        return self._run(who, checked, parameters, run=True)

    def release_count(
        self, sql: str, *, epsilon: float, delta: float, sensitivity: float = DEFAULT_SENSITIVITY
    ) -> int:
        """The noisy row count of ``sql``: its true count plus truncated
        Laplace noise. Checked and charged as ``release``; the statement
        itself does not run. Without a policy it is private for a receiver
        who did not write the statement.

        Under a policy the statement must be of the policy's grammar; it is
        checked before anything reaches the server, charged at sensitivity
        K, and counts rows, at most K per unit. ``sensitivity`` is refused.
        Any failure after the charge raises ``ReleaseFailed`` and blows the
        budget's fuse (docs/session.md)."""
        who = "Session.release_count"
        if self._road is not None:
            _policy_road.no_sensitivity(who, sensitivity)
            with self._lock:
                return self._road.count(self._connection, sql, epsilon, delta, who)
        checked, parameters = self._prepare(who, sql, epsilon, delta, sensitivity)
        return self._run(who, checked, parameters, run=False).limit

    # -- the steps of a release -------------------------------------------------

    def _prepare(
        self, who: str, sql: object, epsilon: object, delta: object, sensitivity: object
    ) -> tuple[_resize.Checked, ReleaseParameters]:
        """Everything that can refuse before the charge and needs no server."""
        if not isinstance(sql, str):
            raise TypeError(f"{who}: sql must be a str, not {type(sql).__name__}")
        parameters = _parameters(who, epsilon, delta, sensitivity)
        checked = _resize.check(sql)
        self._budget._check_release(parameters)
        return checked, parameters

    def _run(
        self,
        who: str,
        checked: _resize.Checked,
        parameters: ReleaseParameters,
        *,
        run: bool,
    ) -> Release:
        """Plan, charge, count and (with ``run``) run the bounded statement in
        one read-only snapshot. Without ``run`` the Release holds no rows and
        no SQL, only the noisy count and the cost."""
        epsilon, delta, sensitivity = parameters
        with self._lock, self._snapshot(who) as connection:
            # Planning refuses what PostgreSQL would not run, before the charge.
            _connection.execute(connection, b"EXPLAIN " + checked.lexed.text, who=who).close()
            charge = self._budget._charge_release(
                parameters, what=who.partition(".")[2], statement=checked.text
            )
            counting = _connection.execute(connection, _counting(checked), who=who)
            noisy = _noised(counting, epsilon, delta, sensitivity)
            _log.debug("%s: charged, noisy count %d", who, noisy)
            if not run:
                return Release((), (), "", noisy, charge.cost)
            bounded = checked.bounded(noisy)
            with _connection.execute(connection, bounded.encode("utf-8"), who=who) as cursor:
                columns = tuple(column.name for column in cursor.description or ())
                rows = tuple(cursor.fetchall())
        return Release(rows, columns, bounded, noisy, charge.cost)

    def _snapshot(self, who: str) -> AbstractContextManager[psycopg.Connection[Any]]:
        """A read-only transaction that is rolled back on leaving: REPEATABLE
        READ of its own on an idle connection, a savepoint at the caller's
        isolation level inside the caller's open transaction."""
        from psycopg import pq

        connection = _connection.guard(self._connection, who)
        idle = connection.info.transaction_status == pq.TransactionStatus.IDLE
        return _connection.checked_transaction(
            connection,
            read_only=True,
            isolation="repeatable read" if idle else None,
            who=who,
        )

    # -- the join road ------------------------------------------------------------

    def estimator(
        self, epsilon: float, delta: float, sensitivity: float = DEFAULT_SENSITIVITY
    ) -> _talvex_join.TableSizeEstimator:
        """A TableSizeEstimator loaded with a differentially private count of
        every ordinary table the role can read.

        Each table's rows are counted with ``count(*)``, all in one snapshot,
        and each count gets its own ``truncated_laplace(epsilon, delta,
        sensitivity)`` sample before the estimator sees it; the estimator's
        own one-sided noise then only post-processes. Tables the search path
        finds are keyed by their lower-cased name, the others as
        ``schema.name``; two tables whose keys fold together are refused.

        Charges the counts' joint cost, ``estimator_cost``: epsilon once, since
        one person, who adds or removes at most ``sensitivity`` rows across
        all tables, moves the counts by at most ``sensitivity`` in total; the
        delta of the counts together, from the sampler's exact law.
        """
        who = "Session.estimator"
        _policy_road.refuse(self._road, who)
        parameters = _parameters(who, epsilon, delta, sensitivity)
        eps, dlt, sens = parameters
        # The least it can cost, before the server is asked for the tables.
        self._budget._check_release(parameters)
        with self._lock, self._snapshot(who) as connection:
            with _connection.execute(connection, _CATALOG, [LEDGER_SCHEMA], who=who) as cursor:
                rows = [_values(row) for row in cursor.fetchall()]
            tables = [(_name(s), _name(t), bool(v)) for s, t, v in rows]
            keys = _keys(tables)
            cost = estimator_cost(parameters, len(keys))
            self._budget._charge_cost(cost, who=who, what="estimator")
            catalog: list[tuple[str, int]] = []
            for key, (schema, name) in keys.items():
                counting = _connection.execute(
                    connection, _count_table(connection, schema, name), who=who
                )
                catalog.append((key, _noised(counting, eps, dlt, sens)))
        estimator = _talvex_join.TableSizeEstimator(eps)
        estimator.load(catalog)
        _log.debug("%s: charged %s, %d tables", who, cost, len(catalog))
        return estimator


def _name(value: object) -> str:
    """A catalog name as the driver returns it: str, or bytes on a SQL_ASCII
    database."""
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="surrogateescape")
    return str(value)


_ASCII_FOLD: Final = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _keys(tables: Sequence[tuple[str, str, bool]]) -> dict[str, tuple[str, str]]:
    """Each table's key in the estimator: its name folded as the estimator
    folds it (ASCII capitals only) when the search path finds it, else
    ``schema.name`` folded. Raises ValueError when two tables fold to one key."""
    keys: dict[str, tuple[str, str]] = {}
    for schema, name, visible in tables:
        key = name if visible else f"{schema}.{name}"
        key = key.translate(_ASCII_FOLD)
        other = keys.get(key)
        if other is not None:
            raise ValueError(
                f"Session.estimator: tables {_quoted(*other)} and {_quoted(schema, name)} "
                f"both have the key {key!r} (names are case-insensitive in the estimator); "
                "rename one, or read with a search path that finds only one"
            )
        keys[key] = (schema, name)
    return keys


def _quoted(schema: str, name: str) -> str:
    def one(part: str) -> str:
        return '"' + part.replace('"', '""') + '"'

    return f"{one(schema)}.{one(name)}"


def _count_table(connection: psycopg.Connection[Any], schema: str, name: str) -> bytes:
    """``SELECT count(*)`` of one table's own rows (``ONLY``: an inheriting
    table's rows are its own count, not also its parent's, so that one row
    changes one count), its names quoted by psycopg."""
    from psycopg import sql

    statement = sql.SQL("SELECT count(*) FROM ONLY {}.{}").format(
        sql.Identifier(schema), sql.Identifier(name)
    )
    return statement.as_bytes(connection)


def _check_budget(budget: object, connection: object) -> None:
    if not isinstance(budget, (Budget, Ledger)):
        raise TypeError(
            f"Session: budget must be a Budget or a Ledger, not {type(budget).__name__}"
        )
    if isinstance(budget, Ledger) and budget._conn is connection:
        # A charge commits on the ledger's connection, which would end the
        # release's transaction half-way (the ledger refuses it then).
        raise ValueError("Session: the ledger needs a connection of its own")
