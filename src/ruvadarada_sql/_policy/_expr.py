"""Checked expressions: their SQL, type and collation, literals waiting for
a type, and the casts and collations the server will apply."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass, replace
from typing import Any, Final

from ._catalog import DEFAULT_COLLATION
from ._literals import TEXT_TYPES, TYPE_ALIASES, common, literal, reaches
from ._types import PolicyRefusal

#: The longest generated expression. NULLIF, BETWEEN and a simple CASE are
#: written out with their operand repeated, so nesting them doubles it.
MAX_SQL_CHARS: Final = 4 << 20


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

    def __post_init__(self) -> None:
        if len(self.sql) > MAX_SQL_CHARS:
            raise _refuse(
                "too_complex",
                f"the generated count would be longer than {MAX_SQL_CHARS} characters",
            )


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
