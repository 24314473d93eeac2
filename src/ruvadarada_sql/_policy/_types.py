"""The policy's public data types: what the owner declares, what binding it
to a database finds, and what a checked statement becomes."""

from __future__ import annotations

import json
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any, Final

#: The largest k of one table and the largest K of a statement: the largest
#: sensitivity ``release_cost`` takes.
MAX_ROWS: Final = 10_000
#: The longest name PostgreSQL keeps (NAMEDATALEN - 1), in bytes of UTF-8.
MAX_NAME_BYTES: Final = 63
#: The policy's statement timeout, in milliseconds: 1 ms to one hour.
MAX_TIMEOUT_MS: Final = 3_600_000

POLICY_REASONS: dict[str, str] = {
    # The policy itself, and binding it to a database.
    "invalid_policy": "the policy is malformed (a name, a unit, k or the statement timeout)",
    "wrong_database": "the session is connected to another database than the policy's",
    "database_encoding": (
        "the database's encoding is not UTF8: a literal it cannot hold would fail after the charge"
    ),
    "missing_table": "a policy table does not exist (dropped or renamed)",
    "changed_table": "a policy table is not the one the policy was bound to (its OID changed)",
    "not_a_table": "a policy relation is not an ordinary or partitioned table",
    "missing_unit_column": "a protected table has no column of its unit's name",
    "nullable_unit_column": "a protected table's unit column is not declared NOT NULL",
    "unit_column_type": (
        "a unit column is not of an integer, text-like or uuid type with a deterministic collation"
    ),
    # Reading the statement.
    "too_long": "the text is longer than the companion reads (1 MiB of UTF-8)",
    "lex_error": "PostgreSQL's lexer rejects the text",
    "parse_error": "PostgreSQL's parser rejects the text, or it nests deeper than is read safely",
    "no_statement": "the text holds no statement",
    "multiple_statements": "the text holds more than one statement",
    "not_a_select": "the statement is not one plain SELECT",
    "too_complex": (
        "the generated count would be too long (nested NULLIF, BETWEEN or CASE repeat their"
        " operands), or the statement reads more tables than a count may"
    ),
    # Clauses and FROM.
    "clause": (
        "the statement uses a clause outside the policy's grammar (GROUP BY, HAVING, WINDOW,"
        " ORDER BY, DISTINCT, LIMIT/OFFSET, locking, WITH, INTO, set operations, VALUES)"
    ),
    "relation_not_in_policy": (
        "the statement reads a relation the policy does not name (system catalogs and"
        " views included)"
    ),
    "ambiguous_relation": "an unqualified table name matches policy tables in several schemas",
    "from_item": (
        "a FROM item outside the grammar (LATERAL, a function, ROWS FROM, TABLESAMPLE,"
        " VALUES, a JSON table)"
    ),
    "join_kind": "a join other than an inner or left join with an ON condition",
    "no_protected_table": "the statement reads no protected table",
    "units_not_tied": (
        "two references to protected tables are not tied by a top-level equality of their"
        " unit columns"
    ),
    "public_join_not_unique": (
        "a public table is not joined by equality on a unique key (primary key or unique"
        " constraint) its catalog declares"
    ),
    "sensitivity_too_large": "K, the product of k over the protected references, is above 10000",
    # Names and types.
    "unknown_column": "a column reference names no column of the statement's relations",
    "ambiguous_column": "a column reference matches columns of several relations",
    "duplicate_alias": "two FROM items share one name",
    "column_type": (
        "a column is not of a built-in scalar type with a deterministic collation (arrays,"
        " ranges, composites, user types, whole-row references)"
    ),
    "type_mismatch": ("operands do not have one type, or would be cast along a cast that can fail"),
    # Expressions.
    "expression": (
        "an expression outside the grammar (arithmetic, regular expressions, sublinks,"
        " aggregates, window functions, parameters, subscripts, ...)"
    ),
    "function": "a function outside the policy's short list of functions that cannot fail",
    "literal": "a literal that does not convert to its type without error, or has no type",
    "cast": "a cast on anything but a literal, a cast of a cast, or to a type outside the grammar",
    "like_pattern": (
        "a LIKE/ILIKE pattern that is not a literal, has an ESCAPE clause or ends in an"
        " unpaired backslash"
    ),
    "collation": (
        "a COLLATE clause, or an operation the column's collation cannot run without a"
        " data-dependent failure"
    ),
}


class PolicyRefusal(ValueError):
    """A statement or a policy refused before anything is charged.

    ``reason`` is a key of ``POLICY_REASONS``; ``detail`` names the construct,
    with the statement's own text or catalog names and never data.
    """

    def __init__(self, reason: str, detail: str = "") -> None:
        if reason not in POLICY_REASONS:
            raise KeyError(reason)
        self.reason = reason
        self.detail = detail or POLICY_REASONS[reason]
        super().__init__(f"policy refused ({reason}): {self.detail}")


class FrozenMap(Mapping[str, Any]):
    """A read-only mapping, sorted by key, hashable and comparable."""

    __slots__ = ("_items", "_index")

    def __init__(self, items: Mapping[str, Any] | None = None) -> None:
        pairs = tuple(sorted((items or {}).items(), key=lambda pair: pair[0]))
        self._items = pairs
        self._index = dict(pairs)

    def __getitem__(self, key: str) -> Any:
        return self._index[key]

    def __iter__(self) -> Iterator[str]:
        return (key for key, _ in self._items)

    def __len__(self) -> int:
        return len(self._items)

    def __hash__(self) -> int:
        return hash(self._items)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, FrozenMap):
            return self._items == other._items
        if isinstance(other, Mapping):
            return self._index == dict(other)
        return NotImplemented

    def __repr__(self) -> str:
        return f"{{{', '.join(f'{key!r}: {value!r}' for key, value in self._items)}}}"


def _invalid(detail: str) -> PolicyRefusal:
    return PolicyRefusal("invalid_policy", detail)


def _check_name(what: str, name: object, *, qualified: bool) -> str:
    if type(name) is not str:
        raise _invalid(f"{what} must be a str, not {type(name).__name__}")
    parts = name.split(".") if qualified else [name]
    if qualified and len(parts) != 2:
        raise _invalid(f"{what} {name!r} must be schema-qualified as schema.table")
    for part in parts:
        if not part or "\0" in part or '"' in part:
            raise _invalid(f"{what} {name!r} has an empty part, a NUL or a double quote")
        if len(part.encode("utf-8", "surrogatepass")) > MAX_NAME_BYTES:
            raise _invalid(f"{what} {name!r} has a part longer than {MAX_NAME_BYTES} bytes")
        try:
            part.encode("utf-8")
        except UnicodeEncodeError:
            raise _invalid(f"{what} {name!r} is not valid UTF-8") from None
    return name


@dataclass(frozen=True, slots=True)
class Unit:
    """A protected table's privacy unit: ``column``, NOT NULL, names the person
    a row belongs to; ``max_rows`` (k) is the most rows per unit that count."""

    column: str
    max_rows: int

    def __post_init__(self) -> None:
        _check_name("Unit: column", self.column, qualified=False)
        if type(self.max_rows) is not int or not 1 <= self.max_rows <= MAX_ROWS:
            raise _invalid(f"Unit: max_rows must be an int in 1..{MAX_ROWS}, not {self.max_rows!r}")


@dataclass(frozen=True, slots=True)
class Policy:
    """The owner's policy: the protected tables with their units, the public
    tables, and the statement timeout of every count. Every other relation is
    refused. Names are ``schema.table``, as the catalog spells them."""

    protected: Mapping[str, Unit]
    public: tuple[str, ...] = ()
    statement_timeout_ms: int = 5000

    def __post_init__(self) -> None:
        if not isinstance(self.protected, Mapping):
            raise _invalid(
                f"Policy: protected must be a mapping, not {type(self.protected).__name__}"
            )
        for name, unit in self.protected.items():
            _check_name("Policy: protected table", name, qualified=True)
            if not isinstance(unit, Unit):
                raise _invalid(
                    f"Policy: protected[{name!r}] must be a Unit, not {type(unit).__name__}"
                )
        if isinstance(self.public, str) or not isinstance(self.public, (tuple, list)):
            raise _invalid(
                f"Policy: public must be a tuple of names, not {type(self.public).__name__}"
            )
        for name in self.public:
            _check_name("Policy: public table", name, qualified=True)
        if len(set(self.public)) != len(self.public):
            raise _invalid("Policy: a public table is named twice")
        both = sorted(set(self.public) & set(self.protected))
        if both:
            raise _invalid(f"Policy: {', '.join(both)} is both protected and public")
        timeout = self.statement_timeout_ms
        if type(timeout) is not int or not 1 <= timeout <= MAX_TIMEOUT_MS:
            raise _invalid(
                f"Policy: statement_timeout_ms must be an int in 1..{MAX_TIMEOUT_MS},"
                f" not {timeout!r}"
            )
        object.__setattr__(self, "protected", FrozenMap(self.protected))
        object.__setattr__(self, "public", tuple(sorted(self.public)))

    def sensitivity(self, sql: str, connection: object) -> int:
        """K for ``sql`` under this policy: the sensitivity its count is
        charged at, the product of k over its references to protected
        tables. Reads the catalog's definitions of the policy's tables on
        ``connection`` (never their data) and checks ``sql`` against the
        grammar; nothing of ``sql`` reaches the server, nothing is charged.
        PolicyRefusal for a statement outside the grammar."""
        from . import bind, count_query

        return count_query(bind(self, connection), sql).k

    def to_json(self) -> str:
        """The policy as canonical JSON: sorted keys, no blanks, ASCII only."""
        return json.dumps(
            {
                "protected": {
                    name: {"column": unit.column, "max_rows": unit.max_rows}
                    for name, unit in self.protected.items()
                },
                "public": list(self.public),
                "statement_timeout_ms": self.statement_timeout_ms,
            },
            sort_keys=True,
            separators=(",", ":"),
            ensure_ascii=True,
        )

    @classmethod
    def from_json(cls, text: str) -> Policy:
        """The policy ``to_json`` wrote. PolicyRefusal ("invalid_policy") for
        anything else."""
        try:
            data = json.loads(text)
        except (TypeError, ValueError, RecursionError):
            raise _invalid("Policy.from_json: the text is not JSON") from None
        if not isinstance(data, dict) or set(data) != {
            "protected",
            "public",
            "statement_timeout_ms",
        }:
            raise _invalid(
                "Policy.from_json: expected an object with protected, public and"
                " statement_timeout_ms"
            )
        protected = data["protected"]
        if not isinstance(protected, dict):
            raise _invalid("Policy.from_json: protected must be an object")
        units: dict[str, Unit] = {}
        for name, unit in protected.items():
            if not isinstance(unit, dict) or set(unit) != {"column", "max_rows"}:
                raise _invalid(
                    f"Policy.from_json: protected[{name!r}] must be an object with column"
                    " and max_rows"
                )
            units[name] = Unit(unit["column"], unit["max_rows"])
        public = data["public"]
        if not isinstance(public, list):
            raise _invalid("Policy.from_json: public must be a list")
        return cls(units, tuple(public), data["statement_timeout_ms"])


@dataclass(frozen=True, slots=True)
class Column:
    """A column of a bound table, as the catalog defines it. ``collation`` is
    the collation's OID (0 for a type without one); ``deterministic`` is
    False for a nondeterministic collation; ``c_ctype`` says the collation
    folds case bytewise (C or POSIX, or the default one of a C database)."""

    name: str
    type_oid: int
    typmod: int
    collation: int
    deterministic: bool
    c_ctype: bool
    not_null: bool


@dataclass(frozen=True, slots=True)
class BoundTable:
    """A policy table resolved in the catalog: its OID, its columns, the sets
    of columns declared unique (primary key or unique constraint, without a
    predicate or expressions) and, for a protected table, its unit.
    ``partitioned`` tells a partitioned table (whose partitions hold its
    rows) from an ordinary one (read ``ONLY``: a table that inherits from it
    has keys and units of its own)."""

    name: str  # "schema.table"
    oid: int
    columns: Mapping[str, Column]
    unique_keys: tuple[frozenset[str], ...]
    unit: Unit | None = None
    partitioned: bool = False

    @property
    def schema(self) -> str:
        return self.name.split(".", 1)[0]

    @property
    def table(self) -> str:
        return self.name.split(".", 1)[1]


@dataclass(frozen=True, slots=True)
class BoundPolicy:
    """A policy bound to one database: its name and system identifier, and
    every policy table resolved (definitions only, never data)."""

    policy: Policy
    database: str
    system_identifier: int
    tables: Mapping[str, BoundTable] = field(default_factory=FrozenMap)
    #: Whether the database's default collation folds case bytewise (C/POSIX).
    default_c_ctype: bool = False

    @property
    def oids(self) -> Mapping[str, int]:
        """Each policy table's OID, by name."""
        return {name: table.oid for name, table in self.tables.items()}


@dataclass(frozen=True, slots=True)
class CountQuery:
    """The one statement generated from a checked statement.

    ``sql`` returns one row of one column: the bounded count as text of
    ``COUNT_WIDTH`` digits. Every relation, type, function and operator in it
    is schema-qualified; it is meant to run under ``search_path =
    pg_catalog, pg_temp``. ``k`` is K, the product of k over every reference
    to a protected table; ``tables`` the OIDs the statement reads.
    """

    sql: bytes
    k: int
    tables: tuple[int, ...]


#: The width of the count's text: 20 digits hold every bigint.
COUNT_WIDTH: Final = 20
