/*
 * Holds only text: one C string per Python-visible object of the estimator module. Each multi-line
 * text is built from adjacent literals that the compiler joins into one. Each text starts with a
 * newline and indents every line alike, as a triple-quoted docstring would, so Python's docstring
 * cleaning strips the indentation evenly and the signature pybind11 puts in front keeps a line of
 * its own.
 */
#pragma once
// Python-visible docstrings of _talvex_join (UTF-8).
// Texts are stored exactly; pybind11 adds the signature line in front.

namespace dp::docstrings {

// The module's text: eight spaces of indent, ending in a four-space line. It describes noisy
// estimates kept in a hash map and min-heap that orders joins smallest first, with true sizes
// never stored.
constexpr const char* module_doc =
    "\n"
    "        Talvex join reorder — Differentially private table size estimator.\n"
    "\n"
    "        Adds Laplace(sensitivity/epsilon) noise to table row-count estimates\n"
    "        from pg_class and stores them in a hash map + min-heap.  The heap\n"
    "        drives smallest-first join ordering in the Mirvane pipeline without ever\n"
    "        storing or exposing true table sizes.\n"
    "    ";

// States that the sample is the absolute value of an inverse-CDF Laplace draw, so it is at least
// 0, with scale meaning sensitivity over epsilon.
constexpr const char* laplace_sample_doc =
    "\n"
    "        Draw one non-negative sample from Laplace(0, scale).\n"
    "\n"
    "        Uses the inverse-CDF method then takes the absolute value so the\n"
    "        result is always >= 0 (table sizes cannot be negative).\n"
    "\n"
    "        Args:\n"
    "            scale (float): b = sensitivity / epsilon.  Must be > 0.\n"
    "        Returns:\n"
    "            float: Non-negative Laplace sample.\n"
    "        ";

// Documents sensitivity as defaulting to 1 (one row) and the result as a non-negative int.
constexpr const char* noisy_count_doc =
    "\n"
    "        Add Laplace noise to a true row count and return a non-negative integer.\n"
    "\n"
    "        Satisfies epsilon-differential privacy for the given sensitivity.\n"
    "\n"
    "        Args:\n"
    "            true_count (int):    Raw row count (e.g. from pg_class.reltuples).\n"
    "            epsilon (float):     Privacy budget.  Smaller => more noise.\n"
    "            sensitivity (float): Query sensitivity, default 1 (one row).\n"
    "        Returns:\n"
    "            int: Noisy, non-negative row-count estimate.\n"
    "        ";

// Indented twelve spaces, like the other method texts, and names 0.5 as epsilon's default.
constexpr const char* init_doc =
    "\n"
    "            Create a TableSizeEstimator.\n"
    "\n"
    "            Args:\n"
    "                epsilon (float): Privacy budget (default 0.5).\n"
    "                                 Smaller => more Laplace noise => more privacy.\n"
    "            ";

// The escaped quotes keep the example call inside one C string literal.
constexpr const char* load_doc =
    "\n"
    "            Load raw catalog row-count estimates, apply Laplace noise, and\n"
    "            rebuild the internal hash map and min-heap.\n"
    "\n"
    "            Args:\n"
    "                catalog (list[tuple[str, int]]): List of (table_name, true_row_count)\n"
    "                                                 pairs, e.g. from pg_class.reltuples.\n"
    "            Example:\n"
    "                >>> est.load([(\"users\", 100), (\"orders\", 200), (\"products\", 50)])\n"
    "            ";

// Documents that names are matched case-insensitively and that -1 marks a table missing from the
// map.
constexpr const char* noisy_size_doc =
    "\n"
    "            Look up the noisy estimate for a single table.\n"
    "\n"
    "            Args:\n"
    "                table_name (str): Table name (case-insensitive).\n"
    "            Returns:\n"
    "                int: Noisy row count, or -1 if the table is not in the map.\n"
    "            ";

// The arrow is a multibyte UTF-8 character, so this file must be read as UTF-8 for the text to
// reach Python intact.
constexpr const char* join_order_doc =
    "\n"
    "            Return the given table names sorted smallest-first using noisy estimates.\n"
    "            Tables not in the map are sorted last.\n"
    "\n"
    "            Args:\n"
    "                tables (list[str]): Table names from a FROM/JOIN clause.\n"
    "            Returns:\n"
    "                list[str]: Same names reordered smallest → largest.\n"
    "\n"
    "            Example:\n"
    "                >>> est.join_order([\"orders\", \"users\", \"products\"])\n"
    "                ['products', 'users', 'orders']\n"
    "            ";

// Documents the snapshot as sorted and as leaving the heap unchanged.
constexpr const char* heap_snapshot_doc =
    "\n"
    "            Return all tracked tables sorted smallest → largest as TableEntry objects.\n"
    "            Non-destructive — the internal heap is unchanged.\n"
    "\n"
    "            Returns:\n"
    "                list[TableEntry]: Sorted snapshot of the heap.\n"
    "            ";

// Single-line texts for the read-only properties need no leading newline or indent.
constexpr const char* table_count_doc = "Number of tables currently tracked in the estimator.";

constexpr const char* epsilon_doc = "Privacy budget this estimator was constructed with.";

}  // namespace dp::docstrings
