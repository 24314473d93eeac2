"""The policy road: a grammar of statements that cannot fail on the data, and
counts whose contributions per person are bounded.

- ``Policy`` / ``Unit``: the owner's protected tables (each with its privacy
  unit and k), public tables and statement timeout.
- ``bind(policy, connection)``: the policy resolved in one database's catalog
  (``BoundPolicy``), or ``PolicyRefusal``.
- ``verify(bound, connection)``: at the start of a release, the policy bound
  afresh, refused unless it is the same database and every table the same
  one with the same definitions.
- ``count_query(bound, sql)``: the statement checked against the grammar and
  the bound catalog, and the bounded count generated from its tree
  (``CountQuery``), or ``PolicyRefusal``. No server contact.
"""

from ._types import (
    COUNT_WIDTH,
    MAX_ROWS,
    POLICY_REASONS,
    BoundPolicy,
    BoundTable,
    Column,
    CountQuery,
    Policy,
    PolicyRefusal,
    Unit,
)


def bind(policy: Policy, connection: object) -> BoundPolicy:
    from ._catalog import bind as _bind

    return _bind(policy, connection)


def verify(bound: BoundPolicy, connection: object) -> BoundPolicy:
    from ._catalog import verify as _verify

    return _verify(bound, connection)


def count_query(bound: BoundPolicy, sql: str) -> CountQuery:
    from ._check import count_query as _count_query

    return _count_query(bound, sql)


__all__ = [
    "COUNT_WIDTH",
    "MAX_ROWS",
    "POLICY_REASONS",
    "BoundPolicy",
    "BoundTable",
    "Column",
    "CountQuery",
    "Policy",
    "PolicyRefusal",
    "Unit",
    "bind",
    "count_query",
    "verify",
]
