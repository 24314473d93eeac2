"""The pipeline demonstration as a user runs it: on the embedded sample, and
with --dsn on the pg_class of a real database."""

import importlib.util
import math
import re
import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[2] / "examples" / "pipeline_demo.py"

# Runs the demonstration in an interpreter where psycopg cannot be imported.
WITHOUT_PSYCOPG = (
    "import runpy, sys; sys.modules['psycopg'] = None; "
    f"sys.argv = [{str(DEMO)!r}, *sys.argv[1:]]; "
    f"runpy.run_path({str(DEMO)!r}, run_name='__main__')"
)


def run_demo(*args, prelude=None):
    if prelude is None:
        command = [sys.executable, str(DEMO), *args]
    else:
        command = [sys.executable, "-c", prelude, *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


def join_road_table(output):
    """The (table, noisy size) rows of the join road's table."""
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("| table "))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        name, size = (cell.strip() for cell in line.strip("|").split("|"))
        rows.append((name, int(size)))
    return rows


def join_order(output):
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("join order of"))
    order = []
    for line in lines[start + 1:]:
        if not line.startswith("  "):
            break
        order.append(line.split(". ", 1)[1])
    return order


@pytest.mark.postgres
@pytest.mark.parametrize("database", ["shop", "shop_sql_ascii"])
def test_demo_reads_user_tables_from_pg_class(request, database):
    shop = request.getfixturevalue(database)
    result = run_demo("--dsn", shop.dsn, "--epsilon", "0.5")
    assert result.returncode == 0, result.stderr
    assert "catalog: pg_class, 4 user tables" in result.stdout

    # Index, view and sequence are left out; staging, never analysed, counts 0.
    # One-sided noise of mean 2 crosses none of the gaps (probability < e^-20)
    # and stays under 60 (probability of more: e^-30).
    rows = join_road_table(result.stdout)
    assert [name for name, _ in rows] == ["staging", "regions", "products", "orders"]
    true_sizes = {name.lower(): size for name, size in shop.tables.items()}
    for name, noisy in rows:
        assert true_sizes[name] <= noisy <= true_sizes[name] + 60, name
    assert join_order(result.stdout) == ["staging", "Regions", "products", "orders"]
    assert "LIMIT" in result.stdout.split("== query road", 1)[1]


@pytest.mark.postgres
def test_demo_orders_a_given_join_clause(shop):
    result = run_demo("--dsn", shop.dsn, "--join", "orders, missing,regions")
    assert result.returncode == 0, result.stderr
    assert join_order(result.stdout) == ["regions", "orders", "missing  (not in the catalog)"]


def test_demo_names_an_unreachable_database(tmp_path):
    pytest.importorskip("psycopg", reason="psycopg 3 is not installed")
    dsn = f"host={tmp_path} port=1 dbname=none user=none"
    result = run_demo("--dsn", dsn)
    assert result.returncode == 1
    assert result.stderr.startswith("pipeline_demo: cannot read pg_class: ")
    assert result.stdout == ""


@pytest.mark.parametrize(
    "args, returncode, stdout_start, stderr",
    [
        ((), 0, "catalog: embedded sample\n", ""),
        (("--dsn", "dbname=x"), 1, "",
         "pipeline_demo: --dsn needs psycopg 3 (pip install 'psycopg[binary]')\n"),
    ],
)
def test_demo_without_psycopg(args, returncode, stdout_start, stderr):
    result = run_demo(*args, prelude=WITHOUT_PSYCOPG)
    assert (result.returncode, result.stderr) == (returncode, stderr)
    assert result.stdout.startswith(stdout_start)


def test_sample_run_prints_the_aligned_table():
    result = run_demo()
    assert result.returncode == 0, result.stderr
    table_lines = [line for line in result.stdout.splitlines() if line.startswith("|")]
    assert len({len(line) for line in table_lines}) == 1  # aligned
    rows = join_road_table(result.stdout)
    assert [name for name, _ in rows][:2] == ["regions", "products"]
    assert sorted(name for name, _ in rows) == sorted(
        ["customers", "orders", "order_items", "products", "regions", "shipments"]
    )


@pytest.fixture(scope="module")
def demo_module():
    module_spec = importlib.util.spec_from_file_location("pipeline_demo", DEMO)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    "reltuples, count",
    [
        (-1.0, 0),  # never analysed
        (-0.4, 0),
        (0.0, 0),
        (0.4, 0),
        (2.6, 3),
        (50_000.0, 50_000),
        (1.5e9, 1_500_000_000),
        (1e30, 2**63 - 1),  # beyond the estimator's signed 64-bit counts
        (math.inf, 2**63 - 1),
        (math.nan, 0),
    ],
)
def test_reltuples_become_loadable_counts(demo_module, reltuples, count):
    assert demo_module.row_count(reltuples) == count


def query_road(output):
    """The lines of the query road, without their four-space indentation."""
    road = output.split("== query road\n", 1)[1]
    return {
        heading.split(" ", 1)[0].rstrip(":"): body
        for heading, body in re.findall(r"^(\S.*)\n((?:    .*\n?)*)", road, re.M)
    }


def test_query_road_goes_through_the_companion():
    result = run_demo()
    assert result.returncode == 0, result.stderr
    road = query_road(result.stdout)
    assert road["original"].count("\n") >= 4  # a multi-line query
    padded_heading = next(line for line in result.stdout.splitlines() if line.startswith("padded"))
    assert padded_heading == (
        "padded with pad_query, pad_column, pad_delete; "
        "skipped pad_join (parse_error), pad_orderby (order_by_position):"
    )
    released = road["released"].strip()
    assert "\n" not in released
    assert released.endswith("; /* the newest hundred */ /* end padding */")
    # True count 37 and truncated Laplace noise of at most 38 (epsilon 1,
    # delta 1e-5): the statement's own LIMIT 100 gives way to the noisy count.
    count = int(re.search(r" LIMIT (\d+);", released).group(1))
    assert 37 <= count <= 75
    assert "resize refused (data_modifying)" in road["refused"]


@pytest.mark.postgres
def test_released_query_returns_the_original_rows(shop):
    psycopg = pytest.importorskip("psycopg")
    result = run_demo()
    assert result.returncode == 0, result.stderr
    road = query_road(result.stdout)
    original = "\n".join(line[4:] for line in road["original"].splitlines())
    released = road["released"].strip()
    with psycopg.connect(shop.dsn) as conn, conn.transaction(force_rollback=True):
        conn.execute("CREATE TEMP TABLE orders (id int, status text, created_at timestamp)")
        conn.execute(
            "INSERT INTO orders SELECT g, CASE WHEN g % 3 = 0 THEN 'open' ELSE 'closed' END, "
            "TIMESTAMP '2024-01-01' + g * INTERVAL '1 hour' FROM generate_series(1, 111) g"
        )
        expected = conn.execute(original.encode()).fetchall()
        assert len(expected) == 37  # the demo's true count
        rows = conn.execute(released.encode()).fetchall()
    assert [row[:3] for row in rows] == expected
    assert {row[3] for row in rows} == {1}  # the padding's dummy column
