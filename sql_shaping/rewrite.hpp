#pragma once
// The text functions' results, described before they are assembled.
//
// Every rewrite in this module produces its result as at most three
// consecutive pieces: parts of the input and fixed or small texts. Keeping the
// pieces as views lets each caller assemble the result exactly once, into the
// string type it returns (a std::string for the exported functions, a Python
// str for the bindings), without an intermediate copy of a long text.

#include <cstddef>
#include <string>
#include <string_view>

namespace sql_text {

struct Rewrite {
    std::string_view first;
    std::string_view second;
    std::string_view third;

    std::size_t size() const noexcept { return first.size() + second.size() + third.size(); }

    std::string to_string() const {
        std::string result;
        result.reserve(size());
        result.append(first).append(second).append(third);
        return result;
    }
};

Rewrite pad_query(std::string_view sql) noexcept;
Rewrite pad_column(std::string_view sql) noexcept;
Rewrite pad_aggregate(std::string_view sql) noexcept;
Rewrite pad_cte(std::string_view sql) noexcept;
Rewrite pad_join(std::string_view sql) noexcept;
Rewrite pad_orderby(std::string_view sql) noexcept;
Rewrite pad_subquery(std::string_view sql) noexcept;
Rewrite pad_insert(std::string_view sql) noexcept;
Rewrite pad_update(std::string_view sql) noexcept;
Rewrite pad_delete(std::string_view sql) noexcept;

// dp_resize's result: the kept part of the input, then the new clause
// (" LIMIT <digits>", and ";" when a statement-ending semicolon was moved).
struct Resized {
    std::string_view kept;
    std::string clause;

    Rewrite pieces() const noexcept { return Rewrite{kept, clause, {}}; }
};

// Checks true_count, draws the noise, then rewrites; the same steps and
// failures as ruvadarada_dp_resize.
Resized dp_resize(std::string_view sql, long long true_count, double epsilon, double delta,
                  double sensitivity);

}  // namespace sql_text
