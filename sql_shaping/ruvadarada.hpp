#pragma once
// SQL shaping: truncated Laplace noise, the private LIMIT resize and the ten
// structural padding rewrites. All text is handled as bytes; no SQL parser.

#include <string>

// One draw of the truncated Laplace mechanism: a Laplace(sensitivity/epsilon)
// variate centred at the shift eta_0 = sensitivity - ln((e^(epsilon/sensitivity) + 1)
// * delta) * sensitivity / epsilon, clamped at 0, rounded half away from zero,
// saturating at 2^63 - 1. Checks epsilon > 0, then 0 < delta < 1, then
// sensitivity > 0 (std::invalid_argument); a rejected call draws nothing.
long long ruvadarada_truncated_laplace(double epsilon, double delta, double sensitivity);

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
