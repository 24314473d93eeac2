"""ruvadarada_sql without a server: normalize, resize and pad on SQL text.

With epsilon = 1000 the truncated Laplace sample is always 0 (e^(epsilon)
overflows, the shift becomes -inf and the sample is clamped), so the noisy
count equals the true count and the rewritten texts are exact.
"""

from __future__ import annotations

import importlib
import re
import typing

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import _ruvadarada
import ruvadarada_sql as rs
import sql_corpus
from helpers import check_misuse, in_child
from ruvadarada_sql import _pg, _resize

EXACT = {"epsilon": 1000.0, "delta": 0.5}


def tokens(sql):
    text = sql.encode()
    return [(kind, text[start:end]) for kind, start, end in _pg.scan(text)]


# --------------------------------------------------------------------------
# normalize


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT 1", "SELECT 1"),
        ("  SELECT\n\t a ,\r\n b  FROM t \n", "SELECT a , b FROM t"),
        ("SELECT 1; -- newest first", "SELECT 1; /* newest first */"),
        ("SELECT 1 --\n", "SELECT 1 /* */"),
        # PostgreSQL nests block comments: what a line comment holds must
        # neither open nor close one.
        ("SELECT 1 -- a /* b */ c */*/\n", "SELECT 1 /* a / * b * / c * / * / */"),
        ("SELECT 2 *-- times\n3", "SELECT 2 */* times */ 3"),
        ("SELECT /* two\n   lines */ 1", "SELECT /* two lines */ 1"),
        ("SELECT /* a /* nested\n*/ b */ 1", "SELECT /* a /* nested */ b */ 1"),
        # Literals, quoted identifiers and dollar bodies stay byte for byte.
        ("SELECT 'a  --\n  b', \"x\n  y\", $f$ LIMIT\n 1 $f$", None),
        ("SELECT E'\\'--\\n'  ,  U&'\\0041'", "SELECT E'\\'--\\n' , U&'\\0041'"),
        # Joined by PostgreSQL across a line break: one line break kept.
        ("SELECT 'a'\n   'b'", "SELECT 'a'\n   'b'"),
        ("SELECT 'a' -- joined\n  -- still\n 'b' FROM t", "SELECT 'a'\n'b' FROM t"),
        ("SELECT E'a\\n' --x\n'b', B'1'\n--y\n'0'", "SELECT E'a\\n'\n'b', B'1'\n'0'"),
        # Not joined: no line break, a block comment, or a dollar quote.
        ("SELECT 'a' -- c", "SELECT 'a' /* c */"),
        ("SELECT 'a' /* c */\n'b'", "SELECT 'a' /* c */ 'b'"),
        ("SELECT $$a$$ -- c\n'b'", "SELECT $$a$$ /* c */ 'b'"),
        # The marks of pad_query survive as block comments.
        (_ruvadarada.pad_query("SELECT 1"), "/* ruvadarada padding */ SELECT 1 /* end padding */"),
        ("", ""),
        (" \n -- only a comment\n", "/* only a comment */"),
    ],
)
def test_normalize(sql, expected):
    assert rs.normalize(sql) == (sql if expected is None else expected)


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT 'abc", "unterminated quoted string"),
        ("SELECT /* open", "unterminated /* comment"),
        ('SELECT "abc', "unterminated quoted identifier"),
        ("SELECT $x$ abc", "unterminated dollar-quoted string"),
        ("SELECT 1\0; DROP TABLE t", "NUL character"),
        ("SELECT '\ud800'", "lone surrogate"),
    ],
)
def test_normalize_refuses_what_it_cannot_lex(sql, message):
    with pytest.raises(rs.SqlSyntaxError, match=r"^normalize: cannot lex the SQL text: ") as info:
        rs.normalize(sql)
    assert message in str(info.value)
    assert message in info.value.message
    if "NUL" in message:
        assert info.value.position == sql.index("\0")


# Pieces that exercise the lexer's corners: quotes holding comment and line
# break characters, comments holding quotes and comment marks, operators
# that touch comments, numbers, and every kind of whitespace.
_WORDS = st.sampled_from(
    [
        "SELECT",
        "FROM",
        "t",
        "a",
        "LIMIT",
        "10",
        "1.5",
        "(",
        ")",
        ",",
        ";",
        "*",
        "/",
        "-",
        "+",
        "<>",
        "::",
        "=",
        "$1",
        "x.y",
        "é",
    ]
)
_STRING_BODY = st.text(alphabet="ab -*/;\n\r\t$", max_size=8).map(lambda s: s.replace("'", ""))
_LITERALS = st.one_of(
    _STRING_BODY.map(lambda s: f"'{s}'"),
    _STRING_BODY.map(lambda s: f"'{s}''{s}'"),
    _STRING_BODY.map(lambda s: f"E'{s}\\''"),
    _STRING_BODY.map(lambda s: f'"{s.replace(chr(34), "")}x"'),
    _STRING_BODY.map(lambda s: f"$q${s}$q$"),
)
_COMMENTS = st.one_of(
    st.text(alphabet="ab /*-'\"\t;", max_size=10).map(lambda s: f"--{s}\n"),
    st.text(alphabet="ab -'\"\n;", max_size=10).map(lambda s: f"/*{s}*/"),
)
_SPACE = st.text(alphabet=" \t\n\r\f", min_size=1, max_size=3)
_PIECES = st.lists(st.one_of(_WORDS, _LITERALS, _COMMENTS, _SPACE), max_size=25)
SQL_TEXTS = _PIECES.map(" ".join) | _PIECES.map("".join)


def lexes(sql):
    try:
        _pg.scan(sql.encode())
    except ValueError:
        return False
    return True


def string_parts(text):
    """The quoted parts of a string literal token, without what joins them."""
    return re.findall(rb"(?:[EeBbXx]|U&)?'(?:[^'\\]|''|\\.)*'", text)


def code_tokens(sql):
    """Tokens apart from comments, each string literal cut into its parts."""
    found = []
    for kind, text in tokens(sql):
        if kind in _pg.COMMENTS:
            continue
        if kind in _pg.QUOTED_LITERALS and not text.startswith(b"$"):
            found.extend(("STRING", part) for part in string_parts(text))
        else:
            found.append((kind, text))
    return found


@settings(max_examples=300, deadline=None)
@given(SQL_TEXTS)
@example("SELECT 'a' -- c\n 'b'")
@example("SELECT 1 /-- c\n2")
def test_normalize_keeps_every_code_token_and_is_idempotent(sql):
    if not lexes(sql):
        with pytest.raises(ValueError):
            rs.normalize(sql)
        return
    once = rs.normalize(sql)
    assert rs.normalize(once) == once
    assert code_tokens(once) == code_tokens(sql)
    # No line comment left, and no line break outside a token.
    out = tokens(once)
    assert all(kind != _pg.SQL_COMMENT for kind, _ in out)
    between = once.encode()
    for kind, text in out:
        if kind != _pg.C_COMMENT:
            between = between.replace(text, b"", 1)
    assert b"\n" not in between and b"\r" not in between


# The pattern that once joined strings across line breaks, with nested
# repetition (exponential on a run of spaces): the linear scan must accept
# exactly what it accepted.
_OLD_CONTINUATION = re.compile(
    rb"(?:[ \t\f\v]|--[^\n\r]*)*[\n\r](?:[ \t\n\r\f\v]+|--[^\n\r]*[\n\r])*"
)


@settings(max_examples=500, deadline=None)
@given(
    st.lists(
        st.sampled_from([" ", "\t", "\n", "\r", "\f", "\v", "--", "-", "x", "'", "/*"]), max_size=12
    ).map("".join)
)
@example("  -- c\n  ")
@example("-- c")
@example("\n-- c")
@example(" \n -- c\r\n ")
def test_the_joining_scan_accepts_what_the_old_pattern_did(gap):
    from ruvadarada_sql import _text

    text = b"'a'" + gap.encode() + b"'b'"
    expected = _OLD_CONTINUATION.fullmatch(text, 3, len(text) - 3) is not None
    assert _text._continues(text, 3, len(text) - 3) == expected


@pytest.mark.parametrize(
    "sql, backslash, non_ascii",
    [
        ("SELECT 'a\\b', '\\'", 9, -1),
        ("SELECT 'a' -- c\n'b' -- d\n'x\\'", 27, -1),
        ("SELECT E'\\n', E'a' -- c\n'é'", -1, 25),
        ("SELECT 'é', E'é' --\n'é'", -1, 15),
        # Read by their own rules: escapes in E'...', any byte in a dollar quote.
        ("SELECT E'\\n', $$\\ é$$, U&'\\00e9', B'1' --\n'0'", -1, -1),
    ],
)
def test_lex_finds_the_first_byte_another_session_reads_otherwise(sql, backslash, non_ascii):
    from ruvadarada_sql import _text

    lexed = _text.lex(sql)
    assert (lexed.backslash, lexed.non_ascii_escape) == (backslash, non_ascii)


def test_normalize_names_itself_for_a_wrong_type():
    for wrong in (b"SELECT 1", None, 5):
        with pytest.raises(TypeError, match="^normalize: sql must be str, not "):
            rs.normalize(wrong)


def test_the_package_imports_and_refuses_a_connection_without_psycopg():
    import subprocess
    import sys

    script = (
        "import sys; sys.modules['psycopg'] = None\n"
        "import ruvadarada_sql as rs\n"
        "assert rs.resize('SELECT 1', 3, 1000.0, 0.5) == 'SELECT 1 LIMIT 3'\n"
        "try:\n"
        "    rs.pad('SELECT 1', ['pad_query'], connection=object())\n"
        "except TypeError as exc:\n"
        "    print(exc)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=False
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "pad: connection must be a psycopg 3 Connection (psycopg is not installed)\n"
    )


# --------------------------------------------------------------------------
# resize


@pytest.mark.parametrize(
    "sql, count, expected",
    [
        ("SELECT * FROM t", 7, "SELECT * FROM t LIMIT 7"),
        ("SELECT *\nFROM t\nORDER BY a\nLIMIT 100;", 7, "SELECT * FROM t ORDER BY a LIMIT 7;"),
        ("SELECT *\nFROM t\nORDER BY a\nLIMIT 100;", 100, "SELECT * FROM t ORDER BY a LIMIT 100;"),
        ("SELECT *\nFROM t\nORDER BY a\nLIMIT 100;", 150, "SELECT * FROM t ORDER BY a LIMIT 100;"),
        (
            "SELECT * FROM t ORDER BY a; -- newest first",
            3,
            "SELECT * FROM t ORDER BY a LIMIT 3; /* newest first */",
        ),
        ("SELECT * FROM t LIMIT 2", 0, "SELECT * FROM t LIMIT 0"),
        ("SELECT * FROM t LIMIT 0", 12, "SELECT * FROM t LIMIT 0"),
        ("SELECT a FROM t LIMIT ALL", 4, "SELECT a FROM t LIMIT 4"),
        ("SELECT a FROM t LIMIT (NULL)", 4, "SELECT a FROM t LIMIT (4)"),
        (
            "SELECT a FROM t ORDER BY a LIMIT 10 OFFSET 5",
            3,
            "SELECT a FROM t ORDER BY a LIMIT 3 OFFSET 5",
        ),
        ("SELECT a FROM t ORDER BY a OFFSET 5", 3, "SELECT a FROM t ORDER BY a OFFSET 5 LIMIT 3"),
        ("SELECT a FROM t OFFSET 0", 3, "SELECT a FROM t OFFSET 0 LIMIT 3"),
        ("SELECT a FROM t LIMIT 9 OFFSET NULL", 3, "SELECT a FROM t LIMIT 3 OFFSET NULL"),
        # Byte offsets, not characters, locate the count.
        ("SELECT 'é€😀' AS \"naïve\"\nLIMIT 10", 3, "SELECT 'é€😀' AS \"naïve\" LIMIT 3"),
        (
            "SELECT a FROM t ORDER BY a FETCH FIRST 10 ROWS ONLY",
            3,
            "SELECT a FROM t ORDER BY a FETCH FIRST 3 ROWS ONLY",
        ),
        ("SELECT a FROM t FETCH NEXT ROW ONLY", 0, "SELECT a FROM t FETCH NEXT 0 ROW ONLY"),
        ("SELECT a FROM t FETCH NEXT ROW ONLY", 1, "SELECT a FROM t FETCH NEXT ROW ONLY"),
        ("(SELECT a FROM t LIMIT 50)", 9, "(SELECT a FROM t LIMIT 9)"),
        ("(SELECT a FROM t ORDER BY a)", 9, "(SELECT a FROM t ORDER BY a) LIMIT 9"),
        (
            "SELECT a FROM t UNION ALL (SELECT b FROM u LIMIT 2)",
            9,
            "SELECT a FROM t UNION ALL (SELECT b FROM u LIMIT 2) LIMIT 9",
        ),
        (
            "SELECT a FROM (SELECT a FROM t LIMIT 5) s",
            9,
            "SELECT a FROM (SELECT a FROM t LIMIT 5) s LIMIT 9",
        ),
        ("SELECT a FROM t LIMIT 3000000000", 2**40, "SELECT a FROM t LIMIT 3000000000"),
        ("SELECT 'LIMIT 5' -- LIMIT 6\n;", 8, "SELECT 'LIMIT 5' LIMIT 8 /* LIMIT 6 */ ;"),
        ("VALUES (1), (2)", 1, "VALUES (1), (2) LIMIT 1"),
        (
            "SELECT 1; -- empty statements do not count\n;",
            2,
            "SELECT 1 LIMIT 2; /* empty statements do not count */ ;",
        ),
        (
            _ruvadarada.pad_query("SELECT a FROM t;"),
            5,
            "/* ruvadarada padding */ SELECT a FROM t LIMIT 5; /* end padding */",
        ),
        ("SELECT 1", 2**63 - 1, "SELECT 1 LIMIT 9223372036854775807"),
        # A negated constant is a constant: the parser folds "- 0" into 0.
        ("SELECT a FROM t LIMIT -0", 3, "SELECT a FROM t LIMIT -0"),
        ("SELECT a FROM t LIMIT - -5", 3, "SELECT a FROM t LIMIT 3"),
        ("SELECT a FROM t LIMIT - /* x */ - 5;", 3, "SELECT a FROM t LIMIT 3;"),
        # Read alike under every strings setting: kept.
        (
            "SELECT E'a\\\\b', $$a\\b$$, \"a\\b\", 'é' FROM t",
            3,
            "SELECT E'a\\\\b', $$a\\b$$, \"a\\b\", 'é' FROM t LIMIT 3",
        ),
        (
            "SELECT current_setting('x'), 'set_config', \"SET_CONFIG\"('a')",
            3,
            "SELECT current_setting('x'), 'set_config', \"SET_CONFIG\"('a') LIMIT 3",
        ),
    ],
)
def test_resize_places_the_bound(sql, count, expected):
    assert rs.resize(sql, count, **EXACT) == expected


def test_resize_count_saturates():
    assert rs.resize("SELECT 1", 2**63 - 1, 1.0, 1e-5) == "SELECT 1 LIMIT 9223372036854775807"


@pytest.fixture
def no_draw(monkeypatch):
    """Fails the test if noise is drawn."""

    def forbidden(*args, **kwargs):
        raise AssertionError("noise was drawn")

    monkeypatch.setattr(_ruvadarada, "dp_resize", forbidden)
    monkeypatch.setattr(_ruvadarada, "truncated_laplace", forbidden)


@pytest.mark.parametrize(
    "sql, reason",
    [
        ("SELECT 'a", "lex_error"),
        ("SELECT FROM WHERE", "parse_error"),
        ("", "no_statement"),
        ("-- nothing\n;", "no_statement"),
        ("SELECT 1; SELECT 2", "multiple_statements"),
        ("CREATE TABLE t (a int)", "not_a_query"),
        ("EXPLAIN SELECT 1", "not_a_query"),
        ("INSERT INTO t VALUES (1)", "data_modifying"),
        ("UPDATE t SET a = 1 RETURNING a", "data_modifying"),
        ("DELETE FROM t", "data_modifying"),
        ("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "data_modifying_cte"),
        (
            "SELECT * FROM (WITH d AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM d) s",
            "data_modifying_cte",
        ),
        ("SELECT a INTO b FROM t", "select_into"),
        ("SELECT a FROM t FOR UPDATE", "locking_clause"),
        ("SELECT a FROM (SELECT a FROM t FOR KEY SHARE) s", "locking_clause"),
        ("SELECT a FROM t LIMIT $1", "limit_not_constant"),
        ("SELECT a FROM t LIMIT 1 + 1", "limit_not_constant"),
        ("SELECT a FROM t LIMIT 2.5", "limit_not_constant"),
        ("SELECT a FROM t LIMIT -1", "limit_not_constant"),
        ("SELECT a FROM t LIMIT '5'", "limit_not_constant"),
        ("SELECT a FROM t ORDER BY a OFFSET $1", "offset_not_constant"),
        ("SELECT a FROM t OFFSET 5", "offset_without_order_by"),
        ("SELECT a FROM t LIMIT 5 OFFSET 5", "offset_without_order_by"),
        ("SELECT a FROM t ORDER BY a FETCH FIRST 2 ROWS WITH TIES", "with_ties"),
        ("SELECT a FROM t LIMIT -5", "limit_not_constant"),
        # What a session with standard_conforming_strings off, or a legacy
        # client encoding, reads otherwise.
        ("SELECT id, v FROM t WHERE v <> 'a\\' OR v IS NULL -- ' --", "backslash_in_string"),
        ("SELECT 'a\\' , '; DELETE FROM victim; --'", "backslash_in_string"),
        ("SELECT 'a'\n'\\b'", "backslash_in_string"),
        ("SELECT N'\\'", "backslash_in_string"),
        ("SELECT E'¥'", "non_ascii_escape_string"),
        ("SELECT e'ソ\\''", "non_ascii_escape_string"),
        ("SELECT E'a'\n'é'", "non_ascii_escape_string"),
        # The same, in a string that PostgreSQL joins to the first across a
        # line comment: it is read as the first one is.
        ("SELECT 'a' -- c\n'\\b'", "backslash_in_string"),
        ("SELECT 'a' -- c\n'b' -- d\n'\\'", "backslash_in_string"),
        ("SELECT E'a' -- c\n'é'", "non_ascii_escape_string"),
        # Calls that change the session or other state.
        ("SELECT set_config('standard_conforming_strings', 'off', false)", "session_setting"),
        ("SELECT pg_catalog.set_config('a.b', 'c', true)", "session_setting"),
        ("SELECT a FROM t WHERE a = (SELECT set_config('a.b', 'c', false))", "session_setting"),
        ("SELECT * FROM t, LATERAL set_config('a.b', t.a, false) s", "session_setting"),
        ("SELECT nextval('s')", "state_changing_function"),
        ("SELECT a FROM t WHERE pg_try_advisory_lock(a)", "state_changing_function"),
        ("SELECT * FROM pg_notify('c', 'x')", "state_changing_function"),
        ("SELECT lo_unlink(1)", "state_changing_function"),
        # Calls that run SQL given as text, or read whole relations.
        (
            "SELECT query_to_xml('SELECT pg_advisory_lock(1)', true, false, '')",
            "state_changing_function",
        ),
        (
            "SELECT a FROM t WHERE query_to_xmlschema('x', true, false, '') IS NULL",
            "state_changing_function",
        ),
        (
            "SELECT pg_catalog.query_to_xml_and_xmlschema('x', true, false, '')",
            "state_changing_function",
        ),
        ("SELECT cursor_to_xml('c', 1, true, false, '')", "state_changing_function"),
        ("SELECT * FROM ts_stat('SELECT to_tsvector(a) FROM t')", "state_changing_function"),
        ("SELECT brin_summarize_new_values('i'::regclass)", "state_changing_function"),
        ("SELECT gin_clean_pending_list('i'::regclass)", "state_changing_function"),
        ("SELECT a FROM t WHERE setseed(0.5) IS NULL", "state_changing_function"),
        ("SELECT (xpath('/a', table_to_xml('t', true, false, '')))[1]", "state_changing_function"),
        ("SELECT table_to_xml_and_xmlschema('t', true, false, '')", "state_changing_function"),
        ("SELECT schema_to_xmlschema('public', true, false, '')", "state_changing_function"),
        (
            "WITH d AS (SELECT database_to_xml(true, false, '')) SELECT * FROM d",
            "state_changing_function",
        ),
        ("SELECT * FROM dblink('x', 'DELETE FROM t') AS r(a int)", "state_changing_function"),
        ("SELECT dblink_exec('x', 'DELETE FROM t')", "state_changing_function"),
        ("SELECT dblink_get_result('x')", "state_changing_function"),
        # Beyond what is read.
        ("SELECT " + " + ".join(["1"] * 300), "parse_error"),
        ("SELECT " + "(SELECT " * 60 + "1" + ")" * 60, "parse_error"),
        ("SELECT 1 WHERE '" + "x" * (1 << 20) + "' = ''", "too_long"),
    ],
)
def test_resize_refuses_before_drawing(no_draw, sql, reason):
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize(sql, 1, 1.0, 0.5)
    assert info.value.reason == reason
    assert reason in rs.REASONS
    assert str(info.value).startswith(f"resize refused ({reason}): ")
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"true_count": -1}, ValueError, "resize: true_count must be >= 0"),
        ({"true_count": 2**63}, ValueError, "resize: true_count must be >= 0 and <= 2**63 - 1"),
        ({"epsilon": 0.0}, ValueError, "resize: epsilon must be finite and > 0"),
        ({"epsilon": float("nan")}, ValueError, "resize: epsilon must be finite and > 0"),
        ({"delta": 1.0}, ValueError, "resize: delta must be in (0, 1)"),
        ({"delta": float("inf")}, ValueError, "resize: delta must be in (0, 1)"),
        ({"sensitivity": float("nan")}, ValueError, "resize: sensitivity must be in [1, 10000]"),
        ({"true_count": 1.0}, TypeError, "resize: true_count must be int, not float"),
        ({"true_count": 5.0}, TypeError, "resize: true_count must be int, not float"),
        ({"true_count": True}, TypeError, "resize: true_count must be int, not bool"),
        ({"true_count": "5"}, TypeError, "resize: true_count must be int, not str"),
        ({"sql": b"SELECT 1"}, TypeError, "resize: sql must be str, not bytes"),
        ({"sql": None}, TypeError, "resize: sql must be str, not NoneType"),
        ({"epsilon": "1"}, TypeError, "resize: epsilon must be a float or an int, not str"),
        ({"delta": None}, TypeError, "resize: delta must be a float or an int, not NoneType"),
        (
            {"sensitivity": [1.0]},
            TypeError,
            "resize: sensitivity must be a float or an int, not list",
        ),
    ],
)
def test_resize_arguments_are_checked(kwargs, error, message):
    """Types and ranges are checked by resize and named after it (the ranges
    of epsilon, delta and sensitivity as every release's)."""
    arguments = {"sql": "SELECT 1", "true_count": 1, "epsilon": 1.0, "delta": 0.5, **kwargs}
    with pytest.raises(error) as info:
        rs.resize(**arguments)
    assert message in str(info.value)
    assert not isinstance(info.value, rs.UnboundedQueryError)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"epsilon": float("inf")},
        {"sensitivity": float("inf")},
        {"sensitivity": float("-inf")},
        {"epsilon": float("-inf")},
    ],
)
def test_resize_refuses_an_infinite_budget_before_drawing(no_draw, kwargs):
    """An infinite sensitivity made the released count the true one about half
    the time; the raw module keeps that behaviour, the companion refuses."""
    arguments = {"sql": "SELECT 1", "true_count": 37, "epsilon": 1.0, "delta": 1e-5, **kwargs}
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize(**arguments)
    assert info.value.reason == "non_finite_budget"


@pytest.mark.parametrize(
    "sql, plan",
    [
        # A bound after the semicolon is a second statement.
        ("SELECT 1; /* x */", (9, 9, b" LIMIT ", b"", None)),
        # A bound inside a literal is no bound at all.
        ("SELECT 'ab'", (9, 9, b" LIMIT ", b"", None)),
        # A bound in a subquery leaves the statement unbounded.
        ("SELECT * FROM (SELECT 1) s", (23, 23, b" LIMIT ", b"", None)),
        # A replaced token that was not the count.
        ("SELECT 50 LIMIT 60", (7, 9, b"", b"", 60)),
    ],
)
def test_a_misplaced_bound_is_caught_after_the_draw(monkeypatch, sql, plan):
    monkeypatch.setattr(_resize, "_place", lambda lexed, query: _resize._Plan(*plan))
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize(sql, 3, **EXACT)
    assert info.value.reason == "verification_failed"


@pytest.mark.parametrize(
    "sql, plan",
    [
        # The right count at the top level, and a WITH entry changed.
        ("WITH w AS (SELECT 1) SELECT * FROM w", (18, 36, b"2) SELECT * FROM w LIMIT ", b"", None)),
        # ... a selected column changed.
        ("SELECT a FROM t", (7, 15, b"b FROM t LIMIT ", b"", None)),
        # ... the OFFSET dropped.
        ("SELECT a FROM t ORDER BY a LIMIT 10 OFFSET 5", (33, 44, b"", b"", 10)),
    ],
)
def test_a_bound_placed_with_other_changes_is_caught(monkeypatch, sql, plan):
    """The rewrite's whole parse tree is compared with the original's."""
    monkeypatch.setattr(_resize, "_read_remembered", _resize._read)
    monkeypatch.setattr(_resize, "_place", lambda lexed, query: _resize._Plan(*plan))
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize(sql, 3, **EXACT)
    assert info.value.reason == "verification_failed"


@pytest.mark.parametrize(
    "sql, plan, expected",
    [
        ("SELECT *\nFROM t\nORDER BY a\nLIMIT 100;", None, "SELECT * FROM t ORDER BY a LIMIT 3;"),
        (
            "SELECT a FROM t ORDER BY a OFFSET 5",
            None,
            "SELECT a FROM t ORDER BY a OFFSET 5 LIMIT 3",
        ),
        ("SELECT * FROM (SELECT 1) s", (23, 23, b" LIMIT ", b"", None), "verification_failed"),
        ("SELECT 50 LIMIT 60", (7, 9, b"", b"", 60), "verification_failed"),
    ],
)
def test_without_a_limit_site_the_rewrite_is_read_afresh(monkeypatch, sql, plan, expected):
    monkeypatch.setattr(_resize, "_read_remembered", _resize._read)
    monkeypatch.setattr(_pg.summary, "_limit_site", lambda *args: None)
    if plan is not None:
        monkeypatch.setattr(_resize, "_place", lambda lexed, query: _resize._Plan(*plan))
    try:
        assert rs.resize(sql, 3, **EXACT) == expected
    except rs.UnboundedQueryError as exc:
        assert exc.reason == expected


def test_a_statement_deeper_than_the_protobuf_decoder_goes_is_bounded():
    """Its JSON tree is read; the protobuf one could not be (nested 100 deep)."""
    sql = "SELECT " + " + ".join(["1"] * 200) + "\nLIMIT 9"
    assert rs.resize(sql, 3, **EXACT).endswith(" + 1 LIMIT 3")


# resize remembers what it read of recent statements: each call must still
# refuse, place and verify as if it read the text afresh.


def test_a_remembered_statement_is_still_refused_before_drawing(no_draw):
    for _ in range(2):
        with pytest.raises(rs.UnboundedQueryError) as info:
            rs.resize("SELECT a FROM t FOR UPDATE", 1, 1.0, 0.5)
        assert info.value.reason == "locking_clause"


def test_a_remembered_statement_is_still_verified(monkeypatch):
    sql = "SELECT * FROM (SELECT 1) s"
    assert rs.resize(sql, 3, **EXACT) == "SELECT * FROM (SELECT 1) s LIMIT 3"
    inside = _resize._Plan(23, 23, b" LIMIT ", b"", None)  # after "(SELECT 1"
    monkeypatch.setattr(_resize, "_place", lambda lexed, query: inside)
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize(sql, 3, **EXACT)
    assert info.value.reason == "verification_failed"


class _LooksLikeEverything(str):
    """A text equal to every other one, hashing like a remembered one."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return hash("SELECT 1")


def test_a_str_subclass_is_read_afresh():
    assert rs.resize(_LooksLikeEverything("SELECT 1"), 2, **EXACT) == "SELECT 1 LIMIT 2"
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize(_LooksLikeEverything("DELETE FROM t"), 2, **EXACT)
    assert info.value.reason == "data_modifying"


def test_the_remembered_readings_are_bounded():
    _resize._read_remembered.cache_clear()
    for i in range(_resize._REMEMBERED + 20):
        assert rs.resize(f"SELECT {i}", 1, **EXACT) == f"SELECT {i} LIMIT 1"
    assert _resize._read_remembered.cache_info().currsize == _resize._REMEMBERED
    long = "SELECT 1 WHERE " + " OR ".join(["true"] * _resize._REMEMBERED_LENGTH)
    _resize._read_remembered.cache_clear()
    assert rs.resize(long, 1, **EXACT).endswith("true LIMIT 1")
    assert _resize._read_remembered.cache_info().currsize == 0


@pytest.mark.parametrize("case", sql_corpus.CASES, ids=lambda case: case.name)
def test_corpus_outcomes(case):
    try:
        released = rs.resize(case.sql, 5, 1.0, 1e-5)
    except rs.UnboundedQueryError as exc:
        assert exc.reason == case.expect
        return
    assert case.expect == "bounded"
    assert rs.normalize(released) == released


def test_the_private_postgast_entry_points_are_still_there():
    """The companion reads libpg_query's JSON tree through names postgast does
    not document; a postgast release that changes them fails here, saying
    which one."""
    from ruvadarada_sql._pg import _postgast

    _postgast.check()


@pytest.mark.parametrize(
    "module, name", [("lib", "pg_query_parse"), ("lib", "pg_query_free_parse_result")]
)
def test_a_changed_postgast_entry_point_is_named(monkeypatch, module, name):
    from ruvadarada_sql._pg import _postgast

    library = getattr(_postgast, module)

    class Without:
        def __getattr__(self, attribute):
            if attribute == name:
                raise AttributeError(attribute)
            return getattr(library, attribute)

    monkeypatch.setattr(_postgast, module, Without())
    with pytest.raises(RuntimeError, match=f"no longer offers postgast.native.lib.{name}"):
        _postgast.check()


# --------------------------------------------------------------------------
# pad


def skipped(result):
    return {s.rewrite: s.reason for s in result.skipped}


@pytest.mark.parametrize(
    "sql, rewrites, expected_sql, applied, skips",
    [
        (
            "SELECT * FROM t\nWHERE a = 1;",
            ["pad_column", "pad_delete"],
            (
                "SELECT *, /* ruvadarada */ 1 as pad_col /* end */ FROM t "
                "WHERE 1=1 /* ruvadarada */ AND a = 1;"
            ),
            ("pad_column", "pad_delete"),
            {},
        ),
        # pad_join goes before the trailing ';' and comments.
        (
            "SELECT * FROM t; -- all",
            ["pad_join"],
            "SELECT * FROM t LEFT JOIN (SELECT 1 as dummy) rr ON 1=1 /* ruvadarada join */; /* all */",
            ("pad_join",),
            {},
        ),
        (
            "SELECT * FROM t WHERE a = 1",
            ["pad_join"],
            "SELECT * FROM t WHERE a = 1",
            (),
            {"pad_join": "parse_error"},
        ),
        # ORDER BY 0 as the statement's own ORDER BY is a position PostgreSQL
        # rejects; inside a window it is a constant and harmless.
        (
            "SELECT a FROM t ORDER BY a",
            ["pad_orderby"],
            "SELECT a FROM t ORDER BY a",
            (),
            {"pad_orderby": "order_by_position"},
        ),
        (
            "SELECT rank() OVER (ORDER BY a) FROM t",
            ["pad_orderby"],
            "SELECT rank() OVER (ORDER BY 0 /* ruvadarada */, a) FROM t",
            ("pad_orderby",),
            {},
        ),
        (
            "SELECT a FROM t ORDER BY a FETCH FIRST 2 ROWS WITH TIES",
            ["pad_cte"],
            "SELECT a FROM t ORDER BY a FETCH FIRST 2 ROWS WITH TIES",
            (),
            {"pad_cte": "parse_error"},
        ),
        (
            "SELECT a FROM t ORDER BY a OFFSET 5",
            ["pad_update"],
            "SELECT a FROM t ORDER BY a OFFSET 5",
            (),
            {"pad_update": "parse_error"},
        ),
        (
            "SELECT a FROM t WHERE note = 'SELECT * x'",
            ["pad_column"],
            "SELECT a FROM t WHERE note = 'SELECT * x'",
            (),
            {"pad_column": "inside_token"},
        ),
        (
            "SELECT a /* WHERE b */ FROM t",
            ["pad_delete"],
            "SELECT a /* WHERE b */ FROM t",
            (),
            {"pad_delete": "inside_token"},
        ),
        (
            "SELECT a FROM t",
            ["pad_insert", "pad_cte"],
            "SELECT a FROM t",
            (),
            {"pad_insert": "no_match", "pad_cte": "no_match"},
        ),
        (
            "SELECT a FROM t",
            ["pad_query", "pad_join"],
            (
                "\n    -- ruvadarada padding\n    SELECT a FROM t LEFT JOIN (SELECT 1 as dummy) rr ON 1=1"
                " /* ruvadarada join */\n    -- end padding\n"
            ),
            ("pad_query", "pad_join"),
            {},
        ),
        # A second dummy_cte would repeat the name the first one brought in.
        (
            "WITH a AS (SELECT 1) SELECT * FROM a",
            ["pad_cte", "pad_cte"],
            (
                "WITH dummy_cte AS (SELECT 1 as pad_col), /* ruvadarada */ a AS (SELECT 1) "
                "SELECT * FROM a"
            ),
            ("pad_cte",),
            {"pad_cte": "changes_result"},
        ),
    ],
)
def test_pad_keeps_only_safe_rewrites(sql, rewrites, expected_sql, applied, skips):
    result = rs.pad(sql, rewrites)
    assert result.sql == expected_sql
    assert result.applied == applied
    assert skipped(result) == skips
    assert all(s.reason in rs.PAD_REASONS for s in result.skipped)


@pytest.mark.parametrize(
    "sql, rewrites, message",
    [
        ("SELECT 1", ["pad_everything"], "pad: unknown rewrite 'pad_everything'"),
        ("SELECT 1; SELECT 2", ["pad_query"], "pad: not one statement PostgreSQL accepts"),
        ("SELECT 'a", ["pad_query"], "pad: not one statement PostgreSQL accepts"),
        ("", ["pad_query"], "pad: not one statement PostgreSQL accepts"),
    ],
)
def test_pad_refuses_bad_input(sql, rewrites, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        rs.pad(sql, rewrites)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, ["pad_query"]), {}, TypeError, "pad: sql must be str, not NoneType"),
        ((b"SELECT 1", ["pad_query"]), {}, TypeError, "pad: sql must be str, not bytes"),
        (("SELECT 1", "pad_query"), {}, TypeError, "pad: rewrites must be an iterable"),
        (("SELECT 1", 5), {}, TypeError, "pad: rewrites must be an iterable"),
        (("SELECT 1", [5]), {}, TypeError, "pad: a rewrite name must be str, not int"),
        (
            ("SELECT 1", ["pad_query"]),
            {"connection": "dbname=x"},
            TypeError,
            "pad: connection must be a psycopg 3 Connection",
        ),
        (
            ("SELECT 1", ["pad_query"]),
            {"connection": object()},
            TypeError,
            "pad: connection must be a psycopg 3 Connection",
        ),
        (
            ("SELECT 1", ["pad_query"]),
            {"timeout_ms": 1.5},
            TypeError,
            "pad: timeout_ms must be int",
        ),
        (
            ("SELECT 1", ["pad_query"]),
            {"timeout_ms": 0},
            ValueError,
            "pad: timeout_ms must be in [1, 2147483647]",
        ),
        (
            ("SELECT 1 WHERE '" + "x" * (1 << 20) + "' = ''", ["pad_query"]),
            {},
            ValueError,
            "pad: the text is",
        ),
        (
            ("SELECT " + " + ".join(["1"] * 300), ["pad_query"]),
            {},
            rs.SqlSyntaxError,
            "pad: not one statement PostgreSQL accepts: the statement nests",
        ),
    ],
)
def test_pad_checks_its_arguments(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        rs.pad(*args, **kwargs)


@pytest.mark.parametrize(
    "sql, rewrite, reason",
    [
        ("INSERT INTO dst SELECT * FROM src", "pad_column", "changes_result"),
        ("INSERT INTO dst SELECT * FROM src", "pad_join", "changes_result"),
        (
            "INSERT INTO d (a) SELECT AVG(salary) as avg_salary FROM e",
            "pad_aggregate",
            "changes_result",
        ),
        ("SELECT (SELECT AVG(price) FROM products)", "pad_subquery", "changes_result"),
        ("SELECT row_to_json(s) FROM (SELECT * FROM src) s", "pad_column", "changes_result"),
        ("WITH w AS (SELECT * FROM src) SELECT w FROM w", "pad_column", "changes_result"),
        ("CREATE VIEW v AS SELECT * FROM src", "pad_column", "changes_result"),
        ("SELECT * INTO copied FROM src", "pad_column", "changes_result"),
        ("SELECT *, b FROM src ORDER BY 3", "pad_column", "changes_result"),
        ("SELECT * FROM src GROUP BY 1", "pad_column", "changes_result"),
        ("SELECT * FROM src WHERE pad_col = 1", "pad_column", "changes_result"),
        ("SELECT * FROM dummy_cte", "pad_cte", "no_match"),
        ("WITH w AS (SELECT 1) SELECT * FROM dummy_cte, w", "pad_cte", "changes_result"),
        ("SELECT * FROM src UNION SELECT * FROM src", "pad_column", "changes_result"),
        ("UPDATE t SET a = 1", "pad_update", "writes_data"),
        ("INSERT INTO t (a) VALUES (1)", "pad_insert", "writes_data"),
    ],
)
def test_pad_skips_rewrites_that_change_more_than_the_shape(sql, rewrite, reason):
    result = rs.pad(sql, [rewrite])
    assert result.applied == ()
    assert skipped(result) == {rewrite: reason}


def test_pad_then_resize_is_the_pipeline_road():
    padded = rs.pad("SELECT *\nFROM orders\nWHERE status = 'open'\nORDER BY id;", rs.REWRITES)
    assert padded.applied == ("pad_query", "pad_column", "pad_delete")
    released = rs.resize(padded.sql, 3, **EXACT)
    assert released == (
        "/* ruvadarada padding */ SELECT *, /* ruvadarada */ 1 as pad_col /* end */ FROM orders "
        "WHERE 1=1 /* ruvadarada */ AND status = 'open' ORDER BY id LIMIT 3; /* end padding */"
    )


def test_public_names():
    assert set(rs.__all__) == {
        "PAD_REASONS",
        "REASONS",
        "REWRITES",
        "PadReason",
        "PadResult",
        "Reason",
        "Rewrite",
        "Skipped",
        "SqlSyntaxError",
        "UnboundedQueryError",
        "normalize",
        "pad",
        "resize",
        # Budgets and ledgers (tests/test_budget.py)
        "Budget",
        "BudgetExceededError",
        "Charge",
        "Cost",
        "LEDGER_DDL",
        "LEDGER_SCHEMA",
        "Ledger",
        "PrivacyBudget",
        "ReleaseParameters",
        "release_cost",
        # Release sessions (tests/test_session.py)
        "Release",
        "ReleaseRows",
        "Session",
        # The policy road (tests/test_policy_road.py)
        "Fuse",
        "POLICY_DDL",
        "POLICY_REASONS",
        "Policy",
        "PolicyRefusal",
        "ReleaseFailed",
        "Unit",
    }
    assert set(rs.REASONS) == set(typing.get_args(rs.Reason))
    assert set(rs.PAD_REASONS) == set(typing.get_args(rs.PadReason))
    assert issubclass(rs.SqlSyntaxError, ValueError)
    assert rs.REWRITES == tuple(name for name in vars(_ruvadarada) if name.startswith("pad_"))


@pytest.mark.slow
@pytest.mark.parametrize(
    "sql",
    [
        "SELECT " + "(" * 10_000 + "1" + ")" * 10_000,  # beyond the parser's stack
        "SELECT " + " + ".join(["1"] * 20_000),  # beyond the tree decoder's depth
    ],
    ids=["nested_parentheses", "long_expression"],
)
def test_adversarial_statements_are_refused(sql):
    with pytest.raises(rs.UnboundedQueryError) as info:
        rs.resize(sql, 1, 1.0, 0.5)
    assert info.value.reason == "parse_error"
    with pytest.raises(ValueError, match="^pad: not one statement"):
        rs.pad(sql, ["pad_query"])


# Input shapes that took exponential or quadratic time, or crashed the
# process: each size runs in a fresh interpreter, in the main thread and in a
# thread with a 256 KB stack, and must end within the timeout with resize's
# answer (the text released, or the reason refused).
SHAPES = {
    # A string continued across a line comment and a run of spaces.
    "continued_string": lambda n: (
        "SELECT id, total\nFROM orders\nWHERE status = 'open'   -- only open ones\n"
        + " " * n
        + "AND created_at > '2024-01-01'\nORDER BY id\n"
    ),
    "continued_tabs_blank_lines": lambda n: (
        "SELECT 'a' -- x\n" + "\t\n" * n + "'b' -- y\n" + " \t" * n + "x"
    ),
    "plus_chain": lambda n: "SELECT " + "+".join(["1"] * n),
    "concat_chain": lambda n: "SELECT " + " || ".join(["'a'"] * n),
    "cast_chain": lambda n: "SELECT 1" + "::int" * n,
    "not_chain": lambda n: "SELECT " + "NOT " * n + "true",
    "subscripts": lambda n: "SELECT " + "(" * n + "a" + ")[1]" * n,
    "time_zones": lambda n: "SELECT now()" + " AT TIME ZONE 'UTC'" * n,
    "nested_parentheses": lambda n: "SELECT " + "(" * n + "1" + ")" * n,
    "nested_subqueries": lambda n: "SELECT " + "(SELECT " * n + "1" + ")" * n,
    "nested_calls": lambda n: "SELECT " + "f(" * n + "1" + ")" * n,
    "nested_case": lambda n: "SELECT " + "CASE WHEN " * n + "true" + " THEN 1 END" * n,
    "nested_arrays": lambda n: "SELECT " + "ARRAY[" * n + "1" + "]" * n,
    "join_chain": lambda n: "SELECT 1 FROM t0" + "".join(f" JOIN t{i} ON true" for i in range(n)),
    "union_chain": lambda n: " UNION ".join(["SELECT 1"] * n),
    "statements": lambda n: "SELECT 1;" * n,
    "or_terms": lambda n: "SELECT 1 FROM t WHERE " + " OR ".join(["a = 'x -- y'"] * n),
    "in_list": lambda n: "SELECT 1 FROM t WHERE a IN (" + ", ".join(["1"] * n) + ")",
}


def _json_depth(value):
    """The nesting depth of decoded JSON, by a walk with its own stack."""
    deepest, stack = 0, [(value, 1)]
    while stack:
        node, depth = stack.pop()
        deepest = max(deepest, depth)
        if isinstance(node, dict):
            stack.extend((child, depth + 1) for child in node.values())
        elif isinstance(node, list):
            stack.extend((child, depth + 1) for child in node)
    return deepest


_ATOMS = ["1", "a", "t.b", "'s'", "$1", "true", "NULL", "1.5"]
# Wrappers and operators that each add a level (or none) to the tree: an
# expression is built by applying a drawn sequence of them to an atom, the
# binary ones with another atom or with a copy of the expression so far.
_WRAPS = [
    "({})",
    "{}::int",
    "{} IS NULL",
    "f({}, 1)",
    "ARRAY[{}]",
    "(SELECT {} FROM t)",
    "EXISTS (SELECT 1 WHERE {})",
    '{} COLLATE "C"',
    "({})[1]",
    "{} AT TIME ZONE 'UTC'",
    "NOT {}",
    "- {}",
    "CASE WHEN {} THEN 1 ELSE 0 END",
    "CASE WHEN true THEN {} END",
    "sum(1) FILTER (WHERE {})",
    "{} BETWEEN 1 AND 2",
]
_BINARY = ["+", "*", "||", "=", "<", "->", "AND", "OR"]


def _expression(steps):
    expression = "1"
    for kind, pick in steps:
        if kind < len(_WRAPS):
            expression = _WRAPS[kind].format(expression)
        elif kind == len(_WRAPS):
            expression = f"{expression} {_BINARY[pick % len(_BINARY)]} {_ATOMS[pick % 8]}"
        elif len(expression) < 2000:
            expression = f"{expression} {_BINARY[pick % len(_BINARY)]} ({expression})"
    return expression


_EXPRESSIONS = st.lists(
    st.tuples(st.integers(0, len(_WRAPS) + 1), st.integers(0, 63)), max_size=80
).map(_expression)
_STATEMENTS = st.one_of(
    _EXPRESSIONS.map(lambda e: f"SELECT {e}"),
    st.tuples(_EXPRESSIONS, _EXPRESSIONS).map(lambda p: f"SELECT {p[0]} FROM t WHERE {p[1]}"),
    st.lists(_EXPRESSIONS, min_size=1, max_size=4).map(
        lambda es: " UNION ".join(f"SELECT {e}" for e in es)
    ),
    st.lists(_EXPRESSIONS, min_size=1, max_size=4).map(
        lambda es: "SELECT 1 FROM t0" + "".join(f" JOIN t ON {e}" for e in es)
    ),
)


def _depth_and_estimate(sql):
    """The depth of the JSON tree of ``sql`` (parsed without the bound) and
    the estimate."""
    import json

    text = sql.encode()
    tree = importlib.import_module("ruvadarada_sql._pg.tree")._json_tree(text, checked=True)
    return _json_depth(json.loads(tree)), _pg.nesting([kind for kind, _, _ in _pg.scan(text)])


# PostgreSQL does not chain these: BETWEEN, = and < do not associate.
_NO_CHAIN_WRAP = _WRAPS.index("{} BETWEEN 1 AND 2")
_CHAINED = [i for i, op in enumerate(_BINARY) if op not in ("=", "<")]


@pytest.mark.parametrize(
    "sql",
    [_expression([(kind, 0)] * 40) for kind in range(len(_WRAPS)) if kind != _NO_CHAIN_WRAP]
    + [_expression([(len(_WRAPS), pick)] * 40) for pick in _CHAINED]
    + [_expression([(len(_WRAPS) + 1, pick)] * 5) for pick in _CHAINED],
    ids=lambda sql: sql[:40],
)
def test_each_way_of_nesting_counts_in_the_estimate(sql):
    """One shape repeated 40 times (5 for the doubling one): a token the
    estimate took for flat would leave the tree far deeper than it."""
    depth, estimate = _depth_and_estimate(f"SELECT {sql}")
    assert depth <= 3 * estimate + 12, (depth, estimate)


@settings(max_examples=300, deadline=None)
@given(_STATEMENTS)
def test_the_nesting_estimate_bounds_the_depth_of_the_tree(sql):
    """The bound refuses by the estimate alone, before the parser: the tree's
    real depth must stay within a few levels per unit of it (the deepest per
    unit measured: NOT, about three), or a shape it misses could still
    overflow the stack."""
    text = sql.encode()
    try:
        statements = _pg.decode_tree(text).statements
    except _pg.ParseError:
        return
    estimate = _pg.nesting([kind for kind, _, _ in _pg.scan(text)])
    assert _json_depth(statements) <= 3 * estimate + 40, (estimate, sql)


def resize_outcome(shape: str, n: int, stack: int) -> str:
    """resize's answer on SHAPES[shape](n), in a thread of ``stack`` bytes
    (0: the main thread): "released" or the reason. normalize and pad (all
    rewrites, no connection) run on the same text and must return or raise
    ValueError as well."""
    import threading

    outcome: list[str] = []

    def run() -> None:
        sql = SHAPES[shape](n)
        try:
            rs.resize(sql, 3, 1.0, 1e-5)
            outcome.append("released")
        except rs.UnboundedQueryError as exc:
            outcome.append(exc.reason)
        for other in (lambda: rs.normalize(sql), lambda: rs.pad(sql, rs.REWRITES)):
            try:
                other()
            except ValueError:
                pass

    if stack:
        threading.stack_size(stack)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    else:
        run()
    return outcome[0]


@pytest.mark.slow
@pytest.mark.parametrize("stack", [0, 256 * 1024], ids=["main", "thread256k"])
@pytest.mark.parametrize(
    "shape, sizes, expected",
    [
        ("continued_string", [30, 10_000, 500_000], "released"),
        ("continued_tabs_blank_lines", [30, 100_000], "released"),
        ("plus_chain", [200], "released"),
        ("plus_chain", [300, 25_000, 200_000], "parse_error"),
        ("concat_chain", [300, 50_000], "parse_error"),
        ("cast_chain", [300, 50_000], "parse_error"),
        # The deepest trees within the bound (about three JSON levels per NOT).
        ("not_chain", [250], "released"),
        ("not_chain", [300, 50_000], "parse_error"),
        ("subscripts", [60], "released"),
        ("subscripts", [70, 5_000], "parse_error"),
        ("time_zones", [80], "released"),
        ("time_zones", [90, 5_000], "parse_error"),
        ("nested_parentheses", [50], "released"),
        ("nested_parentheses", [100, 10_000, 100_000], "parse_error"),
        ("nested_subqueries", [40], "released"),
        ("nested_subqueries", [60, 5_000], "parse_error"),
        ("nested_calls", [60], "released"),
        ("nested_calls", [70, 5_000], "parse_error"),
        ("nested_case", [60], "released"),
        ("nested_case", [70, 5_000], "parse_error"),
        ("nested_arrays", [60, 5_000], "parse_error"),
        ("join_chain", [300, 5_000], "parse_error"),
        ("union_chain", [300, 5_000], "parse_error"),
        ("statements", [2, 20_000, 100_000], "multiple_statements"),
        ("or_terms", [20_000], "released"),
        ("in_list", [100_000], "released"),
        ("or_terms", [80_000], "too_long"),
    ],
)
def test_adversarial_shapes_end_with_an_answer(shape, sizes, expected, stack):
    for n in sizes:
        assert in_child(resize_outcome, shape, n, stack, fresh=True, timeout=120) == expected


@pytest.mark.slow
def test_a_long_statement_is_normalized_and_bounded():
    sql = "SELECT id\nFROM t\nWHERE " + "\n  OR ".join(f"a = '{i} -- x'" for i in range(20_000))
    released = rs.resize(sql, 3, **EXACT)
    assert released.endswith("'19999 -- x' LIMIT 3")
    assert "\n" not in released


MISUSE = """\
import ruvadarada_sql as rs

rs.pad("SELECT 1", ["pad_everything"])  # E: list-item
rs.resize("SELECT 1", 5.0, 1.0, 0.1)  # E: arg-type
count: int = rs.resize("SELECT 1", 5, 1.0, 0.1)  # E: assignment
result = rs.pad("SELECT 1", rs.REWRITES, connection="dbname=x")  # E: arg-type
result.sql = "SELECT 2"  # E: misc
first: rs.Rewrite = result.skipped[0].reason  # E: assignment
text: bytes = rs.normalize("SELECT 1")  # E: assignment
try:
    rs.resize("SELECT 1", 5, 1.0, 0.1, sensitivity=2.0)
except rs.UnboundedQueryError as error:
    why: str = error.reason
fine: tuple[rs.Rewrite, ...] = result.applied
"""


@pytest.mark.slow
def test_mypy_holds_callers_to_the_annotations(tmp_path):
    """The package is typed (py.typed): each misuse is reported on its line
    with the expected code, and nothing else."""
    import importlib.util
    import os
    from pathlib import Path

    pytest.importorskip("mypy")
    # mypy finds an installed package by itself (and refuses site-packages on
    # MYPYPATH); a source tree on PYTHONPATH it has to be shown.
    spec = importlib.util.find_spec("ruvadarada_sql")
    package_root = Path(spec.origin).parent.parent
    env = dict(os.environ)
    if package_root.name not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = str(package_root)
    check_misuse(MISUSE, tmp_path, env)
