"""The command line against a server: its output formats against the
server's own text forms (COPY TO STDOUT), the ledger on the query's
connection, the budget commands (the composition rule, what fits), one line
for each error, saying whether a charge was made, and the policy road as a
forced command on the three roles of the road fixture (tests/integration/
conftest.py)."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import uuid

import pytest

import ruvadarada_sql as rs
from helpers import KEEPER, OWNER, QUERY, SECRET
from ruvadarada_sql._policy_road import RELEASE_FAILED

psycopg = pytest.importorskip(
    "psycopg", reason="psycopg 3 is not installed: pip install --group test"
)

pytestmark = pytest.mark.postgres

PROG = "python -m ruvadarada_sql"
# Values whose text forms a script must be able to read back: jsonb, bool,
# bytea, NULL beside the string 'NULL' and the empty string, CR, ESC, tab,
# backslash, line feed, other control characters, time stamps, arrays,
# numeric, floats, and a value that is COPY's end marker.
TRICKY_SETUP = [
    "CREATE TABLE tricky (id int, j jsonb, b bool, y bytea, t text, ts timestamptz, "
    "d date, arr text[], n numeric, f float8, iv interval)",
    r"""INSERT INTO tricky VALUES
    (1, '{"k": 1, "s": "a\"b"}', true, '\x00ff', NULL, '2026-01-02 03:04:05.5+00',
     '2026-01-02', ARRAY['a b', NULL, 'c"d', 'e,f'], 1.50, 1e300, '1 day 02:00'),
    (2, NULL, false, NULL, 'NULL', NULL, NULL, NULL, NULL, 'NaN', NULL),
    (3, '[]', NULL, '\x', E'a\rb\x1bc\td\\e\nf', 'infinity', 'infinity', '{}', -0.0, '-Infinity',
     '-1 mon'),
    (4, 'null', NULL, '\x5c', '', NULL, NULL, ARRAY[NULL]::text[], NULL, 0.1, NULL),
    (5, NULL, NULL, NULL, E'\\.', NULL, NULL, NULL, NULL, NULL, NULL),
    (6, NULL, NULL, NULL, E'\b\f\v\x7f', NULL, NULL, NULL, NULL, NULL, NULL)""",
    "CREATE TABLE many (id int)",
    "INSERT INTO many SELECT generate_series(1, 200000)",
]
TRICKY = "SELECT * FROM tricky ORDER BY id"


@pytest.fixture(scope="module")
def cli_db(postgres_server):
    dsn = postgres_server.create_database(f"cli_{os.getpid()}")
    with psycopg.connect(dsn, autocommit=True) as conn:
        for statement in TRICKY_SETUP:
            conn.execute(statement.encode())
    return dsn


def run_cli(*args, env=None, stdin=None):
    environment = {"PATH": "/usr/bin:/bin", "PGCONNECT_TIMEOUT": "10"}
    if "PYTHONPATH" in os.environ:
        environment["PYTHONPATH"] = os.environ["PYTHONPATH"]
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "ruvadarada_sql", *args],
        capture_output=True,
        timeout=120,
        env=environment,
        input=stdin,
    )


def new_ledger(dsn, epsilon="100", delta="0.01"):
    name = f"cli-{uuid.uuid4().hex[:8]}"
    created = run_cli("budget", "create", name, "-d", dsn, "--epsilon", epsilon, "--delta", delta)
    assert created.returncode == 0, created.stderr
    assert created.stdout.decode() == f"ledger {name}: total epsilon {epsilon}, delta {delta}\n"
    return name


def paid(dsn, ledger):
    return ("-d", dsn, "--ledger", ledger, "--epsilon", "1", "--delta", "1e-5")


def copy_out(dsn, sql, options=""):
    with psycopg.connect(dsn) as conn, conn.cursor() as cur:
        with cur.copy(f"COPY ({sql}) TO STDOUT {options}".encode()) as copy:
            return b"".join(bytes(chunk) for chunk in copy)


def spend_line(stderr, ledger):
    assert re.fullmatch(
        rb"limit \d+; charged epsilon 1, delta 0\.00001128; ledger "
        + re.escape(ledger.encode())
        + rb": spent .*\n",
        stderr,
    ), stderr


def test_tsv_is_the_servers_copy_text(cli_db):
    ledger = new_ledger(cli_db)
    result = run_cli("release", *paid(cli_db, ledger), TRICKY)
    assert result.returncode == 0, result.stderr
    header, _, body = result.stdout.partition(b"\n")
    assert header == b"id\tj\tb\ty\tt\tts\td\tarr\tn\tf\tiv"
    assert body == copy_out(cli_db, TRICKY)
    spend_line(result.stderr, ledger)


def test_csv_is_the_servers_copy_csv(cli_db):
    ledger = new_ledger(cli_db)
    result = run_cli("release", *paid(cli_db, ledger), "--format", "csv", TRICKY)
    assert result.returncode == 0, result.stderr
    assert result.stdout == copy_out(cli_db, TRICKY, "(FORMAT csv, HEADER)")


COPY_ESCAPES = {"b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", "\\": "\\"}


def copy_rows(data):
    """COPY's text format read back: rows of values, None for \\N."""

    def value(field):
        if field == "\\N":
            return None
        return re.sub(r"\\(.)", lambda m: COPY_ESCAPES[m[1]], field)

    return [[value(f) for f in line.split("\t")] for line in data.decode().split("\n")[:-1]]


def test_json_holds_the_text_forms_and_null(cli_db):
    ledger = new_ledger(cli_db)
    result = run_cli("release", *paid(cli_db, ledger), "--format", "json", TRICKY)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert document["columns"] == ["id", "j", "b", "y", "t", "ts", "d", "arr", "n", "f", "iv"]
    expected = copy_rows(copy_out(cli_db, TRICKY))
    assert document["rows"] == expected
    assert expected[1][4] == "NULL" and expected[0][4] is None and expected[3][4] == ""
    assert expected[0][2] == "t" and expected[2][4] == "a\rb\x1bc\td\\e\nf"


def test_rows_stream_through_a_server_side_cursor(cli_db):
    # 200,000 rows arrive whole and in order, beyond one fetch of the cursor.
    ledger = new_ledger(cli_db)
    result = run_cli("release", *paid(cli_db, ledger), "SELECT id FROM many ORDER BY id")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split(b"\n")
    assert lines[0] == b"id" and lines[-1] == b""
    assert lines[1:-1] == [str(i).encode() for i in range(1, 200_001)]


def test_query_from_a_file_or_standard_input(cli_db, tmp_path):
    ledger = new_ledger(cli_db)
    query = tmp_path / "q.sql"
    query.write_text("SELECT id\nFROM tricky -- all of it\nORDER BY id;\n")
    expected = b"id\n1\n2\n3\n4\n5\n6\n"
    from_file = run_cli("release", *paid(cli_db, ledger), "-f", str(query))
    assert (from_file.returncode, from_file.stdout) == (0, expected), from_file.stderr
    from_stdin = run_cli("release", *paid(cli_db, ledger), "-", stdin=query.read_bytes())
    assert (from_stdin.returncode, from_stdin.stdout) == (0, expected), from_stdin.stderr
    via_f = run_cli("release", *paid(cli_db, ledger), "-f", "-", stdin=query.read_bytes())
    assert (via_f.returncode, via_f.stdout) == (0, expected), via_f.stderr


def test_the_ledger_is_on_exactly_the_querys_connection(postgres_server, cli_db):
    # The environment names another database that holds a ledger of the same
    # name: without --ledger-dbname the charge goes beside the data, never
    # to the environment's database.
    elsewhere = postgres_server.create_database(f"elsewhere_{uuid.uuid4().hex[:8]}")
    name = new_ledger(cli_db)
    with psycopg.connect(elsewhere, autocommit=True) as conn:
        rs.Ledger.create(conn, name, 100, 0.01)
    env = {
        "PGHOST": str(postgres_server.socket_dir),
        "PGDATABASE": psycopg.conninfo.conninfo_to_dict(elsewhere)["dbname"],
        "PGUSER": "postgres",
    }
    dbname = psycopg.conninfo.conninfo_to_dict(cli_db)["dbname"]
    for args in (paid(dbname, name), paid(f"dbname={dbname}", name)):
        counted = run_cli("count", *args, "SELECT * FROM tricky", env=env)
        assert counted.returncode == 0, counted.stderr
    with psycopg.connect(cli_db, autocommit=True) as conn:
        assert len(rs.Ledger.open(conn, name).history) == 2
    with psycopg.connect(elsewhere, autocommit=True) as conn:
        assert rs.Ledger.open(conn, name).history == ()
    # --ledger-dbname names the ledger's database explicitly.
    moved = run_cli(
        "count", *paid(cli_db, name), "--ledger-dbname", elsewhere, "SELECT * FROM tricky"
    )
    assert moved.returncode == 0, moved.stderr
    with psycopg.connect(elsewhere, autocommit=True) as conn:
        assert len(rs.Ledger.open(conn, name).history) == 1


def test_budget_commands(cli_db):
    name = new_ledger(cli_db, epsilon="3", delta="0.001")
    release = run_cli("release", *paid(cli_db, name), "--what", "tricky rows", TRICKY)
    assert release.returncode == 0, release.stderr
    count = run_cli("count", *paid(cli_db, name), "SELECT * FROM tricky")
    assert count.returncode == 0, count.stderr
    assert 6 <= int(count.stdout) <= 6 + 38

    preview = run_cli(
        "budget",
        "cost",
        "-d",
        cli_db,
        "--ledger",
        name,
        "--epsilon",
        "1",
        "--delta",
        "1e-5",
        "--format",
        "json",
    )
    assert preview.returncode == 0, preview.stderr
    assert json.loads(preview.stdout) == {
        "charge": {"epsilon": "1", "delta": "0.00001128"},
        "ledger": name,
        "remaining": {"epsilon": "1", "delta": "0.00097744"},
        "fits": 1,
    }
    assert json.loads(preview.stdout)["fits"] is not True
    too_much = run_cli(
        "budget", "cost", "-d", cli_db, "--ledger", name, "--epsilon", "2", "--delta", "1e-5"
    )
    assert too_much.stdout.decode().endswith(", it does not fit\n")

    shown = run_cli("budget", "show", name, "-d", cli_db, "--format", "json")
    assert shown.returncode == 0, shown.stderr
    document = json.loads(shown.stdout)
    # The preview charged nothing.
    assert document["spent"] == {"epsilon": "2", "delta": "0.00002256"}
    assert document["remaining"] == {"epsilon": "1", "delta": "0.00097744"}
    assert [(c["what"], c["epsilon"], c["delta"]) for c in document["charges"]] == [
        ("tricky rows", "1", "0.00001128"),
        ("release_count", "1", "0.00001128"),
    ]
    assert all(re.fullmatch("[0-9a-f]{64}", c["statement_sha256"]) for c in document["charges"])
    last = run_cli("budget", "show", name, "-d", cli_db, "--last", "1")
    lines = last.stdout.decode().splitlines()
    assert lines[0] == (
        f"ledger {name}: total epsilon 3, delta 0.001; spent epsilon 2, delta 0.00002256; "
        "remaining epsilon 1, delta 0.00097744"
    )
    assert lines[1:5] == [
        "  composition: basic",
        "  policy: none",
        "  fuse: none",
        "  the last 1 of 2 charges:",
    ]
    assert lines[5].endswith(" UTC  release_count: epsilon 1, delta 0.00001128")
    assert document["composition"] == "basic" and document["reserve"] is None
    assert document["policy"] is None and document["fuse"] is None

    listed = run_cli("budget", "list", "-d", cli_db, "--format", "json")
    assert listed.returncode == 0, listed.stderr
    names = [entry["name"] for entry in json.loads(listed.stdout)]
    assert name in names and names == sorted(names)
    text = run_cli("budget", "list", "-d", cli_db).stdout.decode()
    assert f"ledger {name}: total epsilon 3, delta 0.001; spent epsilon 2, " in text


def one_line(result, status=1):
    assert result.returncode == status, result.stderr
    assert result.stdout == b""
    text = result.stderr.decode()
    assert "Traceback" not in text and not text.startswith(f"{PROG}: {PROG}")
    return text


def test_each_error_is_one_line_that_says_whether_it_charged(cli_db):
    name = new_ledger(cli_db, epsilon="2", delta="0.001")
    options = paid(cli_db, name)
    # Refusals before the charge: by the companion, by the planner, by the budget.
    assert one_line(run_cli("count", *options, "DELETE FROM tricky")) == (
        f"{PROG}: refused (data_modifying): DELETE modifies data; nothing charged\n"
    )
    assert one_line(run_cli("count", *options, "SELECT * FROM nowhere")) == (
        f'{PROG}: PostgreSQL: relation "nowhere" does not exist; nothing charged\n'
    )
    # PostgreSQL's hint on a second line.
    assert one_line(run_cli("count", *options, "SELECT lower(1) FROM tricky")) == (
        f"{PROG}: PostgreSQL: function lower(integer) does not exist; nothing charged\n"
        "HINT:  No function matches the given name and argument types. "
        "You might need to add explicit type casts.\n"
    )
    # A failure after the charge keeps it, and says so.
    assert one_line(run_cli("release", *options, "SELECT substr(t, 1, -1) FROM tricky")) == (
        f"{PROG}: PostgreSQL: negative substring length not allowed; "
        "charged epsilon 1, delta 0.00001128\n"
    )
    assert run_cli("count", *options, "SELECT 1").returncode == 0
    refused = one_line(run_cli("count", *options, "SELECT 1"))
    assert refused.startswith(f"{PROG}: privacy budget exceeded: ")
    assert refused.endswith(" is left; nothing charged\n") and refused.count("\n") == 1
    unknown = one_line(run_cli("count", *paid(cli_db, name + "-typo"), "SELECT 1"))
    assert unknown == f"{PROG}: no budget named '{name}-typo'; nothing charged\n"
    again = one_line(
        run_cli("budget", "create", name, "-d", cli_db, "--epsilon", "1", "--delta", "0.1")
    )
    assert again == f"{PROG}: a budget named '{name}' exists already; nothing charged\n"
    # The connection guard's refusal, with the prefix once.
    latin = one_line(run_cli("count", *options, "SELECT 1", env={"PGCLIENTENCODING": "LATIN1"}))
    assert latin == (
        f"{PROG}: the connection's client_encoding is LATIN1; it must be UTF8; nothing charged\n"
    )


def test_a_closed_pipe_is_one_line(cli_db):
    name = new_ledger(cli_db)
    command = [sys.executable, "-m", "ruvadarada_sql", "release", *paid(cli_db, name)]
    with subprocess.Popen(
        [*command, "SELECT id FROM many ORDER BY id"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=dict(os.environ),
    ) as process:
        try:
            assert process.stdout.readline() == b"id\n"
            process.stdout.close()  # as `| head -1` does
            stderr = process.stderr.read()
            process.wait(timeout=120)
        finally:
            process.kill()
    assert process.returncode == 1
    assert stderr == (
        f"{PROG}: standard output was closed; charged epsilon 1, delta 0.00001128\n".encode()
    )


def test_ctrl_c_during_the_count_is_one_line_and_keeps_the_charge(cli_db):
    name = new_ledger(cli_db)
    command = [sys.executable, "-m", "ruvadarada_sql", "count", *paid(cli_db, name)]
    process = subprocess.Popen(
        [*command, "SELECT id, pg_sleep(60) FROM tricky"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=dict(os.environ),
    )
    try:
        with psycopg.connect(cli_db, autocommit=True) as conn:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                running = conn.execute(
                    "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' "
                    "AND query NOT LIKE '%pg_stat_activity%' AND state = 'active'"
                ).fetchone()[0]
                if running:
                    break
                time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert (process.returncode, stdout) == (130, b"")
    assert stderr == f"{PROG}: interrupted; charged epsilon 1, delta 0.00001128\n".encode()


# --------------------------------------------------------------------------
# Composition rules: made, shown, and what fits


@pytest.mark.parametrize(
    "options, rule, reserve, kwargs",
    [
        ((), "basic", None, {}),
        (("--composition", "adaptive"), "adaptive", "0.000005", {"composition": "adaptive"}),
        (
            ("--composition", "adaptive", "--reserve", "1e-6"),
            "adaptive",
            "0.000001",
            {"composition": "adaptive", "reserve": 1e-6},
        ),
    ],
)
def test_a_ledger_keeps_its_composition_rule(cli_db, options, rule, reserve, kwargs):
    # What fits is what a Budget of the same rule says: 100 adding up, 393
    # under the adaptive filter with the default reserve (docs/budget.md).
    expected = rs.Budget(1, 1e-5, **kwargs).fits(0.01, 1e-9)
    assert expected == {(): 100, ("--composition", "adaptive"): 393}.get(options, expected)
    name = f"cli-{uuid.uuid4().hex[:8]}"
    made = run_cli(
        "budget", "create", name, "-d", cli_db, "--epsilon", "1", "--delta", "1e-5", *options
    )
    assert made.returncode == 0, made.stderr
    shown_rule = "basic" if reserve is None else f"adaptive, reserve {reserve}"
    first = f"ledger {name}: total epsilon 1, delta 0.00001"
    assert (
        made.stdout.decode()
        == first + ("" if reserve is None else f"; composition {shown_rule}") + "\n"
    )

    parameters = ("--epsilon", "0.01", "--delta", "1e-9")
    shown = run_cli("budget", "show", name, "-d", cli_db, *parameters)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.decode().splitlines()[1:5] == [
        f"  composition: {shown_rule}",
        "  policy: none",
        "  fuse: none",
        f"  fits: {expected} more releases of epsilon 0.01, delta 1e-09",
    ]
    as_json = run_cli(
        "budget", "show", name, "-d", cli_db, *parameters, "--sensitivity", "1", "--format", "json"
    )
    document = json.loads(as_json.stdout)
    assert (document["composition"], document["reserve"]) == (rule, reserve)
    assert document["fits"] == {
        "epsilon": 0.01,
        "delta": 1e-9,
        "sensitivity": 1.0,
        "releases": expected,
    }
    # After one charge one fewer fits, as the preview says.
    counted = run_cli("count", "-d", cli_db, "--ledger", name, *parameters, "SELECT 1")
    assert counted.returncode == 0, counted.stderr
    preview = ("budget", "cost", "-d", cli_db, "--ledger", name, *parameters)
    assert json.loads(run_cli(*preview, "--format", "json").stdout)["fits"] == expected - 1
    assert run_cli(*preview).stdout.decode().endswith(f", it fits ({expected - 1} such releases)\n")


# --------------------------------------------------------------------------
# The policy road as a forced command: the owner's process reads the
# statement from standard input, with the three roles of docs/budget.md
# reached through services of the owner's service file (docs/session.md).


@pytest.fixture
def services(road, tmp_path):
    """An environment whose service file names shop-owner, shop-keeper and
    shop-data as docs/session.md does, on the policy road's database."""
    where = psycopg.conninfo.conninfo_to_dict(road.dsn)
    sections = [
        f"[{service}]\nhost={where['host']}\ndbname={where['dbname']}\nuser={role}\n"
        for service, role in (("shop-owner", OWNER), ("shop-keeper", KEEPER), ("shop-data", QUERY))
    ]
    path = tmp_path / "pg_service.conf"
    path.write_text("\n".join(sections))
    return {"PGSERVICEFILE": str(path)}


def forced(services, name, sql, *extra):
    """The analyst's one command, as the owner's authorized_keys runs it."""
    command = (
        "count",
        "-d",
        "service=shop-data",
        "--ledger-dbname",
        "service=shop-keeper",
        "--ledger",
        name,
        "--epsilon",
        "1",
        "--delta",
        "1e-7",
        *extra,
        "-",
    )
    return run_cli(*command, env=services, stdin=sql.encode())


def owner(services, *args):
    return run_cli(*args, "-d", "service=shop-owner", env=services)


def history(road, name):
    with road.connect(OWNER) as conn:
        return rs.Ledger.open(conn, name).history


def test_the_forced_command_road(road, services):
    name = f"cli-road-{uuid.uuid4().hex[:8]}"
    made = owner(
        services,
        *("budget", "create", name, "--epsilon", "10", "--delta", "1e-3"),
        *("--protect", "public.people:person_id:2", "--protect", "public.orders:customer_id:10"),
        *("--public", "public.nation,public.region"),
    )
    assert made.returncode == 0, made.stderr
    policy = (
        "--protect public.orders:customer_id:10 --protect public.people:person_id:2 "
        "--public public.nation,public.region --statement-timeout-ms 5000"
    )
    assert made.stdout.decode() == (
        f"ledger {name}: total epsilon 10, delta 0.001\n  policy: {policy}\n"
    )
    shown = owner(services, "budget", "show", name)
    assert shown.stdout.decode().splitlines()[1:4] == [
        "  composition: basic",
        f"  policy: {policy}",
        "  fuse: none",
    ]
    document = json.loads(owner(services, "budget", "show", name, "--format", "json").stdout)
    assert document["policy"] == {
        "protected": {
            "public.orders": {"column": "customer_id", "max_rows": 10},
            "public.people": {"column": "person_id", "max_rows": 2},
        },
        "public": ["public.nation", "public.region"],
        "statement_timeout_ms": 5000,
    }
    assert document["fuse"] is None

    # A statement of the grammar: charged at K = 2, its noisy count printed.
    at_k = rs.release_cost(1, 1e-7, 2)
    charged = f"charged epsilon 1, delta {at_k.delta.normalize():f}"
    secret = "SELECT * FROM public.people p WHERE p.dept = 'secret'"
    counted = forced(services, name, secret)
    assert counted.returncode == 0, counted.stderr
    assert SECRET <= int(counted.stdout) <= SECRET + 200
    assert counted.stderr.decode().startswith(f"{charged}; ledger {name}: spent ")
    assert [charge.cost for charge in history(road, name)] == [at_k]
    # The preview of the same count, which needs the statement.
    preview = run_cli(
        *("budget", "cost", "-d", "service=shop-data", "--ledger-dbname", "service=shop-keeper"),
        *("--ledger", name, "--epsilon", "1", "--delta", "1e-7", "-"),
        env=services,
        stdin=secret.encode(),
    )
    assert preview.returncode == 0, preview.stderr
    assert preview.stdout.decode().startswith(
        f"the count would be charged epsilon 1, delta {at_k.delta.normalize():f}"
        " (sensitivity K = 2); "
    )

    # Refusals before the charge: one line, nothing charged, nothing of the
    # server's.
    oracle = (
        "SELECT * FROM public.people WHERE id = ('n=' || (xpath('count(/people/row"
        "[dept=\"secret\"])', table_to_xml('public.people', true, false, '')))[1]::text)::int"
    )
    refusals = [
        (forced(services, name, oracle), "policy refused (cast): "),
        (forced(services, name, secret, "--sensitivity", "1"), "refused under a policy: "),
        (
            run_cli(
                *("release", "-d", "service=shop-data", "--ledger-dbname", "service=shop-keeper"),
                *("--ledger", name, "--epsilon", "1", "--delta", "1e-7", secret),
                env=services,
            ),
            f"ledger {name} keeps a policy: release is refused under it",
        ),
        (
            run_cli(
                *("budget", "cost", "-d", "service=shop-data", "--ledger", name),
                *("--ledger-dbname", "service=shop-keeper", "--epsilon", "1", "--delta", "1e-7"),
                env=services,
            ),
            f"ledger {name} keeps a policy: a count is charged at its statement's",
        ),
    ]
    missing = owner(
        services,
        *("budget", "create", name + "-x", "--epsilon", "1", "--delta", "1e-5"),
        *("--protect", "public.nowhere:person_id:1"),
    )
    refusals.append((missing, "policy refused (missing_table): "))
    for result, start in refusals:
        line = one_line(result)
        assert line.startswith(f"{PROG}: {start}"), line
        assert line.endswith("; nothing charged\n") and line.count("\n") == 1, line
        # The ledger's random name may hold the digits too.
        assert str(SECRET) not in line.replace(name, "")
    assert len(history(road, name)) == 1
    with road.connect(OWNER) as conn, pytest.raises(LookupError):
        rs.Ledger.open(conn, name + "-x")


def test_a_failure_after_the_charge_blows_the_fuse_until_the_owner_clears_it(road, services):
    # Every count of public.events outlasts a statement timeout of 1 ms.
    name = f"cli-road-{uuid.uuid4().hex[:8]}"
    made = owner(
        services,
        *("budget", "create", name, "--epsilon", "10", "--delta", "1e-3"),
        *("--protect", "public.events:person_id:1", "--statement-timeout-ms", "1"),
    )
    assert made.returncode == 0, made.stderr
    slow = "SELECT * FROM public.events e WHERE e.id > 10"
    charged = rs.release_cost(1, 1e-7)
    failed = forced(services, name, slow)
    # Only the fixed line and the charge: no server text, SQLSTATE or hint.
    assert one_line(failed) == (
        f"{PROG}: {RELEASE_FAILED}; charged epsilon 1, delta {charged.delta.normalize():f}\n"
    )
    shown = owner(services, "budget", "show", name).stdout.decode().splitlines()
    assert re.fullmatch(
        r"  fuse: blown \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(release failed after its charge\)",
        shown[3],
    ), shown
    document = json.loads(owner(services, "budget", "show", name, "--format", "json").stdout)
    assert document["fuse"]["reason"] == "release failed after its charge"

    # The next count is refused before the charge.
    stopped = one_line(forced(services, name, slow))
    assert stopped.startswith(f"{PROG}: the policy releases of {name} are stopped: ")
    assert stopped.endswith("; nothing charged\n")
    assert [charge.cost for charge in history(road, name)] == [charged]

    # The keeper cannot clear the fuse; the owner can, once.
    keeper = one_line(run_cli("budget", "clear", name, "-d", "service=shop-keeper", env=services))
    assert keeper.startswith(f"{PROG}: PostgreSQL: permission denied ")
    cleared = owner(services, "budget", "clear", name)
    assert (cleared.returncode, cleared.stdout.decode()) == (
        0,
        f"ledger {name}: the fuse was blown; cleared\n",
    )
    again = owner(services, "budget", "clear", name)
    assert again.stdout.decode() == f"ledger {name}: the fuse was not blown\n"
    assert owner(services, "budget", "show", name).stdout.decode().splitlines()[3] == "  fuse: none"
    # The road runs again (and fails again on this count).
    assert one_line(forced(services, name, slow)).startswith(f"{PROG}: {RELEASE_FAILED}; charged ")
