#pragma once
// SQL shaping: truncated Laplace noise, the private LIMIT resize and the ten
// structural padding rewrites. All text is handled as bytes; no SQL parser.

#include <string>

#include "sql_shaping/truncated_laplace.hpp"  // ruvadarada_truncated_laplace

// Bounds the result size of `sql` by LIMIT true_count + truncated_laplace(...):
// a trailing "LIMIT <digits>" is replaced, otherwise the clause is appended;
// one statement-ending ";" is moved behind it. Throws std::invalid_argument
// for a negative true_count (before drawing) and passes on the noise's checks.
std::string ruvadarada_dp_resize(const std::string& sql, long long true_count, double epsilon,
                                 double delta, double sensitivity);

// Padding rewrites. pad_query wraps the text in comment lines, pad_join appends
// a dummy join; the others splice a dummy clause at the first occurrence of a
// fixed, case-sensitive search text and return the input unchanged without it.
std::string ruvadarada_pad_query(const std::string& sql);
std::string ruvadarada_pad_column(const std::string& sql);
std::string ruvadarada_pad_aggregate(const std::string& sql);
std::string ruvadarada_pad_cte(const std::string& sql);
std::string ruvadarada_pad_join(const std::string& sql);
std::string ruvadarada_pad_orderby(const std::string& sql);
std::string ruvadarada_pad_subquery(const std::string& sql);
std::string ruvadarada_pad_insert(const std::string& sql);
std::string ruvadarada_pad_update(const std::string& sql);
std::string ruvadarada_pad_delete(const std::string& sql);
