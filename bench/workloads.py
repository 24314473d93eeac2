"""Inputs of the benchmark, made the same way in the main process and in the
subprocesses that time one contender alone."""

from __future__ import annotations

KB = 1 << 10
MB = 1 << 20

EPSILON = 1.0
DELTA = 1e-5

# One statement per rewrite, each holding the text that rewrite looks for.
PAD_BASES = {
    "pad_query": "SELECT id, name FROM users WHERE age > 30 ORDER BY id",
    "pad_column": "SELECT * FROM users u WHERE u.age > 30 AND u.active = 1",
    "pad_aggregate": "SELECT dept, AVG(salary) as avg_salary FROM emp GROUP BY dept",
    "pad_cte": "WITH a AS (SELECT id FROM users) SELECT * FROM a WHERE id > 3",
    "pad_join": "SELECT id, name FROM users WHERE age > 30 ORDER BY id",
    "pad_orderby": "SELECT name, age FROM users WHERE age > 30 ORDER BY age DESC",
    "pad_subquery": "SELECT * FROM (SELECT AVG(price) FROM products) s WHERE 1 = 1",
    "pad_insert": "INSERT INTO users (id, name, age) VALUES (1, 'ann', 30)",
    "pad_update": "UPDATE users SET age = 31, name = 'ann' WHERE id = 1",
    "pad_delete": "DELETE FROM users WHERE id = 5 AND name = 'ann' AND age > 3",
}
PAD_NAMES = tuple(PAD_BASES)

_FILLER = " OR col_a = 12345 AND col_b <> 'xyz'"


def fit(text: str, size: int) -> str:
    """`text` first, then SQL-looking filler up to exactly `size` bytes."""
    if len(text) >= size:
        return text[:size]
    reps = (size - len(text)) // len(_FILLER) + 1
    return (text + _FILLER * reps)[:size]


def pad_text(name: str, size: int) -> str:
    return fit(PAD_BASES[name], size)


def resize_query() -> str:
    """A 60-byte query ending in a LIMIT clause and a semicolon."""
    return "SELECT id,name FROM users WHERE age>30 ORDER BY id LIMIT 10;"


def resize_long(size: int) -> str:
    """One long line of SQL that ends in `LIMIT 100;`: a trailing clause to replace."""
    tail = " LIMIT 100;"
    return fit("SELECT * FROM events WHERE id IN (0", size - len(tail) - 1) + ")" + tail


def resize_adversarial(size: int) -> str:
    """Two long whitespace runs around a LIMIT that is not the last clause.

    A backtracking matcher of the trailing-LIMIT pattern retries the first run
    from every position inside it, which is quadratic in its length.
    """
    head = "SELECT a FROM t WHERE b ="
    middle = "1 LIMIT 10 OFFSET 5"
    run = (size - len(head) - len(middle) - 1) // 2
    tail = size - len(head) - len(middle) - 1 - run
    return head + " " * run + middle + " \t" * (tail // 2) + " " * (tail % 2) + ";"


def catalog(count: int) -> list[tuple[str, int]]:
    """Mixed-case table names (folded on load) with row counts."""
    return [(f"Table_{i:07d}", (i * 7919) % 1_000_003) for i in range(count)]


def join_names(count: int, loaded: int) -> list[str]:
    """`count` names from a catalog of `loaded` tables, one in ten absent."""
    step = max(1, loaded // count)
    names = []
    for i in range(count):
        if i % 10 == 9:
            names.append(f"missing_{i:07d}")
        else:
            names.append(f"TABLE_{(i * step) % loaded:07d}")
    return names


# The SQL companion's resize beside dp_resize.
#: Multi-line, with CTEs, window functions, subqueries, comments of both kinds,
#: literals holding LIMIT and "--", and its own trailing LIMIT.
ANALYTIC_QUERY = """\
-- Monthly revenue per customer: top ten per month, with growth and shipments
WITH monthly AS (
    SELECT o.customer_id,
           date_trunc('month', o.created_at) AS month,
           sum(oi.quantity * oi.unit_price) AS revenue,  -- gross, before refunds
           count(DISTINCT o.id) AS orders
    FROM orders o
    JOIN order_items oi ON oi.order_id = o.id
    WHERE o.status IN ('paid', 'shipped') /* not refunded */
      AND o.created_at >= DATE '2024-01-01'
    GROUP BY 1, 2
), ranked AS (
    SELECT customer_id, month, revenue, orders,
           rank() OVER (PARTITION BY month ORDER BY revenue DESC, customer_id) AS rnk,
           lag(revenue) OVER (PARTITION BY customer_id ORDER BY month) AS prev_revenue
    FROM monthly
)
SELECT r.customer_id,
       r.month,
       r.revenue,
       r.orders,
       r.rnk,
       CASE WHEN r.prev_revenue IS NULL THEN NULL
            ELSE round(100.0 * (r.revenue - r.prev_revenue) / nullif(r.prev_revenue, 0), 1)
       END AS growth_pct,
       (SELECT count(*) FROM shipments s WHERE s.customer_id = r.customer_id) AS shipments,
       c.name || ' (' || coalesce(c.region, 'n/a') || ')' AS customer
FROM ranked r
JOIN customers c ON c.id = r.customer_id
WHERE r.rnk <= 10
  AND r.customer_id NOT IN (
      SELECT customer_id FROM blocked_customers
      WHERE reason <> 'test -- LIMIT 5'   -- literals may hold anything
  )
  AND c.note IS DISTINCT FROM $$internal; LIMIT 1$$
ORDER BY r.month DESC, r.rnk, r.customer_id
LIMIT 100;  -- the report shows at most a hundred rows
"""

#: A true result size below the query's own LIMIT, so the bound is rewritten.
TRUE_COUNT = 37
