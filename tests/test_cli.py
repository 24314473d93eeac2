"""The command line without a server: usage, values checked before any
connection, the connection string it builds, the output formats' escaping,
and one line for every error.

tests/integration/test_cli_postgres.py runs it against a server."""

import os
import re
import shlex
import signal
import subprocess
import sys
import time
import tomllib
from pathlib import Path

import pytest

import ruvadarada_sql as rs
from ruvadarada_sql import _cli

ROOT = Path(__file__).resolve().parents[1]
PROG = "python -m ruvadarada_sql"
ZERO = rs.Cost(rs.release_cost(1, 1e-5).epsilon * 0, rs.release_cost(1, 1e-5).delta * 0)


def run_cli(*args, env=None, stdin=None, prelude=None):
    environment = dict(os.environ, **(env or {}))
    if prelude is None:
        command = [sys.executable, "-m", "ruvadarada_sql", *args]
    else:
        command = [sys.executable, "-c", prelude, *args]
    return subprocess.run(
        command, capture_output=True, text=True, timeout=60, env=environment, input=stdin
    )


def run_main(capsys, *args):
    """The command line in this process: (exit status, stdout, stderr)."""
    try:
        status = _cli.main(list(args))
    except SystemExit as exit:
        status = exit.code
    out, err = capsys.readouterr()
    return status, out, err


RELEASE = ("--ledger", "books", "--epsilon", "1", "--delta", "1e-5")
CREATE = ("budget", "create", "b", "--epsilon", "1", "--delta", "1e-5")
ADAPTIVE = ("--composition", "adaptive")
PROTECT = ("--protect", "public.orders:customer_id:10")


@pytest.mark.parametrize(
    "args, message",
    [
        ((), "the following arguments are required: COMMAND"),
        (("release", "--epsilon", "1", "--delta", "1e-5", "SELECT 1"), "--ledger"),
        (
            ("release", "--ledger", "b", "--epsilon", "0", "--delta", "1e-5", "SELECT 1"),
            "argument --epsilon: epsilon must be finite and > 0",
        ),
        (
            ("count", "--ledger", "b", "--epsilon", "nan", "--delta", "1e-5", "SELECT 1"),
            "argument --epsilon: epsilon must be finite and > 0",
        ),
        # Too large for a double: a clean refusal, not OverflowError.
        (
            ("count", *RELEASE[:2], "--epsilon", "1" + "0" * 400, "--delta", "1e-5", "SELECT 1"),
            "argument --epsilon: epsilon must be finite and > 0",
        ),
        (
            ("count", *RELEASE[:2], "--epsilon", "1e400", "--delta", "1e-5", "SELECT 1"),
            "argument --epsilon: epsilon must be finite and > 0",
        ),
        (
            ("release", "--ledger", "b", "--epsilon", "1", "--delta", "2", "SELECT 1"),
            "argument --delta: delta must be in (0, 1)",
        ),
        (
            ("release", "--ledger", "b", "--epsilon", "x", "--delta", "1e-5", "SELECT 1"),
            "argument --epsilon: epsilon must be a number, not 'x'",
        ),
        # Out of range for a release's cost: refused before connecting.
        (
            ("count", *RELEASE, "--sensitivity", "0.5", "SELECT 1"),
            "sensitivity must be ",
        ),
        (
            ("release", *RELEASE, "--sensitivity", "20000", "SELECT 1"),
            "sensitivity ",
        ),
        (
            ("count", "--ledger", "b", "--epsilon", "1e-300", "--delta", "1e-5", "SELECT 1"),
            "the noise of these parameters can exceed 2**52",
        ),
        (
            ("budget", "cost", "--epsilon", "1", "--delta", "1e-5", "--sensitivity", "0.5"),
            "sensitivity must be ",
        ),
        (("release", *RELEASE), "the query is missing"),
        (("release", *RELEASE, "-f", "q.sql", "SELECT 1"), "either as SQL or with -f"),
        (("release", *RELEASE, "--format", "xml", "SELECT 1"), "invalid choice: 'xml'"),
        (("release", *RELEASE, "--what", " ", "SELECT 1"), "argument --what: must not be empty"),
        (("release", *RELEASE, "--what", "a\udcffb", "SELECT 1"), "--what: must be valid UTF-8"),
        (
            ("count", "--ledger", "\udcff", "--epsilon", "1", "--delta", "1e-5", "SELECT 1"),
            "--ledger: must be valid UTF-8",
        ),
        (
            ("count", "-d", "service=\udcff", *RELEASE, "SELECT 1"),
            "-d/--dbname: must be valid UTF-8",
        ),
        (("release", "--password", "p", *RELEASE, "SELECT 1"), "unrecognized arguments"),
        (("budget", "create", "b", "--epsilon", "1"), "--delta"),
        (("budget", "drop", "b"), "invalid choice: 'drop'"),
        (("budget", "show", "b", "--last", "-1"), "argument --last: must be >= 0"),
        (("count", "--ledger", "", "--epsilon", "1", "--delta", "1e-5", "SELECT 1"), "--ledger"),
        (("budget", "create", "x" * 1000, "--epsilon", "1", "--delta", "0.1"), "characters"),
        # The composition rule and its reserve.
        (CREATE + ("--composition", "fast"), "invalid choice: 'fast'"),
        (CREATE + ("--reserve", "1e-6"), "a reserve is for --composition adaptive only"),
        (
            ("budget", "create", "b", "--epsilon", "1", "--delta", "0", *ADAPTIVE),
            "--composition adaptive needs delta > 0",
        ),
        (CREATE + ADAPTIVE + ("--reserve", "1e-5"), "argument --reserve: reserve must be in (0"),
        (CREATE + ADAPTIVE + ("--reserve", "0"), "argument --reserve: reserve must be in (0"),
        (CREATE + ADAPTIVE + ("--reserve", "-1"), "argument --reserve: reserve must be in (0"),
        (CREATE + ADAPTIVE + ("--reserve", "x"), "argument --reserve: reserve must be a number"),
        # The policy.
        (CREATE + ("--protect", "orders:id:1"), "must be schema-qualified as schema.table"),
        (CREATE + ("--protect", "public.orders:id"), "expected SCHEMA.TABLE:COLUMN:K"),
        (CREATE + ("--protect", "public.orders::1"), "expected SCHEMA.TABLE:COLUMN:K"),
        (CREATE + ("--protect", "public.orders:id:x"), "K must be a whole number, not 'x'"),
        (CREATE + ("--protect", "public.orders:id:0"), "max_rows must be an int in 1..10000"),
        (CREATE + ("--protect", "public.orders:id:10001"), "max_rows must be an int in 1..10000"),
        (CREATE + ("--protect", 'public."o":id:1'), "a NUL or a double quote"),
        (CREATE + PROTECT + PROTECT, "argument --protect: public.orders is protected twice"),
        (CREATE + PROTECT + ("--public", "public.orders"), "is both protected and public"),
        (CREATE + PROTECT + ("--public", "public.a,,public.b"), "expected SCHEMA.TABLE[,"),
        (CREATE + PROTECT + ("--public", "nation"), "must be schema-qualified"),
        (CREATE + PROTECT + ("--public", "public.a", "--public", "public.a"), "named twice"),
        (CREATE + ("--public", "public.nation"), "belong to a policy: give --protect"),
        (CREATE + ("--statement-timeout-ms", "10"), "belong to a policy: give --protect"),
        (CREATE + PROTECT + ("--statement-timeout-ms", "0"), "must be 1 to 3600000 ms"),
        (CREATE + PROTECT + ("--statement-timeout-ms", "3600001"), "must be 1 to 3600000 ms"),
        # What fits, and the statement of a preview.
        (("budget", "show", "b", "--epsilon", "0.1"), "give --epsilon and --delta together"),
        (("budget", "show", "b", "--sensitivity", "2"), "--sensitivity needs --epsilon"),
        (
            ("budget", "show", "b", "--epsilon", "0.1", "--delta", "1e-7", "--sensitivity", "0"),
            "argument --sensitivity: sensitivity must be in [1, 10000]",
        ),
        (("budget", "cost", "--epsilon", "1", "--delta", "1e-5", "SELECT 1"), "give --ledger"),
        (
            (
                "budget",
                "cost",
                "--epsilon",
                "1",
                "--delta",
                "1e-5",
                "--ledger",
                "b",
                "-f",
                "q",
                "SELECT 1",
            ),
            "either as SQL or with -f",
        ),
        (("budget", "clear"), "the following arguments are required: name"),
    ],
)
def test_usage_errors_are_one_line_with_status_2_before_connecting(
    args, message, capsys, monkeypatch
):
    # Nothing connects: a run that got as far as connecting would fail here.
    monkeypatch.setattr(_cli, "_connect", lambda *a: pytest.fail("connected"))
    status, out, err = run_main(capsys, *args)
    assert (status, out) == (2, ""), err
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith(f"{PROG}: ") and not lines[0].startswith(f"{PROG}: {PROG}")
    assert message in lines[0]


def test_an_unreadable_query_file_is_a_usage_error(tmp_path, capsys):
    missing = tmp_path / "missing.sql"
    assert run_main(capsys, "release", *RELEASE, "-f", str(missing)) == (
        2,
        "",
        f"{PROG}: cannot read the query from {missing}: No such file or directory (see --help)\n",
    )


def test_the_console_scripts_name_is_its_own(capsys):
    with pytest.raises(SystemExit) as exit:
        _cli.main(["budget", "drop"], prog="ruvadarada")
    assert exit.value.code == 2
    assert capsys.readouterr().err.startswith("ruvadarada: argument ACTION: invalid choice")


def test_version_and_help_name_every_option():
    version = run_cli("--version")
    assert version.returncode == 0
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert version.stdout == f"{PROG} {pyproject['project']['version']}\n"
    release = run_cli("release", "--help").stdout
    for option in ("-d", "--dbname", "--ledger-dbname", "-f", "--format", "--what"):
        assert f"{option} " in release or f"{option}," in release, option
    budget = run_cli("budget", "--help").stdout
    for action in ("create", "show", "clear", "list", "cost"):
        assert action in budget
    create = run_cli("budget", "create", "--help").stdout
    for option in ("--composition", "--reserve", "--protect", "--public", "--statement-timeout-ms"):
        assert f"{option} " in create, option
    show = run_cli("budget", "show", "--help").stdout
    for option in ("--format", "--epsilon", "--delta", "--sensitivity"):
        assert f"{option} " in show, option
    assert "policy" in run_cli("budget", "cost", "--help").stdout


def test_the_console_script_is_declared():
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert pyproject["project"]["scripts"] == {"ruvadarada": "ruvadarada_sql._cli:console"}
    assert callable(_cli.console)


@pytest.mark.parametrize(
    "dbname, service, expected",
    [
        (None, None, ""),
        ("shop", None, "dbname=shop"),
        ("my shop", None, "dbname='my shop'"),
        ("host=/tmp dbname=shop", None, "host=/tmp dbname=shop"),
        ("service=prod", None, "service=prod"),
        ("postgresql://u@h/shop", None, "postgresql://u@h/shop"),
        (None, "prod", "service=prod"),
        ("shop", "prod", "dbname=shop service=prod"),
    ],
)
def test_dbname_is_read_as_psql_reads_it(dbname, service, expected):
    pytest.importorskip("psycopg")
    from psycopg.conninfo import conninfo_to_dict

    built = _cli._conninfo(dbname, service)
    if expected.startswith("postgresql://"):
        assert built == expected
    else:
        assert conninfo_to_dict(built) == conninfo_to_dict(expected)


@pytest.mark.parametrize(
    "value, terminal, cell",
    [
        (None, False, "\\N"),
        ("NULL", False, "NULL"),
        ("\\N", False, "\\\\N"),
        ("a\tb\nc\rd\\e", False, "a\\tb\\nc\\rd\\\\e"),
        ("\b\f\v", False, "\\b\\f\\v"),
        ("\x1b[2J", False, "\x1b[2J"),  # as COPY writes it
        ("\x1b[2J", True, "\\x1b[2J"),  # on a terminal, shown, not obeyed
        ("", False, ""),
    ],
)
def test_tsv_cells_are_escaped_as_copy_escapes_them(value, terminal, cell):
    assert _cli._tsv_cell(value, terminal) == cell


@pytest.mark.parametrize(
    "value, cell",
    [
        (None, ""),
        ("\\.", "\\."),
        ("", '""'),
        ("NULL", "NULL"),
        ('say "hi"', '"say ""hi"""'),
        ("a,b", '"a,b"'),
        ("a\r\nb", '"a\r\nb"'),
        ("plain", "plain"),
    ],
)
def test_csv_cells_tell_null_from_empty(value, cell):
    assert _cli._csv_cell(value) == cell


def test_csv_quotes_the_end_marker_only_alone():
    assert _cli._csv_cell("\\.", alone=True) == '"\\."'
    assert _cli._csv_cell("\\.", alone=False) == "\\."


@pytest.mark.parametrize(
    "message, plain",
    [
        ("Ledger.open: no budget named 'x'", "no budget named 'x'"),
        (
            "Ledger.create: a budget named 'x' exists already; open it with Ledger.open",
            "a budget named 'x' exists already",
        ),
        ("Session.release_rows: sql must be a str", "sql must be a str"),
        (
            "resize refused (data_modifying): DELETE modifies data",
            "refused (data_modifying): DELETE modifies data",
        ),
        (
            "privacy budget exceeded: release would cost",
            "privacy budget exceeded: release would cost",
        ),
    ],
)
def test_messages_lose_their_python_names(message, plain):
    assert _cli._plain(message) == plain


@pytest.mark.parametrize(
    "args",
    [
        ("release", *RELEASE, "SELECT 1"),
        ("count", *RELEASE, "SELECT 1"),
        ("budget", "show", "books"),
        ("budget", "list"),
        ("budget", "cost", "--epsilon", "1", "--delta", "1e-5", "--ledger", "books"),
    ],
)
def test_an_unreachable_server_is_one_line_with_status_1(tmp_path, args, capsys, monkeypatch):
    pytest.importorskip("psycopg")
    env = {"PGHOST": str(tmp_path), "PGPORT": "1", "PGDATABASE": "none", "PGUSER": "none"}
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    status, out, err = run_main(capsys, *args)
    assert (status, out) == (1, "")
    assert err.startswith(f"{PROG}: cannot connect to ")
    assert err.endswith("; nothing charged\n") and err.count("\n") == 1


def test_a_cost_preview_needs_no_server(capsys, monkeypatch):
    monkeypatch.setattr(_cli, "_connect", lambda *a: pytest.fail("connected"))
    assert run_main(capsys, "budget", "cost", "--epsilon", "0.1", "--delta", "1e-7") == (
        0,
        "a release would be charged epsilon 0.1, delta 0.0000001002\n",
        "",
    )


def test_without_psycopg_the_command_line_says_what_to_install():
    prelude = (
        "import runpy, sys; sys.modules['psycopg'] = None; "
        "sys.argv = ['ruvadarada_sql', *sys.argv[1:]]; "
        "runpy.run_module('ruvadarada_sql', run_name='__main__', alter_sys=True)"
    )
    result = run_cli("count", *RELEASE, "SELECT 1", prelude=prelude)
    assert result.returncode == 1
    assert result.stderr == (
        f"{PROG}: the command line needs psycopg 3: install the postgres extra "
        "(pip install '.[postgres]' in a clone, or the wheel with [postgres])\n"
    )


def test_ctrl_c_while_reading_the_query_is_one_line():
    process = subprocess.Popen(
        [sys.executable, "-m", "ruvadarada_sql", "count", *RELEASE, "-"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Wait until it blocks reading standard input (its stdin pipe open,
        # state S), well after Python installed its SIGINT handler.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(f"/proc/{process.pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{process.pid}/wchan") as wchan:
                waiting = wchan.read()
            if state == "S" and "pipe" in waiting:
                break
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        process.kill()
    assert (process.returncode, stdout) == (130, "")
    assert stderr == f"{PROG}: interrupted; nothing charged\n"


@pytest.mark.parametrize(
    "charging, cost, error, outcome",
    [
        (False, None, None, "nothing charged"),
        (
            True,
            None,
            rs.BudgetExceededError("release", rs.release_cost(1, 1e-5), ZERO),
            "nothing charged",
        ),
        (
            True,
            None,
            OSError("connection lost during the commit"),
            "the charge may or may not have been recorded",
        ),
        (True, None, None, "the charge may or may not have been recorded"),
        (False, rs.release_cost(1, 1e-5), ValueError("x"), "charged epsilon 1, delta 0.00001128"),
    ],
)
def test_each_error_says_whether_it_charged(charging, cost, error, outcome):
    tally = _cli._Tally()
    tally.charging, tally.cost = charging, cost
    assert tally.outcome(error) == outcome


def test_ledger_names_are_checked_as_a_ledger_checks_them():
    from ruvadarada_sql import _ledger

    longest = "n" * _cli.LEDGER_NAME_MAX
    assert _cli._ledger_name(longest) == _ledger._name("t", longest) == longest
    with pytest.raises(ValueError):
        _ledger._name("t", longest + "n")


def test_create_options_make_the_policy_and_show_prints_them_back():
    parser = _cli._parser(PROG)
    options = [
        *("--protect", "public.orders:customer_id:10", "--protect", "sales.a:b:c:1"),
        *("--public", "public.region,public.nation", "--public", "public.tags"),
        *("--statement-timeout-ms", "250"),
    ]
    args = parser.parse_args([*CREATE, *options])
    _cli._check(parser, args)
    # A table name may hold a colon: the unit column and K are the last two parts.
    assert args.policy == rs.Policy(
        {"public.orders": rs.Unit("customer_id", 10), "sales.a:b": rs.Unit("c", 1)},
        ("public.nation", "public.region", "public.tags"),
        statement_timeout_ms=250,
    )
    again = parser.parse_args([*CREATE, *shlex.split(_cli._policy_text(args.policy))])
    _cli._check(parser, again)
    assert again.policy == args.policy
    plain = parser.parse_args([*CREATE, *PROTECT])
    _cli._check(parser, plain)
    assert plain.policy == rs.Policy({"public.orders": rs.Unit("customer_id", 10)})
    assert _cli._policy_text(None) == "none"
    none = parser.parse_args(list(CREATE))
    _cli._check(parser, none)
    assert none.policy is None


def doc_commands(page):
    """Every command line a page shows in its code blocks: ``ruvadarada ...``,
    ``python -m ruvadarada_sql ...`` and an ssh forced command, continuation
    lines joined, comments and redirections dropped."""
    text = (ROOT / page).read_text(encoding="utf-8")
    commands = []
    for block in re.findall(r"```(?:sh|text)\n(.*?)```", text, flags=re.S):
        for line in block.replace("\\\n", " ").splitlines():
            forced = re.search(r'command="([^"]*)"', line)
            line = forced[1] if forced else line
            if "ruvadarada" not in line:
                continue
            words = shlex.split(line, comments=True)
            for start, word in enumerate(words):
                if word.endswith("/ruvadarada") or word == "ruvadarada":
                    words = words[start + 1 :]
                    break
                if word == "-m" and words[start + 1 : start + 2] == ["ruvadarada_sql"]:
                    words = words[start + 2 :]
                    break
            else:
                continue
            cut = [i for i, word in enumerate(words) if word in ("<", ">", "|")]
            commands.append(words[: cut[0]] if cut else words)
    return commands


@pytest.mark.parametrize("page", ["docs/session.md", "docs/budget.md"])
def test_every_command_the_docs_show_is_one_the_command_line_takes(page, capsys):
    commands = doc_commands(page)
    assert commands, page
    parser = _cli._parser(PROG)
    for words in commands:
        try:
            args = parser.parse_args(words)
            _cli._check(parser, args)
        except SystemExit:
            pytest.fail(f"{page}: {shlex.join(words)}: {capsys.readouterr().err}")
    if page == "docs/session.md":
        # The forced command of the policy road reads the statement from
        # standard input, with epsilon and delta fixed.
        forced = [words for words in commands if words[0] == "count" and words[-1] == "-"]
        assert any("--ledger-dbname" in words and "--epsilon" in words for words in forced)
        creates = [words for words in commands if words[:2] == ["budget", "create"]]
        assert any("--protect" in words for words in creates)
        assert any("--composition" in words for words in creates)
