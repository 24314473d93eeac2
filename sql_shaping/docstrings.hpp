/*
 * Holds the help texts of the _ruvadarada module and of its functions as constant C strings, each
 * named after what it describes. Nothing here runs. Each text keeps its leading newline, its
 * eight-space indentation and its trailing spaces. Editing a constant changes what Python shows
 * byte for byte.
 */
#pragma once
// Python-visible docstrings of _ruvadarada (UTF-8).
// Texts are stored exactly; pybind11 adds the signature line in front.

namespace sql_text::docstrings {

// The text contains a non-ASCII dash, so its bytes are those of the source's UTF-8 as the
// compiler's execution character set keeps them. Its closing indent is four spaces, unlike the
// eight used by the other texts.
constexpr const char* module_doc =
    "\n"
    "        RuvadaRada — SQL structural padding.\n"
    "\n"
    "        Wraps SQL statements with dummy clauses so an observer watching\n"
    "        query traffic cannot infer the true query shape from its syntax.\n"
    "        Each function targets a different AST node type.\n"
    "    ";

// The text tells callers that the padding is made only of comments, which the parser strips, so
// the padded query and the plain query parse to the same tree.
constexpr const char* pad_query_doc =
    "\n"
    "        Wrap the query with whitespace and SQL comment padding.\n"
    "        Targets: outer query shell. No AST change — comments are stripped by the parser.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL string.\n"
    "        Returns:\n"
    "            str: SQL wrapped with padding comments.\n"
    "        ";

// The text sets a precondition for callers: the input must already contain SELECT *.
constexpr const char* pad_column_doc =
    "\n"
    "        Inject a dummy constant column into a SELECT * statement.\n"
    "        Targets: AST targetList.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL string containing SELECT *.\n"
    "        Returns:\n"
    "            str: SQL with a dummy column appended to the SELECT list.\n"
    "        ";

// Like the column and CTE texts, this one names a form the input SQL must already contain, here
// AVG(...).
constexpr const char* pad_aggregate_doc =
    "\n"
    "        Inject a dummy SUM(0) aggregate after an AVG() expression.\n"
    "        Targets: AST targetList aggregate nodes.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL string containing AVG(...).\n"
    "        Returns:\n"
    "            str: SQL with a dummy aggregate appended.\n"
    "        ";

constexpr const char* pad_cte_doc =
    "\n"
    "        Prepend a dummy CTE to a WITH clause.\n"
    "        Targets: AST withClause.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL string containing a WITH clause.\n"
    "        Returns:\n"
    "            str: SQL with a dummy CTE prepended.\n"
    "        ";

// Unlike most of its neighbours, this text names no clause that the input must already have.
constexpr const char* pad_join_doc =
    "\n"
    "        Append a dummy LEFT JOIN subquery to the FROM clause.\n"
    "        Targets: AST fromClause.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL string.\n"
    "        Returns:\n"
    "            str: SQL with a dummy LEFT JOIN appended.\n"
    "        ";

// The dummy key is placed ahead of the query's own sort keys in the clause.
constexpr const char* pad_orderby_doc =
    "\n"
    "        Prepend a dummy ORDER BY 0 to an existing ORDER BY clause.\n"
    "        Targets: AST sortClause.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL string containing ORDER BY.\n"
    "        Returns:\n"
    "            str: SQL with ORDER BY 0 prepended.\n"
    "        ";

// This text targets a nested SELECT, not the outer one that the column text names.
constexpr const char* pad_subquery_doc =
    "\n"
    "        Inject a dummy column into an inner subquery SELECT list.\n"
    "        Targets: nested AST SelectStmt targetList.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL string containing a subquery.\n"
    "        Returns:\n"
    "            str: SQL with a dummy column in the subquery.\n"
    "        ";

// Each of the three statement texts names the statement kind it expects: INSERT, UPDATE or DELETE.
constexpr const char* pad_insert_doc =
    "\n"
    "        Inject a dummy column name into an INSERT statement's column list.\n"
    "        Targets: AST InsertStmt targetList.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL INSERT string.\n"
    "        Returns:\n"
    "            str: INSERT with a dummy column appended.\n"
    "        ";

constexpr const char* pad_update_doc =
    "\n"
    "        Prepend a dummy assignment to an UPDATE SET clause.\n"
    "        Targets: AST UpdateStmt targetList.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL UPDATE string.\n"
    "        Returns:\n"
    "            str: UPDATE with a dummy SET assignment prepended.\n"
    "        ";

// The inner quotes are escaped, so the stored text shows 1=1 AND inside plain double quotes.
constexpr const char* pad_delete_doc =
    "\n"
    "        Prepend \"1=1 AND\" to a DELETE WHERE clause.\n"
    "        Targets: AST whereClause.\n"
    "\n"
    "        Args:\n"
    "            sql (str): Input SQL DELETE string.\n"
    "        Returns:\n"
    "            str: DELETE with a dummy WHERE condition prepended.\n"
    "        ";

// The text gives the contract: epsilon > 0, delta in (0, 1), sensitivity defaulting to 1.0 as for
// a counting query, and a non-negative integer result.
constexpr const char* truncated_laplace_doc =
    "\n"
    "        Sample integer noise from the truncated Laplace mechanism of\n"
    "        Kellamer et al. (Ruvadarada, VLDB 2018, Def. 4).\n"
    "\n"
    "        Returns a non-negative integer eta such that Pr[eta < sensitivity] <= delta,\n"
    "        drawn from a Laplace(scale=sensitivity/epsilon) centered at the shift eta_0\n"
    "        prescribed by the paper, then clamped to max(eta, 0).\n"
    "\n"
    "        Args:\n"
    "            epsilon     (float): Privacy budget for this release. Must be > 0.\n"
    "            delta       (float): Failure probability. Must be in (0, 1).\n"
    "            sensitivity (float): Query sensitivity Delta_c. Default 1.0 (counting query).\n"
    "        Returns:\n"
    "            int: Non-negative integer noise sample.\n"
    "        ";

// The text defines the new LIMIT through truncated_laplace, documented above. If that routine's
// contract changes, both texts must change together. The text also requires true_count >= 0.
constexpr const char* dp_resize_doc =
    "\n"
    "        Rewrite a SQL query so its result size is bounded by a differentially-\n"
    "        private LIMIT, implementing the Resize step from Kellamer et al. Algorithm 1\n"
    "        at the SQL-text layer.\n"
    "\n"
    "        Computes c_tilde = true_count + truncated_laplace(epsilon, delta, sensitivity)\n"
    "        and appends `LIMIT c_tilde`. If the query already ends with a LIMIT, it is\n"
    "        replaced; trailing semicolons are preserved.\n"
    "\n"
    "        Args:\n"
    "            sql         (str):   Input SQL string.\n"
    "            true_count  (int):   True (non-private) result cardinality. Must be >= 0.\n"
    "            epsilon     (float): Privacy budget. Must be > 0.\n"
    "            delta       (float): Failure probability. Must be in (0, 1).\n"
    "            sensitivity (float): Sensitivity Delta_c of the cardinality query. Default 1.0.\n"
    "        Returns:\n"
    "            str: SQL string with a DP-noised LIMIT clause.\n"
    "        ";

}  // namespace sql_text::docstrings
