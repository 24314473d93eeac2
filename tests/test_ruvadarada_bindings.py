"""The _ruvadarada module surface: registration, docstrings, argument
conversion and refusal, result conversion (invalid UTF-8), the truncated
Laplace checks and how calls use the random engine.

Distribution tests of the noise live with the statistical tests; everything
here holds for every draw.
"""

import math

import pytest

import _ruvadarada as m
from helpers import (
    FLOAT,
    INT,
    INT64_MAX,
    INVALID_UTF8,
    FloatOnly,
    Index,
    bound_doc,
    function_layout,
    in_child,
    incompatible,
    module_layout,
    own_names,
    refusal_cases,
    reimport,
    truncated_laplace_range,
    truncated_laplace_shift,
)
from sql_model import PAD_NAMES, SPLICES

EPSILON_MESSAGE = "truncated_laplace: epsilon must be > 0"
DELTA_MESSAGE = "truncated_laplace: delta must be in (0, 1)"
SENSITIVITY_MESSAGE = "truncated_laplace: sensitivity must be > 0"

# Parameters whose samples are spread over thousands of values, so that two
# independent sequences of a few dozen draws never coincide by chance.
WIDE = (1e-3, 1e-12)
WIDE_DRAWS = 24

FUNCTION_NAMES = [*PAD_NAMES, "truncated_laplace", "dp_resize"]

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

SIGNATURES = {name: f"{name}(sql: str) -> str" for name in PAD_NAMES}
SIGNATURES["truncated_laplace"] = (
    f"truncated_laplace(epsilon: {FLOAT}, delta: {FLOAT}, sensitivity: {FLOAT} = 1.0) -> int"
)
SIGNATURES["dp_resize"] = (
    f"dp_resize(sql: str, true_count: {INT}, epsilon: {FLOAT}, "
    f"delta: {FLOAT}, sensitivity: {FLOAT} = 1.0) -> str"
)


# --------------------------------------------------------------------------
# Registration and docstrings


def test_module_docstring_is_stored_byte_for_byte():
    expected = module_layout(MODULE_DOC_LINES)
    assert len(expected.encode("utf-8")) == 255
    assert m.__doc__ == expected
    assert m.__doc__.startswith("\n        RuvadaRada \u2014 SQL")
    assert m.__doc__.endswith("node type.\n    ")


def test_module_holds_exactly_the_twelve_functions_in_registration_order():
    own = own_names(m)
    assert own == FUNCTION_NAMES
    for name in own:
        function = getattr(m, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__name__ == name


def test_reimport_returns_the_same_module_and_functions():
    functions = {name: getattr(m, name) for name in FUNCTION_NAMES}
    again = reimport("_ruvadarada")
    assert again is m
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

# name -> ([(parameter, kind)], number of required parameters)
PARAMETERS = {
    **{name: ([("sql", "str")], 1) for name in PAD_NAMES},
    "truncated_laplace": ([("epsilon", "float"), ("delta", "float"), ("sensitivity", "float")], 2),
    "dp_resize": (
        [
            ("sql", "str"),
            ("true_count", "int"),
            ("epsilon", "float"),
            ("delta", "float"),
            ("sensitivity", "float"),
        ],
        4,
    ),
}

# Every refused call of the module: the generated table, and the cases it
# does not produce (required arguments missing by position, a keyword that
# repeats a positional argument, a value check behind a refused argument).
REFUSALS = [
    *refusal_cases(PARAMETERS),
    pytest.param("pad_query", ("SELECT 1", "SELECT 2"), {}, id="pad_query-two-texts"),
    pytest.param("truncated_laplace", (1.0,), {}, id="truncated_laplace-one-positional"),
    pytest.param("dp_resize", ("SELECT 1", 5, 1.0), {}, id="dp_resize-three-positional"),
    pytest.param(
        "dp_resize", ("SELECT 1", 5, 1.0, 0.01), {"true_count": 5}, id="dp_resize-twice-true_count"
    ),
    pytest.param("dp_resize", ("SELECT 1", 5.0, -1.0, 0.01), {}, id="dp_resize-conversion-first"),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), REFUSALS)
def test_refused_arguments_raise_type_error_with_the_standard_message(name, args, kwargs):
    with pytest.raises(TypeError) as info:
        getattr(m, name)(*args, **kwargs)
    assert str(info.value) == incompatible(SIGNATURES[name], *args, **kwargs)


@pytest.mark.parametrize(
    "call",
    [
        lambda: m.truncated_laplace(1, 1e-5),
        lambda: m.truncated_laplace(True, 0.5),
        lambda: m.truncated_laplace(FloatOnly(1.0), FloatOnly(1e-5), FloatOnly(1.0)),
        lambda: m.truncated_laplace(Index(1), 0.5, Index(2)),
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
        (("SELECT 1", Index(5), 1, 1e-5, 1), {}, "SELECT 1 LIMIT "),
        (
            (),
            {"sql": "SELECT 1", "true_count": 5, "epsilon": 1.0, "delta": 1e-5},
            "SELECT 1 LIMIT ",
        ),
        (
            ("SELECT 1",),
            {"delta": 1e-5, "epsilon": 1.0, "true_count": 5, "sensitivity": 1.0},
            "SELECT 1 LIMIT ",
        ),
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
# Result conversion: text that is not UTF-8

# Every search text of the padding rewrites, so that each splice really runs.
ALL_SEARCH_TEXTS = b" | ".join(search for search, _ in SPLICES.values())


@pytest.mark.parametrize("raw", INVALID_UTF8)
@pytest.mark.parametrize("name", PAD_NAMES)
def test_invalid_utf8_carried_into_a_padding_result_raises(name, raw):
    function = getattr(m, name)
    for sql in (raw + b" " + ALL_SEARCH_TEXTS, ALL_SEARCH_TEXTS + raw, raw):
        for kind in (bytes, bytearray):
            with pytest.raises(UnicodeDecodeError):
                function(kind(sql))


@pytest.mark.parametrize("raw", INVALID_UTF8)
def test_invalid_utf8_carried_into_a_resized_query_raises(raw):
    for sql in (
        raw,
        raw + b" LIMIT 3;",
        b"x LIMIT 3 " + raw + b";",
        b"SELECT '" + raw + b"' LIMIT 5",
    ):
        for kind in (bytes, bytearray):
            with pytest.raises(UnicodeDecodeError):
                m.dp_resize(kind(sql), 1, 1.0, 1e-5)


# --------------------------------------------------------------------------
# truncated_laplace: checks and results that hold for every draw

VALUE_CHECKS = [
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
]


@pytest.mark.parametrize(("args", "message"), VALUE_CHECKS)
def test_truncated_laplace_rejects_arguments_in_check_order(args, message):
    with pytest.raises(ValueError) as info:
        m.truncated_laplace(*args)
    assert type(info.value) is ValueError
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
    # The whole range of the sample collapses onto the result.
    assert truncated_laplace_range(*args) == (expected, expected)
    assert [m.truncated_laplace(*args) for _ in range(50)] == [expected] * 50


@pytest.mark.parametrize(
    ("params", "shift", "bounds"),
    [
        # The worked example: shift 11.2, results from 0 to 38.
        ((1.0, 1e-5, 1.0), 11.199663777452006, (0, 38)),
        ((2.0, 0.9, 1.0), None, (0, 13)),  # negative shift
        ((1.0, 1e-20, 1.0), None, (19, 73)),  # the lower bound is above zero
        ((0.5, 1e-3, 2.0), None, None),
        ((5.0, 1e-9, 0.5), None, None),
        ((0.25, 1e-12, 1.0), None, None),
    ],
)
def test_truncated_laplace_stays_within_the_shifted_range(params, shift, bounds):
    if shift is not None:
        assert truncated_laplace_shift(*params) == shift
    low, high = truncated_laplace_range(*params)
    if bounds is not None:
        assert (low, high) == bounds
    samples = [m.truncated_laplace(*params) for _ in range(2000)]
    assert all(type(sample) is int for sample in samples)
    assert low <= min(samples)
    assert max(samples) <= high


# --------------------------------------------------------------------------
# The random engine: rejected calls, forked processes, one draw per call


def _draws(count=WIDE_DRAWS, **kwargs):
    return [m.truncated_laplace(*WIDE, **kwargs) for _ in range(count)]


DP_RESIZE_REJECTED = [
    ("SELECT 1", -1, 1.0, 0.5),
    ("SELECT 1", -(2**63), 1.0, 0.5),
    ("SELECT 1", 5, 0.0, 0.5),
    ("SELECT 1", 5, 1.0, 1.0),
    ("SELECT 1", 5, 1.0, 0.5, -1.0),
]


def rejected_calls():
    """Every call the module refuses (the tables above), then each padding
    rewrite: none of them may touch the engine."""
    for case in REFUSALS:
        name, args, kwargs = case.values
        with pytest.raises(TypeError):
            getattr(m, name)(*args, **kwargs)
    for args, _ in VALUE_CHECKS:
        with pytest.raises(ValueError):
            m.truncated_laplace(*args)
    for args in DP_RESIZE_REJECTED:
        with pytest.raises(ValueError):
            m.dp_resize(*args)
    for name in PAD_NAMES:
        getattr(m, name)("SELECT * FROM t WHERE a = 1")


# Interpreters started with the fixture fixed_key_env read the same bytes from
# /dev/urandom, so their engines draw the same sequence: comparing what one
# returns after some calls with what another returns shows what the calls did
# to the engine.


def _reference(count=WIDE_DRAWS + 3):
    return _draws(count)


def _keyed(function, *args, env):
    return in_child(function, *args, fresh=True, env=env)


@pytest.fixture(scope="module")
def reference(fixed_key_env):
    """The draws of an untouched engine keyed with fixed_key_env's bytes."""
    samples = _keyed(_reference, env=fixed_key_env)
    assert len(set(samples)) > WIDE_DRAWS // 2  # the draws really vary
    return samples


SETUPS = {
    "nothing": (lambda: None, 0),  # importing creates no engine
    "rejected calls": (rejected_calls, 0),  # neither do rejected calls and padding
    "a draw": (lambda: m.truncated_laplace(1e-3, 1e-12), 1),
    "a resize": (lambda: m.dp_resize("SELECT 1", 0, 1.0, 0.5), 1),
    "a draw, then rejected calls": (lambda: (m.truncated_laplace(*WIDE), rejected_calls()), 1),
}


def _setup_then_draws(setup):
    SETUPS[setup][0]()
    return _draws()


@pytest.mark.parametrize("setup", SETUPS)
def test_only_accepted_draws_advance_the_engine(fixed_key_env, reference, setup):
    consumed = SETUPS[setup][1]
    drawn = _keyed(_setup_then_draws, setup, env=fixed_key_env)
    assert drawn == reference[consumed : consumed + WIDE_DRAWS]


DRAW_ONE = [
    lambda: m.truncated_laplace(1e-3, 1e-12, 1.0),
    lambda: m.truncated_laplace(1e-3, 1e-12, sensitivity=1),
    lambda: m.truncated_laplace(delta=1e-12, epsilon=1e-3),
    lambda: m.truncated_laplace(FloatOnly(1e-3), 1e-12),
]


def _draws_with(index):
    return [DRAW_ONE[index]() for _ in range(WIDE_DRAWS)]


@pytest.mark.parametrize("index", range(len(DRAW_ONE)))
def test_default_and_converted_arguments_give_the_same_draws(fixed_key_env, reference, index):
    assert _keyed(_draws_with, index, env=fixed_key_env) == reference[:WIDE_DRAWS]


def _resize_then_draw():
    limits = [
        m.dp_resize("SELECT 1", 0, *WIDE),
        m.dp_resize(sql="SELECT 2;", true_count=1000, epsilon=1e-3, delta=1e-12),
        m.dp_resize("SELECT 3 LIMIT 7", 5, *WIDE, 1.0),
    ]
    return limits, _draws(WIDE_DRAWS - 3)


def test_dp_resize_draws_exactly_one_sample_and_adds_it(fixed_key_env, reference):
    limits, rest = _keyed(_resize_then_draw, env=fixed_key_env)
    assert limits == [
        f"SELECT 1 LIMIT {reference[0]}",
        f"SELECT 2 LIMIT {1000 + reference[1]};",
        f"SELECT 3 LIMIT {5 + reference[2]}",
    ]
    assert rest == reference[3:WIDE_DRAWS]


def _undecodable_then_draw():
    try:
        m.dp_resize(b"SELECT '\xff'", 0, *WIDE)
    except UnicodeDecodeError:
        return _draws(WIDE_DRAWS - 1)
    raise AssertionError("invalid UTF-8 came back as str")


def test_dp_resize_draws_before_a_failing_result_conversion(fixed_key_env, reference):
    assert _keyed(_undecodable_then_draw, env=fixed_key_env) == reference[1:WIDE_DRAWS]


def test_a_forked_child_draws_its_own_sequence():
    before = _draws()  # the engine exists before the fork
    child = in_child(_draws)
    after = _draws()
    # The child took a new key. Two engines agree on WIDE_DRAWS draws, each
    # integer of probability below 1/2000, only by a negligible chance.
    assert child != after
    assert child != before
