// Registration of _ruvadarada: module docstring, then the twelve functions in
// their fixed order.
//
// The text functions are bound through the rewrites' piece form: the argument
// arrives as a view of the caller's buffer (the UTF-8 of a str, or the bytes
// of a bytes/bytearray, exactly what a std::string parameter would copy), and
// the result is assembled once, straight into the returned str. The results
// and errors are those of the exported ruvadarada_* functions.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "sql_shaping/docstrings.hpp"
#include "sql_shaping/rewrite.hpp"
#include "sql_shaping/ruvadarada.hpp"

namespace py = pybind11;

namespace {

bool is_ascii(std::string_view text) noexcept {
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
py::str to_python(const sql_text::Rewrite& r) {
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
        result = PyUnicode_DecodeUTF8(joined.data(), static_cast<Py_ssize_t>(joined.size()), nullptr);
    }
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

template <sql_text::Rewrite (*rewrite)(std::string_view) noexcept>
py::str bind_rewrite(std::string_view sql) {
    return to_python(rewrite(sql));
}

py::str dp_resize(std::string_view sql, long long true_count, double epsilon, double delta,
                  double sensitivity) {
    return to_python(sql_text::dp_resize(sql, true_count, epsilon, delta, sensitivity).pieces());
}

}  // namespace

PYBIND11_MODULE(_ruvadarada, m) {
    m.doc() = module_doc;

    m.def("pad_query", &bind_rewrite<sql_text::pad_query>, py::arg("sql"), pad_query_doc);
    m.def("pad_column", &bind_rewrite<sql_text::pad_column>, py::arg("sql"), pad_column_doc);
    m.def("pad_aggregate", &bind_rewrite<sql_text::pad_aggregate>, py::arg("sql"),
          pad_aggregate_doc);
    m.def("pad_cte", &bind_rewrite<sql_text::pad_cte>, py::arg("sql"), pad_cte_doc);
    m.def("pad_join", &bind_rewrite<sql_text::pad_join>, py::arg("sql"), pad_join_doc);
    m.def("pad_orderby", &bind_rewrite<sql_text::pad_orderby>, py::arg("sql"), pad_orderby_doc);
    m.def("pad_subquery", &bind_rewrite<sql_text::pad_subquery>, py::arg("sql"),
          pad_subquery_doc);
    m.def("pad_insert", &bind_rewrite<sql_text::pad_insert>, py::arg("sql"), pad_insert_doc);
    m.def("pad_update", &bind_rewrite<sql_text::pad_update>, py::arg("sql"), pad_update_doc);
    m.def("pad_delete", &bind_rewrite<sql_text::pad_delete>, py::arg("sql"), pad_delete_doc);
    m.def("truncated_laplace", &ruvadarada_truncated_laplace, py::arg("epsilon"),
          py::arg("delta"), py::arg("sensitivity") = 1.0, truncated_laplace_doc);
    m.def("dp_resize", &dp_resize, py::arg("sql"), py::arg("true_count"), py::arg("epsilon"),
          py::arg("delta"), py::arg("sensitivity") = 1.0, dp_resize_doc);
}
