"""The _ruvadarada module surface: registration, docstrings, argument
conversion, the truncated Laplace checks and how calls use the random engine.

Distribution tests of the noise live with the statistical tests; everything
here holds for every draw.
"""

import importlib
import math
import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import pytest

import _ruvadarada as m
from docstring_layout import bound_doc, function_layout, module_layout
from sql_model import PAD_NAMES

INT64_MAX = 2**63 - 1
EPSILON_MESSAGE = "truncated_laplace: epsilon must be > 0"
DELTA_MESSAGE = "truncated_laplace: delta must be in (0, 1)"
SENSITIVITY_MESSAGE = "truncated_laplace: sensitivity must be > 0"

# Largest |ln(1 - 2|u|)| for the uniform bounds -0.499999999999 .. 0.499999999999.
MAX_MAGNITUDE = 26.937896057333415

# Parameters whose samples are spread over thousands of values, so that two
# independent sequences of a few dozen draws never coincide by chance.
WIDE = (1e-3, 1e-12)
WIDE_DRAWS = 24

PADDING_NAMES = list(PAD_NAMES)
FUNCTION_NAMES = PADDING_NAMES + ["truncated_laplace", "dp_resize"]

FLOAT_PARAM = "typing.SupportsFloat | typing.SupportsIndex"
INT_PARAM = "typing.SupportsInt | typing.SupportsIndex"

MODULE_DOC_LINES = [
    "RuvadaRada \u2014 SQL structural padding.",
    "",
    "Wraps SQL statements with dummy clauses so an observer watching",
    "query traffic cannot infer the true query shape from its syntax.",
    "Each function targets a different AST node type.",
]


def _padding_doc(summary, targets, argument, result):
    return [summary, targets, "", "Args:", "    " + argument, "Returns:", "    " + result]


# name -> (docstring lines, docstring length in bytes with its layout)
FUNCTION_DOCS = {
    "pad_query": (
        _padding_doc(
            "Wrap the query with whitespace and SQL comment padding.",
            "Targets: outer query shell. No AST change \u2014 comments are stripped by the parser.",
            "sql (str): Input SQL string.",
            "str: SQL wrapped with padding comments.",
        ),
        289,
    ),
    "pad_column": (
        _padding_doc(
            "Inject a dummy constant column into a SELECT * statement.",
            "Targets: AST targetList.",
            "sql (str): Input SQL string containing SELECT *.",
            "str: SQL with a dummy column appended to the SELECT list.",
        ),
        271,
    ),
    "pad_aggregate": (
        _padding_doc(
            "Inject a dummy SUM(0) aggregate after an AVG() expression.",
            "Targets: AST targetList aggregate nodes.",
            "sql (str): Input SQL string containing AVG(...).",
            "str: SQL with a dummy aggregate appended.",
        ),
        272,
    ),
    "pad_cte": (
        _padding_doc(
            "Prepend a dummy CTE to a WITH clause.",
            "Targets: AST withClause.",
            "sql (str): Input SQL string containing a WITH clause.",
            "str: SQL with a dummy CTE prepended.",
        ),
        235,
    ),
    "pad_join": (
        _padding_doc(
            "Append a dummy LEFT JOIN subquery to the FROM clause.",
            "Targets: AST fromClause.",
            "sql (str): Input SQL string.",
            "str: SQL with a dummy LEFT JOIN appended.",
        ),
        231,
    ),
    "pad_orderby": (
        _padding_doc(
            "Prepend a dummy ORDER BY 0 to an existing ORDER BY clause.",
            "Targets: AST sortClause.",
            "sql (str): Input SQL string containing ORDER BY.",
            "str: SQL with ORDER BY 0 prepended.",
        ),
        250,
    ),
    "pad_subquery": (
        _padding_doc(
            "Inject a dummy column into an inner subquery SELECT list.",
            "Targets: nested AST SelectStmt targetList.",
            "sql (str): Input SQL string containing a subquery.",
            "str: SQL with a dummy column in the subquery.",
        ),
        279,
    ),
    "pad_insert": (
        _padding_doc(
            "Inject a dummy column name into an INSERT statement's column list.",
            "Targets: AST InsertStmt targetList.",
            "sql (str): Input SQL INSERT string.",
            "str: INSERT with a dummy column appended.",
        ),
        262,
    ),
    "pad_update": (
        _padding_doc(
            "Prepend a dummy assignment to an UPDATE SET clause.",
            "Targets: AST UpdateStmt targetList.",
            "sql (str): Input SQL UPDATE string.",
            "str: UPDATE with a dummy SET assignment prepended.",
        ),
        256,
    ),
    "pad_delete": (
        _padding_doc(
            'Prepend "1=1 AND" to a DELETE WHERE clause.',
            "Targets: AST whereClause.",
            "sql (str): Input SQL DELETE string.",
            "str: DELETE with a dummy WHERE condition prepended.",
        ),
        239,
    ),
    "truncated_laplace": (
        [
            "Sample integer noise from the truncated Laplace mechanism of",
            "Kellamer et al. (Ruvadarada, VLDB 2018, Def. 4).",
            "",
            "Returns a non-negative integer eta such that Pr[eta < sensitivity] <= delta,",
            "drawn from a Laplace(scale=sensitivity/epsilon) centered at the shift eta_0",
            "prescribed by the paper, then clamped to max(eta, 0).",
            "",
            "Args:",
            "    epsilon     (float): Privacy budget for this release. Must be > 0.",
            "    delta       (float): Failure probability. Must be in (0, 1).",
            "    sensitivity (float): Query sensitivity Delta_c. Default 1.0 (counting query).",
            "Returns:",
            "    int: Non-negative integer noise sample.",
        ],
        693,
    ),
    "dp_resize": (
        [
            "Rewrite a SQL query so its result size is bounded by a differentially-",
            "private LIMIT, implementing the Resize step from Kellamer et al. Algorithm 1",
            "at the SQL-text layer.",
            "",
            "Computes c_tilde = true_count + truncated_laplace(epsilon, delta, sensitivity)",
            "and appends `LIMIT c_tilde`. If the query already ends with a LIMIT, it is",
            "replaced; trailing semicolons are preserved.",
            "",
            "Args:",
            "    sql         (str):   Input SQL string.",
            "    true_count  (int):   True (non-private) result cardinality. Must be >= 0.",
            "    epsilon     (float): Privacy budget. Must be > 0.",
            "    delta       (float): Failure probability. Must be in (0, 1).",
            "    sensitivity (float): Sensitivity Delta_c of the cardinality query. Default 1.0.",
            "Returns:",
            "    str: SQL string with a DP-noised LIMIT clause.",
        ],
        883,
    ),
}

SIGNATURES = {name: f"{name}(sql: str) -> str" for name in PADDING_NAMES}
SIGNATURES["truncated_laplace"] = (
    f"truncated_laplace(epsilon: {FLOAT_PARAM}, delta: {FLOAT_PARAM}, "
    f"sensitivity: {FLOAT_PARAM} = 1.0) -> int"
)
SIGNATURES["dp_resize"] = (
    f"dp_resize(sql: str, true_count: {INT_PARAM}, epsilon: {FLOAT_PARAM}, "
    f"delta: {FLOAT_PARAM}, sensitivity: {FLOAT_PARAM} = 1.0) -> str"
)

STANDARD_MODULE_ATTRIBUTES = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
}


# --------------------------------------------------------------------------
# Registration and docstrings


def test_module_docstring_is_stored_byte_for_byte():
    expected = module_layout(MODULE_DOC_LINES)
    assert len(expected.encode("utf-8")) == 255
    assert m.__doc__ == expected
    assert m.__doc__.startswith("\n        RuvadaRada \u2014 SQL")
    assert m.__doc__.endswith("node type.\n    ")


def test_module_holds_exactly_the_twelve_functions_in_registration_order():
    names = list(vars(m))
    own = [name for name in names if name not in STANDARD_MODULE_ATTRIBUTES]
    assert own == FUNCTION_NAMES
    assert set(names) - set(own) <= STANDARD_MODULE_ATTRIBUTES
    for name in own:
        function = getattr(m, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__name__ == name


def test_reimport_returns_the_same_module_and_functions():
    functions = {name: getattr(m, name) for name in FUNCTION_NAMES}
    saved = sys.modules.pop("_ruvadarada")
    try:
        again = importlib.import_module("_ruvadarada")
    finally:
        sys.modules["_ruvadarada"] = saved
    assert again is saved
    assert list(vars(again)).count("dp_resize") == 1
    for name, function in functions.items():
        assert getattr(again, name) is function


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_doc_is_signature_then_docstring(name):
    lines, length = FUNCTION_DOCS[name]
    docstring = function_layout(lines)
    assert len(docstring.encode("utf-8")) == length
    assert getattr(m, name).__doc__ == bound_doc(SIGNATURES[name], docstring)


# --------------------------------------------------------------------------
# Argument conversion


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class _Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.mark.parametrize(
    ("name", "args", "kwargs"),
    [
        ("pad_query", (None,), {}),
        ("pad_query", (1,), {}),
        ("pad_query", (1.5,), {}),
        ("pad_query", ("\ud800",), {}),  # a lone surrogate has no UTF-8 form
        ("pad_query", (), {}),
        ("pad_query", (), {"query": "SELECT 1"}),
        ("pad_query", ("SELECT 1", "SELECT 2"), {}),
        ("pad_delete", (["DELETE FROM t WHERE a"],), {}),
        ("truncated_laplace", (1.0,), {}),
        ("truncated_laplace", (None, 0.5), {}),
        ("truncated_laplace", ("1.0", 0.5), {}),
        ("truncated_laplace", (1.0, 0.5), {"scale": 1.0}),
        ("truncated_laplace", (1.0, 0.5, 1.0, 1.0), {}),
        ("dp_resize", ("SELECT 1", 5.0, 1.0, 0.01), {}),
        ("dp_resize", ("SELECT 1", 2**63, 1.0, 0.01), {}),
        ("dp_resize", ("SELECT 1", -(2**63) - 1, 1.0, 0.01), {}),
        ("dp_resize", ("SELECT 1", "5", 1.0, 0.01), {}),
        ("dp_resize", (None, 5, 1.0, 0.01), {}),
        ("dp_resize", ("SELECT 1", 5, 1.0), {}),
        ("dp_resize", ("SELECT 1", 5, 1.0, 0.01), {"count": 5}),
    ],
)
def test_refused_arguments_raise_type_error_naming_the_signature(name, args, kwargs):
    with pytest.raises(TypeError) as info:
        getattr(m, name)(*args, **kwargs)
    message = str(info.value)
    assert message.startswith(f"{name}(): incompatible function arguments.")
    assert SIGNATURES[name][len(name) :] in message
    assert "Invoked with:" in message


@pytest.mark.parametrize(
    "call",
    [
        lambda: m.truncated_laplace(1, 1e-5),
        lambda: m.truncated_laplace(True, 0.5),
        lambda: m.truncated_laplace(_Float(1.0), _Float(1e-5), _Float(1.0)),
        lambda: m.truncated_laplace(_Index(1), 0.5, _Index(2)),
        lambda: m.truncated_laplace(sensitivity=1.0, delta=1e-5, epsilon=1.0),
        lambda: m.truncated_laplace(1.0, delta=1e-5),
    ],
)
def test_truncated_laplace_accepts_number_like_arguments(call):
    result = call()
    assert type(result) is int
    assert result >= 0


@pytest.mark.parametrize(
    ("args", "kwargs", "prefix"),
    [
        (("SELECT 1", 5, 1.0, 1e-5), {}, "SELECT 1 LIMIT "),
        (("SELECT 1", _Index(5), 1, 1e-5, 1), {}, "SELECT 1 LIMIT "),
        ((), {"sql": "SELECT 1", "true_count": 5, "epsilon": 1.0, "delta": 1e-5}, "SELECT 1 LIMIT "),
        (("SELECT 1",), {"delta": 1e-5, "epsilon": 1.0, "true_count": 5, "sensitivity": 1.0}, "SELECT 1 LIMIT "),
        ((b"SELECT 1;", 5, 1.0, 1e-5), {}, "SELECT 1 LIMIT "),
        ((bytearray(b"SELECT 1"), 5, 1.0, 1e-5), {}, "SELECT 1 LIMIT "),
    ],
)
def test_dp_resize_accepts_positional_keyword_and_byte_arguments(args, kwargs, prefix):
    result = m.dp_resize(*args, **kwargs)
    assert type(result) is str
    assert result.startswith(prefix)
    digits = result[len(prefix) :].rstrip(";")
    assert digits.isdigit()
    assert 5 <= int(digits) <= 5 + 38


# --------------------------------------------------------------------------
# truncated_laplace: checks and results that hold for every draw


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((0.0, 0.5), EPSILON_MESSAGE),
        ((-1.0, 0.5), EPSILON_MESSAGE),
        ((-math.inf, 0.5), EPSILON_MESSAGE),
        ((math.nan, 0.5), EPSILON_MESSAGE),
        ((0.0, 2.0), EPSILON_MESSAGE),  # the first failing check wins
        ((0.0, 0.5, -1.0), EPSILON_MESSAGE),
        ((1.0, 0.0), DELTA_MESSAGE),
        ((1.0, 1.0), DELTA_MESSAGE),
        ((1.0, -0.5), DELTA_MESSAGE),
        ((1.0, 2.0), DELTA_MESSAGE),
        ((1.0, math.inf), DELTA_MESSAGE),
        ((1.0, math.nan), DELTA_MESSAGE),
        ((1.0, 2.0, -1.0), DELTA_MESSAGE),
        ((1.0, 0.5, 0.0), SENSITIVITY_MESSAGE),
        ((1.0, 0.5, -2.0), SENSITIVITY_MESSAGE),
        ((1.0, 0.5, -math.inf), SENSITIVITY_MESSAGE),
        ((1.0, 0.5, math.nan), SENSITIVITY_MESSAGE),
    ],
)
def test_truncated_laplace_rejects_arguments_in_check_order(args, message):
    with pytest.raises(ValueError) as info:
        m.truncated_laplace(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        ((math.inf, 0.5), 0),  # the shift is NaN
        ((math.inf, 1e-5, 1.0), 0),
        ((710.0, 0.5), 0),  # exp(epsilon/sensitivity) overflows: the shift is -inf
        ((1e6, 1e-5), 0),
        ((7100.0, 0.5, 10.0), 0),
        ((1.0, 0.5, math.inf), 0),  # ln(2 * 0.5) * inf is NaN
        ((1e-17, 1e-300), INT64_MAX),  # every value is far above 2**63
        ((1e-17, 1e-300, 1.0), INT64_MAX),
    ],
)
def test_truncated_laplace_degenerate_parameters_give_a_fixed_result(args, expected):
    assert [m.truncated_laplace(*args) for _ in range(50)] == [expected] * 50


def _round_half_away(value):
    return math.floor(value + 0.5)


def _result_range(epsilon, delta, sensitivity):
    """Smallest and largest result over all uniform draws, following the same
    sequence of double operations as the sampler."""
    shift = sensitivity - (math.log((math.exp(epsilon / sensitivity) + 1.0) * delta) * sensitivity) / epsilon
    scale = sensitivity / epsilon
    low = max(shift - scale * MAX_MAGNITUDE, 0.0)
    high = max(shift + scale * MAX_MAGNITUDE, 0.0)
    return _round_half_away(low), _round_half_away(high)


@pytest.mark.parametrize(
    ("params", "bounds"),
    [
        ((1.0, 1e-5, 1.0), (0, 38)),
        ((2.0, 0.9, 1.0), (0, 13)),  # negative shift
        ((1.0, 1e-20, 1.0), (19, 73)),  # the lower bound is above zero
        ((0.5, 1e-3, 2.0), None),
        ((5.0, 1e-9, 0.5), None),
        ((0.25, 1e-12, 1.0), None),
    ],
)
def test_truncated_laplace_stays_within_the_shifted_range(params, bounds):
    low, high = _result_range(*params)
    if bounds is not None:
        assert (low, high) == bounds
    samples = [m.truncated_laplace(*params) for _ in range(2000)]
    assert all(type(sample) is int for sample in samples)
    assert low <= min(samples)
    assert max(samples) <= high


def test_worked_shift_matches_the_sampler_arithmetic():
    # ε = 1, δ = 1e-5, Δ = 1: the shift and the results for u = ±0.25.
    shift = 1.0 - (math.log((math.exp(1.0) + 1.0) * 1e-5) * 1.0) / 1.0
    assert shift == 11.199663777452006
    assert _round_half_away(shift + math.log(1 - 2 * 0.25)) == 11
    assert _round_half_away(shift - math.log(1 - 2 * 0.25)) == 12


# --------------------------------------------------------------------------
# The random engine: rejected calls, forked processes, one draw per call


def _in_child(function):
    """Run `function` in a forked child process and return its result."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # The child only runs native draws and pickles their results.
        warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # pragma: no cover - runs in the child
        try:
            os.close(read_end)
            try:
                payload = pickle.dumps(("ok", function()))
            except BaseException as exc:  # report, never unwind into pytest
                payload = pickle.dumps(("error", repr(exc)))
            with os.fdopen(write_end, "wb") as out:
                out.write(payload)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as source:
        data = source.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    kind, value = pickle.loads(data)
    if kind != "ok":
        pytest.fail(f"child process failed: {value}")
    return value


def _draws(count=WIDE_DRAWS, **kwargs):
    return [m.truncated_laplace(*WIDE, **kwargs) for _ in range(count)]


def _rejected_calls():
    rejected = [
        lambda: m.truncated_laplace(0.0, 0.5),
        lambda: m.truncated_laplace(math.nan, 0.5),
        lambda: m.truncated_laplace(1.0, 1.0),
        lambda: m.truncated_laplace(1.0, 0.0),
        lambda: m.truncated_laplace(1.0, 0.5, 0.0),
        lambda: m.truncated_laplace(1.0, 0.5, math.nan),
        lambda: m.dp_resize("SELECT 1", -1, 1.0, 0.5),
        lambda: m.dp_resize("SELECT 1", -(2**63), 1.0, 0.5),
        lambda: m.dp_resize("SELECT 1", 5, 0.0, 0.5),
        lambda: m.dp_resize("SELECT 1", 5, 1.0, 1.0),
        lambda: m.dp_resize("SELECT 1", 5, 1.0, 0.5, -1.0),
        lambda: m.dp_resize("SELECT 1", 5.0, 1.0, 0.5),
        lambda: m.truncated_laplace("1", 0.5),
    ]
    for call in rejected:
        try:
            call()
        except (ValueError, TypeError):
            pass
        else:
            raise AssertionError("call was not rejected")
    # The padding rewrites never touch the engine either.
    for name in PADDING_NAMES:
        getattr(m, name)("SELECT * FROM t WHERE a = 1")


@pytest.fixture
def engine():
    """Make sure the module's engine exists before the test forks."""
    m.truncated_laplace(*WIDE)


def test_forked_child_draws_the_same_sequence_as_its_parent(engine):
    child = _in_child(_draws)
    parent = _draws()
    assert child == parent
    assert len(set(parent)) > WIDE_DRAWS // 2  # the draws really vary


def test_rejected_calls_leave_the_engine_unchanged(engine):
    def rejected_then_draw():
        _rejected_calls()
        return _draws()

    assert _in_child(rejected_then_draw) == _in_child(_draws)


@pytest.mark.parametrize(
    "draw_one",
    [
        lambda: m.truncated_laplace(1e-3, 1e-12, 1.0),
        lambda: m.truncated_laplace(1e-3, 1e-12, sensitivity=1),
        lambda: m.truncated_laplace(delta=1e-12, epsilon=1e-3),
        lambda: m.truncated_laplace(_Float(1e-3), 1e-12),
    ],
)
def test_default_and_converted_arguments_give_the_same_draws(engine, draw_one):
    def draws():
        return [draw_one() for _ in range(WIDE_DRAWS)]

    assert _in_child(draws) == _in_child(_draws)


def test_dp_resize_draws_exactly_one_sample_and_adds_it(engine):
    def resize_then_draw():
        limits = [
            m.dp_resize("SELECT 1", 0, *WIDE),
            m.dp_resize(sql="SELECT 2;", true_count=1000, epsilon=1e-3, delta=1e-12),
            m.dp_resize("SELECT 3 LIMIT 7", 5, *WIDE, 1.0),
        ]
        return limits, _draws(WIDE_DRAWS - 3)

    limits, rest = _in_child(resize_then_draw)
    samples = _in_child(_draws)
    assert limits == [
        f"SELECT 1 LIMIT {samples[0]}",
        f"SELECT 2 LIMIT {1000 + samples[1]};",
        f"SELECT 3 LIMIT {5 + samples[2]}",
    ]
    assert rest == samples[3:]


def test_dp_resize_draws_before_a_failing_result_conversion(engine):
    def undecodable_then_draw():
        try:
            m.dp_resize(b"SELECT '\xff'", 0, *WIDE)
        except UnicodeDecodeError:
            return _draws(WIDE_DRAWS - 1)
        raise AssertionError("invalid UTF-8 came back as str")

    assert _in_child(undecodable_then_draw) == _in_child(_draws)[1:]


_FRESH_PROCESS = textwrap.dedent(
    """
    import os, sys
    sys.path.insert(0, {tests_dir!r})
    import _ruvadarada as m
    from test_ruvadarada_bindings import _rejected_calls
    {setup}
    children = []
    for _ in range(2):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            draws = [m.truncated_laplace(1e-3, 1e-12) for _ in range({count})]
            os.write(write_end, repr(draws).encode())
            os._exit(0)
        os.close(write_end)
        children.append((pid, read_end))
    outputs = []
    for pid, read_end in children:
        with os.fdopen(read_end, "rb") as source:
            outputs.append(source.read().decode())
        os.waitpid(pid, 0)
    print("same" if outputs[0] == outputs[1] else "different")
    """
)


@pytest.mark.parametrize(
    ("setup", "expected"),
    [
        ("", "different"),  # importing creates no engine
        ("_rejected_calls()", "different"),  # neither do rejected calls and padding
        ("m.truncated_laplace(1e-3, 1e-12)", "same"),
        ("m.dp_resize('SELECT 1', 0, 1.0, 0.5)", "same"),
    ],
)
def test_engine_is_created_by_the_first_accepted_draw(setup, expected):
    # Children forked before the engine exists seed their own engines from
    # /dev/urandom; children forked after it exists share its state.
    script = _FRESH_PROCESS.format(
        tests_dir=os.path.dirname(__file__), setup=setup, count=WIDE_DRAWS
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected
