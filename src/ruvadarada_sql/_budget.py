"""Budget: a privacy filter in one process, by basic composition."""

from __future__ import annotations

import hashlib
import os
import threading
import weakref
from dataclasses import dataclass
from datetime import UTC, datetime
from decimal import Decimal
from typing import TYPE_CHECKING, ClassVar, NoReturn, Protocol, runtime_checkable

from ._charge import _EXACT, ZERO, Cost, exact_decimal, release_cost

if TYPE_CHECKING:
    from ._policy_store import Fuse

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


# --------------------------------------------------------------------------
# Shared by Budget and Ledger


def total_cost(function: str, epsilon: object, delta: object) -> Cost:
    """A budget's total: epsilon > 0 and 0 <= delta < 1, finite; floats as
    written, ints and Decimals as they are."""

    def convert(name: str, value: object) -> Decimal:
        if isinstance(value, bool) or not isinstance(value, (int, float, Decimal)):
            raise TypeError(
                f"{function}: {name} must be a float, int or Decimal, not {type(value).__name__}"
            )
        number = exact_decimal(value) if isinstance(value, float) else Decimal(value)
        if not number.is_finite():
            raise ValueError(f"{function}: {name} must be finite")
        return number

    e = convert("epsilon", epsilon)
    d = convert("delta", delta)
    if not e > 0:
        raise ValueError(f"{function}: epsilon must be > 0")
    if not 0 <= d < 1:
        raise ValueError(f"{function}: delta must be in [0, 1)")
    return Cost(e, d)


def release_costs(
    function: str, epsilon: float, delta: float, sensitivity: float, times: object
) -> Cost:
    """``times`` releases of ``release_cost(epsilon, delta, sensitivity)``."""
    if isinstance(times, bool) or not isinstance(times, int):
        raise TypeError(f"{function}: times must be an int, not {type(times).__name__}")
    if times < 1:
        raise ValueError(f"{function}: times must be >= 1")
    return release_cost(epsilon, delta, sensitivity) * times


def statement_hash(function: str, statement: object) -> str | None:
    if statement is None:
        return None
    if not isinstance(statement, str):
        raise TypeError(
            f"{function}: statement must be a str or None, not {type(statement).__name__}"
        )
    return hashlib.sha256(statement.encode("utf-8", "surrogatepass")).hexdigest()


def check_what(function: str, what: object) -> str:
    if not isinstance(what, str):
        raise TypeError(f"{function}: what must be a str, not {type(what).__name__}")
    return what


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
# Budget


class Budget(ProcessBound):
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

    def __init__(self, epsilon: float | Decimal, delta: float | Decimal) -> None:
        self._total = total_cost("Budget", epsilon, delta)
        super().__init__()
        self._spent = ZERO
        self._history: list[Charge] = []
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"Budget(total: {self._total}; spent: {self._spent})"

    @property
    def total(self) -> Cost:
        """The whole budget."""
        return self._total

    @property
    def spent(self) -> Cost:
        """The sum of every charge so far."""
        with self._lock:
            return self._spent

    @property
    def remaining(self) -> Cost:
        """What is left: total minus spent."""
        with self._lock:
            return left(self._total, self._spent)

    @property
    def history(self) -> tuple[Charge, ...]:
        """Every charge, oldest first."""
        with self._lock:
            return tuple(self._history)

    @property
    def fuse(self) -> Fuse | None:
        """None, or when a policy release on this budget failed after its
        charge (kept beside the Budget in this process); until
        ``clear_fuse``, every further policy release is refused."""
        from ._policy_store import memory

        return memory(self).fuse

    def clear_fuse(self) -> bool:
        """The owner's action: clear the fuse; True if it was blown."""
        from ._policy_store import memory

        return memory(self).clear()

    def cost(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost:
        """What ``times`` such releases would cost; charges nothing."""
        return release_costs("Budget.cost", epsilon, delta, sensitivity, times)

    def check(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost:
        """The cost of ``times`` such releases, if it fits what is left;
        raises BudgetExceededError otherwise. Charges nothing."""
        asked = release_costs("Budget.check", epsilon, delta, sensitivity, times)
        with self._lock:
            self._check_process()
            fit("release", asked, self._total, self._spent)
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
        sensitivity)``, or raise BudgetExceededError and charge nothing.

        Draw the noise only after this returns. ``what`` names the release in
        the history; the SHA-256 of ``statement`` is kept, never its text.
        """
        what = check_what("Budget.charge", what)
        digest = statement_hash("Budget.charge", statement)
        asked = release_costs("Budget.charge", epsilon, delta, sensitivity, times)
        with self._lock:
            self._check_process()
            fit(what, asked, self._total, self._spent)
            record = Charge(what, datetime.now(UTC), asked, digest)
            self._spent = self._spent + asked
            self._history.append(record)
        return record


def left(total: Cost, spent: Cost) -> Cost:
    """total - spent, exactly, and never below 0."""
    return Cost(
        max(_EXACT.subtract(total.epsilon, spent.epsilon), Decimal(0)),
        max(_EXACT.subtract(total.delta, spent.delta), Decimal(0)),
    )


def fit(what: str, asked: Cost, total: Cost, spent: Cost) -> None:
    """Raise BudgetExceededError unless spent + asked fits total."""
    if not (spent + asked).fits(total):
        raise BudgetExceededError(what, asked, left(total, spent))
