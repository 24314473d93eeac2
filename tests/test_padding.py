"""The ten structural padding rewrites.

Eight of them splice a fixed replacement over the first occurrence of a fixed
search text; pad_query wraps the text in comment lines and pad_join appends a
dummy join. All work on bytes, case-sensitively, without parsing.
"""

import pytest

import _ruvadarada as m
import sql_model as model

PREFIX = model.PAD_QUERY_PREFIX.decode()
SUFFIX = model.PAD_QUERY_SUFFIX.decode()
JOIN = model.PAD_JOIN_SUFFIX.decode()

# name -> (search text, replacement text)
SPLICES = {
    name: (search.decode(), replacement.decode())
    for name, (search, replacement) in model.SPLICES.items()
}
# name -> (length of the search text, length of the replacement)
SPLICE_LENGTHS = {
    "pad_column": (8, 49),
    "pad_aggregate": (25, 71),
    "pad_cte": (5, 58),
    "pad_orderby": (9, 29),
    "pad_subquery": (31, 72),
    "pad_insert": (10, 36),
    "pad_update": (4, 34),
    "pad_delete": (6, 31),
}
SPLICE_NAMES = list(SPLICES)


@pytest.mark.parametrize(
    ("name", "sql", "expected"),
    [
        (
            "pad_query",
            "SELECT 1",
            "\n    -- ruvadarada padding\n    SELECT 1\n    -- end padding\n",
        ),
        ("pad_query", "", "\n    -- ruvadarada padding\n    \n    -- end padding\n"),
        (
            "pad_column",
            "SELECT * FROM t",
            "SELECT *, /* ruvadarada */ 1 as pad_col /* end */ FROM t",
        ),
        ("pad_column", "select * from t", "select * from t"),
        (
            "pad_column",
            "SELECT * FROM a WHERE x IN (SELECT * FROM b)",
            "SELECT *, /* ruvadarada */ 1 as pad_col /* end */ FROM a WHERE x IN (SELECT * FROM b)",
        ),
        (
            "pad_aggregate",
            "SELECT dept, AVG(salary) as avg_salary FROM emp GROUP BY dept",
            "SELECT dept, AVG(salary) as avg_salary, /* ruvadarada */ SUM(0) as pad_agg /* end */"
            " FROM emp GROUP BY dept",
        ),
        (
            "pad_aggregate",
            "SELECT AVG(salary) AS avg_salary FROM emp",
            "SELECT AVG(salary) AS avg_salary FROM emp",
        ),
        ("pad_aggregate", "SELECT AVG(price) FROM products", "SELECT AVG(price) FROM products"),
        (
            "pad_cte",
            "WITH a AS (SELECT 1) SELECT * FROM a",
            "WITH dummy_cte AS (SELECT 1 as pad_col), /* ruvadarada */ a AS (SELECT 1) SELECT * FROM a",
        ),
        (
            "pad_cte",
            "WITH RECURSIVE r AS (SELECT 1) SELECT * FROM r",
            "WITH dummy_cte AS (SELECT 1 as pad_col), /* ruvadarada */ RECURSIVE r AS (SELECT 1) SELECT * FROM r",
        ),
        ("pad_cte", "SELECT * FROM a", "SELECT * FROM a"),
        ("pad_cte", "with a AS (SELECT 1) SELECT * FROM a", "with a AS (SELECT 1) SELECT * FROM a"),
        ("pad_join", "SELECT * FROM t", "SELECT * FROM t" + JOIN),
        ("pad_join", "SELECT * FROM t;", "SELECT * FROM t;" + JOIN),
        (
            "pad_join",
            "SELECT * FROM t WHERE a = 1 ORDER BY a LIMIT 3",
            "SELECT * FROM t WHERE a = 1 ORDER BY a LIMIT 3" + JOIN,
        ),
        ("pad_join", "", JOIN),
        (
            "pad_orderby",
            "SELECT a FROM t ORDER BY a",
            "SELECT a FROM t ORDER BY 0 /* ruvadarada */, a",
        ),
        ("pad_orderby", "SELECT a FROM t ORDER BY\na", "SELECT a FROM t ORDER BY\na"),
        ("pad_orderby", "SELECT a FROM t order by a", "SELECT a FROM t order by a"),
        (
            "pad_subquery",
            "SELECT * FROM (SELECT AVG(price) FROM products) s",
            "SELECT * FROM (SELECT AVG(price), /* ruvadarada */ 0 as pad_col /* end */ FROM products) s",
        ),
        (
            "pad_subquery",
            "SELECT AVG(price) FROM products",
            "SELECT AVG(price), /* ruvadarada */ 0 as pad_col /* end */ FROM products",
        ),
        (
            "pad_subquery",
            "SELECT AVG(price) FROM products_2024",
            "SELECT AVG(price), /* ruvadarada */ 0 as pad_col /* end */ FROM products_2024",
        ),
        ("pad_subquery", "SELECT AVG(cost) FROM products", "SELECT AVG(cost) FROM products"),
        (
            "pad_insert",
            "INSERT INTO t (a, b) VALUES (1, 2)",
            "INSERT INTO t (a, b, pad_col /* ruvadarada */) VALUES (1, 2)",
        ),
        ("pad_insert", "INSERT INTO t VALUES (1, 2)", "INSERT INTO t VALUES (1, 2)"),
        ("pad_insert", "INSERT INTO t (a) VALUES(1)", "INSERT INTO t (a) VALUES(1)"),
        (
            "pad_update",
            "UPDATE t SET a = 1 WHERE id = 2",
            "UPDATE t SET pad_col = 0, /* ruvadarada */ a = 1 WHERE id = 2",
        ),
        (
            "pad_update",
            "UPDATE ASSET SET v = 1",
            "UPDATE ASSET pad_col = 0, /* ruvadarada */ SET v = 1",
        ),
        ("pad_update", "UPDATE t set a = 1", "UPDATE t set a = 1"),
        (
            "pad_delete",
            "DELETE FROM t WHERE id = 5",
            "DELETE FROM t WHERE 1=1 /* ruvadarada */ AND id = 5",
        ),
        ("pad_delete", "DELETE FROM t", "DELETE FROM t"),
        ("pad_delete", "DELETE FROM t WHERE\tid = 5", "DELETE FROM t WHERE\tid = 5"),
        # matches inside identifiers, literals and comments count too
        (
            "pad_delete",
            "SELECT 'NOWHERE x' WHERE a",
            "SELECT 'NOWHERE 1=1 /* ruvadarada */ AND x' WHERE a",
        ),
        (
            "pad_column",
            "-- SELECT *\nSELECT * FROM t",
            "-- SELECT *, /* ruvadarada */ 1 as pad_col /* end */\nSELECT * FROM t",
        ),
        (
            "pad_cte",
            "SELECT 'BANDWITH x'",
            "SELECT 'BANDWITH dummy_cte AS (SELECT 1 as pad_col), /* ruvadarada */ x'",
        ),
    ],
)
def test_documented_rewrites(name, sql, expected):
    result = getattr(m, name)(sql)
    assert type(result) is str
    assert result == expected


@pytest.mark.parametrize(
    ("name", "sql", "twice"),
    [
        (
            "pad_column",
            "SELECT * FROM t",
            "SELECT *, /* ruvadarada */ 1 as pad_col /* end */, /* ruvadarada */ 1 as pad_col /* end */ FROM t",
        ),
        (
            "pad_insert",
            "INSERT INTO t (a) VALUES (1)",
            "INSERT INTO t (a, pad_col /* ruvadarada */, pad_col /* ruvadarada */) VALUES (1)",
        ),
        (
            "pad_update",
            "UPDATE t SET a = 1",
            "UPDATE t SET pad_col = 0, /* ruvadarada */ pad_col = 0, /* ruvadarada */ a = 1",
        ),
        (
            "pad_subquery",
            "SELECT * FROM (SELECT AVG(price) FROM products) s",
            "SELECT * FROM (SELECT AVG(price), /* ruvadarada */ 0 as pad_col /* end */ FROM products) s",
        ),
        (
            "pad_delete",
            "DELETE FROM t WHERE id = 5",
            "DELETE FROM t WHERE 1=1 /* ruvadarada */ AND 1=1 /* ruvadarada */ AND id = 5",
        ),
    ],
)
def test_second_application(name, sql, twice):
    rewrite = getattr(m, name)
    assert rewrite(rewrite(sql)) == twice


@pytest.mark.parametrize("name", SPLICE_NAMES)
def test_second_application_pads_again_except_pad_subquery(name):
    search, replacement = SPLICES[name]
    sql = "/* head */ " + search + " /* tail */"
    rewrite = getattr(m, name)
    once = rewrite(sql)
    twice = rewrite(once)
    assert once == "/* head */ " + replacement + " /* tail */"
    if name == "pad_subquery":
        assert twice == once
    else:
        assert len(twice) == len(once) - len(search) + len(replacement)
        assert twice.count("ruvadarada") == 2


@pytest.mark.parametrize("name", SPLICE_NAMES)
def test_only_the_first_occurrence_is_replaced(name):
    search, replacement = SPLICES[name]
    sql = "a " + search + " b " + search + " c " + search
    expected = "a " + replacement + " b " + search + " c " + search
    assert getattr(m, name)(sql) == expected


@pytest.mark.parametrize("name", SPLICE_NAMES)
def test_match_at_the_edges_of_the_text(name):
    search, replacement = SPLICES[name]
    rewrite = getattr(m, name)
    assert rewrite(search) == replacement
    assert (len(search), len(rewrite(search))) == SPLICE_LENGTHS[name]
    assert rewrite("x" + search) == "x" + replacement
    assert rewrite(search + "x") == replacement + "x"


@pytest.mark.parametrize("name", SPLICE_NAMES)
def test_absent_search_text_returns_the_input_unchanged(name):
    search, _ = SPLICES[name]
    rewrite = getattr(m, name)
    absent = [
        "",
        search[:-1],  # shorter than the search text
        search[1:],
        search.lower() if search.lower() != search else search.upper(),
        search[:-1] + "\n" + search[-1:] + search[:-1],  # broken by a line feed
        "SELECT 1; -- \u00e9\u2014\U0001f600",
        "\x00" + search[:-1] + "\x00",
    ]
    for sql in absent:
        assert search not in sql
        assert rewrite(sql) == sql


@pytest.mark.parametrize("name", SPLICE_NAMES)
def test_search_is_case_sensitive(name):
    search, _ = SPLICES[name]
    swapped = search.swapcase()
    assert swapped != search
    assert getattr(m, name)("x " + swapped + " y") == "x " + swapped + " y"


@pytest.mark.parametrize("name", SPLICE_NAMES)
@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_byte_arguments_are_rewritten_and_returned_as_str(name, kind):
    search, replacement = SPLICES[name]
    sql = "caf\u00e9 " + search + " \u2014 end"
    result = getattr(m, name)(kind(sql.encode("utf-8")))
    assert type(result) is str
    assert result == "caf\u00e9 " + replacement + " \u2014 end"


@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_wrapping_rewrites_accept_bytes(kind):
    assert m.pad_query(kind(b"SELECT 1")) == PREFIX + "SELECT 1" + SUFFIX
    assert m.pad_join(kind(b"SELECT 1")) == "SELECT 1" + JOIN


@pytest.mark.parametrize(
    "sql",
    [
        "",
        "x",
        "SELECT * FROM t;",
        "line\nbreak\r\n",
        "\u00e9\u2014\U0001f600",
        "\x00 nul \x00",
        "a" * 100_000,
    ],
)
def test_wrap_and_append_lengths(sql):
    n = len(sql.encode("utf-8"))
    wrapped = m.pad_query(sql)
    joined = m.pad_join(sql)
    assert wrapped == PREFIX + sql + SUFFIX
    assert joined == sql + JOIN
    assert len(wrapped.encode("utf-8")) == 31 + n + 20
    assert len(joined.encode("utf-8")) == n + 62


@pytest.mark.parametrize("name", SPLICE_NAMES)
def test_long_texts_are_spliced_once(name):
    search, replacement = SPLICES[name]
    filler = "x" * 2_000_000
    sql = filler + search + filler + search
    result = getattr(m, name)(sql)
    assert len(result) == len(sql) - len(search) + len(replacement)
    assert result == filler + replacement + filler + search


@pytest.mark.parametrize("name", SPLICE_NAMES + ["pad_query", "pad_join"])
def test_keyword_argument_and_embedded_nul_bytes_are_kept(name):
    search = SPLICES.get(name, ("",))[0]
    sql = "a\x00b " + search + " \x00c"
    expected = model.pad(name, sql.encode()).decode()
    assert getattr(m, name)(sql=sql) == expected
    assert getattr(m, name)(sql.encode()) == expected
