# Types of the _ruvadarada extension module, as its bindings declare them.
# tests/test_stubs.py checks every name, signature and docstring here
# against the built module.
"""
        RuvadaRada — SQL structural padding.

        Wraps SQL statements with dummy clauses so an observer watching
        query traffic cannot infer the true query shape from its syntax.
        Each function targets a different AST node type.
    """

import typing

def pad_query(sql: str) -> str:
    """
        Wrap the query with whitespace and SQL comment padding.
        Targets: outer query shell. No AST change — comments are stripped by the parser.

        Args:
            sql (str): Input SQL string.
        Returns:
            str: SQL wrapped with padding comments.
        """


def pad_column(sql: str) -> str:
    """
        Inject a dummy constant column into a SELECT * statement.
        Targets: AST targetList.

        Args:
            sql (str): Input SQL string containing SELECT *.
        Returns:
            str: SQL with a dummy column appended to the SELECT list.
        """


def pad_aggregate(sql: str) -> str:
    """
        Inject a dummy SUM(0) aggregate after an AVG() expression.
        Targets: AST targetList aggregate nodes.

        Args:
            sql (str): Input SQL string containing AVG(...).
        Returns:
            str: SQL with a dummy aggregate appended.
        """


def pad_cte(sql: str) -> str:
    """
        Prepend a dummy CTE to a WITH clause.
        Targets: AST withClause.

        Args:
            sql (str): Input SQL string containing a WITH clause.
        Returns:
            str: SQL with a dummy CTE prepended.
        """


def pad_join(sql: str) -> str:
    """
        Append a dummy LEFT JOIN subquery to the FROM clause.
        Targets: AST fromClause.

        Args:
            sql (str): Input SQL string.
        Returns:
            str: SQL with a dummy LEFT JOIN appended.
        """


def pad_orderby(sql: str) -> str:
    """
        Prepend a dummy ORDER BY 0 to an existing ORDER BY clause.
        Targets: AST sortClause.

        Args:
            sql (str): Input SQL string containing ORDER BY.
        Returns:
            str: SQL with ORDER BY 0 prepended.
        """


def pad_subquery(sql: str) -> str:
    """
        Inject a dummy column into an inner subquery SELECT list.
        Targets: nested AST SelectStmt targetList.

        Args:
            sql (str): Input SQL string containing a subquery.
        Returns:
            str: SQL with a dummy column in the subquery.
        """


def pad_insert(sql: str) -> str:
    """
        Inject a dummy column name into an INSERT statement's column list.
        Targets: AST InsertStmt targetList.

        Args:
            sql (str): Input SQL INSERT string.
        Returns:
            str: INSERT with a dummy column appended.
        """


def pad_update(sql: str) -> str:
    """
        Prepend a dummy assignment to an UPDATE SET clause.
        Targets: AST UpdateStmt targetList.

        Args:
            sql (str): Input SQL UPDATE string.
        Returns:
            str: UPDATE with a dummy SET assignment prepended.
        """


def pad_delete(sql: str) -> str:
    """
        Prepend "1=1 AND" to a DELETE WHERE clause.
        Targets: AST whereClause.

        Args:
            sql (str): Input SQL DELETE string.
        Returns:
            str: DELETE with a dummy WHERE condition prepended.
        """


def truncated_laplace(
    epsilon: typing.SupportsFloat | typing.SupportsIndex,
    delta: typing.SupportsFloat | typing.SupportsIndex,
    sensitivity: typing.SupportsFloat | typing.SupportsIndex = 1.0,
) -> int:
    """
        Sample integer noise from the truncated Laplace mechanism of
        Kellamer et al. (Ruvadarada, VLDB 2018, Def. 4).

        Returns a non-negative integer eta such that Pr[eta < sensitivity] <= delta,
        drawn from a Laplace(scale=sensitivity/epsilon) centered at the shift eta_0
        prescribed by the paper, then clamped to max(eta, 0).

        Args:
            epsilon     (float): Privacy budget for this release. Must be > 0.
            delta       (float): Failure probability. Must be in (0, 1).
            sensitivity (float): Query sensitivity Delta_c. Default 1.0 (counting query).
        Returns:
            int: Non-negative integer noise sample.
        """


def dp_resize(
    sql: str,
    true_count: typing.SupportsInt | typing.SupportsIndex,
    epsilon: typing.SupportsFloat | typing.SupportsIndex,
    delta: typing.SupportsFloat | typing.SupportsIndex,
    sensitivity: typing.SupportsFloat | typing.SupportsIndex = 1.0,
) -> str:
    """
        Rewrite a SQL query so its result size is bounded by a differentially-
        private LIMIT, implementing the Resize step from Kellamer et al. Algorithm 1
        at the SQL-text layer.

        Computes c_tilde = true_count + truncated_laplace(epsilon, delta, sensitivity)
        and appends `LIMIT c_tilde`. If the query already ends with a LIMIT, it is
        replaced; trailing semicolons are preserved.

        Args:
            sql         (str):   Input SQL string.
            true_count  (int):   True (non-private) result cardinality. Must be >= 0.
            epsilon     (float): Privacy budget. Must be > 0.
            delta       (float): Failure probability. Must be in (0, 1).
            sensitivity (float): Sensitivity Delta_c of the cardinality query. Default 1.0.
        Returns:
            str: SQL string with a DP-noised LIMIT clause.
        """
