"""Budget: a privacy filter in one process; Account: what it shares with Ledger.

``Account`` decides what a charge costs and whether it fits, by the budget's
composition ``Rule``; a store (``Budget`` in memory, ``Ledger`` in PostgreSQL)
only keeps the ``Sums`` and the history, through one context manager
(``_book``) that holds the store still while a charge is decided and recorded.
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
from decimal import ROUND_CEILING, Context, Decimal, InvalidOperation, Overflow
from typing import TYPE_CHECKING, ClassVar, Literal, NoReturn, Protocol, runtime_checkable

from ._mechanism import _EXACT, Cost
from ._parameters import ReleaseParameters, total
from ._parameters import composition as check_composition

if TYPE_CHECKING:
    from ._policy_store import Fuse

__all__ = ["Budget", "BudgetExceededError", "Charge", "Composition", "PrivacyBudget"]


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

    def fits(self, epsilon: float, delta: float, sensitivity: float = 1.0) -> int: ...

    @property
    def composition(self) -> Composition: ...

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

#: The composition rules: adding up, or the fully adaptive filter.
Composition = Literal["basic", "adaptive"]

#: What a store is opened for: reading its sums, checking a charge, or
#: charging (which the store holds still until the charge is recorded).
Use = Literal["read", "check", "charge"]


@dataclass(frozen=True, slots=True)
class Sums:
    """What a store keeps of its charges: the sums of their epsilons and
    deltas, and the sum of the squares of each release's epsilon (the
    adaptive rule's S; a charge of k releases at epsilon e adds k e^2)."""

    epsilon: Decimal = Decimal(0)
    delta: Decimal = Decimal(0)
    squares: Decimal = Decimal(0)

    def plus(self, one: Cost, releases: int) -> Sums:
        """These sums and ``releases`` more releases of cost ``one``."""
        count = Decimal(releases)
        return Sums(
            _EXACT.add(self.epsilon, _EXACT.multiply(one.epsilon, count)),
            _EXACT.add(self.delta, _EXACT.multiply(one.delta, count)),
            _EXACT.add(
                self.squares, _EXACT.multiply(_EXACT.multiply(one.epsilon, one.epsilon), count)
            ),
        )


# The natural logarithm of 1/delta0 is computed to this many digits and
# rounded up once; every other step of the adaptive test is exact.
_LOG_DIGITS = 50
_LOG = Context(prec=_LOG_DIGITS, traps=[InvalidOperation, Overflow])
# spent.epsilon under "adaptive" (a square root) is rounded up to this many
# significant digits: it is shown, never used to decide.
_SHOWN_DIGITS = 12


@dataclass(frozen=True, slots=True)
class Rule:
    """A composition rule: how the sums of a budget's charges are held to its
    total.

    ``"basic"``: sum(epsilon_i) <= epsilon and sum(delta_i) <= delta.
    ``"adaptive"``: with S = sum(epsilon_i^2) over every release and L =
    ln(1/delta0) rounded up, S/2 <= epsilon and 2 L S <= (epsilon - S/2)^2
    (that is sqrt(2 L S) + S/2 <= epsilon, without a square root) and
    sum(delta_i) <= delta - delta0.
    """

    name: Composition
    reserve: Decimal
    log: Decimal

    @classmethod
    def of(cls, name: Composition, reserve: Decimal) -> Rule:
        if name == "basic":
            return cls(name, Decimal(0), Decimal(0))
        # Correctly rounded to 50 digits, so the next number up is above it.
        log = _LOG.minus(reserve.ln(context=_LOG)).next_plus(context=_LOG)
        return cls(name, reserve, log)

    def admits(self, total: Cost, sums: Sums) -> bool:
        """Whether sums that include the next charge fit the total."""
        if self.name == "basic":
            return sums.epsilon <= total.epsilon and sums.delta <= total.delta
        half = _EXACT.divide(sums.squares, 2)
        if not half <= total.epsilon:
            return False
        gap = _EXACT.subtract(total.epsilon, half)
        if not _EXACT.multiply(_EXACT.multiply(2, self.log), sums.squares) <= _EXACT.multiply(
            gap, gap
        ):
            return False
        return sums.delta <= _EXACT.subtract(total.delta, self.reserve)

    def spent(self, sums: Sums) -> Cost:
        """Under "basic" the sums; under "adaptive" (sqrt(2 L S) + S/2,
        delta0 + sum(delta_i)), the epsilon rounded up."""
        if self.name == "basic":
            return Cost(sums.epsilon, sums.delta)
        if sums.squares == 0:
            return Cost(Decimal(0), _EXACT.add(self.reserve, sums.delta))
        root = _LOG.sqrt(_LOG.multiply(_LOG.multiply(2, self.log), sums.squares))
        shown = Context(prec=_SHOWN_DIGITS, rounding=ROUND_CEILING)
        epsilon = shown.add(root.next_plus(context=_LOG), _EXACT.divide(sums.squares, 2))
        return Cost(epsilon, _EXACT.add(self.reserve, sums.delta))

    def fits(self, total: Cost, sums: Sums, one: Cost) -> int:
        """How many more releases of cost ``one`` the total admits."""
        if not self.admits(total, sums):
            return 0
        # Admission is monotone in the number of releases: double, then halve.
        low, high = 0, 1
        while self.admits(total, sums.plus(one, high)):
            low, high = high, 2 * high
        while high - low > 1:
            middle = (low + high) // 2
            if self.admits(total, sums.plus(one, middle)):
                low = middle
            else:
                high = middle
        return low


class Book:
    """A store's sums while it is held (see ``Account._book``): the total,
    the rule, the sums of the charges so far, and how to record one more."""

    __slots__ = ("rule", "sums", "total")

    def __init__(self, total: Cost, rule: Rule, sums: Sums) -> None:
        self.total = total
        self.rule = rule
        self.sums = sums

    @property
    def spent(self) -> Cost:
        return self.rule.spent(self.sums)

    def keep(self, what: str, digest: str | None, one: Cost, releases: int) -> Charge:
        """Record ``releases`` releases of cost ``one`` that fit; returns the
        charge as the history will show it."""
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
    def composition(self) -> Composition:
        """The composition rule, "basic" or "adaptive", fixed when the budget
        was made."""
        return self._rule().name

    @property
    def reserve(self) -> Decimal:
        """The part delta0 of the total delta that the adaptive rule keeps
        for the composition (0 under "basic")."""
        return self._rule().reserve

    def _rule(self) -> Rule:
        raise NotImplementedError

    @property
    def total(self) -> Cost:
        """The whole budget."""
        with self._book(f"{self._label}.total", "read") as book:
            return book.total

    @property
    def spent(self) -> Cost:
        """What the charges so far spend together: their sums under "basic";
        under "adaptive" (sqrt(2 ln(1/delta0) S) + S/2, delta0 + sum(delta_i))
        with S the sum of each release's epsilon squared."""
        with self._book(f"{self._label}.spent", "read") as book:
            return book.spent

    @property
    def remaining(self) -> Cost:
        """Total minus spent, never below 0. Under "adaptive" its epsilon is
        not the epsilon of one more release: ask ``fits``."""
        with self._book(f"{self._label}.remaining", "read") as book:
            return _left(book.total, book.spent)

    def cost(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost:
        """What ``times`` such releases would cost; charges nothing."""
        who = f"{self._label}.cost"
        parameters = ReleaseParameters(epsilon, delta, sensitivity, who=who)
        return parameters.cost() * _times(who, times)

    def fits(self, epsilon: float, delta: float, sensitivity: float = 1.0) -> int:
        """How many more releases of ``truncated_laplace(epsilon, delta,
        sensitivity)`` the budget admits now; charges nothing."""
        who = f"{self._label}.fits"
        one = ReleaseParameters(epsilon, delta, sensitivity, who=who).cost()
        with self._book(who, "read") as book:
            return book.rule.fits(book.total, book.sums, one)

    def check(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1
    ) -> Cost:
        """The cost of ``times`` such releases, if they fit now; raises
        BudgetExceededError otherwise. Charges nothing (another thread or
        process may spend the rest before a later charge)."""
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

        Draw the noise only after this returns (for a Ledger: the charge is
        then committed; if it raises anything else, such as a connection lost
        during the commit, the charge may or may not have been made, and
        nothing may be drawn either). ``what`` names the release in the
        history; the SHA-256 of ``statement`` is kept, never its text.
        """
        who = f"{self._label}.charge"
        parameters = ReleaseParameters(epsilon, delta, sensitivity, who=who)
        return self._charge_release(parameters, what=what, statement=statement, times=times)

    # -- for the entry points that made the parameters themselves -------------

    def _check_release(self, parameters: ReleaseParameters, times: int = 1) -> Cost:
        """``check`` of parameters made (and named) by the caller."""
        releases = _times(parameters.who, times)
        one = parameters.cost()
        with self._book(parameters.who, "check") as book:
            _fit("release", one, releases, book)
        return one * releases

    def _charge_release(
        self,
        parameters: ReleaseParameters,
        *,
        what: str = "release",
        statement: str | None = None,
        times: int = 1,
    ) -> Charge:
        """``charge`` of parameters made (and named) by the caller."""
        releases = _times(parameters.who, times)
        return self._charge_cost(
            parameters.cost(), who=parameters.who, what=what, statement=statement, times=releases
        )

    def _charge_cost(
        self,
        cost: Cost,
        *,
        who: str,
        what: str = "release",
        statement: str | None = None,
        times: int = 1,
    ) -> Charge:
        """Charge ``times`` releases whose cost the caller computed, each of
        them (epsilon_i, delta_i) = ``cost`` under the composition rule (the
        estimator's joint release: ``estimator_cost``)."""
        what = _what(who, what)
        digest = _statement_hash(who, statement)
        with self._book(who, "charge") as book:
            _fit(what, cost, times, book)
            return book.keep(what, digest, cost, times)


def _times(who: str, times: object) -> int:
    if isinstance(times, bool) or not isinstance(times, int):
        raise TypeError(f"{who}: times must be an int, not {type(times).__name__}")
    if times < 1:
        raise ValueError(f"{who}: times must be >= 1")
    return times


def _statement_hash(who: str, statement: object) -> str | None:
    if statement is None:
        return None
    if not isinstance(statement, str):
        raise TypeError(f"{who}: statement must be a str or None, not {type(statement).__name__}")
    return hashlib.sha256(statement.encode("utf-8", "surrogatepass")).hexdigest()


def text(who: str, name: str, value: object) -> str:
    """``value`` when it is a str that a PostgreSQL text column can hold:
    valid UTF-8 (no lone surrogate) and without NUL."""
    if not isinstance(value, str):
        raise TypeError(f"{who}: {name} must be a str, not {type(value).__name__}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{who}: {name} must be valid UTF-8") from None
    if "\x00" in value:
        raise ValueError(f"{who}: {name} must not contain NUL")
    return value


def _what(who: str, what: object) -> str:
    return text(who, "what", what)


def _left(total: Cost, spent: Cost) -> Cost:
    """total - spent, exactly, and never below 0."""
    return Cost(
        max(_EXACT.subtract(total.epsilon, spent.epsilon), Decimal(0)),
        max(_EXACT.subtract(total.delta, spent.delta), Decimal(0)),
    )


def _fit(what: str, one: Cost, releases: int, book: Book) -> None:
    """Raise BudgetExceededError unless ``releases`` more releases of cost
    ``one`` fit the total under the budget's rule."""
    if not book.rule.admits(book.total, book.sums.plus(one, releases)):
        raise BudgetExceededError(what, one * releases, _left(book.total, book.spent))


# --------------------------------------------------------------------------
# Budget


class _Kept(Book):
    __slots__ = ("_budget",)

    def __init__(self, budget: Budget) -> None:
        super().__init__(budget._total, budget._rule_value, budget._sums)
        self._budget = budget

    def keep(self, what: str, digest: str | None, one: Cost, releases: int) -> Charge:
        record = Charge(what, datetime.now(UTC), one * releases, digest)
        self._budget._sums = self.sums.plus(one, releases)
        self._budget._history.append(record)
        return record


class Budget(Account):
    """A privacy filter: the total (epsilon, delta) that the releases of one
    process may spend together.

    ``composition`` is the rule that holds the releases to the total, fixed
    for the budget's life: ``"basic"`` adds up each release's (epsilon_i,
    delta_i); ``"adaptive"`` keeps ``reserve`` (delta0, default delta / 2) of
    delta for the composition and admits a release while sqrt(2 ln(1/delta0)
    S) + S/2 <= epsilon, S the sum of every release's epsilon_i squared, and
    the delta_i add up to at most delta - delta0. Both stay valid when each
    release's parameters are chosen after seeing the earlier releases.

    Each charge's cost is exact (``release_cost``) and the sums are decimals;
    a charge that does not fit raises ``BudgetExceededError`` and charges
    nothing. Thread-safe. A Budget cannot be pickled or copied, and cannot
    charge in a process other than the one that made it (RuntimeError): to
    share a budget between processes use a ``Ledger``.
    """

    __slots__ = ("_history", "_lock", "_rule_value", "_sums", "_total")
    _kind = "budget"
    _label = "Budget"

    def __init__(
        self,
        epsilon: float | Decimal,
        delta: float | Decimal,
        *,
        composition: Composition = "basic",
        reserve: float | Decimal | None = None,
    ) -> None:
        self._total = total("Budget", epsilon, delta)
        kept = check_composition("Budget", composition, self._total, reserve)
        self._rule_value = Rule.of(composition, kept)
        super().__init__()
        self._sums = Sums()
        self._history: list[Charge] = []
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return (
            f"Budget({self._rule_value.name}; total: {self._total};"
            f" spent: {self._rule_value.spent(self._sums)})"
        )

    def _rule(self) -> Rule:
        return self._rule_value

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
        """Every charge, oldest first, each with its own cost."""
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
