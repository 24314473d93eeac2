"""The policy road: noisy counts for an author who may be hostile.

A session under a policy releases only ``release_count``, and only this way:

1. the statement is checked against the policy's grammar on a ``BoundPolicy``
   (catalog definitions only: nothing of the statement reaches the server),
   which gives the generated count and K, the most rows one unit adds;
2. K is at most ``MAX_ROWS``, the session's database is the policy's, and the
   budget's fuse is not blown;
3. the budget is charged ``release_cost(epsilon, delta, K)``;
4. in one read-only snapshot, under ``search_path = pg_catalog, pg_temp`` and
   the policy's statement timeout, the policy's tables are bound again and
   must be the ones checked, with the same definitions (``verify``), the generated count runs, its fixed-width text
   is read strictly, and ``truncated_laplace(epsilon, delta, K)`` is added.

Every failure after the charge, whatever it was, leaves as one
``ReleaseFailed`` with a fixed message and nothing chained, and blows the
budget's fuse: a failure is the one thing the data can still steer (through
time or resources), so an author learns at most one such bit before the
owner clears the fuse. The server's log keeps the detail for the owner.

The releases of one budget run step 4 one at a time (a Ledger's across
processes, by an advisory lock in the data's database; a Budget's across the
threads of its process), and each looks at the fuse again once its turn has
come: a release charged while another one was failing never runs.
"""

from __future__ import annotations

import contextlib
import logging
import threading
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, Final

import _ruvadarada

from . import _connection, _policy_store
from ._budget import Budget
from ._ledger import Ledger
from ._mechanism import Cost
from ._parameters import ReleaseParameters
from ._policy import COUNT_WIDTH, MAX_ROWS, Policy, PolicyRefusal, bind, count_query, verify

if TYPE_CHECKING:
    import psycopg

    from ._policy import BoundPolicy, CountQuery

__all__ = ["RELEASE_FAILED", "ReleaseFailed", "Road", "road"]

_INT64_MAX: Final = 2**63 - 1

#: The message of every ReleaseFailed, whatever failed.
RELEASE_FAILED: Final = (
    "the release failed after its charge: the charge stays, and the budget's policy"
    " releases stop until its owner clears the fuse"
)

# The snapshot's settings, each local to it. work_mem is the server's default,
# whatever the connection set; notices are not sent to the client at all.
# (temp_file_limit can be set only by a superuser: the owner sets it on the
# query role, see docs/session.md.)
_SETTINGS: Final = (
    b"SELECT pg_catalog.set_config('search_path', 'pg_catalog, pg_temp', true),"
    b" pg_catalog.set_config('statement_timeout', %s, true),"
    b" pg_catalog.set_config('work_mem', '4MB', true),"
    b" pg_catalog.set_config('client_min_messages', 'error', true),"
    b" pg_catalog.set_config('jit', 'off', true)"
)


# The policy releases of one ledger run one at a time: a transaction-level
# advisory lock in the data's database, keyed by the ledger's name ("ruav").
# The wait has no timeout of its own (a timer starts with its statement, so
# it is lifted by the statement before): the holder's count has one.
_NO_TIMEOUT: Final = (
    b"SELECT pg_catalog.set_config('statement_timeout', '0', true),"
    b" pg_catalog.set_config('lock_timeout', '0', true)"
)
_ONE_AT_A_TIME: Final = (
    b"SELECT pg_catalog.pg_advisory_xact_lock(1920295286, pg_catalog.hashtext(%s))"
)


class _Default(float):
    """The default sensitivity, 1.0, told apart from a 1.0 that was given:
    under a policy a given sensitivity is refused, not ignored."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "1.0"


#: The sessions' default sensitivity (1.0).
DEFAULT_SENSITIVITY: Final = _Default(1.0)


def no_sensitivity(who: str, sensitivity: object) -> None:
    """Under a policy: ValueError for any sensitivity given."""
    if sensitivity is not DEFAULT_SENSITIVITY:
        raise ValueError(
            f"{who}: refused under a policy: the sensitivity is K, which the policy"
            " sets; give no sensitivity"
        )


def refuse(road: Road | None, who: str) -> None:
    """ValueError for a release other than a count under a policy."""
    if road is not None:
        raise ValueError(
            f"{who}: refused under a policy: only release_count's noisy count is released"
        )


class ReleaseFailed(RuntimeError):
    """A policy release failed after its charge.

    The message is always ``RELEASE_FAILED``: no server text, SQLSTATE,
    notice or hint, and no chained exception (``__cause__`` and
    ``__context__`` are None). ``cost`` is what was charged; the charge stays.
    """

    def __init__(self, cost: Cost) -> None:
        super().__init__(RELEASE_FAILED)
        self.cost = cost

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.cost,))


# --------------------------------------------------------------------------
# psycopg's own log lines can carry a server message (a failed rollback, a
# pipeline that ends in an error). While a policy release runs, the thread
# that runs it logs nothing through psycopg.

_QUIET = threading.local()
_PSYCOPG_LOGGERS: Final = (
    "psycopg",
    "psycopg.transaction",
    "psycopg.pq",
    "psycopg.waiting",
    "psycopg.debug",
)


class _QuietFilter(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        return not getattr(_QUIET, "on", False)


_FILTER: Final = _QuietFilter()


@contextlib.contextmanager
def _quiet() -> Iterator[None]:
    for name in _PSYCOPG_LOGGERS:
        logger = logging.getLogger(name)
        if _FILTER not in logger.filters:
            logger.addFilter(_FILTER)
    before = getattr(_QUIET, "on", False)
    _QUIET.on = True
    try:
        yield
    finally:
        _QUIET.on = before


# --------------------------------------------------------------------------


class _Mismatch(Exception):
    """The tables bound in the snapshot are not the ones checked."""


class _Blown(Exception):
    """The release failed, and the fuse is blown."""


class _Stopped(Exception):
    """The fuse blew while this release waited for its turn."""


class _BadCount(Exception):
    """The count's reply is not one fixed-width string of digits."""


def _parameters(who: str, epsilon: object, delta: object) -> tuple[float, float]:
    """epsilon and delta checked as every release checks them; the
    sensitivity is the policy's K, known only once the statement is read."""
    parameters = ReleaseParameters(epsilon, delta, 1.0, who=who)  # type: ignore[arg-type]
    return parameters.epsilon, parameters.delta


def _noised(cursor: psycopg.Cursor[Any], epsilon: float, delta: float, k: int) -> int:
    """The count's one row, read strictly, plus ``truncated_laplace(epsilon,
    delta, K)``. The true count lives in this frame only and is deleted
    before it ends; the cursor that held it is closed."""
    text: Any = None
    row: Any = None
    count: Any = None
    try:
        row = cursor.fetchone()
        if type(row) is tuple and len(row) == 1 and cursor.fetchone() is None:
            text = row[0]
        if not (
            type(text) is str and len(text) == COUNT_WIDTH and text.isascii() and text.isdigit()
        ):
            raise _BadCount
        count = int(text)
        sample: int = _ruvadarada.truncated_laplace(epsilon, delta, float(k))
        noisy: int = min(count + sample, _INT64_MAX)
        return noisy
    finally:
        del text, row, count
        cursor.close()


class Road:
    """A session's policy road: the policy, where it may run, and the fuse."""

    __slots__ = ("_budget", "_place", "_policy", "_stopped")

    def __init__(
        self, policy: Policy, budget: Budget | Ledger, place: _policy_store.Place | None
    ) -> None:
        self._policy = policy
        self._budget = budget
        # None: a Budget whose policy has not met a database yet.
        self._place = place
        # Set when a failure could not be recorded in the ledger.
        self._stopped = False

    @property
    def policy(self) -> Policy:
        return self._policy

    # -- the fuse ---------------------------------------------------------------

    def fuse(self) -> _policy_store.Fuse | None:
        if isinstance(self._budget, Ledger):
            return self._budget.fuse
        return _policy_store.memory(self._budget).fuse

    def _blow(self) -> None:
        budget = self._budget
        if not isinstance(budget, Ledger):
            _policy_store.memory(budget).blow()
            return
        try:
            with budget._transaction("Ledger.fuse") as cur:
                _policy_store.blow(cur, budget.name)
        except Exception:
            # Not recorded: this session stops until it ends.
            self._stopped = True

    def _check_fuse(self, who: str) -> None:
        fuse = self.fuse()
        if fuse is not None or self._stopped:
            when = "" if fuse is None else f" at {fuse.blown_at:%Y-%m-%d %H:%M:%S} UTC"
            name = self._budget.name if isinstance(self._budget, Ledger) else "the budget"
            raise ValueError(
                f"{who}: the policy releases of {name} are stopped: a release failed after"
                f" its charge{when}; its owner clears the fuse (budget clear NAME,"
                " clear_fuse())"
            )

    # -- the database -----------------------------------------------------------

    def check_place(self, connection: psycopg.Connection[Any], who: str) -> None:
        """PolicyRefusal ("wrong_database") unless ``connection`` reaches the
        policy's database; a Budget's policy takes the first it meets."""
        with _connection.checked_transaction(connection, read_only=True, who=who) as conn:
            with conn.cursor() as cur:
                here = _policy_store.place(cur)
        self._same_place(here, who)

    def _same_place(self, here: _policy_store.Place, who: str) -> None:
        if self._place is None:
            memory = _policy_store.memory(self._budget)
            with memory.lock:
                if memory.place is None:
                    memory.place = here
                self._place = memory.place
        if here != self._place:
            raise PolicyRefusal(
                "wrong_database",
                f"{who}: the session reaches {here}; the policy protects {self._place}",
            )

    def _bind(self, connection: psycopg.Connection[Any], who: str) -> BoundPolicy:
        with _connection.checked_transaction(connection, read_only=True, who=who) as conn:
            bound = bind(self._policy, conn)
        self._same_place(_policy_store.Place(bound.database, bound.system_identifier), who)
        return bound

    # -- a release --------------------------------------------------------------

    def cost(
        self, connection: psycopg.Connection[Any], sql: object, epsilon: object, delta: object
    ) -> Cost:
        """What ``count`` charges for ``sql``; checks it, charges nothing."""
        who = "Session.cost"
        if not isinstance(sql, str):
            raise TypeError(f"{who}: sql must be a str, not {type(sql).__name__}")
        eps, dlt = _parameters(who, epsilon, delta)
        query = self._checked(connection, sql, who)[1]
        return self._budget.cost(eps, dlt, float(query.k))

    def _checked(
        self, connection: psycopg.Connection[Any], sql: str, who: str
    ) -> tuple[BoundPolicy, CountQuery]:
        bound = self._bind(connection, who)
        query = count_query(bound, sql)
        if not 1 <= query.k <= MAX_ROWS:
            raise PolicyRefusal(
                "sensitivity_too_large",
                f"K = {query.k}: one unit can add {query.k} rows, above {MAX_ROWS}",
            )
        return bound, query

    def count(
        self,
        connection: psycopg.Connection[Any],
        sql: object,
        epsilon: object,
        delta: object,
        who: str,
        what: str = "release_count",
    ) -> int:
        """The noisy bounded count of ``sql``, paid from the budget; the
        charge is kept under ``what``."""
        if not isinstance(sql, str):
            raise TypeError(f"{who}: sql must be a str, not {type(sql).__name__}")
        eps, dlt = _parameters(who, epsilon, delta)
        bound, query = self._checked(connection, sql, who)
        self._check_fuse(who)
        charge = self._budget.charge(eps, dlt, float(query.k), what=what, statement=sql)
        failed = blown = False
        noisy = 0
        with _quiet():
            try:
                noisy = self._run(connection, bound, query, eps, dlt, who)
            except _Blown:
                failed = blown = True
            except Exception:
                failed = True
            except BaseException:
                self._blow()
                raise
        if failed:
            # Outside the handler: the new exception has no __context__.
            if not blown:
                self._blow()
            raise ReleaseFailed(charge.cost)
        return noisy

    def _run(
        self,
        connection: psycopg.Connection[Any],
        bound: BoundPolicy,
        query: CountQuery,
        epsilon: float,
        delta: float,
        who: str,
    ) -> int:
        from psycopg import pq

        conn = _connection.guard(connection, who)
        idle = conn.info.transaction_status == pq.TransactionStatus.IDLE
        budget = self._budget
        with (
            contextlib.nullcontext()
            if isinstance(budget, Ledger)
            else _policy_store.memory(budget).running,
            _connection.checked_transaction(
                conn, read_only=True, isolation="repeatable read" if idle else None, who=who
            ) as snapshot,
        ):
            if isinstance(budget, Ledger):
                # Across processes: held to the snapshot's end, waited for
                # without a timeout (the holder's count has one).
                _connection.execute(snapshot, _NO_TIMEOUT, who=who).close()
                _connection.execute(snapshot, _ONE_AT_A_TIME, [budget.name], who=who).close()
            try:
                # A release that failed while this one waited has blown the
                # fuse.
                if self.fuse() is not None:
                    raise _Stopped
                # A savepoint: an error aborts it alone, and the lock above
                # stays held until the fuse is written (an error in the
                # transaction itself would release every lock at once).
                with snapshot.transaction():
                    timeout = f"{self._policy.statement_timeout_ms}ms"
                    _connection.execute(snapshot, _SETTINGS, [timeout], who=who).close()
                    # The tables, their definitions and the database are the
                    # ones the statement was checked against (PolicyRefusal
                    # otherwise).
                    again = verify(bound, snapshot)
                    if not set(query.tables) <= set(again.oids.values()):
                        raise _Mismatch
                    counting = _connection.execute(snapshot, query.sql, who=who)
                    return _noised(counting, epsilon, delta, query.k)
            except Exception:
                pass
            # Blown while the turn is still held, so that the next release
            # in line finds it blown.
            self._blow()
            raise _Blown


def road(
    connection: psycopg.Connection[Any], budget: Budget | Ledger, policy: object, who: str
) -> Road | None:
    """The road a session on ``budget`` must take: None without a policy.

    A Ledger's stored policy always applies; a policy given beside it must
    equal it. A policy given beside a Ledger without one is refused (its
    fuse and database belong in the ledger). Beside a Budget the policy is
    the caller's, with the fuse kept beside the Budget.
    """
    if policy is not None and not isinstance(policy, Policy):
        raise TypeError(f"{who}: policy must be a Policy or None, not {type(policy).__name__}")
    if isinstance(budget, Ledger):
        with budget._transaction("Ledger.policy") as cur:
            stored = _policy_store.read_policy(cur, budget.name)
        if stored is None:
            if policy is not None:
                raise ValueError(
                    f"{who}: the ledger {budget.name!r} keeps no policy; keep the policy with"
                    " the ledger (Ledger.create(..., policy=...)) or use a Budget"
                )
            return None
        kept, place = stored
        if policy is not None and policy != kept:
            raise ValueError(
                f"{who}: the policy given differs from the one the ledger {budget.name!r} keeps"
            )
        found = Road(kept, budget, place)
    elif policy is None:
        return None
    else:
        found = Road(policy, budget, _policy_store.memory(budget).place)
    found.check_place(connection, who)
    return found
