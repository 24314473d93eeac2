"""Differential fuzzing of every text function of ``_ruvadarada`` against the
pure-Python model in ``sql_model``.

Inputs are built from the pieces the functions look for (the search texts,
their fragments, their replacements, LIMIT in mixed case, the six whitespace
bytes, semicolons, digits) mixed with arbitrary characters and, for ``bytes``,
with bytes above 0x7F that need not form valid UTF-8. Runs are deterministic
(derandomised, no example database) so CI sees the same inputs every time.
"""

import math

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import _ruvadarada as rv
import sql_model as model
from helpers import INT64_MAX, truncated_laplace_max

FUZZ = settings(
    max_examples=400,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)

# --- input alphabets -----------------------------------------------------------

_WHITESPACE = [" ", "\t", "\n", "\v", "\f", "\r"]
_KEYWORDS = [
    "LIMIT",
    "limit",
    "Limit",
    "lImIt",
    "LiMiT",
    "LIMI",
    "IMIT",
    "LIMITS",
    "OFFSET 5",
    "ALL",
]


def _fragments(text):
    """Every proper prefix and suffix of a search text."""
    return [text[:k] for k in range(1, len(text))] + [text[k:] for k in range(1, len(text))]


_SEARCH = [s.decode() for s, _ in model.SPLICES.values()]
_REPLACEMENTS = [r.decode() for _, r in model.SPLICES.values()] + [
    model.PAD_QUERY_PREFIX.decode(),
    model.PAD_QUERY_SUFFIX.decode(),
    model.PAD_JOIN_SUFFIX.decode(),
]
_MISC = [";", ";;", "0", "7", "10", "007", "42", "(", ")", ",", "-", "--", "/*", "*/", "FROM t"]
_ODD_CHARS = ["é", "\u2014", "\x85", "\xa0", "\u2028", "\u3000", "\x00", "\U0001f600"]
_HIGH_BYTES = [b"\x80", b"\xff", b"\xc3", b"\xa9", b"\x85", b"\xa0", b"\xe2\x80", b"\xed\xa0\x80"]

# Each family is an equally likely branch, so whole search texts are common
# even though their fragments far outnumber them.
_token = st.one_of(
    st.sampled_from(_SEARCH),
    st.sampled_from(sorted({f for s in _SEARCH for f in _fragments(s)})),
    st.sampled_from(_REPLACEMENTS),
    st.sampled_from(_WHITESPACE),
    st.sampled_from(_KEYWORDS + _MISC),
    st.sampled_from(_ODD_CHARS),
    st.characters(codec="utf-8"),
)
_space_run = st.lists(st.sampled_from(_WHITESPACE), min_size=1, max_size=4).map("".join)


def _mostly(valid, invalid):
    """Three draws in four from ``valid``, the rest from ``invalid``."""
    return st.one_of(valid, valid, valid, invalid)


@st.composite
def _limit_tail(draw):
    """Something close to ``\\s+LIMIT\\s+\\d+\\s*`` with an optional ``;``, often slightly off."""
    keyword = st.sampled_from(_KEYWORDS[:5])
    digits = st.sampled_from(["1", "10", "0", "007", "9" * 25])
    parts = [
        draw(_mostly(_space_run, st.sampled_from(["", "x", "("]))),
        draw(_mostly(keyword, st.sampled_from(_KEYWORDS[5:]) | _token)),
        draw(_mostly(_space_run, st.sampled_from(["", "x", ":"]))),
        draw(_mostly(digits, st.sampled_from(["", "-1", "+3", "1,2", "\u0663"]))),
        draw(_mostly(st.just("") | _space_run, st.sampled_from([" OFFSET 5", "x", ")", "\xa0"]))),
        draw(st.sampled_from(["", ";", "; ", " ;\n", ";;", "; --"])),
        draw(st.just("") | _space_run),
    ]
    return "".join(parts)


_body = st.lists(_token, max_size=16).map("".join)
sql_text = st.one_of(
    _body,
    st.builds(str.__add__, _body, _limit_tail()),
    st.builds(lambda a, tail, b: a + tail + b, _body, _limit_tail(), _body),
)


@st.composite
def sql_bytes(draw):
    """A fuzz text's UTF-8, or pieces of it mixed with raw high bytes; bytes or bytearray."""
    mixed = st.lists(
        sql_text.map(str.encode) | st.sampled_from(_HIGH_BYTES) | st.binary(max_size=3),
        max_size=6,
    ).map(b"".join)
    raw = draw(sql_text.map(str.encode) | mixed)
    return draw(st.sampled_from([bytes, bytearray]))(raw)


def _expect(expected_bytes, func, *args):
    """Call ``func`` and compare with the model's bytes, or with the decode error they imply."""
    try:
        expected = expected_bytes.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            func(*args)
        return
    assert func(*args) == expected


# --- padding -------------------------------------------------------------------


@FUZZ
@given(sql=sql_text)
@example(sql="SELECT SELECT * *")
@example(sql=") VALUES () VALUES (")
@example(sql="ORDER BY\nORDER BY ")
def test_padding_matches_model_on_str(sql):
    raw = sql.encode("utf-8")
    for name in model.PAD_NAMES:
        assert getattr(rv, name)(sql) == model.pad(name, raw).decode("utf-8"), name


@FUZZ
@given(sql=sql_bytes())
@example(sql=b"\xffSELECT *")
@example(sql=b"WHERE \xc3")
def test_padding_matches_model_on_bytes(sql):
    for name in model.PAD_NAMES:
        _expect(model.pad(name, sql), getattr(rv, name), sql)


@FUZZ
@given(sql=sql_text, names=st.lists(st.sampled_from(model.PAD_NAMES), max_size=6))
def test_chained_padding_then_resize_matches_model(sql, names):
    text, raw = sql, sql.encode("utf-8")
    for name in names:
        text, raw = getattr(rv, name)(text), model.pad(name, raw)
        assert text == raw.decode("utf-8"), names
    assert rv.dp_resize(text, 5, math.inf, 0.5) == model.resize(raw, 5).decode("utf-8")


# --- LIMIT resize --------------------------------------------------------------

# Parameters whose noise is always 0 (the shift is -inf or NaN), so the new
# limit equals the true count and the whole result is known.
_SILENT = st.sampled_from([(math.inf, 0.5, 1.0), (1000.0, 1e-5, 1.0), (2000.0, 0.3, 2.0)])
# Ordinary parameters; the new limit lies in [true_count, true_count + max].
_NOISY = st.sampled_from([(1.0, 1e-5, 1.0), (0.5, 0.01, 2.0), (2.0, 0.9, 1.0), (0.1, 1e-3, 1.0)])


@FUZZ
@given(sql=sql_text, true_count=st.integers(0, INT64_MAX), params=_SILENT)
@example(sql="SELECT * FROM t LIMIT 10\r", true_count=7, params=(math.inf, 0.5, 1.0))
@example(sql="SELECT *\rFROM t LIMIT 10", true_count=7, params=(math.inf, 0.5, 1.0))
@example(sql="a \u2028 LIMIT 1", true_count=7, params=(math.inf, 0.5, 1.0))
@example(sql="x\xa0LIMIT 1", true_count=7, params=(math.inf, 0.5, 1.0))
@example(sql="\x85;", true_count=7, params=(math.inf, 0.5, 1.0))
def test_resize_matches_model_exactly_on_str(sql, true_count, params):
    epsilon, delta, sensitivity = params
    got = rv.dp_resize(sql, true_count, epsilon, delta, sensitivity)
    assert got == model.resize(sql.encode("utf-8"), true_count).decode("utf-8")


@FUZZ
@given(sql=sql_bytes(), true_count=st.integers(0, INT64_MAX), params=_SILENT)
@example(sql=b"\xff LIMIT 3 ;", true_count=0, params=(math.inf, 0.5, 1.0))
@example(sql=b"x\x85LIMIT\xa01", true_count=0, params=(math.inf, 0.5, 1.0))
def test_resize_matches_model_exactly_on_bytes(sql, true_count, params):
    epsilon, delta, sensitivity = params
    _expect(
        model.resize(sql, true_count), rv.dp_resize, sql, true_count, epsilon, delta, sensitivity
    )


@FUZZ
@given(sql=sql_text | sql_bytes(), true_count=st.integers(0, 2**62), params=_NOISY)
def test_resize_with_noise_has_model_shape_and_bounded_limit(sql, true_count, params):
    raw = sql.encode("utf-8") if isinstance(sql, str) else bytes(sql)
    head, semicolon = model.resize_parts(raw)
    try:
        got = rv.dp_resize(sql, true_count, *params)
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            raw.decode("utf-8")
        return
    limit = model.parse_resized(got.encode("utf-8"), head, semicolon)
    assert limit is not None, got
    assert true_count <= limit <= true_count + truncated_laplace_max(*params)
