"""The Python face of _talvex_join: module contents, docstrings, argument
conversion and refusal, result conversion, and how native failures reach
Python."""

import copy
import math
import pickle

import pytest

import _talvex_join
from _talvex_join import TableEntry, TableSizeEstimator, laplace_sample, noisy_count
from helpers import (
    EXACT_EPSILON,
    FLOAT,
    INT,
    FloatOnly,
    FloatSub,
    Index,
    IntOnly,
    bound_doc,
    exact_estimator,
    function_layout,
    incompatible,
    incompatible_constructor,
    member_layout,
    module_layout,
    own_names,
    refusal_cases,
    reimport,
)

ESTIMATOR = "self: _talvex_join.TableSizeEstimator"

# name -> (parameter list, result type) as pybind11 renders them.
SIGNATURES = {
    "laplace_sample": (f"scale: {FLOAT}", "float"),
    "noisy_count": (
        f"true_count: {INT}, epsilon: {FLOAT}, sensitivity: {FLOAT} = 1.0",
        "int",
    ),
    "__init__": (f"{ESTIMATOR}, epsilon: {FLOAT} = 0.5", "None"),
    "load": (
        f"{ESTIMATOR}, catalog: collections.abc.Sequence[tuple[str, {INT}]]",
        "None",
    ),
    "noisy_size": (f"{ESTIMATOR}, table_name: str", "int"),
    "join_order": (f"{ESTIMATOR}, tables: collections.abc.Sequence[str]", "list[str]"),
    "heap_snapshot": (ESTIMATOR, "list[_talvex_join.TableEntry]"),
    "__repr__": ("self: _talvex_join.TableEntry", "str"),
}


def signature(name):
    params, result = SIGNATURES[name]
    return f"{name}({params}) -> {result}"


MODULE_DOC = module_layout(
    [
        "Talvex join reorder \u2014 Differentially private table size estimator.",
        "",
        "Adds Laplace(sensitivity/epsilon) noise to table row-count estimates",
        "from pg_class and stores them in a hash map + min-heap.  The heap",
        "drives smallest-first join ordering in the Mirvane pipeline without ever",
        "storing or exposing true table sizes.",
    ]
)

DOCSTRINGS = {
    "laplace_sample": function_layout(
        [
            "Draw one non-negative sample from Laplace(0, scale).",
            "",
            "Uses the inverse-CDF method then takes the absolute value so the",
            "result is always >= 0 (table sizes cannot be negative).",
            "",
            "Args:",
            "    scale (float): b = sensitivity / epsilon.  Must be > 0.",
            "Returns:",
            "    float: Non-negative Laplace sample.",
        ]
    ),
    "noisy_count": function_layout(
        [
            "Add Laplace noise to a true row count and return a non-negative integer.",
            "",
            "Satisfies epsilon-differential privacy for the given sensitivity.",
            "",
            "Args:",
            "    true_count (int):    Raw row count (e.g. from pg_class.reltuples).",
            "    epsilon (float):     Privacy budget.  Smaller => more noise.",
            "    sensitivity (float): Query sensitivity, default 1 (one row).",
            "Returns:",
            "    int: Noisy, non-negative row-count estimate.",
        ]
    ),
    "__init__": member_layout(
        [
            "Create a TableSizeEstimator.",
            "",
            "Args:",
            "    epsilon (float): Privacy budget (default 0.5).",
            "                     Smaller => more Laplace noise => more privacy.",
        ]
    ),
    "load": member_layout(
        [
            "Load raw catalog row-count estimates, apply Laplace noise, and",
            "rebuild the internal hash map and min-heap.",
            "",
            "Args:",
            "    catalog (list[tuple[str, int]]): List of (table_name, true_row_count)",
            "                                     pairs, e.g. from pg_class.reltuples.",
            "Example:",
            '    >>> est.load([("users", 100), ("orders", 200), ("products", 50)])',
        ]
    ),
    "noisy_size": member_layout(
        [
            "Look up the noisy estimate for a single table.",
            "",
            "Args:",
            "    table_name (str): Table name (case-insensitive).",
            "Returns:",
            "    int: Noisy row count, or -1 if the table is not in the map.",
        ]
    ),
    "join_order": member_layout(
        [
            "Return the given table names sorted smallest-first using noisy estimates.",
            "Tables not in the map are sorted last.",
            "",
            "Args:",
            "    tables (list[str]): Table names from a FROM/JOIN clause.",
            "Returns:",
            "    list[str]: Same names reordered smallest \u2192 largest.",
            "",
            "Example:",
            '    >>> est.join_order(["orders", "users", "products"])',
            "    ['products', 'users', 'orders']",
        ]
    ),
    "heap_snapshot": member_layout(
        [
            "Return all tracked tables sorted smallest \u2192 largest as TableEntry objects.",
            "Non-destructive \u2014 the internal heap is unchanged.",
            "",
            "Returns:",
            "    list[TableEntry]: Sorted snapshot of the heap.",
        ]
    ),
}

CALLABLES = {
    "laplace_sample": laplace_sample,
    "noisy_count": noisy_count,
    "__init__": TableSizeEstimator.__init__,
    "load": TableSizeEstimator.load,
    "noisy_size": TableSizeEstimator.noisy_size,
    "join_order": TableSizeEstimator.join_order,
    "heap_snapshot": TableSizeEstimator.heap_snapshot,
    "__repr__": TableEntry.__repr__,
}


@pytest.fixture
def est():
    """Estimator holding users 100, orders 200, products 50 without noise."""
    return exact_estimator([("users", 100), ("orders", 200), ("products", 50)])


# --- module ----------------------------------------------------------------


def test_module_docstring_is_exact():
    assert _talvex_join.__doc__ == MODULE_DOC
    assert _talvex_join.__doc__.encode().count("\u2014".encode()) == 1


def test_module_holds_exactly_its_four_names_in_registration_order():
    assert own_names(_talvex_join) == [
        "laplace_sample",
        "noisy_count",
        "TableEntry",
        "TableSizeEstimator",
    ]


@pytest.mark.parametrize(
    ("cls", "members"),
    [
        (TableEntry, ["table_name", "noisy_size", "__repr__"]),
        (
            TableSizeEstimator,
            [
                "__init__",
                "load",
                "noisy_size",
                "join_order",
                "heap_snapshot",
                "table_count",
                "epsilon",
            ],
        ),
    ],
)
def test_classes_bind_exactly_their_members(cls, members):
    infrastructure = {"__doc__", "__module__", "_pybind11_conduit_v1_"}
    if cls is TableEntry:
        # Whatever __init__ the binding layer puts here only refuses construction.
        infrastructure.add("__init__")
    assert [n for n in vars(cls) if n not in infrastructure] == members
    assert cls.__module__ == "_talvex_join"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None


def test_reimport_returns_the_same_module_and_registers_nothing_again():
    again = reimport("_talvex_join")
    assert again is _talvex_join
    assert again.noisy_count is noisy_count
    assert again.TableSizeEstimator is TableSizeEstimator
    assert again.__doc__ == MODULE_DOC


# --- docstrings --------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_function_and_method_docstrings_are_exact(name):
    assert CALLABLES[name].__doc__ == bound_doc(signature(name), DOCSTRINGS[name])


def test_repr_has_signature_line_only():
    assert TableEntry.__repr__.__doc__ == signature("__repr__") + "\n"


@pytest.mark.parametrize(
    ("prop", "doc"),
    [
        (TableEntry.table_name, ""),
        (TableEntry.noisy_size, ""),
        (TableSizeEstimator.table_count, "Number of tables currently tracked in the estimator."),
        (TableSizeEstimator.epsilon, "Privacy budget this estimator was constructed with."),
    ],
)
def test_property_docstrings_and_no_setters(prop, doc):
    assert isinstance(prop, property)
    assert prop.__doc__ == doc
    assert prop.fset is None


# --- value checks (ValueError, exact message) --------------------------------

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: laplace_sample(0.0), "laplace_sample: scale must be > 0"),
        (lambda: laplace_sample(-0.0), "laplace_sample: scale must be > 0"),
        (lambda: laplace_sample(-1.0), "laplace_sample: scale must be > 0"),
        (lambda: laplace_sample(NAN), "laplace_sample: scale must be > 0"),
        (lambda: laplace_sample(-INF), "laplace_sample: scale must be > 0"),
        (lambda: laplace_sample(0), "laplace_sample: scale must be > 0"),
        (lambda: noisy_count(5, 0.0), "noisy_count: epsilon must be > 0"),
        (lambda: noisy_count(5, -1.0), "noisy_count: epsilon must be > 0"),
        (lambda: noisy_count(5, NAN), "noisy_count: epsilon must be > 0"),
        (lambda: noisy_count(5, -INF), "noisy_count: epsilon must be > 0"),
        # The epsilon is checked before the scale it produces.
        (lambda: noisy_count(5, 0.0, -1.0), "noisy_count: epsilon must be > 0"),
        (lambda: noisy_count(5, NAN, NAN), "noisy_count: epsilon must be > 0"),
        (lambda: noisy_count(5, 1.0, 0.0), "laplace_sample: scale must be > 0"),
        (lambda: noisy_count(5, 1.0, -2.0), "laplace_sample: scale must be > 0"),
        (lambda: noisy_count(5, 1.0, NAN), "laplace_sample: scale must be > 0"),
        (lambda: noisy_count(5, 1.0, -INF), "laplace_sample: scale must be > 0"),
        (lambda: noisy_count(5, INF), "laplace_sample: scale must be > 0"),
        (lambda: noisy_count(5, INF, INF), "laplace_sample: scale must be > 0"),
        (lambda: TableSizeEstimator(0.0), "TableSizeEstimator: epsilon must be > 0"),
        (lambda: TableSizeEstimator(-1.0), "TableSizeEstimator: epsilon must be > 0"),
        (lambda: TableSizeEstimator(NAN), "TableSizeEstimator: epsilon must be > 0"),
        (lambda: TableSizeEstimator(epsilon=-INF), "TableSizeEstimator: epsilon must be > 0"),
    ],
)
def test_value_checks_raise_value_error_with_exact_message(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    assert str(info.value) == message


# --- refused arguments (TypeError) -------------------------------------------

# name -> ([(parameter, kind)], number of required parameters); the methods
# are called on the `est` fixture.
PARAMETERS = {
    "laplace_sample": ([("scale", "float")], 1),
    "noisy_count": ([("true_count", "int"), ("epsilon", "float"), ("sensitivity", "float")], 2),
    "__init__": ([("epsilon", "float")], 0),
    "load": ([("catalog", "catalog")], 1),
    "noisy_size": ([("table_name", "str")], 1),
    "join_order": ([("tables", "names")], 1),
    "heap_snapshot": ([], 0),
}

# Every refused call: the generated table, and the cases it does not produce.
REFUSALS = [
    *refusal_cases(PARAMETERS),
    pytest.param("laplace_sample", (), {"b": 1.0}, id="laplace_sample-other-name"),
    pytest.param("noisy_count", (10,), {}, id="noisy_count-one-positional"),
    pytest.param("noisy_count", (10, 1.0), {"epsilon": 1.0}, id="noisy_count-twice-epsilon"),
    # Conversion comes first: a bad value behind a refused argument is never checked.
    pytest.param("noisy_count", (10.5, -1.0), {}, id="noisy_count-conversion-first"),
    pytest.param("__init__", (0.5, 1.0), {}, id="__init__-two-positional"),
    pytest.param("load", (iter([("users", 100)]),), {}, id="load-iterator"),
    pytest.param("join_order", (iter(["users"]),), {}, id="join_order-iterator"),
    pytest.param("noisy_size", (), {"name": "users"}, id="noisy_size-other-name"),
]

CONSTRUCTOR = f"_talvex_join.TableSizeEstimator(epsilon: {FLOAT} = 0.5)"


@pytest.mark.parametrize(("name", "args", "kwargs"), REFUSALS)
def test_refused_arguments_raise_the_standard_message_and_change_nothing(est, name, args, kwargs):
    before = [(e.table_name, e.noisy_size) for e in est.heap_snapshot()]
    with pytest.raises(TypeError) as info:
        if name == "__init__":
            TableSizeEstimator(*args, **kwargs)
        elif name in ("laplace_sample", "noisy_count"):
            CALLABLES[name](*args, **kwargs)
        else:
            getattr(est, name)(*args, **kwargs)
    if name == "__init__":
        expected = incompatible_constructor(CONSTRUCTOR, *args, **kwargs)
    elif name in ("laplace_sample", "noisy_count"):
        expected = incompatible(signature(name), *args, **kwargs)
    else:
        expected = incompatible(signature(name), est, *args, **kwargs)
    assert str(info.value) == expected
    # The native call never ran: a refused catalog in particular leaves the
    # estimator as it was.
    assert [(e.table_name, e.noisy_size) for e in est.heap_snapshot()] == before
    assert est.table_count == 3
    assert est.noisy_size("users") == 100


def test_table_entry_cannot_be_constructed_or_misused(est):
    for args, kwargs in [((), {}), (("users", 1), {}), ((), {"table_name": "users"})]:
        with pytest.raises(TypeError) as info:
            TableEntry(*args, **kwargs)
        assert str(info.value) == "_talvex_join.TableEntry: No constructor defined!"
    entry = est.heap_snapshot()[0]
    for call, args in [(TableEntry.__repr__, (est,)), (entry.__repr__, (1,))]:
        with pytest.raises(TypeError) as info:
            call(*args)
        receiver = () if call is TableEntry.__repr__ else (entry,)
        assert str(info.value) == incompatible(signature("__repr__"), *receiver, *args)
    for getter in (TableSizeEstimator.table_count.fget, TableSizeEstimator.epsilon.fget):
        with pytest.raises(TypeError, match=r"incompatible function arguments"):
            getter(entry)


# --- accepted conversions ----------------------------------------------------


@pytest.mark.parametrize("scale", [2, 2.0, True, Index(3), FloatOnly(0.5), FloatSub(1.5), 2**70])
def test_laplace_sample_accepts_numbers_and_returns_float(scale):
    sample = laplace_sample(scale)
    assert type(sample) is float
    assert 0.0 < sample < math.inf


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((12, EXACT_EPSILON), {}),
        ((Index(12), EXACT_EPSILON), {}),
        ((IntOnly(12), EXACT_EPSILON), {}),
        ((12, int(EXACT_EPSILON)), {}),
        ((12, FloatOnly(EXACT_EPSILON)), {}),
        ((12, EXACT_EPSILON, 1), {}),
        ((12,), {"epsilon": EXACT_EPSILON}),
        ((), {"true_count": 12, "epsilon": EXACT_EPSILON, "sensitivity": 2.0}),
        ((), {"sensitivity": Index(1), "epsilon": Index(10**9), "true_count": Index(12)}),
    ],
)
def test_noisy_count_accepts_positional_keyword_and_number_like_arguments(args, kwargs):
    count = noisy_count(*args, **kwargs)
    assert type(count) is int
    assert count == 12


@pytest.mark.parametrize(
    ("argument", "expected"),
    [((), 0.5), ((2,), 2.0), ((Index(3),), 3.0), ((FloatOnly(0.25),), 0.25), ((INF,), INF)],
)
def test_constructor_accepts_number_like_epsilon(argument, expected):
    estimator = TableSizeEstimator(*argument)
    assert type(estimator.epsilon) is float
    assert estimator.epsilon == expected
    assert TableSizeEstimator(epsilon=expected).epsilon == expected


def _catalogs():
    pairs = [("users", 100), ("orders", 200)]
    as_dict = dict(pairs)
    return {
        "list of tuples": lambda: list(pairs),
        "tuple of tuples": lambda: tuple(pairs),
        "list of lists": lambda: [list(p) for p in pairs],
        "generator": lambda: (p for p in pairs),
        "set": lambda: set(pairs),
        "frozenset": lambda: frozenset(pairs),
        "dict items": lambda: as_dict.items(),
        "zip": lambda: zip(["users", "orders"], [100, 200]),
        "map": lambda: map(tuple, [list(p) for p in pairs]),
        "bytes names": lambda: [(b"users", 100), (bytearray(b"orders"), 200)],
        "index counts": lambda: [("users", Index(100)), ("orders", IntOnly(200))],
    }


@pytest.mark.parametrize("make", _catalogs().values(), ids=_catalogs().keys())
def test_load_accepts_sequences_and_drained_iterables(make):
    estimator = TableSizeEstimator(EXACT_EPSILON)
    estimator.load(make())
    assert estimator.table_count == 2
    assert (estimator.noisy_size("users"), estimator.noisy_size("orders")) == (100, 200)
    estimator.load(catalog=make())
    assert estimator.table_count == 2


def _table_lists():
    names = ["orders", "users", "products"]
    as_dict = dict.fromkeys(names, 0)
    return {
        "list": lambda: list(names),
        "tuple": lambda: tuple(names),
        "generator": lambda: (n for n in names),
        "set": lambda: set(names),
        "frozenset": lambda: frozenset(names),
        "dict keys": lambda: as_dict.keys(),
        "dict values": lambda: {v: v for v in names}.values(),
        "map": lambda: map(str, names),
        "bytes items": lambda: [b"orders", bytearray(b"users"), "products"],
    }


@pytest.mark.parametrize("make", _table_lists().values(), ids=_table_lists().keys())
def test_join_order_accepts_sequences_and_drained_iterables(est, make):
    assert est.join_order(make()) == ["products", "users", "orders"]
    assert est.join_order(tables=make()) == ["products", "users", "orders"]


@pytest.mark.parametrize("name", ["users", b"users", bytearray(b"users"), "USERS"])
def test_noisy_size_accepts_str_bytes_and_bytearray(est, name):
    assert est.noisy_size(name) == 100
    assert est.noisy_size(table_name=name) == 100


def test_list_results_are_new_lists(est):
    tables = ["users", "products"]
    ordered = est.join_order(tables)
    assert ordered == ["products", "users"]
    assert ordered is not tables
    assert tables == ["users", "products"]
    assert est.heap_snapshot() is not est.heap_snapshot()


# --- read-only objects -------------------------------------------------------


@pytest.mark.parametrize("attribute", ["epsilon", "table_count", "extra"])
def test_estimator_attributes_cannot_be_set(est, attribute):
    with pytest.raises(AttributeError):
        setattr(est, attribute, 1)
    assert est.epsilon == EXACT_EPSILON
    assert est.table_count == 3


@pytest.mark.parametrize("attribute", ["table_name", "noisy_size", "extra"])
def test_entry_attributes_cannot_be_set(est, attribute):
    entry = est.heap_snapshot()[0]
    with pytest.raises(AttributeError):
        setattr(entry, attribute, "x")
    with pytest.raises(AttributeError):
        delattr(entry, attribute)
    assert (entry.table_name, entry.noisy_size) == ("products", 50)


@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy])
def test_objects_have_no_pickling_or_copying(est, operation):
    for obj in (est, est.heap_snapshot()[0]):
        with pytest.raises(TypeError):
            operation(obj)


def test_entries_compare_by_identity_only(est):
    first, second = est.heap_snapshot()[0], est.heap_snapshot()[0]
    assert repr(first) == repr(second)
    assert first != second
    assert first == first
    with pytest.raises(TypeError):
        first < second
