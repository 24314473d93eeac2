"""The rules on references (units tied, public tables bound by a key) and
the bounded count generated from a checked statement."""

from __future__ import annotations

from dataclasses import dataclass, field

from ._expr import _E, _cast, _collate, _refuse
from ._literals import common
from ._types import COUNT_WIDTH, BoundPolicy, BoundTable, CountQuery


@dataclass
class _Out:
    """A column a FROM item offers: its expression or why it may not be used."""

    name: str
    expr: _E | None
    why: str = ""


@dataclass
class _Source:
    name: str
    columns: list[_Out]
    table: str | None = None  # "schema.table" of a table reference


@dataclass
class _Ref:
    id: int
    table: BoundTable
    nullable: bool


@dataclass
class _Conjunct:
    left: _E
    right: _E
    nullable_side: frozenset[int] | None  # the left join's right side, None elsewhere


@dataclass
class _State:
    bound: BoundPolicy
    collations: dict[int, bool]
    refs: list[_Ref] = field(default_factory=list)
    conjuncts: list[_Conjunct] = field(default_factory=list)
    subqueries: int = 0
    k: int = 1


@dataclass
class _Query:
    from_sql: str
    where: str | None
    outputs: list[_Out]
    units: dict[int, _E]
    refs: set[int]


# Ties, keys and the generated count --------------------------------------------


def _check_ties(state: _State) -> None:
    protected = [r for r in state.refs if r.table.unit is not None]
    edges: set[tuple[int, int]] = set()
    for c in state.conjuncts:
        a, b = c.left.unit, c.right.unit
        if a is None or b is None or a == b:
            continue
        if c.nullable_side is not None and not ({a, b} & c.nullable_side):
            continue
        edges |= {(a, b), (b, a)}
    always = {r.id for r in protected if not r.nullable}
    for i, first in enumerate(protected):
        for second in protected[i + 1 :]:
            if not _tied(first.id, second.id, edges, always):
                raise _refuse(
                    "units_not_tied",
                    f"{first.table.name} (reference {first.id + 1}) and {second.table.name}"
                    f" (reference {second.id + 1}) are not tied by an equality of their units",
                )


def _tied(a: int, b: int, edges: set[tuple[int, int]], always: set[int]) -> bool:
    """A direct equality, or a chain of them through references that are never
    null-extended (where each link holds on every row)."""
    if (a, b) in edges:
        return True
    seen = {a}
    frontier = [a]
    while frontier:
        node = frontier.pop()
        for x, y in edges:
            if x != node or y in seen:
                continue
            if y == b:
                return True
            if y in always:
                seen.add(y)
                frontier.append(y)
    return False


def _check_public(state: _State) -> None:
    """Every public reference meets at most one row per row of the rest: each
    column of one of its unique keys is equal to a literal or to values of
    references already so bound (protected ones to begin with)."""
    settled = {r.id for r in state.refs if r.table.unit is not None}
    pending = [r for r in state.refs if r.table.unit is None]
    progress = True
    while pending and progress:
        progress = False
        for ref in list(pending):
            bound_columns: set[str] = set()
            for c in state.conjuncts:
                for mine, other in ((c.left, c.right), (c.right, c.left)):
                    if mine.origin is None or mine.origin[0] != ref.id:
                        continue
                    if ref.id in other.refs or not other.refs <= settled:
                        continue
                    if other.literal is not None and other.literal[0] == "null":
                        continue
                    touched = other.refs | {ref.id}
                    if c.nullable_side is not None and not (touched & c.nullable_side):
                        continue
                    bound_columns.add(mine.origin[1])
            if any(key <= bound_columns for key in ref.table.unique_keys):
                settled.add(ref.id)
                pending.remove(ref)
                progress = True
    if pending:
        ref = pending[0]
        raise _refuse(
            "public_join_not_unique",
            f"the public table {ref.table.name} (reference {ref.id + 1}) is not joined by"
            " equality on a unique key",
        )


def _generate(state: _State, top: _Query) -> CountQuery:
    _check_ties(state)
    _check_public(state)
    protected = [r.id for r in state.refs if r.table.unit is not None]
    units = [top.units[i] for i in protected]
    types = {u.type for u in units if u.type is not None}
    target = common(types)
    if target is None:
        raise _refuse("type_mismatch", f"unit columns of types {', '.join(sorted(types))}")
    units = [_cast(u, target) for u in units]
    _collate(units)
    unit_sql = units[0].sql if len(units) == 1 else f"COALESCE({', '.join(u.sql for u in units)})"
    where = "" if top.where is None else f" WHERE {top.where}"
    k = state.k
    sql = (
        "SELECT pg_catalog.lpad(CAST(COALESCE(pg_catalog.sum(LEAST(g.n,"
        f" CAST({k} AS pg_catalog.int8))), 0) AS pg_catalog.text), {COUNT_WIDTH},"
        " CAST('0' AS pg_catalog.text))"
        " FROM (SELECT pg_catalog.count(*) AS n"
        f" FROM (SELECT {unit_sql} AS u FROM {top.from_sql}{where}) AS q"
        " WHERE q.u IS NOT NULL GROUP BY q.u) AS g"
    )
    tables = tuple(sorted({r.table.oid for r in state.refs}))
    return CountQuery(sql.encode("utf-8"), k, tables)
