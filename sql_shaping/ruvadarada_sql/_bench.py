"""A 1.5 KB analytic query for the benchmark of resize beside dp_resize.

from ruvadarada_sql._bench import ANALYTIC_QUERY, TRUE_COUNT, resize_once

resize remembers what it read of its last statements, so repeated calls on
one text measure a statement seen before; resize_first_time measures one
read afresh.
"""

from __future__ import annotations

from . import _resize
from ._resize import resize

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


def resize_once(epsilon: float = 1.0, delta: float = 1e-5) -> str:
    """One companion resize of ANALYTIC_QUERY."""
    return resize(ANALYTIC_QUERY, TRUE_COUNT, epsilon, delta)


def resize_first_time(epsilon: float = 1.0, delta: float = 1e-5) -> str:
    """resize_once on a statement not seen before: the remembered readings
    are forgotten first."""
    _resize._read_remembered.cache_clear()
    return resize_once(epsilon, delta)
