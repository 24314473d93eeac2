"""Statements under a policy, admitted or refused, over the catalog of
tests/integration/test_policy_postgres.py; ``BOUND`` is that catalog made by
hand, so that the pure tests need no server and the server tests can check
that ``bind`` reads the same."""

from __future__ import annotations

from ruvadarada_sql._policy import BoundPolicy, BoundTable, Column, Policy, Unit
from ruvadarada_sql._policy._types import FrozenMap

#: OIDs of the types (pg_type) and collations (pg_collation) used.
T = {
    "bool": 16, "int2": 21, "int4": 23, "int8": 20, "numeric": 1700, "text": 25,
    "varchar": 1043, "bpchar": 1042, "float4": 700, "float8": 701, "date": 1082,
    "timestamp": 1114, "timestamptz": 1184, "uuid": 2950, "int4[]": 1007,
}  # fmt: skip
USER_TYPE = 90001  # an enum, a domain: any OID outside the built-in list
DEFAULT, FOLDED, C_UTF8 = 100, 90002, 90003


def _col(name, type_name, *, coll=None, not_null=False, deterministic=True, c_ctype=None):
    type_oid = T.get(type_name, USER_TYPE)
    if coll is None:
        coll = DEFAULT if type_name in ("text", "varchar", "bpchar") else 0
    if c_ctype is None:
        c_ctype = coll == DEFAULT  # the test cluster's locale is C
    return Column(name, type_oid, -1, coll, deterministic, c_ctype, not_null)


def _table(name, oid, columns, keys=(), unit=None):
    return BoundTable(
        name, oid, FrozenMap({c.name: c for c in columns}), tuple(map(frozenset, keys)), unit
    )


ORDERS_COLUMNS = [
    _col("id", "int4", not_null=True),
    _col("customer_id", "int4", not_null=True),
    _col("nation_id", "int4"),
    _col("amount", "numeric"),
    _col("note", "text"),
    _col("code", "varchar"),
    _col("tag", "bpchar"),
    _col("qty", "int2"),
    _col("big", "int8"),
    _col("price", "float8"),
    _col("ratio", "float4"),
    _col("day", "date"),
    _col("at", "timestamp"),
    _col("seen", "timestamptz"),
    _col("flag", "bool"),
    _col("ref", "uuid"),
    _col("mood", "mood"),
    _col("cents", "cents"),
    _col("loose", "text", coll=FOLDED, deterministic=False, c_ctype=False),
    _col("utf", "text", coll=C_UTF8, c_ctype=False),
    _col("tags", "int4[]"),
]


def bound_policy(orders_k: int = 2, payments_k: int = 3) -> BoundPolicy:
    protect = {
        "public.orders": Unit("customer_id", orders_k),
        "public.payments": Unit("customer_id", payments_k),
    }
    public = ("public.nation", "public.region", "public.plain", "public.pairs")
    tables = [
        _table("public.orders", 5001, ORDERS_COLUMNS, [{"id"}], protect["public.orders"]),
        _table(
            "public.payments",
            5002,
            [
                _col("id", "int4", not_null=True),
                _col("customer_id", "int8", not_null=True),
                _col("order_id", "int4"),
                _col("total", "numeric"),
                _col("method", "text"),
            ],
            [{"id"}],
            protect["public.payments"],
        ),
        _table(
            "public.nation",
            5003,
            [
                _col("id", "int4", not_null=True),
                _col("name", "text", not_null=True),
                _col("region_id", "int4"),
            ],
            [{"id"}],
        ),
        _table(
            "public.region",
            5004,
            [_col("id", "int4", not_null=True), _col("name", "text", not_null=True)],
            [{"id"}],
        ),
        _table("public.plain", 5005, [_col("id", "int4"), _col("name", "text")]),
        _table(
            "public.pairs",
            5006,
            [_col("a", "int4"), _col("b", "int4"), _col("label", "text")],
            [{"a", "b"}],
        ),
    ]
    return BoundPolicy(
        Policy(protect, public),
        "policy_test",
        7,
        FrozenMap({t.name: t for t in tables}),
        default_c_ctype=True,
    )


BOUND = bound_policy()

#: Conditions on one reference to orders (``o``) the grammar admits.
ADMITTED_CONDITIONS = [
    "o.amount > 5",
    "o.amount BETWEEN 1 AND 2.5",
    "o.qty NOT BETWEEN -5 AND 5",
    "o.nation_id IN (1, 2, 3)",
    "o.nation_id NOT IN (1, NULL)",
    "COALESCE(o.amount, 0) = 0",
    "NULLIF(o.qty, 0) IS NULL",
    "CASE WHEN o.flag THEN o.qty ELSE 1 END = 1",
    "CASE o.qty WHEN 0 THEN 'z' ELSE o.note END = 'z'",
    "o.flag IS TRUE",
    "o.flag IS NOT FALSE",
    "o.flag IS UNKNOWN",
    "o.note IS NULL",
    "NOT (o.note LIKE 'a%')",
    "o.note ILIKE 'A%'",
    "o.code NOT LIKE 'a\\_%'",
    "o.tag NOT ILIKE 'A%'",
    "length(o.note) = 5",
    "octet_length(o.tag) = 4",
    "char_length(o.code) > 2",
    "pg_catalog.lower(o.note) = 'alpha'",
    "upper(o.code) = 'AB'",
    "o.day = '2020-01-01'::date",
    "o.day < '2020-01-01'",
    "o.at >= '2020-01-01 00:00:00'",
    "o.seen > '2020-01-01 00:00:00+02'",
    "o.ref = '123e4567-e89b-12d3-a456-426614174000'",
    "o.big = -9223372036854775808",
    "o.big > 9223372036854775807",
    "o.qty = o.big",
    "o.amount = o.qty",
    "o.price > 1e300",
    "o.price < -1.5e-300",
    "o.ratio = 0.5",
    "o.price = o.ratio",
    "o.code = o.note",
    "o.tag = 'ab'",
    "o.tag = o.code",
    "o.flag",
    "o.flag = 'true'",
    "o.amount > '1e-5'",
    "o.note = 'it''s'",
    "o.note = 'back\\slash'",
    "o.day = CAST('2020-02-29' AS date)",
    "o.qty = '7'::smallint",
    "o.id = 1 OR (o.amount IS NULL AND NOT o.flag)",
]

#: Conditions on ``o`` the grammar refuses, with the reason.
REFUSED_CONDITIONS = [
    ("o.amount + 1 > 5", "expression"),
    ("-o.qty = 1", "expression"),
    ("o.price = o.ratio + 1", "expression"),
    ("o.note ~ 'a'", "expression"),
    ("o.note SIMILAR TO 'a%'", "expression"),
    ("substr(o.note, 1, -1) = 'a'", "function"),
    ("abs(o.qty) = 1", "function"),
    ("now() > o.at", "function"),
    ("public.lower(o.note) = 'a'", "function"),
    ("EXISTS (SELECT 1 FROM nation)", "expression"),
    ("o.nation_id IN (SELECT id FROM nation)", "expression"),
    ("(SELECT count(*) FROM payments) > 0", "expression"),
    ("o.qty::int4 = 1", "cast"),
    ("'1'::int4::int8 = o.big", "cast"),
    ("o.code = 'a'::varchar(1)", "cast"),
    ("o.amount = '1e308'::float8", "type_mismatch"),
    ("o.price = 1e400", "literal"),
    ("o.price = 1e-400", "literal"),
    ("o.ratio = 1e39", "literal"),
    ("o.amount = 'NaN'", "literal"),
    ("COALESCE(o.day, '2020-01-01'::timestamp) = '2020-01-01'::timestamp", "type_mismatch"),
    ("o.at = '2020-01-01'::timestamptz", "type_mismatch"),
    ("CASE WHEN o.flag THEN '2020-01-01'::date::timestamptz END IS NULL", "cast"),
    ("o.note LIKE 'a\\'", "like_pattern"),
    ("o.note LIKE 'a!%' ESCAPE '!'", "like_pattern"),
    ("o.note LIKE o.code", "like_pattern"),
    ("o.loose = 'abc'", "column_type"),
    ("o.loose LIKE 'a%'", "column_type"),
    ("o.utf ILIKE 'a%'", "collation"),
    ("lower(o.utf) = 'a'", "collation"),
    ('o.utf = o.note COLLATE "C"', "collation"),
    ("o.mood = 'calm'", "column_type"),
    ("o.cents = 5", "column_type"),
    ("o.tags IS NULL", "column_type"),
    ("o IS NULL", "column_type"),
    ("o.qty = 100000", "literal"),
    ("o.note = 5", "literal"),
    ("o.qty = 1.5", "literal"),
    ("o.day = '2020-13-01'", "literal"),
    ("o.day = 'today'", "literal"),
    ("o.at = '2020-01-01 10:00+02'", "literal"),
    ("o.flag = 1", "literal"),
    ("o.price IS DISTINCT FROM 1", "expression"),
    ("o.qty = ANY(ARRAY[1])", "expression"),
    ("current_date = o.day", "expression"),
    ("GREATEST(o.qty, 1) = 1", "expression"),
    ("count(*) > 1", "expression"),
    ("row_number() OVER () = 1", "expression"),
    ("o.note = $1", "expression"),
    ("o.price = o.amount", "type_mismatch"),
    ("o.code = o.qty", "type_mismatch"),
    ("o.price = o.qty", "type_mismatch"),
    ("o.note BETWEEN SYMMETRIC 'a' AND 'b'", "expression"),
    ("1 = 1", "literal"),
    ("o.nobody = 1", "unknown_column"),
    ("x.amount = 1", "unknown_column"),
    ("o.qty", "type_mismatch"),
]

#: Whole statements: the reason of their refusal, or None and K when admitted.
STATEMENTS = [
    ("SELECT * FROM orders", None, 2),
    ('SELECT * FROM "public"."orders" WHERE "customer_id" = 1', None, 2),
    ("SELECT o.*, o.note FROM orders o WHERE o.customer_id = 1", None, 2),
    ("SELECT FROM orders /* a comment */ -- and one more\n", None, 2),
    ("SELECT count(*) FROM orders", "expression", 0),
    ("SELECT amount + 1 FROM orders", "expression", 0),
    ("SELECT * FROM orders GROUP BY id", "clause", 0),
    ("SELECT DISTINCT customer_id FROM orders", "clause", 0),
    ("SELECT * FROM orders ORDER BY id", "clause", 0),
    ("SELECT * FROM orders LIMIT 5", "clause", 0),
    ("SELECT * FROM orders OFFSET 5", "clause", 0),
    ("SELECT * FROM orders FOR UPDATE", "clause", 0),
    ("WITH o AS (SELECT * FROM orders) SELECT * FROM o", "clause", 0),
    ("SELECT * FROM orders UNION SELECT * FROM orders", "clause", 0),
    ("SELECT 1 FROM orders HAVING true", "clause", 0),
    ("SELECT * FROM orders WINDOW w AS ()", "clause", 0),
    ("SELECT * INTO t FROM orders", "clause", 0),
    ("VALUES (1)", "clause", 0),
    ("SELECT * FROM orders, generate_series(1, 1000)", "from_item", 0),
    ("SELECT * FROM orders CROSS JOIN (VALUES (1), (2)) v(x)", "join_kind", 0),
    ("SELECT * FROM orders o JOIN (VALUES (1), (2)) v(x) ON true", "from_item", 0),
    (
        "SELECT * FROM orders o, LATERAL (SELECT * FROM nation n WHERE n.id = o.nation_id) s",
        "from_item",
        0,
    ),
    ("SELECT * FROM orders TABLESAMPLE SYSTEM (50)", "from_item", 0),
    ("SELECT * FROM ROWS FROM (generate_series(1, 3))", "from_item", 0),
    ("SELECT * FROM pg_class", "relation_not_in_policy", 0),
    ("SELECT * FROM pg_catalog.pg_stat_user_tables", "relation_not_in_policy", 0),
    ("SELECT * FROM information_schema.tables", "relation_not_in_policy", 0),
    ("SELECT * FROM recent", "relation_not_in_policy", 0),
    ("SELECT * FROM other.orders", "relation_not_in_policy", 0),
    ("SELECT * FROM nation", "no_protected_table", 0),
    ("SELECT 1", "no_protected_table", 0),
    ("SELECT * FROM orders a JOIN orders b ON a.id = b.id", "units_not_tied", 0),
    ("SELECT * FROM orders a JOIN orders b ON a.customer_id = b.customer_id", None, 4),
    (
        "SELECT * FROM orders a, orders b, orders c"
        " WHERE a.customer_id = b.customer_id AND b.customer_id = c.customer_id",
        None,
        8,
    ),
    (
        "SELECT * FROM orders a JOIN orders b ON a.customer_id = b.customer_id OR a.id = b.id",
        "units_not_tied",
        0,
    ),
    (
        "SELECT * FROM orders a JOIN orders b ON NOT (a.customer_id <> b.customer_id)",
        "units_not_tied",
        0,
    ),
    (
        "SELECT * FROM orders a JOIN nation n ON n.id = a.nation_id"
        " LEFT JOIN orders c ON c.customer_id = a.customer_id",
        None,
        4,
    ),
    (  # a and p meet only through b, which a left join may leave NULL
        "SELECT * FROM orders a JOIN payments p ON p.order_id = a.id"
        " LEFT JOIN orders b ON b.customer_id = a.customer_id AND b.customer_id = p.customer_id",
        "units_not_tied",
        0,
    ),
    (  # the left join's ON does not filter its left side
        "SELECT * FROM orders a JOIN payments p ON p.order_id = a.id"
        " LEFT JOIN nation n ON a.customer_id = p.customer_id AND n.id = a.nation_id",
        "units_not_tied",
        0,
    ),
    ("SELECT * FROM orders o JOIN payments p ON p.customer_id = o.customer_id", None, 6),
    (
        "SELECT * FROM orders o LEFT JOIN payments p ON o.customer_id = p.customer_id"
        " AND p.total > 5",
        None,
        6,
    ),
    (  # two protected tables joined through a public one
        "SELECT * FROM orders o JOIN nation n ON n.id = o.nation_id"
        " JOIN payments p ON p.order_id = n.id",
        "units_not_tied",
        0,
    ),
    ("SELECT * FROM orders o JOIN plain x ON x.id = o.nation_id", "public_join_not_unique", 0),
    (
        "SELECT * FROM orders o JOIN nation n ON n.region_id = o.nation_id",
        "public_join_not_unique",
        0,
    ),
    ("SELECT * FROM orders o JOIN pairs p ON p.a = o.nation_id", "public_join_not_unique", 0),
    ("SELECT * FROM orders o JOIN pairs p ON p.a = o.nation_id AND p.b = o.qty", None, 2),
    ("SELECT * FROM orders o JOIN nation n ON true", "public_join_not_unique", 0),
    ("SELECT * FROM orders o CROSS JOIN nation n", "join_kind", 0),
    (
        "SELECT * FROM orders o JOIN nation n ON n.id = o.nation_id"
        " JOIN region r ON r.id = n.region_id",
        None,
        2,
    ),
    ("SELECT * FROM orders o, nation n WHERE n.id = 3", None, 2),
    (
        "SELECT * FROM orders o, nation n1, nation n2"
        " WHERE n1.id = n2.region_id AND n2.id = n1.region_id",
        "public_join_not_unique",
        0,
    ),
    (  # n1 is bound by n2 only through the condition of a CASE
        "SELECT * FROM orders o, nation n1, nation n2"
        " WHERE n1.id = CASE WHEN n2.region_id = 1 THEN 1 ELSE 2 END AND n2.id = n1.region_id",
        "public_join_not_unique",
        0,
    ),
    (
        "SELECT * FROM orders o JOIN nation n ON n.id = o.nation_id OR n.id = 1",
        "public_join_not_unique",
        0,
    ),
    (  # sublinks that would tie units
        "SELECT * FROM orders o WHERE o.customer_id IN (SELECT customer_id FROM payments)",
        "expression",
        0,
    ),
    (
        "SELECT * FROM orders o"
        " WHERE EXISTS (SELECT 1 FROM payments p WHERE p.customer_id = o.customer_id)",
        "expression",
        0,
    ),
    (
        "SELECT * FROM orders o JOIN (SELECT customer_id AS c FROM payments WHERE total > 5) s"
        " ON s.c = o.customer_id",
        None,
        6,
    ),
    (
        "SELECT * FROM orders o JOIN (SELECT id FROM payments) s ON s.id = o.id",
        "units_not_tied",
        0,
    ),
    (
        "SELECT s.n FROM (SELECT x.name AS n, x.id FROM nation x) s"
        " JOIN orders o ON o.nation_id = s.id",
        None,
        2,
    ),
    ("SELECT * FROM nation n LEFT JOIN orders o ON o.nation_id = n.id", None, 2),
    (
        "SELECT * FROM payments p LEFT JOIN (orders o JOIN nation n ON n.id = o.nation_id)"
        " ON o.customer_id = p.customer_id",
        None,
        6,
    ),
    (
        "SELECT * FROM orders o RIGHT JOIN payments p ON p.customer_id = o.customer_id",
        "join_kind",
        0,
    ),
    (
        "SELECT * FROM orders o FULL JOIN payments p ON p.customer_id = o.customer_id",
        "join_kind",
        0,
    ),
    ("SELECT * FROM orders NATURAL JOIN payments", "join_kind", 0),
    ("SELECT * FROM orders JOIN payments USING (customer_id)", "join_kind", 0),
    ("SELECT * FROM orders; SELECT 1", "multiple_statements", 0),
    ("", "no_statement", 0),
    ("SELEC 1", "parse_error", 0),
    ("SELECT 'abc", "lex_error", 0),
    ("INSERT INTO orders (id) VALUES (1)", "not_a_select", 0),
    ("EXPLAIN SELECT * FROM orders", "not_a_select", 0),
    (
        "SELECT * FROM orders o JOIN payments p ON p.customer_id = o.customer_id WHERE id = 1",
        "ambiguous_column",
        0,
    ),
    ("SELECT * FROM orders, orders", "duplicate_alias", 0),
    ("SELECT s.note FROM (SELECT * FROM orders) s WHERE s.qty = 1", None, 2),
    ("SELECT s.mood FROM (SELECT * FROM orders) s", "column_type", 0),
    ("SELECT * FROM (SELECT * FROM orders)", "from_item", 0),
    ("SELECT * FROM orders o (a, b)", "from_item", 0),
    ("SELECT * FROM (orders a JOIN orders b ON a.customer_id = b.customer_id) j", "from_item", 0),
]


def wrapped(condition: str) -> list[str]:
    """A condition alone, behind a unit's equality, and behind CASE."""
    return [
        f"SELECT * FROM orders o WHERE {condition}",
        f"SELECT * FROM orders o WHERE o.customer_id = 7 AND {condition}",
        f"SELECT * FROM orders o WHERE CASE WHEN o.customer_id = 7 THEN {condition} ELSE false END",
    ]
