"""dp_resize: the noisy LIMIT rewrite on SQL text.

With epsilon = inf the truncated Laplace sample is always 0, so the new limit
equals true_count and results can be compared byte for byte. With a finite
budget the text around the number must still be exact, and the number lies
between true_count and true_count plus the largest possible sample.
"""

import locale
import math

import pytest

import sql_model as model
from _ruvadarada import dp_resize
from helpers import INT64_MAX, INT64_MIN, truncated_laplace_range

NO_NOISE = (math.inf, 0.5)  # epsilon = inf: every sample is 0
NOISY = (1.0, 1e-5)  # samples from 0 to 38
SHIFTED = (1.0, 1e-20)  # samples from 19 to 73
NOISY_MAX = truncated_laplace_range(*NOISY)[1]
SHIFTED_MIN, SHIFTED_MAX = truncated_laplace_range(*SHIFTED)

# (sql, result template with {} where the new limit goes)
REWRITES = [
    # no clause: appended
    ("SELECT * FROM t", "SELECT * FROM t LIMIT {}"),
    # a statement-ending semicolon moves behind the new clause
    ("SELECT * FROM t;", "SELECT * FROM t LIMIT {};"),
    # a trailing plain LIMIT is replaced
    ("SELECT * FROM t LIMIT 10", "SELECT * FROM t LIMIT {}"),
    # keyword in any case, whitespace around the semicolon dropped
    ("select * from t limit 10 ;  ", "select * from t LIMIT {};"),
    ("SELECT * FROM t  LIMIT  10  ", "SELECT * FROM t LIMIT {}"),
    ("SELECT * FROM t LIMIT 10\n", "SELECT * FROM t LIMIT {}"),
    ("SELECT * FROM t\nLIMIT 10", "SELECT * FROM t LIMIT {}"),
    # a line break before the final whitespace run prevents the match
    ("SELECT *\nFROM t LIMIT 10", "SELECT *\nFROM t LIMIT 10 LIMIT {}"),
    ("SELECT *\rFROM t LIMIT 10", "SELECT *\rFROM t LIMIT 10 LIMIT {}"),
    ("SELECT * FROM t LIMIT 10 OFFSET 5", "SELECT * FROM t LIMIT 10 OFFSET 5 LIMIT {}"),
    # without a semicolon trailing whitespace stays
    ("SELECT * FROM t   ", "SELECT * FROM t    LIMIT {}"),
    ("SELECT * FROM t   ;", "SELECT * FROM t LIMIT {};"),
    ("", " LIMIT {}"),
    ("   ", "    LIMIT {}"),
    (";", " LIMIT {};"),
    (" ; \n", " LIMIT {};"),
    # only one semicolon is removed
    ("SELECT 1;;", "SELECT 1; LIMIT {};"),
    ("SELECT 1 LIMIT 5;;", "SELECT 1 LIMIT 5; LIMIT {};"),
    (" LIMIT 10", " LIMIT {}"),
    # no whitespace before the keyword at the start of the text
    ("LIMIT 10", "LIMIT 10 LIMIT {}"),
    ("SELECT 1; -- done", "SELECT 1; -- done LIMIT {}"),
    # only the final clause is replaced, after the semicolon is gone
    ("SELECT 1 LIMIT 5 LIMIT 10", "SELECT 1 LIMIT 5 LIMIT {}"),
    ("SELECT 1 LIMIT 5;", "SELECT 1 LIMIT {};"),
    ("SELECT 1 LIMIT 5 \t; \r\n", "SELECT 1 LIMIT {};"),
    ("SELECT 1 LiMiT\t007", "SELECT 1 LIMIT {}"),
    ("SELECT 1\t\v\fLIMIT\r\n7 \t\f", "SELECT 1 LIMIT {}"),
    ("SELECT 1 \n LIMIT \n 7 \n ;", "SELECT 1 LIMIT {};"),
    # a final count that is not a plain number: appended
    ("SELECT * FROM t LIMIT 10, 5", "SELECT * FROM t LIMIT 10, 5 LIMIT {}"),
    ("SELECT * FROM t LIMIT ALL", "SELECT * FROM t LIMIT ALL LIMIT {}"),
    ("SELECT * FROM t LIMIT -5", "SELECT * FROM t LIMIT -5 LIMIT {}"),
    ("SELECT * FROM t LIMIT +5", "SELECT * FROM t LIMIT +5 LIMIT {}"),
    ("SELECT * FROM t LIMIT $1", "SELECT * FROM t LIMIT $1 LIMIT {}"),
    ("SELECT * FROM t LIMIT 1.5", "SELECT * FROM t LIMIT 1.5 LIMIT {}"),
    ("SELECT * FROM t LIMIT10", "SELECT * FROM t LIMIT10 LIMIT {}"),
    ("SELECT * FROM tLIMIT 10", "SELECT * FROM tLIMIT 10 LIMIT {}"),
    ("SELECT * FROM t LIMITS 10", "SELECT * FROM t LIMITS 10 LIMIT {}"),
    ("SELECT * FROM t LIMT 10", "SELECT * FROM t LIMT 10 LIMIT {}"),
    (
        "SELECT * FROM (SELECT * FROM t LIMIT 10) s",
        "SELECT * FROM (SELECT * FROM t LIMIT 10) s LIMIT {}",
    ),
    ("SELECT 'LIMIT 5'", "SELECT 'LIMIT 5' LIMIT {}"),
    # the rewrite does not know comments or string literals
    ("SELECT '-- LIMIT' LIMIT 5", "SELECT '-- LIMIT' LIMIT {}"),
    ("SELECT 1 /* LIMIT 9 */ LIMIT 5", "SELECT 1 /* LIMIT 9 */ LIMIT {}"),
    # other text before the clause survives byte for byte
    (
        "SELECT 'caf\u00e9 \u2014 \U0001f600' LIMIT 5",
        "SELECT 'caf\u00e9 \u2014 \U0001f600' LIMIT {}",
    ),
    # non-breaking spaces are neither trimmed nor part of a whitespace run
    ("SELECT 1\u00a0LIMIT 5", "SELECT 1\u00a0LIMIT 5 LIMIT {}"),
    ("SELECT 1 LIMIT\u00a05", "SELECT 1 LIMIT\u00a05 LIMIT {}"),
    ("SELECT 1 LIMIT 5\u00a0", "SELECT 1 LIMIT 5\u00a0 LIMIT {}"),
    ("SELECT 1\u00a0;", "SELECT 1\u00a0 LIMIT {};"),
    ("SELECT 1;\u00a0", "SELECT 1;\u00a0 LIMIT {}"),
    ("SELECT 1\u0085;", "SELECT 1\u0085 LIMIT {};"),
    ("SELECT 1;\u3000", "SELECT 1;\u3000 LIMIT {}"),
]


def _split_limit(result, template):
    """Check the text around the new limit and return the limit."""
    prefix, suffix = template.split("{}")
    assert result.startswith(prefix), (result, template)
    assert result.endswith(suffix), (result, template)
    digits = result[len(prefix) : len(result) - len(suffix)]
    assert digits.isascii() and digits.isdigit(), (result, template)
    assert digits == str(int(digits)), "leading zeros"
    return int(digits)


@pytest.mark.parametrize(("sql", "template"), REWRITES)
def test_rewrite_without_noise_is_exact(sql, template):
    expected = template.format(42)
    assert dp_resize(sql, 42, *NO_NOISE) == expected
    # The fuzz tests' model must give the same known answers.
    assert model.resize(sql.encode(), 42) == expected.encode()


@pytest.mark.parametrize(("sql", "template"), REWRITES)
@pytest.mark.parametrize("true_count", [0, 7, 10**12])
def test_rewrite_with_noise_keeps_the_text_around_the_limit(sql, template, true_count):
    for _ in range(5):
        limit = _split_limit(dp_resize(sql, true_count, *NOISY), template)
        assert true_count <= limit <= true_count + NOISY_MAX


@pytest.mark.parametrize("sql", ["SELECT 1", b"SELECT 1", bytearray(b"SELECT 1")])
def test_limit_is_true_count_plus_a_shifted_sample(sql):
    limits = [_split_limit(dp_resize(sql, 1000, *SHIFTED), "SELECT 1 LIMIT {}") for _ in range(500)]
    assert 1000 + SHIFTED_MIN <= min(limits)
    assert max(limits) <= 1000 + SHIFTED_MAX


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        (b"SELECT * FROM t  LIMIT 3 ;", "SELECT * FROM t LIMIT 42;"),
        (bytearray(b"SELECT 1\n;\n"), "SELECT 1 LIMIT 42;"),
        (b"SELECT '\xc3\xa9' LIMIT 1", "SELECT '\u00e9' LIMIT 42"),
    ],
)
def test_byte_arguments_are_taken_byte_for_byte(sql, expected):
    assert dp_resize(sql, 42, *NO_NOISE) == expected


@pytest.mark.parametrize("true_count", [0, 1, 10**15, INT64_MAX - 100])
def test_zero_noise_keeps_the_true_count(true_count):
    assert dp_resize("SELECT 1", true_count, *NO_NOISE) == f"SELECT 1 LIMIT {true_count}"
    assert dp_resize("SELECT 1", true_count, 1e6, 1e-5) == f"SELECT 1 LIMIT {true_count}"


@pytest.mark.parametrize("true_count", [INT64_MAX, INT64_MAX - 18, INT64_MAX - 5])
def test_limit_saturates_at_the_largest_count(true_count):
    # Samples of the shifted budget are at least 19, so every sum overflows.
    assert dp_resize("SELECT 1;", true_count, *SHIFTED) == f"SELECT 1 LIMIT {INT64_MAX};"
    assert dp_resize("SELECT 1", true_count, 1e-17, 1e-300) == f"SELECT 1 LIMIT {INT64_MAX}"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("SELECT 1", -1, 1.0, 1e-5), "dp_resize: true_count must be >= 0"),
        (("SELECT 1", INT64_MIN, 1.0, 1e-5), "dp_resize: true_count must be >= 0"),
        # the count is checked before the noise parameters
        (("SELECT 1", -1, 0.0, 2.0, -1.0), "dp_resize: true_count must be >= 0"),
        (("SELECT 1", 0, 0.0, 1e-5), "truncated_laplace: epsilon must be > 0"),
        (("SELECT 1", 5, math.nan, 1e-5), "truncated_laplace: epsilon must be > 0"),
        (("SELECT 1", 5, 0.0, 2.0, -1.0), "truncated_laplace: epsilon must be > 0"),
        (("SELECT 1", 5, 1.0, 0.0), "truncated_laplace: delta must be in (0, 1)"),
        (("SELECT 1", 5, 1.0, 1.0, -1.0), "truncated_laplace: delta must be in (0, 1)"),
        (("SELECT 1", 5, 1.0, 1e-5, 0.0), "truncated_laplace: sensitivity must be > 0"),
        ((b"\xff", 5, 1.0, 1e-5, math.nan), "truncated_laplace: sensitivity must be > 0"),
    ],
)
def test_rejected_arguments_raise_value_error(args, message):
    with pytest.raises(ValueError) as info:
        dp_resize(*args)
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.fixture
def ctype_locales():
    """Yield each available character-type locale in turn, then restore."""
    original = locale.setlocale(locale.LC_CTYPE)
    names = []
    for name in ["C", "C.UTF-8", "en_US.ISO-8859-1", "de_DE.ISO-8859-1", "en_US.UTF-8"]:
        try:
            locale.setlocale(locale.LC_CTYPE, name)
        except locale.Error:
            continue
        names.append(name)
    locale.setlocale(locale.LC_CTYPE, original)

    def each():
        try:
            for name in names:
                locale.setlocale(locale.LC_CTYPE, name)
                yield name
        finally:
            locale.setlocale(locale.LC_CTYPE, original)

    assert "C" in names
    return each


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        ("SELECT 1\u00a0;", "SELECT 1\u00a0 LIMIT 42;"),
        ("SELECT 1;\u00a0", "SELECT 1;\u00a0 LIMIT 42"),
        ("SELECT 1\u0085 ;", "SELECT 1\u0085 LIMIT 42;"),
        ("SELECT 1\u00a0LIMIT 5", "SELECT 1\u00a0LIMIT 5 LIMIT 42"),
    ],
)
def test_only_ascii_whitespace_counts_under_any_locale(ctype_locales, sql, expected):
    for name in ctype_locales():
        assert dp_resize(sql, 42, *NO_NOISE) == expected, name


def test_high_bytes_are_never_trimmed(ctype_locales):
    # A byte from 0x80 up that stayed in the result leaves invalid UTF-8.
    for name in ctype_locales():
        for byte in range(0x80, 0x100):
            high = bytes([byte])
            for sql in (
                b"SELECT 1;" + high,
                b"SELECT 1" + high + b";",
                b"SELECT 1" + high + b" ;\n",
            ):
                with pytest.raises(UnicodeDecodeError):
                    dp_resize(sql, 42, *NO_NOISE)
                assert high in model.resize(sql, 42), "the model trimmed a high byte"


# Long texts: the rewrite works in one pass and never exhausts the stack.
LONG = [
    ("SELECT " + "x" * 5_000_000 + " LIMIT 10", "SELECT " + "x" * 5_000_000 + " LIMIT {}"),
    ("SELECT '" + "y" * 5_000_000 + "'", "SELECT '" + "y" * 5_000_000 + "' LIMIT {}"),
    (
        "SELECT\n" + "z" * 5_000_000 + " LIMIT 10",
        "SELECT\n" + "z" * 5_000_000 + " LIMIT 10 LIMIT {}",
    ),
    (" " * 1_000_000, " " * 1_000_000 + " LIMIT {}"),
    (" " * 1_000_000 + ";" + " " * 1_000_000, " LIMIT {};"),
    (" " * 1_000_000 + "LIMIT 5" + " " * 1_000_000, " LIMIT {}"),
    ("SELECT 1" + " " * 100_000 + "LIMIT" + " " * 100_000 + "5", "SELECT 1 LIMIT {}"),
    ("SELECT 1" + "\t" * 100_000 + "LIMIT" + "\n" * 100_000 + "5" * 100_000, "SELECT 1 LIMIT {}"),
    (
        "SELECT 1" + " " * 100_000 + "LIMIT" + " " * 100_000 + "x",
        "SELECT 1" + " " * 100_000 + "LIMIT" + " " * 100_000 + "x LIMIT {}",
    ),
    ("SELECT 1" + " LIMIT 1" * 200_000, "SELECT 1" + " LIMIT 1" * 199_999 + " LIMIT {}"),
    ("x" + " LIMIT" * 200_000 + " 1;", "x" + " LIMIT" * 199_999 + " LIMIT {};"),
    (";" * 1_000_000, ";" * 999_999 + " LIMIT {};"),
]


@pytest.mark.parametrize(("sql", "template"), LONG, ids=range(len(LONG)))
def test_long_texts_are_rewritten(sql, template):
    assert dp_resize(sql, 42, *NO_NOISE) == template.format(42)
    limit = _split_limit(dp_resize(sql.encode(), 42, *NOISY), template)
    assert 42 <= limit <= 42 + NOISY_MAX
