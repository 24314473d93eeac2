#pragma once
// The text functions as the bindings call them: the argument arrives as a view
// of the caller's buffer (the UTF-8 of a str, or the bytes of a bytes or
// bytearray, exactly what a std::string parameter would copy), and the result
// is assembled once, straight into the returned str (common/python_str.hpp).
// Results and errors are those of the exported ruvadarada_* functions.

#include <pybind11/pybind11.h>

#include <string_view>

#include "common/python_str.hpp"
#include "sql_shaping/rewrite.hpp"

namespace sql_text::python {

// The same str that strict UTF-8 decoding of the assembled bytes gives
// (UnicodeDecodeError for invalid UTF-8).
inline pybind11::str to_str(const Rewrite& r) {
    using common::python::is_ascii;
    const std::string_view parts[] = {r.first, r.second, r.third};
    return common::python::new_str(parts,
                                   is_ascii(r.first) && is_ascii(r.second) && is_ascii(r.third));
}

template <Rewrite (*rewrite)(std::string_view) noexcept>
pybind11::str padded(std::string_view sql) {
    return to_str(rewrite(sql));
}

inline pybind11::str dp_resize(std::string_view sql, long long true_count, double epsilon,
                               double delta, double sensitivity) {
    return to_str(sql_text::dp_resize(sql, true_count, epsilon, delta, sensitivity).pieces());
}

}  // namespace sql_text::python
