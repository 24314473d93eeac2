"""Binding a policy to a database: every policy table resolved in the
catalog, through fixed queries with parameters that read definitions only."""

from __future__ import annotations

from typing import Any, Final

from .. import _connection
from ._types import BoundPolicy, BoundTable, Column, FrozenMap, Policy, PolicyRefusal, Unit

_WHO: Final = "bind"

#: The built-in scalar types a statement may use, by OID.
TYPE_NAMES: Final[dict[int, str]] = {
    16: "bool",
    19: "name",
    20: "int8",
    21: "int2",
    23: "int4",
    25: "text",
    700: "float4",
    701: "float8",
    1042: "bpchar",
    1043: "varchar",
    1082: "date",
    1114: "timestamp",
    1184: "timestamptz",
    1700: "numeric",
    2950: "uuid",
}
#: The types a unit column may have: their equality is exact and total.
UNIT_TYPES: Final = frozenset({"int2", "int4", "int8", "text", "varchar", "bpchar", "name", "uuid"})
#: The collations whose case mapping works byte by byte.
C_COLLATIONS: Final = frozenset({950, 951})  # "C", "POSIX"
DEFAULT_COLLATION: Final = 100

_DATABASE: Final = b"""SELECT pg_catalog.current_database(),
(pg_catalog.pg_control_system()).system_identifier,
d.datlocprovider, d.datctype, pg_catalog.pg_encoding_to_char(d.encoding)
FROM pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database()"""

_RELATION: Final = b"""SELECT c.oid, c.relkind
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = %s AND c.relname = %s"""

_COLUMNS: Final = b"""SELECT a.attnum, a.attname, a.atttypid, a.atttypmod, a.attcollation,
a.attnotnull, COALESCE(co.collisdeterministic, true), co.collprovider, co.collctype
FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_collation co ON co.oid = a.attcollation
WHERE a.attrelid = %s AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum"""

# Primary keys and unique constraints that are checked at once (a deferred
# one may be broken inside a transaction), as lists of column numbers.
_KEYS: Final = b"""SELECT con.conkey::pg_catalog.int2[]
FROM pg_catalog.pg_constraint con
WHERE con.conrelid = %s AND con.contype IN ('p', 'u') AND NOT con.condeferrable
ORDER BY con.oid"""


def _rows(connection: Any, statement: bytes, params: list[Any] | None = None) -> list[Any]:
    return list(_connection.execute(connection, statement, params, who=_WHO).fetchall())


def _c_ctype(provider: object, ctype: object) -> bool:
    return provider == "c" and ctype in ("C", "POSIX")


def bind(policy: Policy, connection: object) -> BoundPolicy:
    """``policy`` resolved in the database ``connection`` is connected to.

    Reads only definitions (pg_class, pg_attribute, pg_collation,
    pg_constraint, pg_database) and the cluster's system identifier. Raises
    PolicyRefusal for a missing table, a relation that is not a table, a
    missing or nullable unit column or one of a type without exact equality.
    """
    if not isinstance(policy, Policy):
        raise TypeError(f"bind: policy must be a Policy, not {type(policy).__name__}")
    conn = _connection.guard(connection, _WHO)
    found = _rows(conn, _DATABASE)
    if len(found) != 1:
        raise PolicyRefusal("wrong_database", "the connection's database cannot be read")
    database, identifier, provider, ctype, encoding = found[0]
    if encoding != "UTF8":
        # A literal the check admits would fail only on the server, after
        # the charge, where the database's encoding cannot hold it.
        raise PolicyRefusal(
            "database_encoding", f"the database's encoding is {encoding}; it must be UTF8"
        )
    default_c = _c_ctype(provider, ctype)
    tables: dict[str, BoundTable] = {}
    units: dict[str, Unit | None] = dict(policy.protected)
    units.update((name, None) for name in policy.public)
    for name, unit in units.items():
        tables[name] = _table(conn, name, unit, default_c)
    return BoundPolicy(
        policy, str(database), int(identifier), FrozenMap(tables), default_c_ctype=default_c
    )


def _table(conn: Any, name: str, unit: Unit | None, default_c: bool) -> BoundTable:
    schema, relname = name.split(".", 1)
    found = _rows(conn, _RELATION, [schema, relname])
    if not found:
        raise PolicyRefusal("missing_table", f"the policy table {name} does not exist")
    oid, kind = found[0]
    if kind not in ("r", "p"):
        raise PolicyRefusal("not_a_table", f"the policy relation {name} is not a table")
    columns: dict[str, Column] = {}
    numbers: dict[int, str] = {}
    for number, column, type_oid, typmod, collation, not_null, determ, prov, ctype in _rows(
        conn, _COLUMNS, [oid]
    ):
        c_ctype = collation in C_COLLATIONS or (
            default_c if collation == DEFAULT_COLLATION else _c_ctype(prov, ctype)
        )
        numbers[int(number)] = str(column)
        columns[str(column)] = Column(
            str(column),
            int(type_oid),
            int(typmod),
            int(collation),
            bool(determ),
            bool(c_ctype),
            bool(not_null),
        )
    keys: list[frozenset[str]] = []
    for (numbers_of_key,) in _rows(conn, _KEYS, [oid]):
        key = frozenset(numbers[n] for n in numbers_of_key or () if n in numbers)
        if key and len(key) == len(numbers_of_key) and key not in keys:
            keys.append(key)
    if unit is not None:
        column = columns.get(unit.column)
        if column is None:
            raise PolicyRefusal(
                "missing_unit_column", f"the protected table {name} has no column {unit.column}"
            )
        if not column.not_null:
            raise PolicyRefusal(
                "nullable_unit_column",
                f"the unit column {unit.column} of {name} is not declared NOT NULL",
            )
        if TYPE_NAMES.get(column.type_oid) not in UNIT_TYPES or not column.deterministic:
            raise PolicyRefusal(
                "unit_column_type",
                f"the unit column {unit.column} of {name} is not of an integer, text-like or"
                " uuid type with a deterministic collation",
            )
    return BoundTable(name, int(oid), FrozenMap(columns), tuple(keys), unit, kind == "p")


def verify(bound: BoundPolicy, connection: object) -> BoundPolicy:
    """``bound``'s policy bound afresh on ``connection``, when it is the same
    database and every table is the one ``bound`` holds, with the same
    definitions (a statement checked against ``bound`` is typed as the server
    will type it). PolicyRefusal: "wrong_database" for another database or
    cluster, "changed_table" for a table dropped and made again, renamed over
    or altered, and bind's own refusals."""
    if not isinstance(bound, BoundPolicy):
        raise TypeError(f"verify: bound must be a BoundPolicy, not {type(bound).__name__}")
    fresh = bind(bound.policy, connection)
    if (fresh.database, fresh.system_identifier) != (bound.database, bound.system_identifier):
        raise PolicyRefusal(
            "wrong_database",
            f"the policy was bound to database {bound.database} of cluster"
            f" {bound.system_identifier}, the session is connected to {fresh.database} of"
            f" cluster {fresh.system_identifier}",
        )
    for name, table in bound.tables.items():
        now = fresh.tables[name]
        if now.oid != table.oid:
            raise PolicyRefusal(
                "changed_table", f"the policy table {name} is not the table it was bound to"
            )
        if now != table:
            raise PolicyRefusal(
                "changed_table", f"the definition of the policy table {name} has changed"
            )
    if fresh.default_c_ctype != bound.default_c_ctype:
        raise PolicyRefusal("wrong_database", "the database's default collation has changed")
    return fresh
