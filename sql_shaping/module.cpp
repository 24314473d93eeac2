// Registration of _ruvadarada: module docstring, then the twelve functions in
// their fixed order.

#include <pybind11/pybind11.h>

#include "sql_shaping/docstrings.hpp"
#include "sql_shaping/ruvadarada.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_ruvadarada, m) {
    m.doc() = module_doc;

    m.def("pad_query", &ruvadarada_pad_query, py::arg("sql"), pad_query_doc);
    m.def("pad_column", &ruvadarada_pad_column, py::arg("sql"), pad_column_doc);
    m.def("pad_aggregate", &ruvadarada_pad_aggregate, py::arg("sql"), pad_aggregate_doc);
    m.def("pad_cte", &ruvadarada_pad_cte, py::arg("sql"), pad_cte_doc);
    m.def("pad_join", &ruvadarada_pad_join, py::arg("sql"), pad_join_doc);
    m.def("pad_orderby", &ruvadarada_pad_orderby, py::arg("sql"), pad_orderby_doc);
    m.def("pad_subquery", &ruvadarada_pad_subquery, py::arg("sql"), pad_subquery_doc);
    m.def("pad_insert", &ruvadarada_pad_insert, py::arg("sql"), pad_insert_doc);
    m.def("pad_update", &ruvadarada_pad_update, py::arg("sql"), pad_update_doc);
    m.def("pad_delete", &ruvadarada_pad_delete, py::arg("sql"), pad_delete_doc);
    m.def("truncated_laplace", &ruvadarada_truncated_laplace, py::arg("epsilon"),
          py::arg("delta"), py::arg("sensitivity") = 1.0, truncated_laplace_doc);
    m.def("dp_resize", &ruvadarada_dp_resize, py::arg("sql"), py::arg("true_count"),
          py::arg("epsilon"), py::arg("delta"), py::arg("sensitivity") = 1.0, dp_resize_doc);
}
