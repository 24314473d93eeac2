"""Budget: a privacy filter in one process; Account: what it shares with Ledger.

``Account`` decides what a charge costs and whether it fits; a store (``Budget``
in memory, ``Ledger`` in PostgreSQL) only keeps the sums and the history,
through one context manager (``_book``) that holds the store still while a
charge is decided and recorded.
"""

from __future__ import annotations

import hashlib
import os
import threading
import weakref
from collections.abc import Iterator
from contextlib import AbstractContextManager, contextmanager
from dataclasses import dataclass
from datetime import UTC, datetime
from decimal import Decimal
from typing import ClassVar, Literal, NoReturn, Protocol, runtime_checkable

from ._mechanism import _EXACT, ZERO, Cost
from ._parameters import ReleaseParameters, total

__all__ = ["Budget", "BudgetExceededError", "Charge", "PrivacyBudget"]


class BudgetExceededError(ValueError):
    """A charge would spend more than the budget has left; nothing was charged.

    ``asked`` is the cost of the refused charge, ``remaining`` what the budget
    had left.
    """

    def __init__(self, what: str, asked: Cost, remaining: Cost) -> None:
        super().__init__(
            f"privacy budget exceeded: {what} would cost {asked}, but only {remaining} is left"
        )
        self.what = what
        self.asked = asked
        self.remaining = remaining


@dataclass(frozen=True, slots=True)
class Charge:
    """One charge of a budget: what was released, when (UTC), at what cost,
    and the SHA-256 (hex) of its statement, if one was given. It never holds
    a true count."""

    what: str
    at: datetime
    cost: Cost
    statement_hash: str | None


@runtime_checkable
class PrivacyBudget(Protocol):
    """What a release charges: a ``Budget`` in one process, or a ``Ledger``
    kept in PostgreSQL."""

    def charge(
        self,
        epsilon: float,
        delta: float,
        sensitivity: float = 1.0,
        *,
        what: str = "release",
        statement: str | None = None,
        times: int = 1,
    ) -> Charge: ...

    def cost(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost: ...

    def check(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost: ...

    @property
    def total(self) -> Cost: ...

    @property
    def spent(self) -> Cost: ...

    @property
    def remaining(self) -> Cost: ...

    @property
    def history(self) -> tuple[Charge, ...]: ...


class ProcessBound:
    """Refuses pickling and copying, and remembers the process it was made in.

    A copy of a budget in another process (pickled to a worker, or inherited
    by ``fork``) would spend the same budget again, once per copy.
    """

    __slots__ = ("__weakref__", "_forked", "_pid")
    _live: ClassVar[weakref.WeakSet[ProcessBound]] = weakref.WeakSet()
    _kind: ClassVar[str] = "budget"

    def __init__(self) -> None:
        self._pid = os.getpid()
        self._forked = False
        ProcessBound._live.add(self)

    @classmethod
    def _after_fork(cls) -> None:
        for item in list(cls._live):
            item._forked = True

    def _refuse_copy(self) -> NoReturn:
        name = type(self).__name__
        raise TypeError(
            f"{name} cannot be pickled or copied: every copy would spend the same"
            f" {self._kind} again. Share one {name} between the threads of a process;"
            " between processes, share a Ledger's PostgreSQL tables."
        )

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        self._refuse_copy()

    def __copy__(self) -> NoReturn:
        self._refuse_copy()

    def __deepcopy__(self, memo: object) -> NoReturn:
        self._refuse_copy()

    def _check_process(self) -> None:
        if self._forked or os.getpid() != self._pid:
            name = type(self).__name__
            raise RuntimeError(
                f"{name}: this {self._kind} was made in process {self._pid} and cannot charge"
                f" in process {os.getpid()}, a forked copy: each copy would spend it again."
                f" Make the {name} in the process that charges it."
            )


os.register_at_fork(after_in_child=ProcessBound._after_fork)


# --------------------------------------------------------------------------
# Account: the decisions both stores share

#: What a store is opened for: reading its sums, checking a charge, or
#: charging (which the store holds still until the charge is recorded).
Use = Literal["read", "check", "charge"]


class Book:
    """A store's sums while it is held (see ``Account._book``): the total,
    what was spent, and how to record one more charge."""

    __slots__ = ("spent", "total")

    def __init__(self, total: Cost, spent: Cost) -> None:
        self.total = total
        self.spent = spent

    def keep(self, what: str, digest: str | None, cost: Cost) -> Charge:
        """Record a charge that fits; returns it as the history will show it."""
        raise NotImplementedError


class Account(ProcessBound):
    """What a charge costs and whether it fits, for a store of sums.

    A store implements ``_book(who, use)``: a context manager that yields its
    ``Book`` and, for ``use == "charge"``, holds every other charge of the
    same budget off until it exits, so that deciding and recording are one
    step.
    """

    __slots__ = ()
    _label: ClassVar[str] = "Account"

    def _book(self, who: str, use: Use) -> AbstractContextManager[Book]:
        raise NotImplementedError

    @property
    def total(self) -> Cost:
        """The whole budget."""
        with self._book(f"{self._label}.total", "read") as book:
            return book.total

    @property
    def spent(self) -> Cost:
        """The sum of every charge so far."""
        with self._book(f"{self._label}.spent", "read") as book:
            return book.spent

    @property
    def remaining(self) -> Cost:
        """What is left: total minus spent."""
        with self._book(f"{self._label}.remaining", "read") as book:
            return _left(book.total, book.spent)

    def cost(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost:
        """What ``times`` such releases would cost; charges nothing."""
        who = f"{self._label}.cost"
        return _asked(who, ReleaseParameters(epsilon, delta, sensitivity, who=who), times)

    def check(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost:
        """The cost of ``times`` such releases, if it fits what is left now;
        raises BudgetExceededError otherwise. Charges nothing (another thread
        or process may spend the rest before a later charge)."""
        who = f"{self._label}.check"
        return self._check_release(ReleaseParameters(epsilon, delta, sensitivity, who=who), times)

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
        sensitivity)``, or raise BudgetExceededError and charge nothing.

        Draw the noise only after this returns. ``what`` names the release in
        the history; the SHA-256 of ``statement`` is kept, never its text.
        """
        who = f"{self._label}.charge"
        parameters = ReleaseParameters(epsilon, delta, sensitivity, who=who)
        return self._charge_release(parameters, what=what, statement=statement, times=times)

    # -- for the entry points that made the parameters themselves -------------

    def _check_release(self, parameters: ReleaseParameters, times: int = 1) -> Cost:
        asked = _asked(parameters.who, parameters, times)
        with self._book(parameters.who, "check") as book:
            _fit("release", asked, book)
        return asked

    def _charge_release(
        self,
        parameters: ReleaseParameters,
        *,
        what: str = "release",
        statement: str | None = None,
        times: int = 1,
    ) -> Charge:
        who = parameters.who
        what = _what(who, what)
        digest = _statement_hash(who, statement)
        asked = _asked(who, parameters, times)
        with self._book(who, "charge") as book:
            _fit(what, asked, book)
            return book.keep(what, digest, asked)


def _asked(who: str, parameters: ReleaseParameters, times: object) -> Cost:
    """``times`` releases of ``parameters``."""
    if isinstance(times, bool) or not isinstance(times, int):
        raise TypeError(f"{who}: times must be an int, not {type(times).__name__}")
    if times < 1:
        raise ValueError(f"{who}: times must be >= 1")
    return parameters.cost() * times


def _statement_hash(who: str, statement: object) -> str | None:
    if statement is None:
        return None
    if not isinstance(statement, str):
        raise TypeError(f"{who}: statement must be a str or None, not {type(statement).__name__}")
    return hashlib.sha256(statement.encode("utf-8", "surrogatepass")).hexdigest()


def _what(who: str, what: object) -> str:
    if not isinstance(what, str):
        raise TypeError(f"{who}: what must be a str, not {type(what).__name__}")
    return what


def _left(total: Cost, spent: Cost) -> Cost:
    """total - spent, exactly, and never below 0."""
    return Cost(
        max(_EXACT.subtract(total.epsilon, spent.epsilon), Decimal(0)),
        max(_EXACT.subtract(total.delta, spent.delta), Decimal(0)),
    )


def _fit(what: str, asked: Cost, book: Book) -> None:
    """Raise BudgetExceededError unless spent + asked fits the total."""
    if not (book.spent + asked).fits(book.total):
        raise BudgetExceededError(what, asked, _left(book.total, book.spent))


# --------------------------------------------------------------------------
# Budget


class _Kept(Book):
    __slots__ = ("_budget",)

    def __init__(self, budget: Budget) -> None:
        super().__init__(budget._total, budget._spent)
        self._budget = budget

    def keep(self, what: str, digest: str | None, cost: Cost) -> Charge:
        record = Charge(what, datetime.now(UTC), cost, digest)
        self._budget._spent = self.spent + cost
        self._budget._history.append(record)
        return record


class Budget(Account):
    """A privacy filter: the total (epsilon, delta) that the releases of one
    process may spend together, by basic composition.

    Each charge adds the exact cost of its releases (``release_cost``) to what
    was spent, as decimals; a charge that would take the sum above the total
    raises ``BudgetExceededError`` and charges nothing. Basic composition
    stays valid when each release's parameters are chosen after seeing the
    earlier releases. Thread-safe. A Budget cannot be pickled or copied, and
    cannot charge in a process other than the one that made it (RuntimeError):
    to share a budget between processes use a ``Ledger``.
    """

    __slots__ = ("_history", "_lock", "_spent", "_total")
    _kind = "budget"
    _label = "Budget"

    def __init__(self, epsilon: float | Decimal, delta: float | Decimal) -> None:
        self._total = total("Budget", epsilon, delta)
        super().__init__()
        self._spent = ZERO
        self._history: list[Charge] = []
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"Budget(total: {self._total}; spent: {self._spent})"

    @contextmanager
    def _book(self, who: str, use: Use) -> Iterator[Book]:
        with self._lock:
            if use != "read":
                self._check_process()
            yield _Kept(self)

    @property
    def total(self) -> Cost:
        """The whole budget."""
        return self._total

    @property
    def history(self) -> tuple[Charge, ...]:
        """Every charge, oldest first."""
        with self._lock:
            return tuple(self._history)
