#pragma once
// Full-match of the trailing-LIMIT pattern
//     (.*?)\s+[Ll][Ii][Mm][Ii][Tt]\s+\d+\s*$
// under ECMAScript rules ('.' excludes LF and CR, '\s' is the six ASCII
// whitespace bytes, '\d' is 0-9), in linear time and constant stack.
//
// Reading from the end, every run in the suffix has a unique extent: trailing
// whitespace, then the digits, then the whitespace before them, then the five
// keyword letters. Only the whitespace run before the keyword can be split
// between group 1 and the pattern, and the lazy group takes the shortest
// prefix, i.e. it stops where that run begins. Any shorter or longer choice
// would either leave no whitespace before the keyword or put whitespace into
// the prefix while a shorter prefix already works.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sql_text {

// The length of group 1 when `text` matches as a whole, nothing otherwise.
std::optional<std::size_t> match_trailing_limit(std::string_view text) noexcept;

inline bool is_sql_space(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace sql_text
