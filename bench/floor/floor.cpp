// No-op twins of the _talvex_join and _ruvadarada bindings: the same native
// signatures, argument names and defaults, the same result types, and bodies
// that do nothing beyond producing a result of the right shape. Timing them
// gives what the binding layer alone costs for the same call.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "native_load.hpp"

namespace py = pybind11;

namespace {

struct FloorEntry {
    std::string table_name;
    long long noisy_size;
};

double laplace_sample(double scale) { return scale; }

long long noisy_count(long long true_count, double, double) { return true_count; }

long long truncated_laplace(double, double, double) { return 0; }

// Text in and the same text out: the conversions a rewrite cannot avoid.
std::string pass_text(const std::string& sql) { return sql; }

std::string dp_resize(const std::string& sql, long long, double, double, double) { return sql; }

class FloorEstimator {
public:
    explicit FloorEstimator(double epsilon) : epsilon_(epsilon) {}

    void load(const std::vector<std::pair<std::string, long long>>&) {}

    // The answer for a loaded table: an int too large for the interpreter's
    // cache of small ints, so the result is built as a real look-up's is.
    long long noisy_size(const std::string&) const { return answer_; }

    // The same names back, in the given order: one list in, one list out.
    std::vector<std::string> join_order(const std::vector<std::string>& tables) const {
        return tables;
    }

    // The entries set by fill(), copied out as a real snapshot would be.
    std::vector<FloorEntry> heap_snapshot() const { return entries_; }

    void fill(std::size_t count) {
        answer_ = static_cast<long long>(count) * 7919 + 1000003;
        entries_.clear();
        entries_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            entries_.push_back(FloorEntry{"table_" + std::to_string(i), static_cast<long long>(i)});
        }
    }

    std::size_t table_count() const { return entries_.size(); }
    double epsilon() const { return epsilon_; }

private:
    double epsilon_;
    long long answer_ = 1000003;
    std::vector<FloorEntry> entries_;
};

}  // namespace

PYBIND11_MODULE(_bench_floor, m) {
    m.def("laplace_sample", &laplace_sample, py::arg("scale"));
    m.def("noisy_count", &noisy_count, py::arg("true_count"), py::arg("epsilon"),
          py::arg("sensitivity") = 1.0);
    m.def("truncated_laplace", &truncated_laplace, py::arg("epsilon"), py::arg("delta"),
          py::arg("sensitivity") = 1.0);
    m.def("dp_resize", &dp_resize, py::arg("sql"), py::arg("true_count"), py::arg("epsilon"),
          py::arg("delta"), py::arg("sensitivity") = 1.0);
    m.def("pad_text", &pass_text, py::arg("sql"));

    py::class_<FloorEntry>(m, "TableEntry")
        .def_readonly("table_name", &FloorEntry::table_name, "")
        .def_readonly("noisy_size", &FloorEntry::noisy_size, "");

    py::class_<FloorEstimator>(m, "TableSizeEstimator")
        .def(py::init<double>(), py::arg("epsilon") = 0.5)
        .def("load", &FloorEstimator::load, py::arg("catalog"))
        .def("noisy_size", &FloorEstimator::noisy_size, py::arg("table_name"))
        .def("join_order", &FloorEstimator::join_order, py::arg("tables"))
        .def("heap_snapshot", &FloorEstimator::heap_snapshot)
        .def("fill", &FloorEstimator::fill, py::arg("count"))
        .def_property_readonly("table_count", &FloorEstimator::table_count)
        .def_property_readonly("epsilon", &FloorEstimator::epsilon);

    // The native floor of load: the estimator reloading a catalog held in C++.
    py::class_<native_floor::Reload>(m, "NativeLoad")
        .def(py::init<std::size_t>(), py::arg("count"))
        .def("load", &native_floor::Reload::load)
        .def_property_readonly("size", &native_floor::Reload::size);
}
