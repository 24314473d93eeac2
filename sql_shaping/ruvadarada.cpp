// The exported std::string interface, assembled from the rewrites' pieces.

#include "sql_shaping/ruvadarada.hpp"

#include <string>

#include "sql_shaping/rewrite.hpp"

// The Resized temporary lives until the end of the full expression. Its clause string and its kept
// view into sql therefore stay valid while to_string copies them.
std::string ruvadarada_dp_resize(const std::string& sql, long long true_count, double epsilon,
                                 double delta, double sensitivity) {
    return sql_text::dp_resize(sql, true_count, epsilon, delta, sensitivity).pieces().to_string();
}

// Each padding export assembles its pieces with one reservation. The views into sql are read only
// before the function returns, so nothing refers to the argument afterwards.
std::string ruvadarada_pad_query(const std::string& sql) {
    return sql_text::pad_query(sql).to_string();
}
std::string ruvadarada_pad_column(const std::string& sql) {
    return sql_text::pad_column(sql).to_string();
}
std::string ruvadarada_pad_aggregate(const std::string& sql) {
    return sql_text::pad_aggregate(sql).to_string();
}
std::string ruvadarada_pad_cte(const std::string& sql) {
    return sql_text::pad_cte(sql).to_string();
}
std::string ruvadarada_pad_join(const std::string& sql) {
    return sql_text::pad_join(sql).to_string();
}
std::string ruvadarada_pad_orderby(const std::string& sql) {
    return sql_text::pad_orderby(sql).to_string();
}
std::string ruvadarada_pad_subquery(const std::string& sql) {
    return sql_text::pad_subquery(sql).to_string();
}
std::string ruvadarada_pad_insert(const std::string& sql) {
    return sql_text::pad_insert(sql).to_string();
}
std::string ruvadarada_pad_update(const std::string& sql) {
    return sql_text::pad_update(sql).to_string();
}
std::string ruvadarada_pad_delete(const std::string& sql) {
    return sql_text::pad_delete(sql).to_string();
}
