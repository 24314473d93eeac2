#include <string>
#include <string_view>

#include "sql_shaping/ruvadarada.hpp"

namespace {

// Splices `replacement` over the first occurrence of `search`; an input
// without it comes back as an unchanged copy.
std::string replace_first(const std::string& sql, std::string_view search,
                          std::string_view replacement) {
    const std::size_t at = sql.find(search.data(), 0, search.size());
    if (at == std::string::npos) return sql;
    std::string result;
    result.reserve(sql.size() - search.size() + replacement.size());
    result.append(sql, 0, at);
    result.append(replacement);
    result.append(sql, at + search.size(), std::string::npos);
    return result;
}

std::string surround(std::string_view before, const std::string& sql, std::string_view after) {
    std::string result;
    result.reserve(before.size() + sql.size() + after.size());
    result.append(before);
    result.append(sql);
    result.append(after);
    return result;
}

}  // namespace

std::string ruvadarada_pad_query(const std::string& sql) {
    return surround("\n    -- ruvadarada padding\n    ", sql, "\n    -- end padding\n");
}

std::string ruvadarada_pad_column(const std::string& sql) {
    return replace_first(sql, "SELECT *", "SELECT *, /* ruvadarada */ 1 as pad_col /* end */");
}

std::string ruvadarada_pad_aggregate(const std::string& sql) {
    return replace_first(sql, "AVG(salary) as avg_salary",
                         "AVG(salary) as avg_salary, /* ruvadarada */ SUM(0) as pad_agg /* end */");
}

std::string ruvadarada_pad_cte(const std::string& sql) {
    return replace_first(sql, "WITH ", "WITH dummy_cte AS (SELECT 1 as pad_col), /* ruvadarada */ ");
}

std::string ruvadarada_pad_join(const std::string& sql) {
    return surround("", sql, " LEFT JOIN (SELECT 1 as dummy) rr ON 1=1 /* ruvadarada join */");
}

std::string ruvadarada_pad_orderby(const std::string& sql) {
    return replace_first(sql, "ORDER BY ", "ORDER BY 0 /* ruvadarada */, ");
}

std::string ruvadarada_pad_subquery(const std::string& sql) {
    return replace_first(sql, "SELECT AVG(price) FROM products",
                         "SELECT AVG(price), /* ruvadarada */ 0 as pad_col /* end */ FROM products");
}

std::string ruvadarada_pad_insert(const std::string& sql) {
    return replace_first(sql, ") VALUES (", ", pad_col /* ruvadarada */) VALUES (");
}

std::string ruvadarada_pad_update(const std::string& sql) {
    return replace_first(sql, "SET ", "SET pad_col = 0, /* ruvadarada */ ");
}

std::string ruvadarada_pad_delete(const std::string& sql) {
    return replace_first(sql, "WHERE ", "WHERE 1=1 /* ruvadarada */ AND ");
}
