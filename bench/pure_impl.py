"""The same API written in plain Python, as a competent user would write it.

This is the alternative the native modules have to beat: the standard
library's random, math, re and heapq, and a dict. It lives with the benchmark
and is never installed with the package.
"""

from __future__ import annotations

import heapq
import math
import random
import re

_random = random.random
_log = math.log
_exp = math.exp
_copysign = math.copysign
_INT64_MAX = 9223372036854775807


def _round_half_away(value: float) -> float:
    # Python's round() rounds halves to even; the modules round them away from 0.
    return math.floor(value + 0.5) if value >= 0 else math.ceil(value - 0.5)


def _to_count(value: float) -> int:
    if math.isnan(value) or value <= 0:
        return 0
    if value >= 9223372036854775808.0:
        return _INT64_MAX
    return int(_round_half_away(value))


# ---------------------------------------------------------------- _talvex_join


def laplace_sample(scale: float) -> float:
    if not scale > 0:
        raise ValueError("laplace_sample: scale must be > 0")
    u = 1e-10 + (1.0 - 1e-10) * _random()
    return -scale * _log(1.0 - u)


def noisy_count(true_count: int, epsilon: float, sensitivity: float = 1.0) -> int:
    if not epsilon > 0:
        raise ValueError("noisy_count: epsilon must be > 0")
    return _to_count(true_count + laplace_sample(sensitivity / epsilon))


class TableEntry:
    __slots__ = ("noisy_size", "table_name")

    def __init__(self, table_name: str, noisy_size: int) -> None:
        self.table_name = table_name
        self.noisy_size = noisy_size

    def __repr__(self) -> str:
        return f"TableEntry(table_name='{self.table_name}', noisy_size={self.noisy_size})"


class TableSizeEstimator:
    def __init__(self, epsilon: float = 0.5) -> None:
        if not epsilon > 0:
            raise ValueError("TableSizeEstimator: epsilon must be > 0")
        self._epsilon = epsilon
        self._sizes: dict[str, int] = {}
        self._heap: list[tuple[int, str]] = []

    def load(self, catalog) -> None:
        sizes: dict[str, int] = {}
        heap: list[tuple[int, str]] = []
        push = heapq.heappush
        epsilon = self._epsilon
        for name, true_count in catalog:
            key = name.lower()
            noisy = noisy_count(true_count, epsilon, 1.0)
            sizes[key] = noisy
            push(heap, (noisy, key))
        self._sizes = sizes
        self._heap = heap

    def noisy_size(self, table_name: str) -> int:
        return self._sizes.get(table_name.lower(), -1)

    def join_order(self, tables) -> list[str]:
        get = self._sizes.get
        return sorted(tables, key=lambda name: get(name.lower(), _INT64_MAX))

    def heap_snapshot(self) -> list[TableEntry]:
        return [TableEntry(name, size) for size, name in sorted(self._heap)]

    @property
    def table_count(self) -> int:
        return len(self._sizes)

    @property
    def epsilon(self) -> float:
        return self._epsilon


# ----------------------------------------------------------------- _ruvadarada

_LOW = -0.5 + 1e-12
_WIDTH = (0.5 - 1e-12) - _LOW


def truncated_laplace(epsilon: float, delta: float, sensitivity: float = 1.0) -> int:
    if not epsilon > 0:
        raise ValueError("truncated_laplace: epsilon must be > 0")
    if not 0 < delta < 1:
        raise ValueError("truncated_laplace: delta must be in (0, 1)")
    if not sensitivity > 0:
        raise ValueError("truncated_laplace: sensitivity must be > 0")
    eta0 = sensitivity - _log((_exp(epsilon / sensitivity) + 1) * delta) * sensitivity / epsilon
    u = _LOW + _WIDTH * _random()
    eta = eta0 - (sensitivity / epsilon) * _copysign(_log(1.0 - 2.0 * abs(u)), u)
    return _to_count(eta)


# '.' without line breaks and ASCII-only '\s' and '\d', as the module matches.
_TRAILING_LIMIT = re.compile(r"([^\n\r]*?)\s+[Ll][Ii][Mm][Ii][Tt]\s+\d+\s*", re.ASCII)
_SPACES = " \t\n\v\f\r"


def dp_resize(
    sql: str, true_count: int, epsilon: float, delta: float, sensitivity: float = 1.0
) -> str:
    if true_count < 0:
        raise ValueError("dp_resize: true_count must be >= 0")
    c_tilde = true_count + truncated_laplace(epsilon, delta, sensitivity)
    text = sql
    semicolon = False
    stripped = text.rstrip(_SPACES)
    if stripped.endswith(";"):
        text = stripped[:-1].rstrip(_SPACES)
        semicolon = True
    match = _TRAILING_LIMIT.fullmatch(text)
    if match:
        text = match.group(1)
    return f"{text} LIMIT {c_tilde}{';' if semicolon else ''}"


def pad_query(sql: str) -> str:
    return "\n    -- ruvadarada padding\n    " + sql + "\n    -- end padding\n"


def pad_column(sql: str) -> str:
    return sql.replace("SELECT *", "SELECT *, /* ruvadarada */ 1 as pad_col /* end */", 1)


def pad_aggregate(sql: str) -> str:
    return sql.replace(
        "AVG(salary) as avg_salary",
        "AVG(salary) as avg_salary, /* ruvadarada */ SUM(0) as pad_agg /* end */",
        1,
    )


def pad_cte(sql: str) -> str:
    return sql.replace("WITH ", "WITH dummy_cte AS (SELECT 1 as pad_col), /* ruvadarada */ ", 1)


def pad_join(sql: str) -> str:
    return sql + " LEFT JOIN (SELECT 1 as dummy) rr ON 1=1 /* ruvadarada join */"


def pad_orderby(sql: str) -> str:
    return sql.replace("ORDER BY ", "ORDER BY 0 /* ruvadarada */, ", 1)


def pad_subquery(sql: str) -> str:
    return sql.replace(
        "SELECT AVG(price) FROM products",
        "SELECT AVG(price), /* ruvadarada */ 0 as pad_col /* end */ FROM products",
        1,
    )


def pad_insert(sql: str) -> str:
    return sql.replace(") VALUES (", ", pad_col /* ruvadarada */) VALUES (", 1)


def pad_update(sql: str) -> str:
    return sql.replace("SET ", "SET pad_col = 0, /* ruvadarada */ ", 1)


def pad_delete(sql: str) -> str:
    return sql.replace("WHERE ", "WHERE 1=1 /* ruvadarada */ AND ", 1)
