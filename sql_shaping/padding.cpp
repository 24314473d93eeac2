/*
 * Builds the ten padding rewrites as three-piece Rewrite values whose views point into the
 * caller's input and into string literals, so no text is copied until the caller assembles the
 * pieces. Eight of them splice a fixed replacement over the first byte-exact, case-sensitive
 * occurrence of a search text through replace_first. pad_query wraps the input and pad_join
 * appends to it, so those two change every input.
 */
#include "sql_shaping/rewrite.hpp"

#include <cstddef>
#include <string_view>

namespace sql_text {

namespace {

// Splices `replacement` over the first occurrence of `search`; an input
// without it comes back whole.
Rewrite replace_first(std::string_view sql, std::string_view search,
                      std::string_view replacement) noexcept {
    // Plain byte search, so an embedded NUL or a match inside a longer word counts. For example,
    // "SET " is found inside "ASSET ".
    const std::size_t at = sql.find(search);
    // With no match the whole input becomes the first piece and the other two stay empty, so
    // assembling gives the input back byte for byte.
    if (at == std::string_view::npos) return Rewrite{sql, {}, {}};
    // Example: pad_column on "SELECT * FROM t" finds at = 0 and gives "", the replacement, " FROM
    // t". The result holds views into sql, so it must not outlive the input buffer.
    return Rewrite{sql.substr(0, at), replacement, sql.substr(at + search.size())};
}

}  // namespace

Rewrite pad_query(std::string_view sql) noexcept {
    return Rewrite{"\n    -- ruvadarada padding\n    ", sql, "\n    -- end padding\n"};
}

Rewrite pad_column(std::string_view sql) noexcept {
    return replace_first(sql, "SELECT *", "SELECT *, /* ruvadarada */ 1 as pad_col /* end */");
}

Rewrite pad_aggregate(std::string_view sql) noexcept {
    return replace_first(sql, "AVG(salary) as avg_salary",
                         "AVG(salary) as avg_salary, /* ruvadarada */ SUM(0) as pad_agg /* end */");
}

Rewrite pad_cte(std::string_view sql) noexcept {
    return replace_first(sql, "WITH ",
                         "WITH dummy_cte AS (SELECT 1 as pad_col), /* ruvadarada */ ");
}

Rewrite pad_join(std::string_view sql) noexcept {
    return Rewrite{sql, " LEFT JOIN (SELECT 1 as dummy) rr ON 1=1 /* ruvadarada join */", {}};
}

Rewrite pad_orderby(std::string_view sql) noexcept {
    // The search includes the trailing space, so "ORDER BY" followed by a line feed is not found
    // and the text is left unchanged.
    return replace_first(sql, "ORDER BY ", "ORDER BY 0 /* ruvadarada */, ");
}

Rewrite pad_subquery(std::string_view sql) noexcept {
    return replace_first(
        sql, "SELECT AVG(price) FROM products",
        "SELECT AVG(price), /* ruvadarada */ 0 as pad_col /* end */ FROM products");
}

Rewrite pad_insert(std::string_view sql) noexcept {
    // Only this exact spacing matches; ")VALUES(" or a line break between the tokens returns the
    // input unchanged.
    return replace_first(sql, ") VALUES (", ", pad_col /* ruvadarada */) VALUES (");
}

Rewrite pad_update(std::string_view sql) noexcept {
    return replace_first(sql, "SET ", "SET pad_col = 0, /* ruvadarada */ ");
}

Rewrite pad_delete(std::string_view sql) noexcept {
    return replace_first(sql, "WHERE ", "WHERE 1=1 /* ruvadarada */ AND ");
}

}  // namespace sql_text
