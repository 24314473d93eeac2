"""The grammar check of a statement under a policy, and the bounded count
generated from the checked tree.

The statement is read by PostgreSQL's own parser (the ``_pg`` door), every
relation, column and operand type is resolved from the bound catalog, and
the count is written afresh from what was checked: the author's text never
reaches the server. Every type, function and operator in the generated SQL
is named in pg_catalog (``OPERATOR(pg_catalog.=)``, ``CAST(... AS
pg_catalog.int4)``), so no object of another schema can stand in for it.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, replace
from typing import Any, Final

from .. import _pg
from ._catalog import C_COLLATIONS, DEFAULT_COLLATION, TYPE_NAMES
from ._expr import (
    _E,
    _fill,
    _ident,
    _only,
    _refuse,
    _strings,
)
from ._generate import _Conjunct, _generate, _Out, _Query, _Ref, _Source, _State
from ._grammar import MAX_DEPTH, Expressions
from ._types import MAX_ROWS, BoundPolicy, CountQuery

#: The most references to tables (policy tables, each time it is named) one
#: statement may make.
MAX_REFERENCES: Final = 64


@dataclass
class _Item:
    """A FROM item checked: the names it offers, its SQL, the units of the
    protected references in it and every reference in it."""

    sources: list[_Source]
    sql: str
    units: dict[int, _E]  # protected reference -> its unit at this level
    refs: set[int]


def count_query(bound: BoundPolicy, sql: str) -> CountQuery:
    """The bounded count of ``sql`` under ``bound``'s policy, or PolicyRefusal.

    Pure: reads the statement with the parser and the bound catalog only.
    """
    if not isinstance(bound, BoundPolicy):
        raise TypeError(f"count_query: bound must be a BoundPolicy, not {type(bound).__name__}")
    if not isinstance(sql, str):
        raise TypeError(f"count_query: sql must be a str, not {type(sql).__name__}")
    tree, statement = _parse(sql)
    collations = {DEFAULT_COLLATION: bound.default_c_ctype} | {c: True for c in C_COLLATIONS}
    for table in bound.tables.values():
        for column in table.columns.values():
            if column.collation:
                collations.setdefault(column.collation, column.c_ctype)
    _check_k(bound, tree)
    state = _State(bound, collations)
    checker = _Checker(state)
    top = checker.query(statement, nullable=False, depth=0, top=True)
    return _generate(state, top)


def _parse(sql: str) -> tuple[str, dict[str, Any]]:
    try:
        text = sql.encode("utf-8")
    except UnicodeEncodeError:
        raise _refuse("lex_error", "the text is not valid UTF-8") from None
    if len(text) > _pg.MAX_BYTES:
        raise _refuse("too_long", f"the text is {len(text)} bytes of UTF-8")
    try:
        _pg.scan(text)
    except _pg.LexError as exc:
        raise _refuse("lex_error", exc.message) from None
    try:
        tree = _pg.decode_tree(text)
        statements = tree.statements
    except _pg.SqlSyntaxError as exc:
        raise _refuse("parse_error", exc.message) from None
    if not statements:
        raise _refuse("no_statement", "the text holds no statement")
    if len(statements) > 1:
        raise _refuse("multiple_statements", f"the text holds {len(statements)} statements")
    kind, body = _only(statements[0])
    if kind != "SelectStmt":
        raise _refuse("not_a_select", f"the statement is a {kind}, not a SELECT")
    return tree.text, dict(body)


# A RangeVar in libpg_query's JSON: its fields come in a fixed order, and a
# string holds no unescaped '"'.
_RANGE_VAR = re.compile(
    r'"RangeVar":\{(?:"catalogname":"(?:[^"\\]|\\.)*",)?'
    r'(?:"schemaname":("(?:[^"\\]|\\.)*"),)?"relname":("(?:[^"\\]|\\.)*")'
)


def _check_k(bound: BoundPolicy, tree: str) -> None:
    """Refuses a statement whose K, the product of k over every reference to
    a protected table anywhere in it, is above MAX_ROWS, naming K, before
    anything else of it is checked."""
    by_name: dict[str, list[int]] = {}
    for table in bound.tables.values():
        if table.unit is not None:
            by_name.setdefault(table.table, []).append(table.unit.max_rows)
    k = 1
    for match in _RANGE_VAR.finditer(tree):
        schema = None if match.group(1) is None else json.loads(match.group(1))
        relname = json.loads(match.group(2))
        if schema is not None:
            found = bound.tables.get(f"{schema}.{relname}")
            k *= 1 if found is None or found.unit is None else found.unit.max_rows
        elif len(by_name.get(relname, [])) == 1:
            k *= by_name[relname][0]
        if k > 10**18:
            break
    if k > MAX_ROWS:
        shown = str(k) if k <= 10**18 else "above 10^18"
        raise _refuse(
            "sensitivity_too_large",
            f"K, the product of k over the references to protected tables, is {shown},"
            f" above {MAX_ROWS}",
        )


_CLAUSES: Final = {
    "distinctClause": "DISTINCT",
    "intoClause": "SELECT INTO",
    "groupClause": "GROUP BY",
    "groupDistinct": "GROUP BY DISTINCT",
    "havingClause": "HAVING",
    "windowClause": "WINDOW",
    "valuesLists": "VALUES",
    "sortClause": "ORDER BY",
    "limitOffset": "OFFSET",
    "limitCount": "LIMIT",
    "lockingClause": "a locking clause (FOR UPDATE/SHARE)",
    "withClause": "WITH (a CTE)",
    "larg": "a set operation (UNION, INTERSECT, EXCEPT)",
}


class _Checker:
    def __init__(self, state: _State) -> None:
        self.state = state
        self.expressions = Expressions(state.collations)
        self.boolean = self.expressions.boolean
        self.expr = self.expressions.expr

    # FROM -------------------------------------------------------------------

    def query(self, stmt: dict[str, Any], *, nullable: bool, depth: int, top: bool) -> _Query:
        if depth > MAX_DEPTH:
            raise _refuse("expression", f"the statement nests deeper than {MAX_DEPTH} levels")
        for key, name in _CLAUSES.items():
            if stmt.get(key):
                reason = "clause"
                raise _refuse(reason, f"{name} is outside the policy's grammar")
        if stmt.get("op", "SETOP_NONE") != "SETOP_NONE":
            raise _refuse("clause", "a set operation (UNION, INTERSECT, EXCEPT)")
        items = [self.from_item(item, nullable, depth + 1) for item in stmt.get("fromClause", [])]
        sources = [source for item in items for source in item.sources]
        names = [source.name for source in sources]
        for name in names:
            if names.count(name) > 1:
                raise _refuse("duplicate_alias", f"the name {name} is given to two FROM items")
        where = None
        if "whereClause" in stmt:
            where = self.boolean(stmt["whereClause"], sources, depth + 1)
            self.conjuncts(where, None)
        outputs: list[_Out] = []
        for target in stmt.get("targetList", []):
            kind, body = _only(target)
            if kind != "ResTarget":
                raise _refuse("expression", "a target the check cannot read")
            outputs.extend(self.target(body, sources, depth + 1))
        if top and not any(ref.table.unit for ref in self.state.refs):
            raise _refuse("no_protected_table", "the statement reads no protected table")
        units: dict[int, _E] = {}
        refs: set[int] = set()
        for item in items:
            units.update(item.units)
            refs |= item.refs
        return _Query(
            ", ".join(item.sql for item in items),
            None if where is None else where.sql,
            outputs,
            units,
            refs,
        )

    def from_item(self, node: dict[str, Any], nullable: bool, depth: int) -> _Item:
        if depth > MAX_DEPTH:
            raise _refuse("expression", f"the statement nests deeper than {MAX_DEPTH} levels")
        kind, body = _only(node)
        if kind == "RangeVar":
            return self.table(body, nullable)
        if kind == "RangeSubselect":
            return self.subquery(body, nullable, depth)
        if kind == "JoinExpr":
            return self.join(body, nullable, depth)
        names = {
            "RangeFunction": "a function in FROM (or ROWS FROM)",
            "RangeTableSample": "TABLESAMPLE",
            "RangeTableFunc": "XMLTABLE",
            "JsonTable": "JSON_TABLE",
        }
        raise _refuse("from_item", f"{names.get(kind, kind)} is outside the policy's grammar")

    def table(self, body: dict[str, Any], nullable: bool) -> _Item:
        relname = body.get("relname", "")
        schema = body.get("schemaname")
        shown = relname if schema is None else f"{schema}.{relname}"
        if body.get("catalogname") is not None:
            raise _refuse(
                "relation_not_in_policy", f"{body['catalogname']}.{shown} names a database"
            )
        tables = self.state.bound.tables
        if schema is not None:
            found = [shown] if shown in tables else []
        else:
            found = [name for name, t in tables.items() if t.table == relname]
        if not found:
            system = (schema in ("pg_catalog", "information_schema")) or relname.startswith("pg_")
            what = "the system catalog or view" if system else "the relation"
            raise _refuse("relation_not_in_policy", f"{what} {shown} is not in the policy")
        if len(found) > 1:
            raise _refuse("ambiguous_relation", f"{relname} names {', '.join(found)}; qualify it")
        table = tables[found[0]]
        alias = body.get("alias")
        if alias is not None and alias.get("colnames"):
            raise _refuse("from_item", f"column aliases on {shown}")
        if len(self.state.refs) >= MAX_REFERENCES:
            # The join rules' checks grow with a power of the references, and
            # so does the server's planning after the charge.
            raise _refuse("too_complex", f"more than {MAX_REFERENCES} table references")
        ref = _Ref(len(self.state.refs), table, nullable)
        self.state.refs.append(ref)
        if table.unit is not None:
            k = self.state.k * table.unit.max_rows
            self.state.k = k
            if k > MAX_ROWS:
                raise _refuse(
                    "sensitivity_too_large",
                    f"K, the product of k over the protected references, is at least {k},"
                    f" above {MAX_ROWS}",
                )
        name = alias["aliasname"] if alias is not None else relname
        alias_sql = f"r{ref.id}"
        columns: list[_Out] = []
        for column in table.columns.values():
            type_name = TYPE_NAMES.get(column.type_oid)
            if type_name is None:
                columns.append(_Out(column.name, None, "is not of a built-in scalar type"))
                continue
            if not column.deterministic:
                columns.append(_Out(column.name, None, "has a nondeterministic collation"))
                continue
            is_unit = table.unit is not None and column.name == table.unit.column
            columns.append(
                _Out(
                    column.name,
                    _E(
                        f"{alias_sql}.{_ident(column.name)}",
                        type_name,
                        column.collation,
                        frozenset({ref.id}),
                        unit=ref.id if is_unit else None,
                        origin=(ref.id, column.name),
                    ),
                )
            )
        units = {}
        if table.unit is not None:
            out = next(c for c in columns if c.name == table.unit.column)
            if out.expr is None:
                raise _refuse("unit_column_type", f"the unit column of {table.name} {out.why}")
            units[ref.id] = out.expr
        # An ordinary table's own rows only: the rows of a table inheriting
        # from it are under none of its keys and need not have its unit.
        only = "" if table.partitioned and body.get("inh", False) else "ONLY "
        sql = f"{only}{_ident(table.schema)}.{_ident(table.table)} AS {alias_sql}"
        return _Item([_Source(name, columns, table.name)], sql, units, {ref.id})

    def subquery(self, body: dict[str, Any], nullable: bool, depth: int) -> _Item:
        if body.get("lateral"):
            raise _refuse("from_item", "LATERAL is outside the policy's grammar")
        alias = body.get("alias")
        if alias is None:
            raise _refuse("from_item", "a subquery in FROM needs an alias")
        if alias.get("colnames"):
            raise _refuse("from_item", f"column aliases on the subquery {alias['aliasname']}")
        kind, inner = _only(body.get("subquery", {}))
        if kind != "SelectStmt":
            raise _refuse("from_item", "a subquery in FROM that is not a SELECT")
        query = self.query(inner, nullable=nullable, depth=depth + 1, top=False)
        self.state.subqueries += 1
        alias_sql = f"s{self.state.subqueries}"
        parts: list[str] = []
        columns: list[_Out] = []
        for n, out in enumerate(query.outputs):
            if out.expr is None:
                columns.append(out)
                continue
            parts.append(f"{out.expr.sql} AS c{n}")
            columns.append(
                _Out(out.name, replace(out.expr, sql=f"{alias_sql}.c{n}", eq=None, conj=None))
            )
        units: dict[int, _E] = {}
        for ref_id, unit in query.units.items():
            parts.append(f"{unit.sql} AS u{ref_id}")
            units[ref_id] = replace(unit, sql=f"{alias_sql}.u{ref_id}")
        where = "" if query.where is None else f" WHERE {query.where}"
        sql = f"(SELECT {', '.join(parts)} FROM {query.from_sql}{where}) AS {alias_sql}"
        return _Item([_Source(alias["aliasname"], columns)], sql, units, query.refs)

    def join(self, body: dict[str, Any], nullable: bool, depth: int) -> _Item:
        jointype = body.get("jointype")
        if body.get("isNatural"):
            raise _refuse("join_kind", "NATURAL JOIN is outside the policy's grammar")
        if body.get("usingClause"):
            raise _refuse("join_kind", "JOIN ... USING is outside the policy's grammar")
        if body.get("alias") or body.get("join_using_alias"):
            raise _refuse("from_item", "an alias on a join")
        if jointype not in ("JOIN_INNER", "JOIN_LEFT"):
            names = {"JOIN_RIGHT": "RIGHT JOIN", "JOIN_FULL": "FULL JOIN"}
            raise _refuse(
                "join_kind", f"{names.get(str(jointype), jointype)} is not an inner or left join"
            )
        if "quals" not in body:
            raise _refuse("join_kind", "a join without an ON condition (CROSS JOIN)")
        left = self.from_item(body["larg"], nullable, depth + 1)
        is_left = jointype == "JOIN_LEFT"
        right = self.from_item(body["rarg"], nullable or is_left, depth + 1)
        sources = left.sources + right.sources
        on = self.boolean(body["quals"], sources, depth + 1)
        self.conjuncts(on, frozenset(right.refs) if is_left else None)
        word = "LEFT JOIN" if is_left else "INNER JOIN"
        return _Item(
            sources,
            f"({left.sql} {word} {right.sql} ON {on.sql})",
            left.units | right.units,
            left.refs | right.refs,
        )

    def conjuncts(self, expr: _E, nullable_side: frozenset[int] | None) -> None:
        stack = [expr]
        while stack:
            e = stack.pop()
            if e.conj is not None:
                stack.extend(e.conj)
            elif e.eq is not None:
                self.state.conjuncts.append(_Conjunct(e.eq[0], e.eq[1], nullable_side))

    def target(self, body: dict[str, Any], sources: list[_Source], depth: int) -> list[_Out]:
        kind, value = _only(body.get("val", {}))
        if kind == "ColumnRef" and value.get("fields") and "A_Star" in value["fields"][-1]:
            names = _strings(value["fields"][:-1])
            if not names:
                return [c for source in sources for c in source.columns]
            if len(names) != 1:
                raise _refuse("expression", f"{'.'.join(names)}.* names no FROM item")
            for source in sources:
                if source.name == names[0]:
                    return list(source.columns)
            raise _refuse("unknown_column", f"{names[0]}.* names no FROM item")
        expr = self.expr(body["val"], sources, depth)
        if expr.type is None:
            if expr.default is None:
                raise _refuse("literal", "a target whose type cannot be told")
            expr = _fill(expr, expr.default)
        name = body.get("name")
        if name is None:
            if kind == "ColumnRef":
                name = _strings(value["fields"])[-1]
            elif kind == "FuncCall":
                name = _strings(value["funcname"])[-1]
            elif kind == "CaseExpr":
                name = "case"
            elif kind == "CoalesceExpr":
                name = "coalesce"
            else:
                name = "?column?"
        return [_Out(name, replace(expr, eq=None, conj=None))]

    # Expressions ---------------------------------------------------------------
