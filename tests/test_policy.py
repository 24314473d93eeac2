"""The policy without a server: its data types, literals converted as the
server would or refused, and a table of statements admitted (with their K)
or refused (with the reason), each condition also behind a unit's equality
and behind CASE, over a catalog made by hand (tests/policy_cases.py)."""

from __future__ import annotations

import random
import re

import pytest

from policy_cases import (
    ADMITTED_CONDITIONS,
    BOUND,
    REFUSED_CONDITIONS,
    STATEMENTS,
    bound_policy,
    wrapped,
)
from ruvadarada_sql._policy import (
    COUNT_WIDTH,
    POLICY_REASONS,
    Policy,
    PolicyRefusal,
    Unit,
    count_query,
)
from ruvadarada_sql._policy._literals import literal

# --------------------------------------------------------------------------
# Policy and Unit


def test_policy_is_canonical_and_round_trips():
    one = Policy(
        {"s.b": Unit("u", 3), "s.a": Unit("v", 1)}, ["p.z", "p.y"], statement_timeout_ms=10
    )
    two = Policy({"s.a": Unit("v", 1), "s.b": Unit("u", 3)}, ("p.y", "p.z"), 10)
    assert one == two and hash(one) == hash(two)
    assert list(one.protected) == ["s.a", "s.b"] and one.public == ("p.y", "p.z")
    assert one.to_json() == two.to_json()
    assert one.to_json() == (
        '{"protected":{"s.a":{"column":"v","max_rows":1},"s.b":{"column":"u","max_rows":3}},'
        '"public":["p.y","p.z"],"statement_timeout_ms":10}'
    )
    assert Policy.from_json(one.to_json()) == one
    with pytest.raises(TypeError):
        one.protected["s.c"] = Unit("w", 1)  # type: ignore[index]


@pytest.mark.parametrize(
    "make",
    [
        lambda: Unit("", 1),
        lambda: Unit("u", 0),
        lambda: Unit("u", 10_001),
        lambda: Unit("u", True),
        lambda: Unit("u", 2.0),
        lambda: Unit("x" * 64, 1),
        lambda: Policy({"orders": Unit("u", 1)}),
        lambda: Policy({"a.b.c": Unit("u", 1)}),
        lambda: Policy({'s."t': Unit("u", 1)}),
        lambda: Policy({"s.t": ("u", 1)}),
        lambda: Policy({"s.t": Unit("u", 1)}, ("s.t",)),
        lambda: Policy({"s.t": Unit("u", 1)}, "s.p"),
        lambda: Policy({"s.t": Unit("u", 1)}, ("s.p", "s.p")),
        lambda: Policy({"s.t": Unit("u", 1)}, (), 0),
        lambda: Policy({"s.t": Unit("u", 1)}, (), 3_600_001),
        lambda: Policy([("s.t", Unit("u", 1))]),
        lambda: Policy.from_json("{"),
        lambda: Policy.from_json('{"protected":{},"public":[]}'),
        lambda: Policy.from_json(
            '{"protected":{"s.t":{"column":"u","max_rows":"1"}},"public":[],'
            '"statement_timeout_ms":5}'
        ),
    ],
)
def test_policy_refuses_malformed(make):
    with pytest.raises(PolicyRefusal) as caught:
        make()
    assert caught.value.reason == "invalid_policy"


def test_refusal_names_a_known_reason():
    refusal = PolicyRefusal("literal", "the literal '5'")
    assert isinstance(refusal, ValueError)
    assert (refusal.reason, refusal.detail) == ("literal", "the literal '5'")
    assert PolicyRefusal("clause").detail == POLICY_REASONS["clause"]
    with pytest.raises(KeyError):
        PolicyRefusal("no such reason")


# --------------------------------------------------------------------------
# Literals


@pytest.mark.parametrize(
    ("kind", "value", "type_name", "sql"),
    [
        ("int", 32767, "int2", "CAST('32767' AS pg_catalog.int2)"),
        ("int", -32768, "int2", "CAST('-32768' AS pg_catalog.int2)"),
        ("float", "-9223372036854775808", "int8", "CAST('-9223372036854775808' AS pg_catalog.int8)"),
        ("str", "+7", "int4", "CAST('7' AS pg_catalog.int4)"),
        ("float", "1e308", "float8", "CAST('1e308' AS pg_catalog.float8)"),
        ("float", "0.0e-350", "float8", "CAST('0.0e-350' AS pg_catalog.float8)"),
        ("float", "3.3e38", "float4", "CAST('3.3e38' AS pg_catalog.float4)"),
        ("float", "1e399", "numeric", "CAST('1e399' AS pg_catalog.numeric)"),
        ("str", "it's", "text", "CAST('it''s' AS pg_catalog.text)"),
        ("str", "T", "bool", "CAST('t' AS pg_catalog.bool)"),
        ("bool", False, "bool", "CAST('false' AS pg_catalog.bool)"),
        ("str", "2024-02-29", "date", "CAST('2024-02-29' AS pg_catalog.date)"),
        ("str", "0001-01-01T00:00", "timestamp", "CAST('0001-01-01T00:00' AS pg_catalog.timestamp)"),
        ("str", "9999-12-31 23:59:59.999999-15", "timestamptz",
         "CAST('9999-12-31 23:59:59.999999-15' AS pg_catalog.timestamptz)"),
        ("null", None, "uuid", "CAST(NULL AS pg_catalog.uuid)"),
    ],
)  # fmt: skip
def test_literal_converts(kind, value, type_name, sql):
    assert literal(kind, value, type_name) == sql


@pytest.mark.parametrize(
    ("kind", "value", "type_name"),
    [
        ("int", 32768, "int2"),
        ("int", -(2**31) - 1, "int4"),
        ("float", "9223372036854775808", "int8"),
        ("str", " 7", "int4"),
        ("str", "0x1F", "int4"),
        ("str", "1_000", "int4"),
        ("float", "1.5", "int4"),
        ("float", "1e400", "float8"),
        ("float", "1e-400", "float8"),
        ("float", "4e-320", "float8"),  # subnormal: some platforms refuse it
        ("float", "3.5e38", "float4"),
        ("float", "1e-39", "float4"),
        ("str", "Infinity", "float8"),
        ("str", "NaN", "numeric"),
        ("float", "1e401", "numeric"),
        ("int", 5, "text"),
        ("str", "yes", "bool"),
        ("int", 1, "bool"),
        ("str", "2023-02-29", "date"),
        ("str", "0000-01-01", "date"),
        ("str", "epoch", "date"),
        ("str", "2020-01-01 24:00", "timestamp"),
        ("str", "2020-01-01 10:00Z", "timestamp"),
        ("str", "2020-01-01 10:00+16", "timestamptz"),
        ("str", "2020-01-01 10:00+01:99", "timestamptz"),
        ("str", "2020-01-01 10:00+0160", "timestamptz"),
        ("str", "123e4567e89b12d3a456426614174000", "uuid"),
        ("str", "a\0b", "text"),
        ("str", "\ud800", "text"),
    ],
)
def test_literal_refused(kind, value, type_name):
    with pytest.raises(PolicyRefusal) as caught:
        literal(kind, value, type_name)
    assert caught.value.reason == "literal"


# --------------------------------------------------------------------------
# Statements


def outcome(sql, bound=BOUND):
    try:
        return None, count_query(bound, sql).k
    except PolicyRefusal as refusal:
        return refusal.reason, 0


@pytest.mark.parametrize("references, expected", [(64, (None, 1)), (65, ("too_complex", 0))])
def test_a_statement_names_at_most_64_tables(references, expected):
    """Tied in a chain, at k = 1: K stays 1, and only the cap stops the join
    rules' checks (which grow with a power of the references) on a short text."""
    sql = "SELECT * FROM public.orders o0" + "".join(
        f", public.orders o{i}" for i in range(1, references)
    )
    sql += " WHERE " + " AND ".join(
        f"o{i}.customer_id = o{i - 1}.customer_id" for i in range(1, references)
    )
    assert outcome(sql, bound_policy(orders_k=1)) == expected


@pytest.mark.parametrize("condition", ADMITTED_CONDITIONS)
def test_admitted_conditions(condition):
    for sql in wrapped(condition):
        assert outcome(sql) == (None, 2), sql


@pytest.mark.parametrize(("condition", "reason"), REFUSED_CONDITIONS)
def test_refused_conditions(condition, reason):
    for sql in wrapped(condition):
        assert outcome(sql) == (reason, 0), sql


@pytest.mark.parametrize(("sql", "reason", "k"), STATEMENTS)
def test_statements(sql, reason, k):
    assert outcome(sql) == (reason, k)


def test_k_above_the_largest_sensitivity_is_refused_naming_it():
    bound = bound_policy(orders_k=101)
    assert outcome("SELECT * FROM orders", bound) == (None, 101)
    with pytest.raises(PolicyRefusal) as caught:
        count_query(bound, "SELECT * FROM orders a JOIN orders b ON a.customer_id = b.customer_id")
    assert caught.value.reason == "sensitivity_too_large"
    assert "10201" in caught.value.detail
    # refused before the rest of the statement is read
    with pytest.raises(PolicyRefusal) as caught:
        count_query(bound, "SELECT * FROM orders a, orders b WHERE nonsense(a.x)")
    assert caught.value.reason == "sensitivity_too_large"


def test_generated_statement_is_rebuilt_from_the_tree():
    sql = (
        "select /* secret comment */ o.note from orders o -- trailing\n"
        " join public.nation n on n.id = o.nation_id"
        " where o.note like 'a%' and o.code = 'x' and lower(o.note) = 'y'"
        " and o.amount between 1 and 2 and o.qty in (1, 2)"
    )
    query = count_query(BOUND, sql)
    text = query.sql.decode()
    assert query.tables == (5001, 5003) and query.k == 2
    assert "comment" not in text and "trailing" not in text
    # every relation is qualified, every operator, function and type is pg_catalog's
    relations = re.findall(r"(?:FROM|JOIN) \(*(ONLY )?(\S+) AS", text)
    assert relations == [("ONLY ", '"public"."orders"'), ("ONLY ", '"public"."nation"')]
    operators = re.findall(r"OPERATOR\(([^)]*)\)", text)
    assert operators and all(op.startswith("pg_catalog.") for op in operators)
    assert not re.search(r"[^(]\s(=|<|>|<=|>=|<>|~~|LIKE)\s", text)
    for function in re.findall(r"(\w+(?:\.\w+)?)\(", text):
        assert function.startswith("pg_catalog.") or function in (
            "CAST",
            "COALESCE",
            "LEAST",
            "OPERATOR",
        )
    for type_name in re.findall(r" AS ([\w.]+)\)", text):
        assert type_name.startswith("pg_catalog.")
    assert 'CAST(r0."code" AS pg_catalog.text) OPERATOR(pg_catalog.=)' in text  # as text
    assert f", {COUNT_WIDTH}, " in text


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT * FROM orders WHERE " + "NOT " * 5000 + "flag",
        "SELECT * FROM orders WHERE " + "(" * 5000 + "flag" + ")" * 5000,
        "SELECT * FROM " + "(SELECT * FROM " * 300 + "orders" + ") s" * 300,
        "SELECT * FROM orders WHERE " + " AND ".join(["flag"] * 20000),
        "SELECT * FROM orders WHERE note = '" + "x" * (1 << 20) + "'",
        "SELECT * FROM orders o WHERE " + "COALESCE(" * 90 + "o.qty" + ", 1)" * 90 + " = 1",
        "SELECT * FROM orders o WHERE o.qty IN (" + ", ".join(["1"] * 10_001) + ")",
        # each NULLIF is written out with its first operand twice
        "SELECT * FROM orders o WHERE o.qty = " + "NULLIF(" * 40 + "o.qty" + ", 1)" * 40,
        "SELECT * FROM orders o WHERE "
        + "CASE o.qty WHEN 1 THEN " * 40
        + "true"
        + " WHEN 2 THEN false WHEN 3 THEN true END" * 40,
    ],
)
def test_long_and_deep_statements_end_in_a_refusal_or_a_count(sql):
    try:
        query = count_query(BOUND, sql)
    except PolicyRefusal as refusal:
        assert refusal.reason in ("parse_error", "too_long", "expression", "too_complex")
    else:
        assert query.k == 2


def test_arguments_are_typed():
    with pytest.raises(TypeError):
        count_query(BOUND.policy, "SELECT * FROM orders")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        count_query(BOUND, b"SELECT * FROM orders")  # type: ignore[arg-type]


def test_any_text_ends_in_a_count_or_a_refusal():
    """The companion's SQL corpus, the tables above, and texts spliced from
    their tokens: never another exception."""
    from sql_corpus import CASES

    texts = [case.sql for case in CASES] + [sql for sql, _, _ in STATEMENTS]
    texts += [sql for c in ADMITTED_CONDITIONS for sql in wrapped(c)]
    texts += [sql for c, _ in REFUSED_CONDITIONS for sql in wrapped(c)]
    tokens = [re.findall(r"\w+|'[^']*'|\S", text) for text in texts]
    rng = random.Random(24)
    for _ in range(3000):
        first, second = rng.choice(tokens), rng.choice(tokens)
        i, j = rng.randrange(len(first) + 1), rng.randrange(len(second) + 1)
        spliced = first[:i] + second[j : j + rng.randint(1, 6)] + first[i + rng.randint(0, 3) :]
        texts.append(" ".join(spliced))
    for text in texts:
        try:
            count_query(BOUND, text)
        except PolicyRefusal:
            pass
