// Registration of _ruvadarada: module docstring, then the twelve functions in
// their fixed order. The text functions go through the str-building forms of
// python_str.hpp.

#include <pybind11/pybind11.h>

#include "sql_shaping/docstrings.hpp"
#include "sql_shaping/python_str.hpp"
#include "sql_shaping/rewrite.hpp"
#include "sql_shaping/truncated_laplace.hpp"

namespace py = pybind11;
using namespace sql_text::docstrings;
using sql_text::python::padded;

// The functions are added in the order of these m.def calls. Each one carries its docstring from
// docstrings.hpp.
PYBIND11_MODULE(_ruvadarada, m) {
    m.doc() = module_doc;

    // Each padding binding instantiates padded with that rewrite's function pointer. The Python
    // function takes one argument named sql and returns a str built from the three pieces.
    m.def("pad_query", &padded<sql_text::pad_query>, py::arg("sql"), pad_query_doc);
    m.def("pad_column", &padded<sql_text::pad_column>, py::arg("sql"), pad_column_doc);
    m.def("pad_aggregate", &padded<sql_text::pad_aggregate>, py::arg("sql"), pad_aggregate_doc);
    m.def("pad_cte", &padded<sql_text::pad_cte>, py::arg("sql"), pad_cte_doc);
    m.def("pad_join", &padded<sql_text::pad_join>, py::arg("sql"), pad_join_doc);
    m.def("pad_orderby", &padded<sql_text::pad_orderby>, py::arg("sql"), pad_orderby_doc);
    m.def("pad_subquery", &padded<sql_text::pad_subquery>, py::arg("sql"), pad_subquery_doc);
    m.def("pad_insert", &padded<sql_text::pad_insert>, py::arg("sql"), pad_insert_doc);
    m.def("pad_update", &padded<sql_text::pad_update>, py::arg("sql"), pad_update_doc);
    m.def("pad_delete", &padded<sql_text::pad_delete>, py::arg("sql"), pad_delete_doc);
    // Bound straight to the exported function, so the result is a Python int. Its
    // std::invalid_argument and std::runtime_error reach Python as pybind11's translated
    // exceptions.
    m.def("truncated_laplace", &ruvadarada_truncated_laplace, py::arg("epsilon"), py::arg("delta"),
          py::arg("sensitivity") = 1.0, truncated_laplace_doc);
    // sensitivity may be omitted and defaults to 1.0. The call goes through the wrapper, which
    // builds the str from the Resized pieces.
    m.def("dp_resize", &sql_text::python::dp_resize, py::arg("sql"), py::arg("true_count"),
          py::arg("epsilon"), py::arg("delta"), py::arg("sensitivity") = 1.0, dp_resize_doc);
}
