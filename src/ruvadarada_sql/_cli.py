"""The command line: ``ruvadarada`` (or ``python -m ruvadarada_sql``).

    release -d DB --ledger NAME --epsilon E --delta D [--format tsv|csv|json] SQL | -f FILE | -
    count   -d DB --ledger NAME --epsilon E --delta D SQL | -f FILE | -
    budget create NAME --epsilon E --delta D [--composition basic|adaptive [--reserve R]]
                  [--protect SCHEMA.TABLE:COLUMN:K ... --public SCHEMA.T,...
                   --statement-timeout-ms N]
    budget show NAME [--epsilon E --delta D [--sensitivity S]] [--format text|json]
    budget clear NAME
    budget list [--format text|json]
    budget cost --epsilon E --delta D [--ledger NAME [SQL | -f FILE | -]]

A connection is what ``-d``/``--dbname`` says, as psql reads it (a database
name, a connection string or URI, ``service=NAME``), on top of libpq's
environment (PGHOST, PGDATABASE, PGUSER, ..., PGPASSFILE) and service file
(``--service``); there is no option for a password. The ledger is reached
through exactly the query's connection unless ``--ledger-dbname`` or
``--ledger-service`` says otherwise. A release always names a ledger: a
budget kept in memory would start afresh with every run.

A ledger made with a policy (``budget create --protect ...``) runs only
``count``, on the policy road: a statement of the policy's grammar, charged
at its sensitivity K; a failure after the charge prints one fixed line and
the charge, never anything the server said.

Every value is checked before anything connects. Errors are one line on
stderr (PostgreSQL's hint on a second), saying whether the budget was
charged: exit status 2 for a wrong command line or a value out of range, 1
for a refusal, a failure or a server that cannot be reached, 130 after
Ctrl-C.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import re
import shlex
import sys
from collections.abc import Iterable, Sequence
from decimal import Decimal
from importlib.metadata import PackageNotFoundError, version
from typing import IO, TYPE_CHECKING, Any, NoReturn

# The package's public names, wherever inside it they live.
from . import (
    BudgetExceededError,
    Ledger,
    Policy,
    PolicyRefusal,
    ReleaseFailed,
    Unit,
    release_cost,
)
from ._connection import guard
from ._parameters import COMPOSITIONS, argument, total
from ._parameters import composition as check_composition
from ._policy._types import MAX_ROWS, MAX_TIMEOUT_MS
from ._policy_road import RELEASE_FAILED

if TYPE_CHECKING:
    import psycopg

    from . import Charge, Cost, Fuse

MODULE_PROG = "python -m ruvadarada_sql"
CONSOLE_PROG = "ruvadarada"
FORMATS = ("tsv", "csv", "json")
# How many of a ledger's charges `budget show` lists unless told otherwise.
LAST_CHARGES = 20
_QUIET = logging.NullHandler()
# The longest ledger name a Ledger takes (checked here before connecting).
LEDGER_NAME_MAX = 200


class _Failure(Exception):
    """A refusal, a failure or an unreachable server: exit status 1."""

    def __init__(self, message: str, hint: str | None = None) -> None:
        super().__init__(message)
        self.hint = hint


class _Parser(argparse.ArgumentParser):
    # The program's name in error lines, also those of the subcommands (whose
    # own prog is "PROGRAM COMMAND"); each run sets it on a subclass.
    top = MODULE_PROG

    def error(self, message: str) -> NoReturn:
        # One line, no usage block: the usage is one --help away.
        self.exit(2, f"{self.top}: {_one_line(message)} (see --help)\n")


def _one_line(text: str) -> str:
    """A message on one line: control characters (a line break in a value
    the message quotes) shown as escapes, never acted on."""
    return re.sub(
        r"[\x00-\x1f\x7f]",
        lambda m: {"\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(m[0], f"\\x{ord(m[0]):02x}"),
        text.strip(),
    )


# --------------------------------------------------------------------------
# values, checked before connecting


# argparse types that check a value as every entry point checks it.
_epsilon = argument("epsilon")
_delta = argument("delta")
_sensitivity = argument("sensitivity")
_total_epsilon = argument("epsilon", total=True)
_total_delta = argument("delta", total=True)


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be >= 0, not {text}")
    return value


def _utf8(text: str) -> str:
    # A byte that is not UTF-8 reaches Python as a lone surrogate, which
    # nothing can send to the server: refused here, before connecting.
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise argparse.ArgumentTypeError("must be valid UTF-8") from None
    return text


def _label(text: str) -> str:
    if not _utf8(text).strip():
        raise argparse.ArgumentTypeError("must not be empty")
    return text


def _ledger_name(text: str) -> str:
    # As Ledger checks it, but before anything connects.
    if not _utf8(text) or len(text) > LEDGER_NAME_MAX or "\x00" in text:
        raise argparse.ArgumentTypeError(f"must be 1 to {LEDGER_NAME_MAX} characters")
    return text


_reserve = argument("reserve", total=True)


def _protected(text: str) -> tuple[str, Unit]:
    """``SCHEMA.TABLE:COLUMN:K``: a protected table, its unit column and k."""
    parts = text.rsplit(":", 2)
    if len(parts) != 3 or not all(parts):
        raise argparse.ArgumentTypeError(f"expected SCHEMA.TABLE:COLUMN:K, not {text!r}")
    table, column, k = parts
    try:
        rows = int(k)
    except ValueError:
        raise argparse.ArgumentTypeError(f"K must be a whole number, not {k!r}") from None
    try:
        unit = Unit(column, max_rows=rows)
        # The table's name is checked as the policy checks it.
        Policy({table: unit})
    except PolicyRefusal as exc:
        raise argparse.ArgumentTypeError(_plain(exc.detail)) from None
    return table, unit


def _public(text: str) -> list[str]:
    """``SCHEMA.T1,SCHEMA.T2``: public tables."""
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected SCHEMA.TABLE[,SCHEMA.TABLE...], not {text!r}")
    return names


def _timeout_ms(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 1 <= value <= MAX_TIMEOUT_MS:
        raise argparse.ArgumentTypeError(f"must be 1 to {MAX_TIMEOUT_MS} ms, not {text}")
    return value


_PYTHON_NAME = re.compile(r"^[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*: ")


def _plain(message: str) -> str:
    """A message of the package without the Python names it starts with
    (``Ledger.open: ``, ``release_cost: ``) or points to."""
    message = _PYTHON_NAME.sub("", message.strip(), count=1)
    message = message.replace("; open it with Ledger.open", "")
    return re.sub(r"^resize refused \(", "refused (", message)


# --------------------------------------------------------------------------
# the parser


def _parser(prog: str) -> argparse.ArgumentParser:
    # Subparsers are made of the parser's own class, and so share its name.
    parser_class: type[_Parser] = type("_Parser", (_Parser,), {"top": prog})
    parser = parser_class(
        prog=prog,
        description="Differentially private releases from PostgreSQL, paid from a ledger. "
        "Connections are what -d says, as psql reads it, on top of libpq's environment "
        "(PGHOST, PGDATABASE, PGUSER, PGPASSFILE, ...) and its service file.",
        epilog="Exit status: 0 done, 1 refused or failed (the message says whether the "
        "budget was charged), 2 a wrong command line or a value out of range, 130 "
        "interrupted.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def connection_options(sub: argparse.ArgumentParser) -> None:
        sub.add_argument(
            "-d",
            "--dbname",
            type=_utf8,
            metavar="DBNAME",
            help="the database: a name, or a connection string or URI as psql takes it "
            "(host=... dbname=..., postgresql://..., service=NAME); default: libpq's "
            "environment",
        )
        sub.add_argument(
            "--service",
            type=_utf8,
            metavar="NAME",
            help="libpq service of the database (pg_service.conf)",
        )

    def ledger_options(sub: argparse.ArgumentParser, required: bool) -> None:
        sub.add_argument(
            "--ledger",
            metavar="NAME",
            type=_ledger_name,
            required=required,
            help="the ledger that pays the release" if required else "a ledger to check against",
        )
        sub.add_argument(
            "--ledger-dbname",
            type=_utf8,
            metavar="DBNAME",
            help="the ledger's database, as -d (default: exactly the query's connection)",
        )
        sub.add_argument(
            "--ledger-service",
            type=_utf8,
            metavar="NAME",
            help="libpq service of the ledger's database (default: the query's connection)",
        )

    def cost_options(sub: argparse.ArgumentParser, what: str, required: bool = True) -> None:
        sub.add_argument("--epsilon", type=_epsilon, required=required, help=f"{what}'s epsilon")
        sub.add_argument("--delta", type=_delta, required=required, help=f"{what}'s delta")
        sub.add_argument(
            "--sensitivity",
            type=_sensitivity,
            help="how many result rows one person can add or remove: 1 to 10000 (default 1; "
            "refused for a ledger with a policy, whose sensitivity is the statement's K)",
        )

    def query_options(sub: argparse.ArgumentParser, help_sql: str) -> None:
        sub.add_argument(
            "-f",
            "--file",
            metavar="FILE",
            help="read the query from FILE ('-': standard input)",
        )
        sub.add_argument("sql", nargs="?", metavar="SQL", help=help_sql)

    def release_options(sub: argparse.ArgumentParser) -> None:
        connection_options(sub)
        ledger_options(sub, required=True)
        cost_options(sub, "the release")
        sub.add_argument(
            "--what",
            type=_label,
            metavar="LABEL",
            help="the label of the charge in the ledger (default: the command's name)",
        )
        query_options(
            sub,
            "one query (SELECT, VALUES, TABLE, WITH ... SELECT; under a ledger's policy, "
            "one SELECT of the policy's grammar); '-' reads it from standard input",
        )

    release = commands.add_parser(
        "release",
        help="run a query bounded by a noisy row count; print its rows, streamed, and the spend",
        description="Run one query bounded by its true row count plus noise, after charging "
        "the ledger. The rows go to standard output as they arrive, their values in "
        "PostgreSQL's text forms; the noisy limit and the spend go to standard error.",
    )
    release_options(release)
    release.add_argument(
        "--format",
        choices=FORMATS,
        default="tsv",
        help="tsv: a header line, then tab-separated values escaped as COPY escapes them "
        "(\\N for NULL, \\t, \\n, \\r, \\\\); csv: as COPY's CSV with a header (NULL "
        'empty, an empty string ""); json: one object {"columns": [...], "rows": '
        "[[...], ...]} with null for NULL (default tsv)",
    )
    release.epilog = "Refused, with nothing charged, on a ledger that keeps a policy."
    count = commands.add_parser(
        "count",
        help="print only a query's noisy row count, and the spend",
        description="Print a query's noisy row count (its true count plus noise), the one "
        "output that is private for anyone to see, after charging the ledger. On a ledger "
        "that keeps a policy the statement must be of the policy's grammar (checked before "
        "anything reaches the server; a refusal charges nothing), the count is of rows, at "
        "most K per unit, and the charge is at sensitivity K; a failure after the charge "
        "prints one fixed line and the charge, and stops the ledger's counts until its "
        "owner runs 'budget clear'.",
    )
    release_options(count)

    budget = commands.add_parser(
        "budget", help="create, show, clear, list ledgers; preview a charge"
    )
    actions = budget.add_subparsers(dest="action", required=True, metavar="ACTION")
    create = actions.add_parser(
        "create",
        help="create a ledger with a total budget, its composition rule and its policy",
        description="Create a ledger: its total, the rule that holds its releases to the "
        "total (fixed for its life) and, with --protect, the policy every count on it "
        "enforces (kept with the ledger; its tables must exist in the database connected "
        "to, which is the data's).",
    )
    create.add_argument("name", type=_ledger_name, help="the ledger's name")
    create.add_argument("--epsilon", type=_total_epsilon, required=True, help="total epsilon")
    create.add_argument("--delta", type=_total_delta, required=True, help="total delta")
    create.add_argument(
        "--composition",
        choices=COMPOSITIONS,
        default="basic",
        help="basic: the releases' epsilons and deltas add up (default); adaptive: the fully "
        "adaptive filter, sqrt(2 ln(1/reserve) sum eps_i^2) + sum eps_i^2 / 2 <= epsilon, "
        "better for many small releases (needs delta > 0)",
    )
    create.add_argument(
        "--reserve",
        type=_reserve,
        metavar="R",
        help="adaptive only: the part of delta kept for the composition, in (0, delta) "
        "(default delta / 2)",
    )
    create.add_argument(
        "--protect",
        type=_protected,
        action="append",
        metavar="SCHEMA.TABLE:COLUMN:K",
        help="a protected table of the policy, its privacy-unit column (NOT NULL, naming the "
        f"person a row belongs to) and K, the most rows per unit that count (1 to {MAX_ROWS}); "
        "repeat for each table. Any --protect makes the ledger's policy",
    )
    create.add_argument(
        "--public",
        type=_public,
        action="append",
        metavar="SCHEMA.T1,SCHEMA.T2",
        help="the policy's public tables, joined only on a unique key (needs --protect)",
    )
    create.add_argument(
        "--statement-timeout-ms",
        type=_timeout_ms,
        metavar="N",
        help=f"the policy's statement timeout of every count, 1 to {MAX_TIMEOUT_MS} "
        "(default 5000; needs --protect)",
    )
    connection_options(create)
    show = actions.add_parser(
        "show",
        help="print a ledger's total, rule, policy, fuse, spend and last charges",
        description="Print a ledger's total, composition rule (and reserve), spend, policy "
        "(or none), fuse (none, or when a count failed after its charge) and last charges; "
        "with --epsilon and --delta also how many more releases of those parameters fit.",
    )
    show.add_argument("name", type=_ledger_name, help="the ledger's name")
    cost_options(show, "the releases to fit", required=False)
    show.add_argument(
        "--last",
        type=_count,
        default=LAST_CHARGES,
        metavar="N",
        help=f"how many of the last charges to list (default {LAST_CHARGES}; 0: all)",
    )
    show.add_argument("--format", choices=("text", "json"), default="text", help="default text")
    connection_options(show)
    clear = actions.add_parser(
        "clear",
        help="clear a ledger's fuse (its owner's action), so that its policy counts run again",
        description="Clear the fuse a count blew when it failed after its charge (read the "
        "server's log first), and print whether it was blown. Only the ledger's owner may.",
    )
    clear.add_argument("name", type=_ledger_name, help="the ledger's name")
    connection_options(clear)
    listing = actions.add_parser("list", help="list the ledgers of a database with their spend")
    listing.add_argument("--format", choices=("text", "json"), default="text", help="default text")
    connection_options(listing)
    cost = actions.add_parser(
        "cost",
        help="what a release would be charged, and whether a ledger can pay it; charges nothing",
        description="What a release of these parameters would be charged; with --ledger also "
        "the ledger's remaining budget and how many such releases fit. A ledger that keeps a "
        "policy charges a count at the statement's sensitivity K: give the statement (SQL, "
        "-f FILE or -), which is checked against the policy on the data's connection (-d), "
        "and no --sensitivity. Charges nothing, and connects to nothing without --ledger.",
    )
    cost_options(cost, "the release")
    cost.add_argument("--format", choices=("text", "json"), default="text", help="default text")
    connection_options(cost)
    ledger_options(cost, required=False)
    query_options(
        cost,
        "for a ledger with a policy: the statement whose charge to preview; '-' reads "
        "it from standard input",
    )
    return parser


def _version() -> str:
    try:
        return version("talvex-ruvadarada")
    except PackageNotFoundError:
        return "unknown (not installed)"


def _check(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """What the parser's types cannot see alone, before anything connects."""
    if hasattr(args, "sql"):
        if args.file is not None and args.sql is not None:
            parser.error("give the query either as SQL or with -f, not both")
        if args.command == "budget":
            if (args.file is not None or args.sql is not None) and args.ledger is None:
                parser.error("a statement is for a ledger that keeps a policy: give --ledger")
        elif args.file is None and args.sql is None:
            parser.error("the query is missing: give SQL, -f FILE or - for standard input")
    if hasattr(args, "sensitivity"):
        if (args.epsilon is None) != (args.delta is None):
            parser.error("give --epsilon and --delta together")
        if args.epsilon is None and args.sensitivity is not None:
            parser.error("--sensitivity needs --epsilon and --delta")
        if args.epsilon is not None:
            try:
                release_cost(args.epsilon, args.delta, _sensitivity_or_one(args))
            except (ValueError, OverflowError) as exc:
                parser.error(_plain(str(exc)))
    if args.command == "budget" and args.action == "create":
        try:
            whole = total("Ledger.create", args.epsilon, args.delta)
            check_composition("Ledger.create", args.composition, whole, args.reserve)
        except ValueError as exc:
            message = _plain(str(exc)).replace("composition='adaptive'", "--composition adaptive")
            if message.startswith("reserve "):
                message = f"argument --reserve: {message}"
            parser.error(message)
        args.policy = _policy(parser, args)


def _sensitivity_or_one(args: argparse.Namespace) -> float:
    return 1.0 if args.sensitivity is None else float(args.sensitivity)


def _policy(parser: argparse.ArgumentParser, args: argparse.Namespace) -> Policy | None:
    """The policy ``budget create``'s options describe, or None."""
    if not args.protect:
        if args.public or args.statement_timeout_ms is not None:
            parser.error("--public and --statement-timeout-ms belong to a policy: give --protect")
        return None
    protected: dict[str, Unit] = {}
    for table, unit in args.protect:
        if table in protected:
            parser.error(f"argument --protect: {table} is protected twice")
        protected[table] = unit
    public = [name for names in args.public or () for name in names]
    options: dict[str, Any] = {}
    if args.statement_timeout_ms is not None:
        options["statement_timeout_ms"] = args.statement_timeout_ms
    try:
        return Policy(protected, tuple(public), **options)
    except PolicyRefusal as exc:
        parser.error(_plain(exc.detail))


def _query_text(parser: argparse.ArgumentParser, args: argparse.Namespace) -> str | None:
    source = args.file if args.file is not None else args.sql
    if source is None:
        return None
    if args.file is None and source != "-":
        return str(source)
    try:
        if source == "-":
            return sys.stdin.read()
        with open(source, encoding="utf-8") as handle:
            return handle.read()
    except (OSError, UnicodeDecodeError) as exc:
        where = "standard input" if source == "-" else source
        parser.error(f"cannot read the query from {where}: {_exception_text(exc)}")


def _exception_text(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


# --------------------------------------------------------------------------
# connections


def _conninfo(dbname: str | None, service: str | None) -> str:
    """A connection string as psql reads -d: a connection string or URI as it
    is, anything else as a database name."""
    from psycopg.conninfo import make_conninfo

    if dbname is None:
        base = ""
    elif "=" in dbname or re.match(r"postgres(ql)?://", dbname):
        base = dbname
    else:
        base = make_conninfo(dbname=dbname)
    return make_conninfo(base, service=service) if service is not None else base


def _connect(conninfo: str, what: str) -> psycopg.Connection[Any]:
    import psycopg

    try:
        return psycopg.connect(conninfo, autocommit=True, connect_timeout=10)
    except psycopg.Error as exc:
        raise _Failure(f"cannot connect to {what}: {_first_line(exc)}; nothing charged") from None


def _psycopg_needed() -> None:
    try:
        import psycopg  # noqa: F401
    except ModuleNotFoundError:
        raise _Failure(
            "the command line needs psycopg 3: install the postgres extra "
            "(pip install '.[postgres]' in a clone, or the wheel with [postgres])"
        ) from None


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _text_results(connection: psycopg.Connection[Any]) -> None:
    """Values as the server writes them (its text forms): every built-in
    type, arrays included, is loaded as its text; types the driver does not
    know arrive as text anyway."""
    from psycopg import postgres
    from psycopg.adapt import Loader

    class _Text(Loader):
        def load(self, data: Any) -> str:
            return bytes(data).decode("utf-8")

    for info in postgres.types:
        for oid in (info.oid, getattr(info, "array_oid", 0)):
            if oid:
                connection.adapters.register_loader(oid, _Text)


# --------------------------------------------------------------------------
# output


def _amount(cost: Cost) -> str:
    # Exact decimals, without exponents or trailing zeros.
    return f"epsilon {_decimal(cost.epsilon)}, delta {_decimal(cost.delta)}"


def _decimal(value: Decimal) -> str:
    return f"{value.normalize():f}"


def _cost_json(cost: Cost) -> dict[str, str]:
    return {"epsilon": _decimal(cost.epsilon), "delta": _decimal(cost.delta)}


def _spend(ledger: Ledger, charged: Cost) -> str:
    return (
        f"charged {_amount(charged)}; ledger {ledger.name}: spent {_amount(ledger.spent)} "
        f"of {_amount(ledger.total)}, remaining {_amount(ledger.remaining)}"
    )


def _text(value: object) -> str | None:
    if value is None:
        return None
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).decode("utf-8")
    return str(value)


_TSV_ESCAPES = {
    "\\": "\\\\",
    "\b": "\\b",
    "\f": "\\f",
    "\n": "\\n",
    "\r": "\\r",
    "\t": "\\t",
    "\v": "\\v",
}
_TSV_SPECIAL = re.compile(r"[\\\b\f\n\r\t\v]")
# On a terminal, the other control characters are shown as \xHH (which COPY
# FROM reads back as the byte), so that a value cannot drive the terminal.
_TERMINAL_SPECIAL = re.compile(r"[\\\x00-\x1f\x7f]")


def _tsv_cell(value: str | None, terminal: bool) -> str:
    if value is None:
        return "\\N"
    pattern = _TERMINAL_SPECIAL if terminal else _TSV_SPECIAL
    return pattern.sub(lambda m: _TSV_ESCAPES.get(m[0], f"\\x{ord(m[0]):02x}"), value)


def _csv_cell(value: str | None, alone: bool = False) -> str:
    """A value as COPY's CSV writes it; ``alone``: the row's only value,
    where COPY also quotes its end marker \\."""
    if value is None:
        return ""
    if value == "" or (alone and value == "\\.") or re.search(r'[,"\r\n]', value):
        return '"' + value.replace('"', '""') + '"'
    return value


class _Writer:
    """Rows to standard output in one format, as they arrive."""

    def __init__(self, out: IO[str], fmt: str) -> None:
        self.out = out
        self.fmt = fmt
        self.terminal = fmt == "tsv" and out.isatty()
        self.rows = 0

    def header(self, columns: Sequence[str]) -> None:
        if self.fmt == "json":
            self.out.write('{"columns": ' + json.dumps(list(columns)) + ', "rows": [')
        else:
            self._line(list(columns))

    def row(self, values: Iterable[object]) -> None:
        cells = [_text(value) for value in values]
        if self.fmt == "json":
            self.out.write(("\n" if self.rows == 0 else ",\n") + json.dumps(cells))
        else:
            self._line(cells)
        self.rows += 1

    def end(self) -> None:
        if self.fmt == "json":
            self.out.write(("\n" if self.rows else "") + "]}\n")
        self.out.flush()

    def _line(self, cells: Sequence[str | None]) -> None:
        if self.fmt == "csv":
            alone = len(cells) == 1
            self.out.write(",".join(_csv_cell(cell, alone) for cell in cells) + "\n")
        else:
            self.out.write("\t".join(_tsv_cell(cell, self.terminal) for cell in cells) + "\n")


# --------------------------------------------------------------------------
# commands


class _Tally:
    """Whether this run charged the ledger, for the error line."""

    def __init__(self) -> None:
        self.charging = False
        self.cost: Cost | None = None
        self.ledger: Ledger | None = None
        # Set once the ledger is known to keep a policy: from then on no
        # error line carries anything the server said.
        self.policy = False

    def outcome(self, exc: BaseException | None = None) -> str:
        if self.cost is not None:
            return f"charged {_amount(self.cost)}"
        if self.charging and not isinstance(exc, BudgetExceededError):
            # The charge was under way: its commit may have reached the disk.
            return "the charge may or may not have been recorded"
        return "nothing charged"


def _watched(tally: _Tally) -> type[Ledger]:
    """A Ledger that tells the tally when it was charged."""

    class _Watched(Ledger):
        # Every charge of a ledger, whatever the call, goes through here.
        def _charge_cost(self, *args: Any, **kwargs: Any) -> Charge:
            tally.charging = True
            charge = super()._charge_cost(*args, **kwargs)
            tally.cost = charge.cost
            tally.charging = False
            return charge

    return _Watched


def _release(args: argparse.Namespace, sql: str, tally: _Tally, out: IO[str]) -> None:
    from ._session import Session

    conninfo = _conninfo(args.dbname, args.service)
    if args.ledger_dbname is None and args.ledger_service is None:
        ledger_conninfo = conninfo
    else:
        ledger_conninfo = _conninfo(args.ledger_dbname, args.ledger_service)
    with (
        _connect(conninfo, "the database") as connection,
        _connect(ledger_conninfo, "the ledger's database") as books,
    ):
        guard(connection, "database")
        ledger = _watched(tally).open(books, args.ledger)
        tally.ledger = ledger
        session = Session(connection, ledger)
        if session.policy is not None:
            tally.policy = True
            if args.command == "release":
                raise _Failure(
                    f"ledger {ledger.name} keeps a policy: release is refused under it, only "
                    "count runs; nothing charged"
                )
        parameters: dict[str, Any] = {"epsilon": args.epsilon, "delta": args.delta}
        if args.sensitivity is not None:
            # Under a policy a sensitivity given is refused, not ignored.
            parameters["sensitivity"] = args.sensitivity
        if args.what is not None:
            parameters["what"] = args.what
        if args.command == "count":
            noisy = session.release_count(sql, **parameters)
            out.write(f"{noisy}\n")
            out.flush()
            assert tally.cost is not None
            print(_spend(ledger, tally.cost), file=sys.stderr)
            return
        _text_results(connection)
        writer = _Writer(out, args.format)
        with session.release_rows(sql, **parameters) as release:
            writer.header(release.columns)
            for row in release:
                writer.row(row)
            writer.end()
            limit, cost = release.limit, release.cost
        print(f"limit {limit}; " + _spend(ledger, cost), file=sys.stderr)


def _charges(ledger: Ledger, last: int) -> tuple[tuple[Charge, ...], int]:
    history = ledger.history
    shown = history if last == 0 else history[-last:]
    return shown, len(history)


def _summary(ledger: Ledger) -> dict[str, Any]:
    return {
        "name": ledger.name,
        "total": _cost_json(ledger.total),
        "composition": ledger.composition,
        "reserve": _decimal(ledger.reserve) if ledger.composition == "adaptive" else None,
        "spent": _cost_json(ledger.spent),
        "remaining": _cost_json(ledger.remaining),
    }


def _summary_line(ledger: Ledger) -> str:
    return (
        f"ledger {ledger.name}: total {_amount(ledger.total)}; spent "
        f"{_amount(ledger.spent)}; remaining {_amount(ledger.remaining)}"
    )


def _rule_text(ledger: Ledger) -> str:
    if ledger.composition == "adaptive":
        return f"adaptive, reserve {_decimal(ledger.reserve)}"
    return "basic"


def _policy_text(policy: Policy | None) -> str:
    """The policy as the options of ``budget create`` that make it."""
    if policy is None:
        return "none"
    words = [
        f"--protect {shlex.quote(f'{name}:{unit.column}:{unit.max_rows}')}"
        for name, unit in policy.protected.items()
    ]
    if policy.public:
        words.append(f"--public {shlex.quote(','.join(policy.public))}")
    words.append(f"--statement-timeout-ms {policy.statement_timeout_ms}")
    return " ".join(words)


def _fuse_text(fuse: Fuse | None) -> str:
    if fuse is None:
        return "none"
    return f"blown {fuse.blown_at:%Y-%m-%d %H:%M:%S} UTC ({fuse.reason})"


def _parameters_text(args: argparse.Namespace) -> str:
    text = f"epsilon {args.epsilon!r}, delta {args.delta!r}"
    if args.sensitivity is not None:
        text += f", sensitivity {args.sensitivity!r}"
    return text


def _fits_json(args: argparse.Namespace, releases: int) -> dict[str, Any]:
    return {
        "epsilon": args.epsilon,
        "delta": args.delta,
        "sensitivity": _sensitivity_or_one(args),
        "releases": releases,
    }


def _show(args: argparse.Namespace, ledger: Ledger, out: IO[str]) -> None:
    shown, total = _charges(ledger, args.last)
    policy, fuse = ledger.policy, ledger.fuse
    fits = None
    if args.epsilon is not None:
        fits = ledger.fits(args.epsilon, args.delta, _sensitivity_or_one(args))
    if args.format == "json":
        document = _summary(ledger)
        document["policy"] = None if policy is None else json.loads(policy.to_json())
        document["fuse"] = (
            None if fuse is None else {"blown_at": fuse.blown_at.isoformat(), "reason": fuse.reason}
        )
        if fits is not None:
            document["fits"] = _fits_json(args, fits)
        document["charges"] = [
            {
                "at": charge.at.isoformat(),
                "what": charge.what,
                **_cost_json(charge.cost),
                "statement_sha256": charge.statement_hash,
            }
            for charge in shown
        ]
        document["charges_total"] = total
        out.write(json.dumps(document, indent=2) + "\n")
        return
    out.write(_summary_line(ledger) + "\n")
    out.write(f"  composition: {_rule_text(ledger)}\n")
    out.write(f"  policy: {_one_line(_policy_text(policy))}\n")
    out.write(f"  fuse: {_fuse_text(fuse)}\n")
    if fits is not None:
        out.write(f"  fits: {fits} more releases of {_parameters_text(args)}\n")
    if len(shown) < total:
        out.write(f"  the last {len(shown)} of {total} charges:\n")
    for charge in shown:
        out.write(
            f"  {charge.at:%Y-%m-%d %H:%M:%S} UTC  {_one_line(charge.what)}: "
            f"{_amount(charge.cost)}\n"
        )


def _budget(args: argparse.Namespace, sql: str | None, tally: _Tally, out: IO[str]) -> None:
    if args.action == "cost" and args.ledger is None:
        _cost(args, None, out)
        return
    if args.action == "cost" and (args.ledger_dbname or args.ledger_service):
        conninfo = _conninfo(args.ledger_dbname, args.ledger_service)
    else:
        conninfo = _conninfo(args.dbname, args.service)
    with _connect(conninfo, "the ledger's database") as books:
        if args.action == "create":
            options: dict[str, Any] = {"composition": args.composition, "policy": args.policy}
            if args.reserve is not None:
                options["reserve"] = args.reserve
            ledger = Ledger.create(books, args.name, args.epsilon, args.delta, **options)
            line = f"ledger {ledger.name}: total {_amount(ledger.total)}"
            if ledger.composition != "basic":
                line += f"; composition {_rule_text(ledger)}"
            out.write(line + "\n")
            if args.policy is not None:
                out.write(f"  policy: {_one_line(_policy_text(args.policy))}\n")
        elif args.action == "cost":
            _cost(args, Ledger.open(books, args.ledger), out, sql, tally)
        elif args.action == "clear":
            ledger = Ledger.open(books, args.name)
            if ledger.clear_fuse():
                out.write(f"ledger {ledger.name}: the fuse was blown; cleared\n")
            else:
                out.write(f"ledger {ledger.name}: the fuse was not blown\n")
        elif args.action == "list":
            ledgers = [Ledger.open(books, name) for name in Ledger.names(books)]
            if args.format == "json":
                out.write(json.dumps([_summary(ledger) for ledger in ledgers], indent=2) + "\n")
            else:
                out.writelines(_summary_line(ledger) + "\n" for ledger in ledgers)
        else:
            _show(args, Ledger.open(books, args.name), out)
        out.flush()


def _cost(
    args: argparse.Namespace,
    ledger: Ledger | None,
    out: IO[str],
    sql: str | None = None,
    tally: _Tally | None = None,
) -> None:
    policy = None if ledger is None else ledger.policy
    k: int | None = None
    if ledger is not None and policy is not None:
        if tally is not None:
            tally.policy = True
        if sql is None:
            raise _Failure(
                f"ledger {ledger.name} keeps a policy: a count is charged at its statement's "
                "sensitivity K; give the statement (SQL, -f FILE or -); nothing charged"
            )
        if args.sensitivity is not None:
            raise _Failure(
                "refused under a policy: the sensitivity is the statement's K, which the "
                "policy sets; give no --sensitivity; nothing charged"
            )
        cost, k = _policy_cost(args, ledger, sql)
        sensitivity = float(k)
    else:
        if ledger is not None and sql is not None:
            raise _Failure(
                f"ledger {ledger.name} keeps no policy: a statement is not needed, give "
                "--sensitivity instead; nothing charged"
            )
        sensitivity = _sensitivity_or_one(args)
        cost = release_cost(args.epsilon, args.delta, sensitivity)
    fits = None if ledger is None else ledger.fits(args.epsilon, args.delta, sensitivity)
    if args.format == "json":
        document: dict[str, Any] = {"charge": _cost_json(cost)}
        if k is not None:
            document["sensitivity"] = k
        if ledger is not None:
            document.update(ledger=ledger.name, remaining=_cost_json(ledger.remaining), fits=fits)
        out.write(json.dumps(document, indent=2) + "\n")
    else:
        line = f"a release would be charged {_amount(cost)}"
        if k is not None:
            line = f"the count would be charged {_amount(cost)} (sensitivity K = {k})"
        if ledger is not None:
            verdict = f"it fits ({fits} such releases)" if fits else "it does not fit"
            line += f"; ledger {ledger.name}: remaining {_amount(ledger.remaining)}, {verdict}"
        out.write(line + "\n")
    out.flush()


def _policy_cost(args: argparse.Namespace, ledger: Ledger, sql: str) -> tuple[Cost, int]:
    """The charge of a count of ``sql`` under the ledger's policy, and its K:
    the statement checked against the policy on the data's connection, with
    nothing of it sent."""
    from ._session import Session

    with _connect(_conninfo(args.dbname, args.service), "the database") as connection:
        session = Session(connection, ledger)
        policy = session.policy
        assert policy is not None
        return session.cost(args.epsilon, args.delta, sql=sql), policy.sensitivity(sql, connection)


# --------------------------------------------------------------------------
# main


def main(argv: Sequence[str] | None = None, prog: str = MODULE_PROG) -> int:
    """Run the command line; returns the exit status."""
    parser = _parser(prog)
    args = parser.parse_args(argv)
    _check(parser, args)
    sql = _query_text(parser, args) if hasattr(args, "sql") else None
    tally = _Tally()
    # psycopg logs what it cannot report otherwise (a pipeline that ends in
    # an error) as warnings; the error itself is this command's one line.
    logging.getLogger("psycopg").addHandler(_QUIET)

    def fail(message: str, status: int = 1, hint: str | None = None) -> int:
        print(f"{prog}: {_one_line(message)}", file=sys.stderr)
        if hint:
            print(f"HINT:  {_one_line(hint)}", file=sys.stderr)
        return status

    try:
        _psycopg_needed()
        import psycopg

        try:
            if args.command == "budget":
                _budget(args, sql, tally, sys.stdout)
            else:
                assert sql is not None
                _release(args, sql, tally, sys.stdout)
        except ReleaseFailed as exc:
            # Its one fixed line: nothing the server said, whatever failed.
            return fail(f"{RELEASE_FAILED}; charged {_amount(exc.cost)}")
        except psycopg.Error as exc:
            if tally.policy:
                # Under a policy no server text, SQLSTATE or hint reaches
                # the author; the server's log keeps the detail.
                return fail(
                    "the server refused a step of the policy road (its log keeps the "
                    f"detail); {tally.outcome(exc)}"
                )
            diag = getattr(exc, "diag", None)
            primary = diag.message_primary if diag is not None else None
            hint = diag.message_hint if diag is not None else None
            text = primary or _first_line(exc)
            return fail(f"PostgreSQL: {text}; {tally.outcome(exc)}", hint=hint)
        except BudgetExceededError as exc:
            return fail(f"{_plain(str(exc))}; {tally.outcome(exc)}")
        except (ValueError, TypeError, LookupError) as exc:
            # Refusals: an unbounded statement, an unknown ledger
            # (LookupError), a connection the companion cannot use.
            return fail(f"{_plain(_first_line(exc))}; {tally.outcome(exc)}")
        except (RuntimeError, OSError) as exc:
            # Failures of the session or the system (a count the server did
            # not send, a file the output cannot be written to): one line too.
            if isinstance(exc, BrokenPipeError):
                raise
            return fail(f"failed: {_plain(_first_line(exc))}; {tally.outcome(exc)}")
    except _Failure as exc:
        return fail(str(exc), hint=exc.hint)
    except BrokenPipeError:
        # The reader went away (| head): say so once, and send what is still
        # buffered nowhere, so the interpreter's last flush does not fail.
        _silence_stdout()
        return fail(f"standard output was closed; {tally.outcome()}")
    except KeyboardInterrupt:
        return fail(f"interrupted; {tally.outcome()}", status=130)
    return 0


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def console() -> int:
    """The console script ``ruvadarada``."""
    return _guarded(CONSOLE_PROG)


def _guarded(prog: str) -> int:
    """``main``, where Ctrl-C before the command's own handling starts (while
    the arguments are read) is one line too."""
    try:
        return main(prog=prog)
    except KeyboardInterrupt:
        print(f"{prog}: interrupted; nothing charged", file=sys.stderr)
        return 130
