// Registration of _talvex_join: module docstring, then the names in a fixed
// order (TableEntry before TableSizeEstimator, whose heap_snapshot returns it).
// load, noisy_size and join_order take their arguments through the fast paths
// of python_args.hpp.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "join_reorder/docstrings.hpp"
#include "join_reorder/min_heap.hpp"
#include "join_reorder/noise.hpp"
#include "join_reorder/python_args.hpp"
#include "join_reorder/table_size_estimator.hpp"

namespace py = pybind11;
using namespace dp::docstrings;

PYBIND11_MODULE(_talvex_join, m) {
    m.doc() = module_doc;

    m.def("laplace_sample", &dp::laplace_sample, py::arg("scale"), laplace_sample_doc);
    m.def("noisy_count", &dp::noisy_count, py::arg("true_count"), py::arg("epsilon"),
          py::arg("sensitivity") = 1.0, noisy_count_doc);

    py::class_<dp::TableEntry>(m, "TableEntry")
        .def_readonly("table_name", &dp::TableEntry::table_name, "")
        .def_readonly("noisy_size", &dp::TableEntry::noisy_size, "")
        .def("__repr__", &dp::python::table_entry_repr);

    py::class_<dp::TableSizeEstimator>(m, "TableSizeEstimator")
        .def(py::init<double>(), py::arg("epsilon") = 0.5, init_doc)
        .def("load", &dp::python::load, py::arg("catalog"), load_doc)
        .def("noisy_size", &dp::python::noisy_size, py::arg("table_name"), noisy_size_doc)
        .def("join_order", &dp::python::join_order, py::arg("tables"), join_order_doc)
        .def("heap_snapshot", &dp::TableSizeEstimator::heap_snapshot, heap_snapshot_doc)
        .def_property_readonly("table_count", &dp::TableSizeEstimator::table_count, table_count_doc)
        .def_property_readonly("epsilon", &dp::TableSizeEstimator::epsilon, epsilon_doc);
}
