#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sql_shaping/limit_matcher.hpp"
#include "sql_shaping/rewrite.hpp"
#include "sql_shaping/truncated_laplace.hpp"

namespace sql_text {

Resized dp_resize(std::string_view sql, long long true_count, double epsilon, double delta,
                  double sensitivity) {
    if (true_count < 0) {
        throw std::invalid_argument("dp_resize: true_count must be >= 0");
    }
    // Drawn before any text work, so the engine advances even if a later step fails.
    const long long noise = ruvadarada_truncated_laplace(epsilon, delta, sensitivity);

    // The working text is a view into the input: trimming and the match only
    // ever shorten it.
    std::string_view text = sql;
    bool had_semicolon = false;
    std::size_t last = text.size();
    while (last > 0 && is_sql_space(static_cast<unsigned char>(text[last - 1]))) --last;
    if (last > 0 && text[last - 1] == ';') {
        text = text.substr(0, last - 1);
        while (!text.empty() && is_sql_space(static_cast<unsigned char>(text.back()))) {
            text.remove_suffix(1);
        }
        had_semicolon = true;
    }

    if (const auto group_length = match_trailing_limit(text)) {
        text = text.substr(0, *group_length);
    }

    // Saturate instead of overflowing: both terms are non-negative.
    constexpr long long max_count = std::numeric_limits<long long>::max();
    const long long c_tilde = noise > max_count - true_count ? max_count : true_count + noise;

    Resized resized{text, " LIMIT "};
    resized.clause += std::to_string(c_tilde);
    if (had_semicolon) resized.clause.push_back(';');
    return resized;
}

}  // namespace sql_text
