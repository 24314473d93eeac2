"""The expressions of the policy's grammar, checked and written out.

Each method reads one node of libpg_query's JSON tree and returns the checked
expression (``_E``) or raises PolicyRefusal naming the construct.
"""

from __future__ import annotations

from dataclasses import replace
from typing import Any, Final

from ._catalog import DEFAULT_COLLATION
from ._expr import (
    _E,
    _cast,
    _collate,
    _collation_of,
    _combine,
    _constant,
    _fill,
    _list,
    _only,
    _operator,
    _refuse,
    _strings,
    _type_name,
    _unify,
)
from ._generate import _Source
from ._literals import TEXT_TYPES, literal

MAX_IN_ITEMS: Final = 10_000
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


class Expressions:
    """The expression checker of one statement: ``collations`` tells, for
    each collation OID met, whether it folds case bytewise."""

    def __init__(self, collations: dict[int, bool]) -> None:
        self.collations = collations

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
            listed = _list(body["rexpr"])
            if len(listed) > MAX_IN_ITEMS:
                raise _refuse("too_complex", f"IN with more than {MAX_IN_ITEMS} literals")
            for item in listed:
                item_kind, _ = _only(item)
                if item_kind not in ("A_Const", "TypeCast"):
                    raise _refuse("expression", "IN with anything but literals")
                items.append(self.expr(item, sources, depth))
            unified = _unify([value, *items], "IN")
            value, rest = unified[0], unified[1:]
            if value.type == "varchar":  # compared as text, the only varchar operators
                value, rest = _cast(value, "text"), [_cast(i, "text") for i in rest]
            # x IN (a, b) is x = ANY (ARRAY[a, b]), as the server reads it.
            array = "ARRAY[" + ", ".join(i.sql for i in rest) + "]"
            which = "= ANY" if op == "=" else "<> ALL"
            operator, quantifier = which.split()
            sql = f"({value.sql} OPERATOR(pg_catalog.{operator}) {quantifier} ({array}))"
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
        }.get(str(kind), str(kind))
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
        if "ILIKE" in word and not self.collations.get(value.coll or DEFAULT_COLLATION):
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
        if combined.fill is not None:  # the conditions' references survive the filling
            fill = combined.fill

            def filled(type_name: str) -> _E:
                done = fill(type_name)
                return replace(done, refs=done.refs | refs)

            return replace(combined, fill=filled)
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
        if result == "text" and not self.collations.get(arg.coll or DEFAULT_COLLATION):
            raise _refuse(
                "collation",
                f"{shown} on a collation that does not fold case bytewise (the server may fail"
                " on a long value)",
            )
        if not (arg.type == "bpchar" and result == "int4") and arg.type != "text":
            arg = _cast(arg, "text")
        coll = arg.coll if result == "text" else 0
        return _E(f"pg_catalog.{name}({arg.sql})", result, coll, arg.refs)
