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

from collections.abc import Callable, Iterable
from dataclasses import dataclass, field, replace
from typing import Any, Final

from .. import _pg
from ._catalog import C_COLLATIONS, DEFAULT_COLLATION, TYPE_NAMES
from ._literals import TEXT_TYPES, TYPE_ALIASES, common, literal, reaches
from ._types import COUNT_WIDTH, MAX_ROWS, BoundPolicy, BoundTable, CountQuery, PolicyRefusal

#: Nesting of expressions and FROM items read, well within the interpreter's
#: recursion limit.
MAX_DEPTH: Final = 100

_COMPARISONS: Final = {"=": "=", "<>": "<>", "!=": "<>", "<": "<", "<=": "<=", ">": ">", ">=": ">="}
_LIKE: Final = {"~~": "LIKE", "!~~": "NOT LIKE", "~~*": "ILIKE", "!~~*": "NOT ILIKE"}
_ARITHMETIC: Final = frozenset({"+", "-", "*", "/", "%", "^", "|/", "||/", "@", "!"})
_REGEX: Final = frozenset({"~", "~*", "!~", "!~*", "~~~", "SIMILAR TO"})
#: Functions no argument can make fail (see docs/policy.md): name -> result type.
#: lower/upper only where the collation folds case bytewise.
_FUNCTIONS: Final = {
    "length": "int4",
    "char_length": "int4",
    "character_length": "int4",
    "octet_length": "int4",
    "lower": "text",
    "upper": "text",
}
_AGGREGATES: Final = frozenset(
    {
        "count",
        "sum",
        "avg",
        "min",
        "max",
        "string_agg",
        "array_agg",
        "bool_and",
        "bool_or",
        "every",
        "json_agg",
        "jsonb_agg",
        "xmlagg",
        "stddev",
        "variance",
    }
)
_SET_RETURNING: Final = frozenset(
    {"generate_series", "unnest", "generate_subscripts", "json_each", "jsonb_each"}
)


def _refuse(reason: str, detail: str) -> PolicyRefusal:
    return PolicyRefusal(reason, detail)


def _ident(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _only(node: dict[str, Any]) -> tuple[str, Any]:
    """The one (node name, fields) pair of a JSON node."""
    if not isinstance(node, dict) or len(node) != 1:
        raise _refuse("expression", "an expression the check cannot read")
    ((kind, body),) = node.items()
    return kind, body


def _strings(items: Iterable[Any]) -> list[str]:
    out = []
    for item in items:
        kind, body = _only(item)
        if kind != "String":
            raise _refuse("expression", "a name the check cannot read")
        out.append(body.get("sval", ""))
    return out


@dataclass(frozen=True)
class _E:
    """A checked expression: its SQL, its type (None for a literal still
    waiting for the type of what it meets), collation and what it reads."""

    sql: str
    type: str | None
    coll: int = 0
    refs: frozenset[int] = frozenset()
    unit: int | None = None  # a protected reference whose unit column this is
    origin: tuple[int, str] | None = None  # (reference, column) of a bare column
    fill: Callable[[str], _E] | None = None
    default: str | None = None  # the type the server gives an untyped literal
    literal: tuple[str, Any] | None = None  # (kind, value) of an uncast literal
    eq: tuple[_E, _E] | None = None  # an equality's two operands
    conj: tuple[_E, ...] | None = None  # an AND's operands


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
class _Item:
    sources: list[_Source]
    sql: str
    units: dict[int, _E]  # protected reference -> its unit at this level
    refs: set[int]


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


def count_query(bound: BoundPolicy, sql: str) -> CountQuery:
    """The bounded count of ``sql`` under ``bound``'s policy, or PolicyRefusal.

    Pure: reads the statement with the parser and the bound catalog only.
    """
    if not isinstance(bound, BoundPolicy):
        raise TypeError(f"count_query: bound must be a BoundPolicy, not {type(bound).__name__}")
    if not isinstance(sql, str):
        raise TypeError(f"count_query: sql must be a str, not {type(sql).__name__}")
    statement = _parse(sql)
    collations = {DEFAULT_COLLATION: bound.default_c_ctype} | {c: True for c in C_COLLATIONS}
    for table in bound.tables.values():
        for column in table.columns.values():
            if column.collation:
                collations.setdefault(column.collation, column.c_ctype)
    _check_k(bound, statement)
    state = _State(bound, collations)
    checker = _Checker(state)
    top = checker.query(statement, nullable=False, depth=0, top=True)
    return _generate(state, top)


def _parse(sql: str) -> dict[str, Any]:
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
        statements = _pg.decode_tree(text).statements
    except _pg.SqlSyntaxError as exc:
        raise _refuse("parse_error", exc.message) from None
    if not statements:
        raise _refuse("no_statement", "the text holds no statement")
    if len(statements) > 1:
        raise _refuse("multiple_statements", f"the text holds {len(statements)} statements")
    kind, body = _only(statements[0])
    if kind != "SelectStmt":
        raise _refuse("not_a_select", f"the statement is a {kind}, not a SELECT")
    return dict(body)


def _check_k(bound: BoundPolicy, statement: dict[str, Any]) -> None:
    """Refuses a statement whose K, the product of k over every reference to
    a protected table anywhere in it, is above MAX_ROWS, naming K, before
    anything else of it is checked."""
    by_name: dict[str, list[int]] = {}
    for table in bound.tables.values():
        if table.unit is not None:
            by_name.setdefault(table.table, []).append(table.unit.max_rows)
    k = 1
    stack: list[Any] = [statement]
    while stack and k <= 10**18:
        node = stack.pop()
        if isinstance(node, list):
            stack.extend(node)
        elif isinstance(node, dict):
            body = node.get("RangeVar")
            if isinstance(body, dict):
                schema, relname = body.get("schemaname"), body.get("relname", "")
                unit = None
                if schema is not None:
                    table = bound.tables.get(f"{schema}.{relname}")
                    unit = None if table is None else table.unit
                    k *= 1 if unit is None else unit.max_rows
                elif len(by_name.get(relname, [])) == 1:
                    k *= by_name[relname][0]
            else:
                stack.extend(node.values())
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
        only = "" if body.get("inh", False) else "ONLY "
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
                "join_kind", f"{names.get(jointype, jointype)} is not an inner or left join"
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

    def boolean(self, node: dict[str, Any], sources: list[_Source], depth: int) -> _E:
        expr = self.expr(node, sources, depth)
        if expr.type is None:
            expr = _fill(expr, "bool")
        if expr.type != "bool":
            raise _refuse("type_mismatch", f"a condition of type {expr.type}, not boolean")
        return expr

    def column(self, body: dict[str, Any], sources: list[_Source]) -> _E:
        fields = body.get("fields", [])
        if any("A_Star" in f for f in fields):
            raise _refuse("expression", "a whole-row reference (*) in an expression")
        names = _strings(fields)
        if len(names) == 1:
            found = [c for s in sources for c in s.columns if c.name == names[0]]
        elif len(names) == 2:
            found = [
                c for s in sources if s.name == names[0] for c in s.columns if c.name == names[1]
            ]
            if not any(s.name == names[0] for s in sources):
                if any(s.name == names[1] for s in sources):
                    raise _refuse("column_type", f"{'.'.join(names)}: a whole-row reference")
                raise _refuse("unknown_column", f"{'.'.join(names)} names no FROM item")
        else:
            raise _refuse("expression", f"the qualified column reference {'.'.join(names)}")
        shown = ".".join(names)
        if not found:
            if len(names) == 1 and any(s.name == names[0] for s in sources):
                raise _refuse("column_type", f"{shown}: a whole-row reference")
            raise _refuse("unknown_column", f"{shown} names no column of the FROM items")
        if len(found) > 1:
            raise _refuse("ambiguous_column", f"{shown} matches several columns")
        if found[0].expr is None:
            raise _refuse("column_type", f"the column {shown} {found[0].why}")
        return found[0].expr

    def expr(self, node: dict[str, Any], sources: list[_Source], depth: int) -> _E:
        if depth > MAX_DEPTH:
            raise _refuse("expression", f"the statement nests deeper than {MAX_DEPTH} levels")
        kind, body = _only(node)
        d = depth + 1
        if kind == "ColumnRef":
            return self.column(body, sources)
        if kind == "A_Const":
            return _constant(body)
        if kind == "TypeCast":
            return self.cast(body)
        if kind == "BoolExpr":
            return self.bool_expr(body, sources, d)
        if kind == "A_Expr":
            return self.a_expr(body, sources, d)
        if kind == "NullTest":
            arg = self.expr(body["arg"], sources, d)
            if arg.type is None:
                arg = _fill(arg, arg.default or "text")
            test = "IS NOT NULL" if body.get("nulltesttype") == "IS_NOT_NULL" else "IS NULL"
            return _E(f"({arg.sql} {test})", "bool", refs=arg.refs)
        if kind == "BooleanTest":
            arg = self.boolean(body["arg"], sources, d)
            test = body.get("booltesttype", "IS_TRUE")[3:].replace("_", " ")
            return _E(f"({arg.sql} IS {test})", "bool", refs=arg.refs)
        if kind == "CoalesceExpr":
            args = [self.expr(a, sources, d) for a in body.get("args", [])]
            return _combine(args, lambda es: f"COALESCE({', '.join(e.sql for e in es)})")
        if kind == "CaseExpr":
            return self.case(body, sources, d)
        if kind == "FuncCall":
            return self.function(body, sources, d)
        if kind == "SubLink":
            what = body.get("subLinkType", "").removesuffix("_SUBLINK").replace("_", " ")
            raise _refuse("expression", f"a sublink ({what} subquery) is outside the grammar")
        if kind == "CollateClause":
            raise _refuse("collation", "a COLLATE clause is outside the policy's grammar")
        names = {
            "ParamRef": "a parameter ($n)",
            "A_Indirection": "a subscript or field selection",
            "A_ArrayExpr": "an ARRAY constructor",
            "RowExpr": "a row constructor",
            "MinMaxExpr": "GREATEST/LEAST",
            "SQLValueFunction": "a function such as CURRENT_DATE or CURRENT_USER",
            "GroupingFunc": "GROUPING",
            "XmlExpr": "an XML expression",
            "XmlSerialize": "XMLSERIALIZE",
        }
        raise _refuse("expression", f"{names.get(kind, kind)} is outside the policy's grammar")

    def cast(self, body: dict[str, Any]) -> _E:
        type_name = _type_name(body.get("typeName", {}))
        arg_kind, arg = _only(body.get("arg", {}))
        if arg_kind == "TypeCast":
            raise _refuse("cast", "a cast of a cast")
        if arg_kind != "A_Const":
            raise _refuse("cast", "a cast of anything but a literal (a column, an expression)")
        const = _constant(arg)
        assert const.literal is not None
        kind, value = const.literal
        return _E(literal(kind, value, type_name), type_name, _collation_of(type_name))

    def bool_expr(self, body: dict[str, Any], sources: list[_Source], depth: int) -> _E:
        op = body.get("boolop")
        args = [self.boolean(a, sources, depth) for a in body.get("args", [])]
        refs = frozenset().union(*(a.refs for a in args))
        if op == "NOT_EXPR":
            return _E(f"(NOT {args[0].sql})", "bool", refs=refs)
        word = " AND " if op == "AND_EXPR" else " OR "
        sql = "(" + word.join(a.sql for a in args) + ")"
        return _E(sql, "bool", refs=refs, conj=tuple(args) if op == "AND_EXPR" else None)

    def a_expr(self, body: dict[str, Any], sources: list[_Source], depth: int) -> _E:
        kind = body.get("kind")
        names = _strings(body.get("name", []))
        op = names[-1] if names else ""
        if len(names) > 1 and names[0] != "pg_catalog":
            raise _refuse("expression", f"the operator {'.'.join(names)} of another schema")
        if kind == "AEXPR_OP":
            if "lexpr" not in body or op not in _COMPARISONS:
                if op in _ARITHMETIC or "lexpr" not in body:
                    what = "arithmetic"
                elif op in _REGEX:
                    what = "a regular expression"
                else:
                    what = "an operator"
                raise _refuse("expression", f"{what} ({op}) is outside the policy's grammar")
            left = self.expr(body["lexpr"], sources, depth)
            right = self.expr(body["rexpr"], sources, depth)
            return self.compare(_COMPARISONS[op], left, right)
        if kind in ("AEXPR_LIKE", "AEXPR_ILIKE"):
            return self.like(op, body, sources, depth)
        if kind in ("AEXPR_BETWEEN", "AEXPR_NOT_BETWEEN"):
            value = self.expr(body["lexpr"], sources, depth)
            low, high = (self.expr(b, sources, depth) for b in _list(body["rexpr"]))
            value, low, high = _unify([value, low, high], "BETWEEN")
            ge = _operator(">=", value, low)
            le = _operator("<=", value, high)
            sql = f"({ge} AND {le})"
            if kind == "AEXPR_NOT_BETWEEN":
                sql = f"(NOT {sql})"
            return _E(sql, "bool", refs=value.refs | low.refs | high.refs)
        if kind == "AEXPR_IN":
            value = self.expr(body["lexpr"], sources, depth)
            items = []
            for item in _list(body["rexpr"]):
                item_kind, _ = _only(item)
                if item_kind not in ("A_Const", "TypeCast"):
                    raise _refuse("expression", "IN with anything but literals")
                items.append(self.expr(item, sources, depth))
            unified = _unify([value, *items], "IN")
            value, rest = unified[0], unified[1:]
            if op == "=":
                sql = "(" + " OR ".join(_operator("=", value, i) for i in rest) + ")"
            else:
                sql = "(" + " AND ".join(_operator("<>", value, i) for i in rest) + ")"
            return _E(sql, "bool", refs=value.refs)
        if kind == "AEXPR_NULLIF":
            left = self.expr(body["lexpr"], sources, depth)
            right = self.expr(body["rexpr"], sources, depth)
            if left.type is None and right.type is None:
                raise _refuse("literal", "NULLIF of two literals has no type the check can tell")
            left, right = _unify([left, right], "NULLIF")
            assert left.type is not None
            sql = (
                f"CASE WHEN {_operator('=', left, right)} THEN CAST(NULL AS"
                f" pg_catalog.{left.type}) ELSE {left.sql} END"
            )
            return _E(sql, left.type, _collate([left, right]), left.refs | right.refs)
        what = {
            "AEXPR_OP_ANY": "ANY (...)",
            "AEXPR_OP_ALL": "ALL (...)",
            "AEXPR_DISTINCT": "IS DISTINCT FROM",
            "AEXPR_NOT_DISTINCT": "IS NOT DISTINCT FROM",
            "AEXPR_SIMILAR": "SIMILAR TO (a regular expression)",
            "AEXPR_BETWEEN_SYM": "BETWEEN SYMMETRIC",
            "AEXPR_NOT_BETWEEN_SYM": "NOT BETWEEN SYMMETRIC",
        }.get(kind, str(kind))
        raise _refuse("expression", f"{what} is outside the policy's grammar")

    def compare(self, op: str, left: _E, right: _E) -> _E:
        if left.type is None and right.type is None:
            raise _refuse("literal", "a comparison of two literals has no type the check can tell")
        left, right = _unify([left, right], f"the comparison {op}")
        sql = _operator(op, left, right)
        result = _E(sql, "bool", refs=left.refs | right.refs)
        return replace(result, eq=(left, right)) if op == "=" else result

    def like(self, op: str, body: dict[str, Any], sources: list[_Source], depth: int) -> _E:
        if op not in _LIKE:
            raise _refuse("expression", f"the operator {op} is outside the policy's grammar")
        word = _LIKE[op]
        pattern_kind, pattern = _only(body["rexpr"])
        if pattern_kind == "FuncCall":
            raise _refuse("like_pattern", f"{word} with an ESCAPE clause")
        if pattern_kind != "A_Const" or "sval" not in pattern:
            raise _refuse("like_pattern", f"{word} with a pattern that is not a string literal")
        text = pattern["sval"].get("sval", "")
        i = 0
        while i < len(text):
            if text[i] == "\\":
                if i + 1 == len(text):
                    raise _refuse("like_pattern", f"a {word} pattern ends in an unpaired backslash")
                i += 1
            i += 1
        value = self.expr(body["lexpr"], sources, depth)
        if value.type is None:
            value = _fill(value, "text")
        if value.type not in TEXT_TYPES:
            raise _refuse("type_mismatch", f"{word} on a value of type {value.type}")
        if value.type == "varchar":
            value = _cast(value, "text")
        if "ILIKE" in word and not self.state.collations.get(value.coll or DEFAULT_COLLATION):
            raise _refuse(
                "collation",
                f"{word} on a collation that does not fold case bytewise (the server may fail"
                " on a long value)",
            )
        pattern_sql = literal("str", text, "text")
        sql = f"({value.sql} OPERATOR(pg_catalog.{op}) {pattern_sql})"
        return _E(sql, "bool", refs=value.refs)

    def case(self, body: dict[str, Any], sources: list[_Source], depth: int) -> _E:
        conditions: list[str] = []
        whens = [_only(w)[1] for w in body.get("args", [])]
        if "arg" in body:
            subject = self.expr(body["arg"], sources, depth)
            values = [self.expr(w["expr"], sources, depth) for w in whens]
            if subject.type is None and all(v.type is None for v in values):
                raise _refuse("literal", "a CASE of literals has no type the check can tell")
            subject, *values = _unify([subject, *values], "CASE")
            conditions = [_operator("=", subject, v) for v in values]
            refs = subject.refs
        else:
            tests = [self.boolean(w["expr"], sources, depth) for w in whens]
            conditions = [t.sql for t in tests]
            refs = frozenset().union(*(t.refs for t in tests))
        results = [self.expr(w["result"], sources, depth) for w in whens]
        if "defresult" in body:
            results.append(self.expr(body["defresult"], sources, depth))
        else:
            results.append(_constant({"isnull": True}))

        def build(es: list[_E]) -> str:
            parts = [f"WHEN {c} THEN {e.sql}" for c, e in zip(conditions, es, strict=False)]
            return f"CASE {' '.join(parts)} ELSE {es[-1].sql} END"

        combined = _combine(results, build)
        return replace(combined, refs=combined.refs | refs)

    def function(self, body: dict[str, Any], sources: list[_Source], depth: int) -> _E:
        names = _strings(body.get("funcname", []))
        name = names[-1]
        shown = ".".join(names)
        if body.get("over") is not None:
            raise _refuse("expression", f"the window function {shown}")
        if body.get("agg_star") or body.get("agg_distinct") or body.get("agg_order"):
            raise _refuse("expression", f"the aggregate {shown}")
        if body.get("agg_filter") or body.get("agg_within_group"):
            raise _refuse("expression", f"the aggregate {shown}")
        if name in _AGGREGATES:
            raise _refuse("expression", f"the aggregate {shown}")
        if name in _SET_RETURNING:
            raise _refuse("expression", f"the set-returning function {shown}")
        if name == "like_escape":
            raise _refuse("like_pattern", "LIKE with an ESCAPE clause")
        if (len(names) > 1 and names[0] != "pg_catalog") or len(names) > 2:
            raise _refuse("function", f"the function {shown} of another schema")
        if name not in _FUNCTIONS:
            raise _refuse("function", f"the function {shown} is not on the policy's list")
        args = body.get("args", [])
        if len(args) != 1 or body.get("func_variadic"):
            raise _refuse("function", f"{shown} with other than one argument")
        arg = self.expr(args[0], sources, depth)
        if arg.type is None:
            arg = _fill(arg, "text")
        if arg.type not in TEXT_TYPES:
            raise _refuse("type_mismatch", f"{shown} of a value of type {arg.type}")
        result = _FUNCTIONS[name]
        if result == "text" and not self.state.collations.get(arg.coll or DEFAULT_COLLATION):
            raise _refuse(
                "collation",
                f"{shown} on a collation that does not fold case bytewise (the server may fail"
                " on a long value)",
            )
        if not (arg.type == "bpchar" and result == "int4") and arg.type != "text":
            arg = _cast(arg, "text")
        coll = arg.coll if result == "text" else 0
        return _E(f"pg_catalog.{name}({arg.sql})", result, coll, arg.refs)


@dataclass
class _Query:
    from_sql: str
    where: str | None
    outputs: list[_Out]
    units: dict[int, _E]
    refs: set[int]


def _list(node: dict[str, Any]) -> list[dict[str, Any]]:
    kind, body = _only(node)
    if kind != "List":
        raise _refuse("expression", "a list the check cannot read")
    return list(body.get("items", []))


def _type_name(node: dict[str, Any]) -> str:
    names = _strings(node.get("names", []))
    shown = ".".join(names)
    if node.get("typmods") or node.get("arrayBounds") or node.get("setof") or node.get("pct_type"):
        raise _refuse("cast", f"a cast to {shown} with a type modifier or array bounds")
    if len(names) == 2 and names[0] == "pg_catalog":
        names = names[1:]
    if len(names) != 1 or names[0] not in TYPE_ALIASES:
        raise _refuse("cast", f"a cast to {shown}, a type outside the grammar")
    return TYPE_ALIASES[names[0]]


def _collation_of(type_name: str) -> int:
    return DEFAULT_COLLATION if type_name in TEXT_TYPES else 0


def _constant(body: dict[str, Any]) -> _E:
    """An uncast literal: typed by what it meets."""
    if body.get("isnull"):
        kind, value, default = "null", None, "text"
    elif "ival" in body:
        kind, value, default = "int", body["ival"].get("ival", 0), "int4"
    elif "fval" in body:
        text = body["fval"].get("fval", "0")
        kind, value = "float", text
        default = "int8" if text.lstrip("+-").isdigit() and abs(int(text)) < 2**63 else "numeric"
    elif "sval" in body:
        kind, value, default = "str", body["sval"].get("sval", ""), "text"
    elif "boolval" in body:
        flag = bool(body["boolval"].get("boolval", False))
        return _E(literal("bool", flag, "bool"), "bool", literal=("bool", flag))
    elif "bsval" in body:
        raise _refuse("literal", "a bit-string literal")
    else:
        raise _refuse("literal", "a literal the check cannot read")
    if kind == "int" and not isinstance(value, int):
        raise _refuse("literal", "a literal the check cannot read")

    def fill(type_name: str) -> _E:
        return _E(literal(kind, value, type_name), type_name, _collation_of(type_name))

    return _E("", None, fill=fill, default=default, literal=(kind, value))


def _fill(expr: _E, type_name: str) -> _E:
    assert expr.fill is not None
    return expr.fill(type_name)


def _cast(expr: _E, type_name: str) -> _E:
    if expr.type is None:
        return _fill(expr, type_name)
    if expr.type == type_name:
        return expr
    if not reaches(expr.type, type_name):
        raise _refuse("type_mismatch", f"a value of type {expr.type} where {type_name} is needed")
    return replace(
        expr,
        sql=f"CAST({expr.sql} AS pg_catalog.{type_name})",
        type=type_name,
        coll=expr.coll if type_name in TEXT_TYPES else 0,
        eq=None,
        conj=None,
    )


def _unify(exprs: list[_E], what: str) -> list[_E]:
    """``exprs`` cast to one type: the least type every typed one reaches by a
    total cast; literals take it. PolicyRefusal when there is none."""
    types = {e.type for e in exprs if e.type is not None}
    if not types:
        raise _refuse("literal", f"{what} of literals only has no type the check can tell")
    target = common(types)
    if target is None:
        raise _refuse(
            "type_mismatch",
            f"{what} mixes {', '.join(sorted(types))}, which have no common type reached by"
            " casts that cannot fail",
        )
    out = [_cast(e, target) for e in exprs]
    _collate(out)
    return out


def _collate(exprs: list[_E]) -> int:
    """The collation the server derives for ``exprs`` (implicit derivation:
    the one non-default collation, else the default). PolicyRefusal where two
    different non-default collations meet, which the server refuses only
    when a row is compared."""
    found = {e.coll for e in exprs if e.coll not in (0, DEFAULT_COLLATION)}
    if len(found) > 1:
        raise _refuse("collation", "values of different collations meet")
    if found:
        return found.pop()
    return DEFAULT_COLLATION if any(e.coll for e in exprs) else 0


def _operator(op: str, left: _E, right: _E) -> str:
    if left.type == "varchar":  # compared as text, the only varchar operators
        left, right = _cast(left, "text"), _cast(right, "text")
    return f"({left.sql} OPERATOR(pg_catalog.{op}) {right.sql})"


def _combine(args: list[_E], build: Callable[[list[_E]], str]) -> _E:
    """COALESCE or CASE results: one type across ``args``; all literals wait
    for the type of what they meet."""
    if not args:
        raise _refuse("expression", "an empty expression list")
    if all(a.type is None for a in args):
        defaults = {a.default for a in args if a.literal is None or a.literal[0] != "null"}
        default = common({d for d in defaults if d}) if defaults else "text"

        def fill(type_name: str) -> _E:
            filled = [_fill(a, type_name) for a in args]
            return _E(build(filled), type_name, _collation_of(type_name))

        return _E("", None, fill=fill, default=default)
    unified = _unify(args, "the operands")
    refs = frozenset().union(*(a.refs for a in unified))
    return _E(build(unified), unified[0].type, _collate(unified), refs)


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
