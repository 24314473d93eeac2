"""Session: private releases of query results under a privacy budget.

A release counts a statement's rows inside PostgreSQL, bounds the statement by
that count plus truncated Laplace noise (``resize``), and runs the bounded
statement, with the count and the run in one read-only snapshot. The budget
(a ``Budget`` in memory or a ``Ledger`` in PostgreSQL) pays for every release
before anything about the data is read, and refuses a release it cannot pay.

What a release sends comes from the checked statement (``_resize.Checked``):
the statement to plan, its count and the bounded statement, as bytes. The
snapshot (``_connection.Snapshot``) sends them in three round trips: the
transaction's opening with the plan, then (after the charge) the count, then
the bounded statement with the rollback. The true count exists only inside
``_count.noised``.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any, Final, Self

import _talvex_join

from . import _connection, _count, _estimator, _policy_road, _resize
from ._budget import Budget
from ._ledger import Ledger
from ._mechanism import Cost
from ._parameters import ReleaseParameters
from ._policy import Policy
from ._policy_road import DEFAULT_SENSITIVITY

if TYPE_CHECKING:
    import psycopg

_log = logging.getLogger("ruvadarada_sql.session")

#: Rows a streamed release fetches from its server-side cursor at a time; a
#: release whose noisy limit is at most this many is fetched whole at once.
ROWS_PER_FETCH: Final = 1000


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


class ReleaseRows:
    """The rows of a release as they arrive: an iterator and a context
    manager, from ``Session.release_rows``.

    ``columns``, ``sql`` (the bounded statement), ``limit`` (its noisy
    limit) and ``cost`` are known when it is returned: the release has been
    checked, planned, charged and counted, and the bounded statement has
    started. Iterating yields its rows (in the connection's row factory, as
    ``Release.rows``), fetched from a server-side cursor ``ROWS_PER_FETCH``
    at a time, all from the release's one read-only snapshot.

    The snapshot stays open, and the session's lock stays held, until every
    row has been read or ``close()`` is called (leaving the ``with`` block
    calls it): until then the session's other calls wait in other threads
    and raise ``RuntimeError`` in this one. ``close()`` rolls the snapshot
    back; rows not read yet are dropped. Like ``Release``, the rows are not
    private: their number is the true count.
    """

    def __init__(
        self,
        session: Session,
        snapshot: _connection.Snapshot,
        fetch: bytes | None,
        columns: tuple[str, ...],
        rows: list[Any],
        sql: str,
        limit: int,
        cost: Cost,
    ) -> None:
        self._session: Session | None = session
        self._snapshot = snapshot
        self._fetch = fetch
        self._rows = rows
        self._next = 0
        self._fetched = len(rows)
        self.columns: Final = columns
        self.sql: Final = sql
        self.limit: Final = limit
        self.cost: Final = cost
        if fetch is None or len(rows) < ROWS_PER_FETCH or len(rows) >= limit:
            self._finish()

    def __repr__(self) -> str:
        state = "closed" if self._session is None else "open"
        return (
            f"ReleaseRows(columns={self.columns!r}, sql={self.sql!r}, limit={self.limit!r}, "
            f"cost={self.cost!r}, {state}, rows=<not shown>)"
        )

    @property
    def closed(self) -> bool:
        """Whether the snapshot is closed (every row fetched, or ``close()``)."""
        return self._session is None

    def __iter__(self) -> Self:
        return self

    def __next__(self) -> Any:
        while self._next >= len(self._rows):
            if self._fetch is None or self._session is None:
                raise StopIteration
            self._more()
        row = self._rows[self._next]
        self._next += 1
        return row

    def _more(self) -> None:
        """The next batch of rows; the snapshot closes after the last."""
        assert self._fetch is not None
        try:
            (cursor,) = self._snapshot.send([self._fetch], callers_rows=True)
            with cursor:
                self._rows = cursor.fetchall()
        except BaseException:
            self._rows = []
            self._finish()
            raise
        self._next = 0
        self._fetched += len(self._rows)
        if len(self._rows) < ROWS_PER_FETCH or self._fetched >= self.limit:
            self._finish()

    def _finish(self) -> None:
        """Roll the snapshot back (if still open) and release the session;
        rows already fetched can still be read."""
        session, self._session = self._session, None
        self._fetch = None
        if session is None:
            return
        try:
            self._snapshot.close()
        finally:
            session._unlock()

    def close(self) -> None:
        """Roll the snapshot back, drop the rows not read yet and release
        the session. Idempotent."""
        self._rows = []
        self._next = 0
        self._finish()

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def __del__(self) -> None:
        # Dropped while open: roll back and unlock rather than keep the
        # session locked for good.
        try:
            if getattr(self, "_session", None) is not None:
                self.close()
        except Exception:  # noqa: BLE001 - nothing to raise to from here
            pass


class Session:
    """Private releases over one psycopg 3 connection, paid from one budget.

    ``budget`` is a ``Budget`` (kept in this process) or a ``Ledger`` (kept in
    PostgreSQL, through a connection of its own). ``release`` returns a
    statement's rows bounded by a noisy count; ``release_rows`` streams them;
    ``release_count`` returns only the noisy count; ``estimator`` loads a
    ``TableSizeEstimator`` from noised counts of every table.

    Each call checks the statement and the budget first: a refusal then
    costs nothing. Once the charge is committed it stays, whatever happens
    afterwards. One call at a time: a lock serialises the calls of threads
    that share the session, and an open ``ReleaseRows`` holds it.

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
        # The thread whose open ReleaseRows holds the lock, if any.
        self._rows_thread: int | None = None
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
            with self._locked("Session.cost"):
                return self._road.cost(self._connection, sql, epsilon, delta)
        if sql is not None:
            raise ValueError("Session.cost: sql is for a session under a policy")
        return _parameters("Session.cost", epsilon, delta, sensitivity).cost()

    def release(
        self,
        sql: str,
        *,
        epsilon: float,
        delta: float,
        sensitivity: float = DEFAULT_SENSITIVITY,
        what: str | None = None,
    ) -> Release:
        """Run ``sql`` bounded by its true row count plus truncated Laplace
        noise, after charging one release to the budget.

        In this order: the statement is checked as ``resize`` checks it and
        the budget must be able to pay (``BudgetExceededError`` otherwise);
        PostgreSQL plans it (``EXPLAIN``, under ``pad``'s statement timeout);
        the charge is committed; its rows are counted and the statement
        bounded by the noisy count runs, both in one read-only transaction
        (one snapshot on an idle connection; inside the caller's open
        transaction, a savepoint at the caller's isolation level). Refusals before
        the charge cost nothing; a failure after it keeps the charge.

        ``sensitivity`` bounds how many rows of the result one person can add
        or remove. ``what`` is the label the charge is kept under
        (``"release"`` by default).
        """
        who = "Session.release"
        _policy_road.refuse(self._road, who)
        checked, parameters, label = self._prepare(
            who, sql, epsilon, delta, sensitivity, what, "release"
        )
        with self._locked(who):
            snapshot = _connection.Snapshot(self._connection, who)
            try:
                noisy, cost = self._count(who, snapshot, checked, parameters, label, last=False)
                bounded = checked.bounded_sql(noisy)
                (cursor,) = snapshot.send([bounded], last=True, callers_rows=True)
                with cursor:
                    columns = tuple(column.name for column in cursor.description or ())
                    rows = tuple(cursor.fetchall())
            finally:
                snapshot.close()
        return Release(rows, columns, bounded.decode("utf-8"), noisy, cost)

    def release_rows(
        self,
        sql: str,
        *,
        epsilon: float,
        delta: float,
        sensitivity: float = DEFAULT_SENSITIVITY,
        what: str | None = None,
    ) -> ReleaseRows:
        """``release``, with the rows streamed instead of fetched whole.

        Checked, planned, charged and counted as ``release``; the bounded
        statement then runs in a server-side cursor of the same read-only
        snapshot, and the ``ReleaseRows`` returned yields its rows as they are
        fetched. Use it in a ``with`` block, or read it to the end, or call
        its ``close()``: until then it holds the snapshot open and this
        session locked (another call from this thread raises RuntimeError).
        ``what`` defaults to ``"release"``.
        """
        who = "Session.release_rows"
        _policy_road.refuse(self._road, who)
        checked, parameters, label = self._prepare(
            who, sql, epsilon, delta, sensitivity, what, "release"
        )
        self._lock_for(who)
        snapshot = None
        try:
            snapshot = _connection.Snapshot(self._connection, who)
            noisy, cost = self._count(who, snapshot, checked, parameters, label, last=False)
            bounded = checked.bounded_sql(noisy)
            fetch: bytes | None = None
            if noisy <= ROWS_PER_FETCH:
                # At most one batch of rows: fetched whole, and the snapshot
                # rolled back in the same round trip.
                (cursor,) = snapshot.send([bounded], last=True, callers_rows=True)
            else:
                declare, fetch = _connection.server_cursor(bounded, ROWS_PER_FETCH)
                _, cursor = snapshot.send([declare, fetch], callers_rows=True)
            with cursor:
                columns = tuple(column.name for column in cursor.description or ())
                rows = cursor.fetchall()
        except BaseException:
            try:
                if snapshot is not None:
                    snapshot.close()
            finally:
                self._unlock()
            raise
        # From here the ReleaseRows releases the lock (at once if every row
        # is already fetched).
        self._rows_thread = threading.get_ident()
        return ReleaseRows(
            self, snapshot, fetch, columns, rows, bounded.decode("utf-8"), noisy, cost
        )

    def release_count(
        self,
        sql: str,
        *,
        epsilon: float,
        delta: float,
        sensitivity: float = DEFAULT_SENSITIVITY,
        what: str | None = None,
    ) -> int:
        """The noisy row count of ``sql``: its true count plus truncated
        Laplace noise. Checked and charged as ``release``; the statement
        itself does not run. Without a policy it is private for a receiver
        who did not write the statement. ``what`` defaults to
        ``"release_count"``.

        Under a policy the statement must be of the policy's grammar; it is
        checked before anything reaches the server, charged at sensitivity
        K, and counts rows, at most K per unit. ``sensitivity`` is refused.
        Any failure after the charge raises ``ReleaseFailed`` and blows the
        budget's fuse (docs/session.md)."""
        who = "Session.release_count"
        if self._road is not None:
            _policy_road.no_sensitivity(who, sensitivity)
            label = _label(who, what, "release_count")
            with self._locked(who):
                return self._road.count(self._connection, sql, epsilon, delta, who, label)
        checked, parameters, label = self._prepare(
            who, sql, epsilon, delta, sensitivity, what, "release_count"
        )
        with self._locked(who):
            snapshot = _connection.Snapshot(self._connection, who)
            try:
                noisy, _ = self._count(who, snapshot, checked, parameters, label, last=True)
            finally:
                snapshot.close()
        return noisy

    # -- the steps of a release -------------------------------------------------

    def _prepare(
        self,
        who: str,
        sql: object,
        epsilon: object,
        delta: object,
        sensitivity: object,
        what: object,
        default: str,
    ) -> tuple[_resize.Checked, ReleaseParameters, str]:
        """Everything that can refuse before the charge and needs no server."""
        if not isinstance(sql, str):
            raise TypeError(f"{who}: sql must be a str, not {type(sql).__name__}")
        parameters = _parameters(who, epsilon, delta, sensitivity)
        label = _label(who, what, default)
        checked = _resize.check(sql)
        self._budget._check_release(parameters)
        return checked, parameters, label

    def _count(
        self,
        who: str,
        snapshot: _connection.Snapshot,
        checked: _resize.Checked,
        parameters: ReleaseParameters,
        what: str,
        *,
        last: bool,
    ) -> tuple[int, Cost]:
        """Plan, charge and count: the noisy count and the charge's cost.
        With ``last`` the count's round trip also closes the snapshot."""
        # Planning refuses what PostgreSQL would not run, before the charge.
        planning = _connection.planning(checked.sql, _connection.EXPLAIN_TIMEOUT_MS)
        for cursor in snapshot.send(planning):
            cursor.close()
        charge = self._budget._charge_release(parameters, what=what, statement=checked.text)
        (counting,) = snapshot.send([checked.count_sql], last=last)
        noisy = _count.noised(counting, parameters)
        _log.debug("%s: charged, noisy count %d", who, noisy)
        return noisy, charge.cost

    # -- one call at a time -------------------------------------------------------

    def _lock_for(self, who: str) -> None:
        """Take the session's lock, waiting for other threads' calls; in the
        thread whose ReleaseRows holds it, RuntimeError instead of waiting
        for ever."""
        if self._rows_thread == threading.get_ident():
            raise RuntimeError(
                f"{who}: this session's release_rows is still open; read its rows or close it first"
            )
        self._lock.acquire()

    def _unlock(self) -> None:
        self._rows_thread = None
        self._lock.release()

    @contextmanager
    def _locked(self, who: str) -> Iterator[None]:
        self._lock_for(who)
        try:
            yield
        finally:
            self._unlock()

    # -- the join road ------------------------------------------------------------

    def estimator(
        self,
        epsilon: float,
        delta: float,
        sensitivity: float = DEFAULT_SENSITIVITY,
        *,
        what: str | None = None,
    ) -> _talvex_join.TableSizeEstimator:
        """A TableSizeEstimator loaded with a differentially private count of
        every ordinary table the role can read.

        Each table's rows are counted with ``count(*)``, all in one snapshot,
        and each count gets its own ``truncated_laplace(epsilon, delta,
        sensitivity)`` sample before the estimator sees it; the estimator's
        own one-sided noise then only post-processes. Tables the search path
        finds are keyed by their lower-cased name, the others as
        ``schema.name``; two tables whose keys fold together are refused.

        Charges the counts' joint cost, ``estimator_cost``, kept under
        ``what`` (``"estimator"`` by default): epsilon once, since one
        person, who adds or removes at most ``sensitivity`` rows across all
        tables, moves the counts by at most ``sensitivity`` in total; the
        delta of the counts together, from the sampler's exact law.
        """
        who = "Session.estimator"
        _policy_road.refuse(self._road, who)
        parameters = _parameters(who, epsilon, delta, sensitivity)
        label = _label(who, what, "estimator")
        # The least it can cost, before the server is asked for the tables.
        self._budget._check_release(parameters)
        with self._locked(who):
            snapshot = _connection.Snapshot(self._connection, who)
            try:
                estimator = _estimator.estimate(snapshot, self._budget, parameters, label)
            finally:
                snapshot.close()
        _log.debug("%s: charged, %d tables", who, estimator.table_count)
        return estimator


def _label(who: str, what: object, default: str) -> str:
    """The label a charge is kept under: ``what``, or the call's default."""
    if what is None:
        return default
    if not isinstance(what, str):
        raise TypeError(f"{who}: what must be a str, not {type(what).__name__}")
    return what


def _check_budget(budget: object, connection: object) -> None:
    if not isinstance(budget, (Budget, Ledger)):
        raise TypeError(
            f"Session: budget must be a Budget or a Ledger, not {type(budget).__name__}"
        )
    if isinstance(budget, Ledger) and budget._conn is connection:
        # A charge commits on the ledger's connection, which would end the
        # release's transaction half-way (the ledger refuses it then).
        raise ValueError("Session: the ledger needs a connection of its own")
