#pragma once
// The fast argument paths of _talvex_join's bindings, and the forms of the
// estimator's methods that take them.
//
// The estimator's load, noisy_size and join_order read their most common
// arguments in place: an exact str is read as a view of its UTF-8 buffer, and
// an exact list or tuple is walked directly when every item is of the exact
// expected type (str; a tuple of str and int within the signed 64-bit range).
// Anything else, a subclass included, goes through pybind11's own conversion,
// so it is accepted or refused exactly as before, with the same message. The
// generated signature lines are those of the std::string and std::vector
// parameters, since each argument type below takes its caster's name.
//
// The views stay valid until the call returns: the call holds the argument,
// which holds its items, and no Python code runs from the conversion to the
// end of the call (reading exact str, tuple and int objects runs none, and a
// collection that an allocation makes due waits for the interpreter's next
// check, after the call).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/python_str.hpp"
#include "join_reorder/min_heap.hpp"
#include "join_reorder/table_size_estimator.hpp"

namespace dp::python {

namespace py = pybind11;

using Catalog = std::vector<std::pair<std::string, long long>>;
using CatalogViews = std::vector<std::pair<std::string_view, long long>>;
using Names = std::vector<std::string>;

// The UTF-8 of an exact str, borrowed from the str itself (which caches it);
// false, with no Python error left set, for a str that has no UTF-8 form
// (lone surrogates), which the generic conversion refuses as well.
inline bool utf8_of_exact_str(PyObject* text, std::string_view& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// An argument bound as `str`: a view of an exact str, or the bytes that
// pybind11's std::string conversion made of anything else.
struct TextArg {
    std::string_view borrowed;
    std::string owned;
    bool is_owned = false;

    std::string_view view() const { return is_owned ? std::string_view(owned) : borrowed; }
};

// An argument bound as a sequence of str. An exact list or tuple of exact
// str items is read in place (`source` is that list or tuple, held by the
// call, for the result to look at each name's str); anything else is
// converted by pybind11 into `owned`.
struct NamesArg {
    std::vector<std::string_view> views;
    PyObject* source = nullptr;
    Names owned;
    bool is_owned = false;

    PyObject* item(std::size_t index) const { return PySequence_Fast_ITEMS(source)[index]; }

    bool read_in_place(PyObject* src) {
        if (!PyList_CheckExact(src) && !PyTuple_CheckExact(src)) {
            return false;
        }
        // No Python code runs below (only exact str items are read), so the
        // container cannot change under the loop.
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(src);
        PyObject** const seq = PySequence_Fast_ITEMS(src);
        views.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyUnicode_CheckExact(seq[i]) || !utf8_of_exact_str(seq[i], views[i])) {
                return false;
            }
        }
        source = src;
        return true;
    }
};

// An argument bound as a sequence of (str, int) pairs, read in place when it
// is an exact list or tuple of exact 2-tuples of an exact str and an exact int
// within the signed 64-bit range; otherwise converted by pybind11.
struct CatalogArg {
    CatalogViews views;
    Catalog owned;
    bool is_owned = false;

    bool read_in_place(PyObject* src) {
        if (!PyList_CheckExact(src) && !PyTuple_CheckExact(src)) {
            return false;
        }
        // Only exact tuples, str and int are read, so no Python code runs and
        // the container cannot change under the loop.
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(src);
        PyObject** const seq = PySequence_Fast_ITEMS(src);
        views.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* const pair = seq[i];
            if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
                return false;
            }
            PyObject* const name = PyTuple_GET_ITEM(pair, 0);
            PyObject* const count = PyTuple_GET_ITEM(pair, 1);
            if (!PyUnicode_CheckExact(name) || !PyLong_CheckExact(count)) {
                return false;
            }
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(count, &overflow);
            if (overflow != 0 || !utf8_of_exact_str(name, views[i].first)) {
                return false;
            }
            views[i].second = value;
        }
        return true;
    }
};

// A list of new str objects, already built; bound as std::vector<std::string>
// results are, so the signature line reads list[str].
struct NamesResult {
    py::list list;
};

}  // namespace dp::python

namespace pybind11::detail {

template <>
struct type_caster<dp::python::TextArg> {
    PYBIND11_TYPE_CASTER(dp::python::TextArg, make_caster<std::string>::name);

    bool load(handle src, bool convert) {
        if (src && PyUnicode_CheckExact(src.ptr())) {
            value.is_owned = false;
            return dp::python::utf8_of_exact_str(src.ptr(), value.borrowed);
        }
        make_caster<std::string> generic;
        if (!generic.load(src, convert)) {
            return false;
        }
        value.owned = cast_op<std::string&&>(std::move(generic));
        value.is_owned = true;
        return true;
    }
};

// A container argument: read in place when it can be, otherwise converted by
// pybind11's own caster for Generic, whose name the signature line shows.
template <typename Arg, typename Generic>
struct in_place_or_generic_caster {
    PYBIND11_TYPE_CASTER(Arg, make_caster<Generic>::name);

    bool load(handle src, bool convert) {
        if (src && value.read_in_place(src.ptr())) {
            value.is_owned = false;
            return true;
        }
        value.views.clear();
        make_caster<Generic> generic;
        if (!generic.load(src, convert)) {
            return false;
        }
        value.owned = cast_op<Generic&&>(std::move(generic));
        value.is_owned = true;
        return true;
    }
};

template <>
struct type_caster<dp::python::NamesArg>
    : in_place_or_generic_caster<dp::python::NamesArg, dp::python::Names> {};

template <>
struct type_caster<dp::python::CatalogArg>
    : in_place_or_generic_caster<dp::python::CatalogArg, dp::python::Catalog> {};

template <>
struct type_caster<dp::python::NamesResult> {
    PYBIND11_TYPE_CASTER(dp::python::NamesResult, make_caster<dp::python::Names>::name);

    bool load(handle, bool) { return false; }  // a result type only

    static handle cast(const dp::python::NamesResult& src, return_value_policy, handle) {
        return src.list.inc_ref();
    }
};

}  // namespace pybind11::detail

namespace dp::python {

inline std::string table_entry_repr(const dp::TableEntry& entry) {
    std::string text = "TableEntry(table_name='";
    text += entry.table_name;
    text += "', noisy_size=";
    text += std::to_string(entry.noisy_size);
    text += ')';
    return text;
}

inline void load(dp::TableSizeEstimator& estimator, const CatalogArg& catalog) {
    if (catalog.is_owned) {
        estimator.load(catalog.owned);
    } else {
        estimator.load_views(catalog.views);
    }
}

inline long long noisy_size(const dp::TableSizeEstimator& estimator, const TextArg& table_name) {
    return estimator.noisy_size_of(table_name.view());
}

inline NamesResult join_order(const dp::TableSizeEstimator& estimator, const NamesArg& tables) {
    if (tables.is_owned) {
        return {py::cast(estimator.join_order(tables.owned))};
    }
    const std::vector<std::size_t> order = estimator.join_order_indices(tables.views);
    py::list result(static_cast<py::ssize_t>(order.size()));
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Each name is valid UTF-8 taken from the str given for it, so that
        // str's own flag says whether it is ASCII.
        const std::string_view parts[] = {tables.views[order[i]]};
        py::str name = common::python::new_str(parts, PyUnicode_IS_ASCII(tables.item(order[i])));
        PyList_SET_ITEM(result.ptr(), static_cast<py::ssize_t>(i), name.release().ptr());
    }
    return {std::move(result)};
}

}  // namespace dp::python
