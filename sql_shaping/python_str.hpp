#pragma once
// The text functions as the bindings call them: the argument arrives as a view
// of the caller's buffer (the UTF-8 of a str, or the bytes of a bytes or
// bytearray, exactly what a std::string parameter would copy), and the result
// is assembled once, straight into the returned str. Results and errors are
// those of the exported ruvadarada_* functions.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sql_shaping/rewrite.hpp"

namespace sql_text::python {

inline bool is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t high_bits = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        high_bits |= word;
    }
    for (; n > 0; ++p, --n) high_bits |= static_cast<unsigned char>(*p);
    return (high_bits & 0x8080808080808080ULL) == 0;
}

// The same str that strict UTF-8 decoding of the assembled bytes gives: an
// ASCII result is copied into a new str directly, anything else is decoded
// (raising UnicodeDecodeError for invalid UTF-8).
inline pybind11::str to_str(const Rewrite& r) {
    const std::string_view parts[] = {r.first, r.second, r.third};
    PyObject* result = nullptr;
    if (is_ascii(r.first) && is_ascii(r.second) && is_ascii(r.third)) {
        result = PyUnicode_New(static_cast<Py_ssize_t>(r.size()), 127);
        if (result != nullptr) {
            char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(result));
            for (const std::string_view part : parts) {
                if (!part.empty()) std::memcpy(out, part.data(), part.size());
                out += part.size();
            }
        }
    } else {
        const std::string joined = r.to_string();
        result =
            PyUnicode_DecodeUTF8(joined.data(), static_cast<Py_ssize_t>(joined.size()), nullptr);
    }
    if (result == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(result);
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
