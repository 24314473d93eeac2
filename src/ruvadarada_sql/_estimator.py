"""The sound join road: a TableSizeEstimator loaded with private table counts.

``estimate`` reads which tables the role can read, charges the budget, and
counts every table in one snapshot (``_connection.Snapshot``): the catalog in
the first round trip, every table's count and the rollback in the second.
``Session.estimator`` is its public face.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Final

import _talvex_join

from . import _connection, _count
from ._ledger import LEDGER_SCHEMA
from ._parameters import ReleaseParameters, estimator_cost

if TYPE_CHECKING:
    import psycopg

    from ._budget import Budget
    from ._ledger import Ledger

# Ordinary tables the role may read, outside the system schemas, other
# sessions' temporary schemas and the ledger's schema, with whether the search
# path finds them by their bare name.
_CATALOG: Final = b"""SELECT n.nspname, c.relname, pg_catalog.pg_table_is_visible(c.oid)
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n
ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
WHERE c.relkind OPERATOR(pg_catalog.=) 'r'
AND n.nspname OPERATOR(pg_catalog.<>) 'information_schema'
AND n.nspname OPERATOR(pg_catalog.!~) '^pg_(catalog|toast)'
AND n.nspname OPERATOR(pg_catalog.<>) %s
AND NOT pg_catalog.pg_is_other_temp_schema(n.oid)
AND pg_catalog.has_table_privilege(c.oid, 'SELECT')
ORDER BY 1, 2"""


def estimate(
    snapshot: _connection.Snapshot,
    budget: Budget | Ledger,
    parameters: ReleaseParameters,
    what: str,
    who: str = "Session.estimator",
) -> _talvex_join.TableSizeEstimator:
    """The estimator of every table the snapshot's role can read, charged to
    ``budget`` as ``what`` (``Session.estimator`` says how much). The caller
    holds the session's lock and closes the snapshot."""
    (catalog,) = snapshot.send([(_CATALOG, [LEDGER_SCHEMA])])
    with catalog:
        rows = [_count.values(row) for row in catalog.fetchall()]
    tables = [(_name(s), _name(t), bool(v)) for s, t, v in rows]
    keys = _keys(tables)
    budget._charge_cost(estimator_cost(parameters, len(keys)), who=who, what=what)
    connection = snapshot.connection
    counting = [_count_table(connection, schema, name) for schema, name in keys.values()]
    cursors = snapshot.send(counting, last=True)
    try:
        noised = [(key, _count.noised(c, parameters)) for key, c in zip(keys, cursors)]
    finally:
        for cursor in cursors:
            cursor.close()
    estimator = _talvex_join.TableSizeEstimator(parameters.epsilon)
    estimator.load(noised)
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
    """The count (``_count.COUNT``) of one table's own rows (``ONLY``: an
    inheriting table's rows are its own count, not also its parent's, so that
    one row changes one count), its names quoted by psycopg."""
    from psycopg import sql

    statement = sql.SQL("SELECT {} FROM ONLY {}.{}").format(
        sql.SQL(_count.COUNT.decode("ascii")), sql.Identifier(schema), sql.Identifier(name)
    )
    return statement.as_bytes(connection)
