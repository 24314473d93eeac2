#include "sql_shaping/limit_matcher.hpp"

#include <cstring>

namespace sql_text {

namespace {

bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::size_t> match_trailing_limit(std::string_view text) noexcept {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t end = text.size();

    while (end > 0 && is_sql_space(at(end - 1))) --end;  // \s*$
    const std::size_t digits_end = end;
    while (end > 0 && is_digit(at(end - 1))) --end;  // \d+
    if (end == digits_end) return std::nullopt;
    const std::size_t gap_end = end;
    while (end > 0 && is_sql_space(at(end - 1))) --end;  // \s+
    if (end == gap_end) return std::nullopt;

    static constexpr char keyword[] = "limit";
    if (end < 5) return std::nullopt;
    end -= 5;
    for (std::size_t k = 0; k < 5; ++k) {
        if ((at(end + k) | 0x20) != static_cast<unsigned char>(keyword[k])) return std::nullopt;
    }

    const std::size_t run_end = end;
    while (end > 0 && is_sql_space(at(end - 1))) --end;  // \s+ before the keyword
    if (end == run_end) return std::nullopt;

    // (.*?) cannot cross a line feed or carriage return. Two memchr passes:
    // find_first_of would call memchr once per byte of the group.
    if (end > 0 && (std::memchr(text.data(), '\n', end) != nullptr ||
                    std::memchr(text.data(), '\r', end) != nullptr)) {
        return std::nullopt;
    }
    return end;
}

}  // namespace sql_text
