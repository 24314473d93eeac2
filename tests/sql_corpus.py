"""Statements as analysts write them, for the SQL companion's tests and report.

Each case names what ``ruvadarada_sql.resize`` must do with it: ``"bounded"``
or the ``reason`` of its refusal. ``ordered`` marks a query whose ORDER BY is
a total order, so its rows can be compared in order. SETUP builds the
database the statements run against (PostgreSQL 15 or later); every table is
filled deterministically.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Case:
    name: str
    sql: str
    expect: str  # "bounded", or the reason of the refusal
    ordered: bool = False


SETUP = [
    "CREATE TABLE regions (id int PRIMARY KEY, name text NOT NULL)",
    "INSERT INTO regions SELECT g, 'region ' || g FROM generate_series(1, 8) g",
    """CREATE TABLE customers (
        id int PRIMARY KEY, name text NOT NULL, region_id int REFERENCES regions,
        created_at date NOT NULL, note text)""",
    """INSERT INTO customers
       SELECT g, 'customer ' || g, g % 8 + 1, DATE '2023-01-01' + g,
              CASE WHEN g % 17 = 0 THEN 'LIMIT 5 -- vip' WHEN g % 5 = 0 THEN 'test' END
       FROM generate_series(1, 300) g""",
    """CREATE TABLE products (
        id int PRIMARY KEY, name text NOT NULL, category text NOT NULL, price numeric(10, 2))""",
    """INSERT INTO products
       SELECT g, 'product ' || g, (ARRAY['books', 'games', 'tools', 'food'])[g % 4 + 1],
              (g % 50) + 0.99
       FROM generate_series(1, 60) g""",
    """CREATE TABLE orders (
        id int PRIMARY KEY, customer_id int REFERENCES customers, status text NOT NULL,
        total numeric(12, 2) NOT NULL, created_at timestamp NOT NULL)""",
    """INSERT INTO orders
       SELECT g, g % 300 + 1, (ARRAY['paid', 'shipped', 'open', 'refunded'])[g % 4 + 1],
              (g * 37) % 1000 + 0.5, TIMESTAMP '2024-01-01' + g * INTERVAL '3 hours'
       FROM generate_series(1, 3000) g""",
    """CREATE TABLE order_items (
        order_id int REFERENCES orders, line int, product_id int REFERENCES products,
        quantity int NOT NULL, unit_price numeric(10, 2) NOT NULL, PRIMARY KEY (order_id, line))""",
    """INSERT INTO order_items
       SELECT o, l, (o * l) % 60 + 1, (o + l) % 4 + 1, ((o * l) % 50) + 0.99
       FROM generate_series(1, 3000) o, generate_series(1, 3) l""",
    "CREATE TABLE audit_log (id serial PRIMARY KEY, entry text)",
    "ANALYZE",
]

CTE_REVENUE = """\
-- Monthly revenue per customer, top ten per month
WITH monthly AS (
    SELECT o.customer_id,
           date_trunc('month', o.created_at) AS month,
           sum(oi.quantity * oi.unit_price) AS revenue,  -- gross, before refunds
           count(DISTINCT o.id) AS orders
    FROM orders o
    JOIN order_items oi ON oi.order_id = o.id
    WHERE o.status IN ('paid', 'shipped') /* not refunded */
    GROUP BY 1, 2
), ranked AS (
    SELECT customer_id, month, revenue, orders,
           rank() OVER (PARTITION BY month ORDER BY revenue DESC, customer_id) AS rnk
    FROM monthly
)
SELECT customer_id, month, revenue, orders, rnk
FROM ranked
WHERE rnk <= 10
ORDER BY month DESC, rnk, customer_id
LIMIT 100;
"""

CASES: list[Case] = [
    Case("cte_window_limit", CTE_REVENUE, "bounded", ordered=True),
    Case(
        "multi_line_trailing_limit",
        """SELECT id, customer_id, total
FROM orders
WHERE status = 'paid'
ORDER BY total DESC, id
LIMIT 100;""",
        "bounded",
        ordered=True,
    ),
    Case(
        "comment_after_statement",
        "SELECT id, total FROM orders WHERE status = 'open' ORDER BY created_at DESC, id; "
        "-- newest first",
        "bounded",
        ordered=True,
    ),
    Case(
        "comments_everywhere",
        """/* report: open orders
   owner: analytics */
-- first a line comment
SELECT o.id, -- the order
       o.total /* amount */
FROM orders o
WHERE o.status = 'open' -- only open ones
  AND o.total > 900
ORDER BY o.id
/* end of query */;
-- trailing note
""",
        "bounded",
        ordered=True,
    ),
    Case(
        "literals_holding_limit",
        """SELECT id, name, note
FROM customers
WHERE note = 'LIMIT 5 -- vip'
   OR name = 'x
LIMIT 3; -- not a comment'
ORDER BY id""",
        "bounded",
        ordered=True,
    ),
    Case(
        "dollar_quote_holding_limit",
        """SELECT id, $body$ LIMIT 1; -- still text
$body$ AS label, $$;$$ AS semi
FROM products
WHERE category = $q$books$q$
ORDER BY id
LIMIT 7""",
        "bounded",
        ordered=True,
    ),
    Case(
        "string_joined_across_line_break",
        """SELECT id, status
FROM orders
WHERE status IN ('pa'
'id', 'ship' -- PostgreSQL joins these two across the comment
'ped')
ORDER BY id
LIMIT 50""",
        "bounded",
        ordered=True,
    ),
    Case(
        "escape_string_and_quoted_identifier",
        """SELECT id AS "order -- id",
       E'line one\\nline two -- LIMIT 9' AS "two
lines"
FROM orders
WHERE id < 40
ORDER BY 1""",
        "bounded",
        ordered=True,
    ),
    Case(
        "union_all_ordered",
        """SELECT 'customer' AS kind, id FROM customers WHERE id % 50 = 0
UNION ALL
SELECT 'product', id FROM products WHERE id % 20 = 0
ORDER BY kind, id""",
        "bounded",
        ordered=True,
    ),
    Case(
        "union_of_limited_branches",
        """(SELECT id, total FROM orders ORDER BY total DESC, id LIMIT 5)
UNION ALL
(SELECT id, total FROM orders WHERE status = 'open' ORDER BY id LIMIT 3)""",
        "bounded",
    ),
    Case(
        "union_distinct",
        """SELECT customer_id FROM orders WHERE total > 990
UNION
SELECT id FROM customers WHERE region_id = 3 AND id < 40""",
        "bounded",
    ),
    Case(
        "derived_table_with_inner_limit",
        """SELECT s.category, count(*) AS n
FROM (
    SELECT p.category
    FROM products p
    ORDER BY p.price DESC, p.id
    LIMIT 20
) s
GROUP BY s.category
ORDER BY n DESC, s.category""",
        "bounded",
        ordered=True,
    ),
    Case(
        "window_top_per_group",
        """SELECT *
FROM (
    SELECT o.customer_id, o.id, o.total,
           row_number() OVER (PARTITION BY o.customer_id ORDER BY o.total DESC, o.id) AS rn
    FROM orders o
) t
WHERE rn <= 2
ORDER BY customer_id, rn""",
        "bounded",
        ordered=True,
    ),
    Case(
        "small_own_limit_on_big_table",
        "SELECT id, total\nFROM orders\nORDER BY id\nLIMIT 2;",
        "bounded",
        ordered=True,
    ),
    Case("own_limit_zero", "SELECT id FROM orders\nORDER BY id\nLIMIT 0", "bounded", ordered=True),
    Case(
        "offset_with_order_by",
        """SELECT id, created_at
FROM orders
ORDER BY created_at, id
LIMIT 20 OFFSET 10""",
        "bounded",
        ordered=True,
    ),
    Case(
        "offset_fetch_first",
        """SELECT id, name
FROM customers
ORDER BY name, id
OFFSET 5 ROWS
FETCH FIRST 12 ROWS ONLY""",
        "bounded",
        ordered=True,
    ),
    Case(
        "fetch_first_row_only",
        "SELECT id, total FROM orders\nORDER BY total DESC, id\nFETCH FIRST ROW ONLY;",
        "bounded",
        ordered=True,
    ),
    Case(
        "limit_all",
        "SELECT id FROM products\nWHERE category = 'games'\nORDER BY id\nLIMIT ALL",
        "bounded",
        ordered=True,
    ),
    Case("limit_null", "SELECT id FROM regions ORDER BY id LIMIT NULL", "bounded", ordered=True),
    Case(
        "parenthesised_limit",
        "SELECT id FROM products ORDER BY price, id LIMIT (25)",
        "bounded",
        ordered=True,
    ),
    Case(
        "comment_inside_limit_clause",
        "SELECT id FROM orders ORDER BY id LIMIT /* cap */ 30 -- rows\n;",
        "bounded",
        ordered=True,
    ),
    Case(
        "bigint_limit",
        "SELECT id FROM regions ORDER BY id LIMIT 3000000000",
        "bounded",
        ordered=True,
    ),
    Case(
        "parenthesised_statement",
        "(SELECT id, name FROM customers\n WHERE region_id = 2\n ORDER BY id\n LIMIT 50);",
        "bounded",
        ordered=True,
    ),
    Case("values_list", "VALUES (1, 'one'),\n       (2, 'two'),\n       (3, 'three')", "bounded"),
    Case("table_command", "TABLE regions", "bounded"),
    Case(
        "group_by_having",
        """SELECT c.region_id, count(*) AS customers, sum(o.total) AS revenue
FROM customers c
JOIN orders o ON o.customer_id = c.id
GROUP BY c.region_id
HAVING count(*) > 10
ORDER BY revenue DESC, c.region_id""",
        "bounded",
        ordered=True,
    ),
    Case(
        "distinct_on",
        """SELECT DISTINCT ON (customer_id) customer_id, id, total
FROM orders
ORDER BY customer_id, total DESC, id""",
        "bounded",
        ordered=True,
    ),
    Case(
        "exists_and_in_subqueries",
        """SELECT c.id, c.name
FROM customers c
WHERE EXISTS (SELECT 1 FROM orders o WHERE o.customer_id = c.id AND o.total > 950)
  AND c.region_id NOT IN (SELECT id FROM regions WHERE name LIKE '%7')
ORDER BY c.id""",
        "bounded",
        ordered=True,
    ),
    Case(
        "recursive_cte",
        """WITH RECURSIVE days(d) AS (
    SELECT DATE '2024-01-01'
    UNION ALL
    SELECT d + 1 FROM days WHERE d < DATE '2024-03-01'
)
SELECT d, (SELECT count(*) FROM orders WHERE created_at::date = d) AS orders
FROM days
ORDER BY d""",
        "bounded",
        ordered=True,
    ),
    Case(
        "lateral_join",
        """SELECT c.id, top.id AS order_id, top.total
FROM customers c
CROSS JOIN LATERAL (
    SELECT o.id, o.total FROM orders o
    WHERE o.customer_id = c.id
    ORDER BY o.total DESC, o.id
    LIMIT 1
) top
WHERE c.id <= 60
ORDER BY c.id""",
        "bounded",
        ordered=True,
    ),
    Case(
        "limit_only_inside_final_subquery",
        "SELECT * FROM (SELECT id FROM orders ORDER BY id LIMIT 10) s",
        "bounded",
    ),
    Case(
        "lower_case_tabs_crlf",
        "select\tid,\ttotal\r\nfrom orders\r\nwhere status = 'paid'\r\n"
        "order by id\r\nlimit 40;\r\n",
        "bounded",
        ordered=True,
    ),
    Case(
        "limit_then_line_comment",
        "SELECT id FROM orders\nORDER BY id\nLIMIT 100 -- cap the report\n;",
        "bounded",
        ordered=True,
    ),
    Case(
        "aggregate_order_and_filter",
        """SELECT category,
       string_agg(name, ', ' ORDER BY name) FILTER (WHERE price > 20) AS pricey,
       count(*) AS n
FROM products
GROUP BY category
ORDER BY category""",
        "bounded",
        ordered=True,
    ),
    Case(
        "rollup",
        """SELECT region_id, date_trunc('year', created_at) AS year, count(*)
FROM customers
GROUP BY ROLLUP (region_id, date_trunc('year', created_at))
ORDER BY region_id NULLS LAST, year NULLS LAST""",
        "bounded",
        ordered=True,
    ),
    Case(
        "case_with_semicolons_in_strings",
        """SELECT id,
       CASE WHEN total > 500 THEN 'big; expensive'
            WHEN total > 100 THEN 'medium -- fine'
            ELSE 'small /* cheap */' END AS size
FROM orders
WHERE id <= 25
ORDER BY id;""",
        "bounded",
        ordered=True,
    ),
    Case(
        "jsonb",
        """SELECT id, jsonb_build_object('name', name, 'price', price) ->> 'name' AS n
FROM products
WHERE price > 40
ORDER BY id""",
        "bounded",
        ordered=True,
    ),
    Case(
        "padding_marks_around",
        "\n    -- ruvadarada padding\n    SELECT id, total\nFROM orders\nWHERE status = 'open'\n"
        "ORDER BY id\nLIMIT 60;\n    -- end padding\n",
        "bounded",
        ordered=True,
    ),
    Case(
        "nested_block_comment",
        "SELECT id /* outer /* inner */ still comment */ FROM regions\n/* a; b */ ORDER BY id",
        "bounded",
        ordered=True,
    ),
    Case(
        "offset_zero_fence",
        """SELECT *
FROM (SELECT id, total FROM orders WHERE total > 980 OFFSET 0) fenced
OFFSET 0""",
        "bounded",
    ),
    # Refused: they cannot be bounded without changing what they do.
    Case(
        "offset_without_order_by",
        "SELECT id, total\nFROM orders\nWHERE status = 'paid'\nOFFSET 5\nLIMIT 10",
        "offset_without_order_by",
    ),
    Case(
        "fetch_with_ties",
        """SELECT id, total
FROM orders
ORDER BY total DESC
FETCH FIRST 3 ROWS WITH TIES""",
        "with_ties",
    ),
    Case(
        "limit_expression",
        "SELECT id FROM orders ORDER BY id\nLIMIT 10 + 5",
        "limit_not_constant",
    ),
    Case(
        "limit_subquery",
        "SELECT id FROM orders ORDER BY id\nLIMIT (SELECT count(*) FROM regions)",
        "limit_not_constant",
    ),
    Case(
        "insert_values",
        """INSERT INTO audit_log (entry)
VALUES ('first'),
       ('second'),
       ('third');""",
        "data_modifying",
    ),
    Case(
        "insert_select",
        "INSERT INTO audit_log (entry)\nSELECT 'order ' || id FROM orders WHERE id <= 10",
        "data_modifying",
    ),
    Case(
        "update_returning",
        "UPDATE orders\nSET status = 'shipped'\nWHERE status = 'paid' AND id < 50\nRETURNING id;",
        "data_modifying",
    ),
    Case("delete_where", "DELETE FROM audit_log\nWHERE entry LIKE 'tmp%'", "data_modifying"),
    Case(
        "merge",
        """MERGE INTO audit_log a
USING (SELECT 1 AS id, 'merged' AS entry) s ON a.id = s.id
WHEN MATCHED THEN UPDATE SET entry = s.entry
WHEN NOT MATCHED THEN INSERT (entry) VALUES (s.entry)""",
        "data_modifying",
    ),
    Case(
        "data_modifying_cte",
        """WITH moved AS (
    DELETE FROM audit_log WHERE id < 0
    RETURNING *
)
SELECT count(*) FROM moved""",
        "data_modifying_cte",
    ),
    Case(
        "select_into",
        "SELECT id, total\nINTO TEMP big_orders\nFROM orders\nWHERE total > 990",
        "select_into",
    ),
    Case(
        "for_update_skip_locked",
        "SELECT id FROM orders\nWHERE status = 'open'\nORDER BY id\nLIMIT 10\n"
        "FOR UPDATE SKIP LOCKED",
        "locking_clause",
    ),
    Case(
        "two_statements",
        "SELECT id FROM regions;\nSELECT id FROM products;",
        "multiple_statements",
    ),
    Case(
        "create_table_as",
        "CREATE TEMP TABLE recent AS\nSELECT * FROM orders WHERE id > 2990",
        "not_a_query",
    ),
    Case("explain", "EXPLAIN SELECT * FROM orders", "not_a_query"),
]

BOUNDED = [case for case in CASES if case.expect == "bounded"]
REFUSED = [case for case in CASES if case.expect != "bounded"]
