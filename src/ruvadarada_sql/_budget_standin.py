"""STAND-IN, to be replaced by the budget module when it lands: the smallest
Budget the session needs to run. Not exported; delete on merge."""

from __future__ import annotations

import threading
from dataclasses import dataclass
from decimal import Decimal
from typing import Protocol


@dataclass(frozen=True, slots=True)
class Cost:
    epsilon: Decimal
    delta: Decimal

    def __add__(self, other: Cost) -> Cost:
        return Cost(self.epsilon + other.epsilon, self.delta + other.delta)

    def __mul__(self, times: int) -> Cost:
        return Cost(self.epsilon * times, self.delta * times)


def release_cost(epsilon: float, delta: float, sensitivity: float = 1.0) -> Cost:
    return Cost(Decimal(repr(float(epsilon))), Decimal(repr(float(delta))) * 2)


class BudgetExceededError(ValueError):
    pass


class PrivacyBudget(Protocol):
    @property
    def total(self) -> Cost: ...
    @property
    def spent(self) -> Cost: ...
    @property
    def remaining(self) -> Cost: ...
    def cost(self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1) -> Cost: ...
    def check(self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1) -> Cost: ...
    def charge(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, what: str = "release",
        statement: str | None = None, times: int = 1,
    ) -> object: ...


class Budget:
    def __init__(self, epsilon: float, delta: float) -> None:
        self._total = Cost(Decimal(repr(float(epsilon))), Decimal(repr(float(delta))))
        self._spent = Cost(Decimal(0), Decimal(0))
        self._lock = threading.Lock()
        self.history: list[tuple[str, Cost]] = []

    @property
    def total(self) -> Cost:
        return self._total

    @property
    def spent(self) -> Cost:
        return self._spent

    @property
    def remaining(self) -> Cost:
        return Cost(self._total.epsilon - self._spent.epsilon, self._total.delta - self._spent.delta)

    def cost(self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1) -> Cost:
        return release_cost(epsilon, delta, sensitivity) * times

    def check(self, epsilon: float, delta: float, sensitivity: float = 1.0, *, times: int = 1) -> Cost:
        cost = self.cost(epsilon, delta, sensitivity, times=times)
        after = self._spent + cost
        if after.epsilon > self._total.epsilon or after.delta > self._total.delta:
            raise BudgetExceededError(f"budget exceeded: {self.remaining} left, {cost} asked")
        return cost

    def charge(
        self, epsilon: float, delta: float, sensitivity: float = 1.0, *, what: str = "release",
        statement: str | None = None, times: int = 1,
    ) -> object:
        with self._lock:
            cost = self.check(epsilon, delta, sensitivity, times=times)
            self._spent = self._spent + cost
            self.history.append((what, cost))
            return cost
