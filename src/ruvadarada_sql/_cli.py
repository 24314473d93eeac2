"""The command line: ``ruvadarada`` (or ``python -m ruvadarada_sql``).

    release -d DB --ledger NAME --epsilon E --delta D [--format tsv|csv|json] SQL | -f FILE | -
    count   -d DB --ledger NAME --epsilon E --delta D SQL | -f FILE | -
    budget create NAME --epsilon E --delta D
    budget show NAME [--format text|json]
    budget list [--format text|json]
    budget cost --epsilon E --delta D [--ledger NAME]

A connection is what ``-d``/``--dbname`` says, as psql reads it (a database
name, a connection string or URI, ``service=NAME``), on top of libpq's
environment (PGHOST, PGDATABASE, PGUSER, ..., PGPASSFILE) and service file
(``--service``); there is no option for a password. The ledger is reached
through exactly the query's connection unless ``--ledger-dbname`` or
``--ledger-service`` says otherwise. A release always names a ledger: a
budget kept in memory would start afresh with every run.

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
import sys
from collections.abc import Iterable, Sequence
from decimal import Decimal
from importlib.metadata import PackageNotFoundError, version
from typing import IO, TYPE_CHECKING, Any, NoReturn

# The package's public names, wherever inside it they live.
from . import BudgetExceededError, Ledger, release_cost
from ._connection import guard
from ._parameters import argument

if TYPE_CHECKING:
    import psycopg

    from . import Charge, Cost

MODULE_PROG = "python -m ruvadarada_sql"
CONSOLE_PROG = "ruvadarada"
FORMATS = ("tsv", "csv", "json")
# How many of a ledger's charges `budget show` lists unless told otherwise.
LAST_CHARGES = 20
_LIST_LEDGERS = "SELECT name FROM ruvadarada_budget.budgets ORDER BY name"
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


def _label(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError("must not be empty")
    return text


def _ledger_name(text: str) -> str:
    # As Ledger checks it, but before anything connects.
    if not text or len(text) > LEDGER_NAME_MAX or "\x00" in text:
        raise argparse.ArgumentTypeError(f"must be 1 to {LEDGER_NAME_MAX} characters")
    return text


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
            metavar="DBNAME",
            help="the database: a name, or a connection string or URI as psql takes it "
            "(host=... dbname=..., postgresql://..., service=NAME); default: libpq's "
            "environment",
        )
        sub.add_argument(
            "--service", metavar="NAME", help="libpq service of the database (pg_service.conf)"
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
            metavar="DBNAME",
            help="the ledger's database, as -d (default: exactly the query's connection)",
        )
        sub.add_argument(
            "--ledger-service",
            metavar="NAME",
            help="libpq service of the ledger's database (default: the query's connection)",
        )

    def cost_options(sub: argparse.ArgumentParser, what: str) -> None:
        sub.add_argument("--epsilon", type=_epsilon, required=True, help=f"{what}'s epsilon")
        sub.add_argument("--delta", type=_delta, required=True, help=f"{what}'s delta")
        sub.add_argument(
            "--sensitivity",
            type=_sensitivity,
            default=1.0,
            help="how many result rows one person can add or remove: 1 to 10000 (default 1)",
        )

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
        sub.add_argument(
            "-f",
            "--file",
            metavar="FILE",
            help="read the query from FILE ('-': standard input)",
        )
        sub.add_argument(
            "sql",
            nargs="?",
            metavar="SQL",
            help="one query (SELECT, VALUES, TABLE, WITH ... SELECT); '-' reads it from "
            "standard input",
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
    count = commands.add_parser(
        "count",
        help="print only a query's noisy row count, and the spend",
        description="Print a query's noisy row count (its true count plus noise), the one "
        "output that is private for anyone to see, after charging the ledger.",
    )
    release_options(count)

    budget = commands.add_parser("budget", help="create, show, list ledgers; preview a charge")
    actions = budget.add_subparsers(dest="action", required=True, metavar="ACTION")
    create = actions.add_parser("create", help="create a ledger with a total budget")
    create.add_argument("name", type=_ledger_name, help="the ledger's name")
    create.add_argument("--epsilon", type=_total_epsilon, required=True, help="total epsilon")
    create.add_argument("--delta", type=_total_delta, required=True, help="total delta")
    connection_options(create)
    show = actions.add_parser("show", help="print a ledger's total, spend and last charges")
    show.add_argument("name", type=_ledger_name, help="the ledger's name")
    show.add_argument(
        "--last",
        type=_count,
        default=LAST_CHARGES,
        metavar="N",
        help=f"how many of the last charges to list (default {LAST_CHARGES}; 0: all)",
    )
    show.add_argument("--format", choices=("text", "json"), default="text", help="default text")
    connection_options(show)
    listing = actions.add_parser("list", help="list the ledgers of a database with their spend")
    listing.add_argument("--format", choices=("text", "json"), default="text", help="default text")
    connection_options(listing)
    cost = actions.add_parser(
        "cost",
        help="what a release would be charged, and whether a ledger can pay it; charges nothing",
    )
    cost_options(cost, "the release")
    cost.add_argument("--format", choices=("text", "json"), default="text", help="default text")
    connection_options(cost)
    ledger_options(cost, required=False)
    return parser


def _version() -> str:
    try:
        return version("talvex-ruvadarada")
    except PackageNotFoundError:
        return "unknown (not installed)"


def _check(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """What the parser's types cannot see alone, before anything connects."""
    if args.command in ("release", "count"):
        if args.file is not None and args.sql is not None:
            parser.error("give the query either as SQL or with -f, not both")
        if args.file is None and args.sql is None:
            parser.error("the query is missing: give SQL, -f FILE or - for standard input")
    if hasattr(args, "sensitivity"):
        try:
            release_cost(args.epsilon, args.delta, args.sensitivity)
        except (ValueError, OverflowError) as exc:
            parser.error(_plain(str(exc)))


def _query_text(parser: argparse.ArgumentParser, args: argparse.Namespace) -> str:
    source = args.file if args.file is not None else args.sql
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
        parameters: dict[str, Any] = {
            "epsilon": args.epsilon,
            "delta": args.delta,
            "sensitivity": args.sensitivity,
        }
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


def _ledger_names(books: psycopg.Connection[Any]) -> list[str]:
    present = books.execute(
        "SELECT to_regclass('ruvadarada_budget.budgets') IS NOT NULL"
    ).fetchone()
    if present is None or not present[0]:
        return []
    return [str(row[0]) for row in books.execute(_LIST_LEDGERS).fetchall()]


def _summary(ledger: Ledger) -> dict[str, Any]:
    return {
        "name": ledger.name,
        "total": _cost_json(ledger.total),
        "spent": _cost_json(ledger.spent),
        "remaining": _cost_json(ledger.remaining),
    }


def _summary_line(ledger: Ledger) -> str:
    return (
        f"ledger {ledger.name}: total {_amount(ledger.total)}; spent "
        f"{_amount(ledger.spent)}; remaining {_amount(ledger.remaining)}"
    )


def _budget(args: argparse.Namespace, out: IO[str]) -> None:
    if args.action == "cost" and args.ledger is None:
        _cost(args, None, out)
        return
    if args.action == "cost" and (args.ledger_dbname or args.ledger_service):
        conninfo = _conninfo(args.ledger_dbname, args.ledger_service)
    else:
        conninfo = _conninfo(args.dbname, args.service)
    with _connect(conninfo, "the ledger's database") as books:
        if args.action == "create":
            ledger = Ledger.create(books, args.name, args.epsilon, args.delta)
            out.write(f"ledger {ledger.name}: total {_amount(ledger.total)}\n")
        elif args.action == "cost":
            _cost(args, Ledger.open(books, args.ledger), out)
        elif args.action == "list":
            ledgers = [Ledger.open(books, name) for name in _ledger_names(books)]
            if args.format == "json":
                out.write(json.dumps([_summary(ledger) for ledger in ledgers], indent=2) + "\n")
            else:
                out.writelines(_summary_line(ledger) + "\n" for ledger in ledgers)
        else:
            ledger = Ledger.open(books, args.name)
            shown, total = _charges(ledger, args.last)
            if args.format == "json":
                document = _summary(ledger)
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
            if len(shown) < total:
                out.write(f"  the last {len(shown)} of {total} charges:\n")
            for charge in shown:
                out.write(
                    f"  {charge.at:%Y-%m-%d %H:%M:%S} UTC  {_one_line(charge.what)}: "
                    f"{_amount(charge.cost)}\n"
                )
        out.flush()


def _cost(args: argparse.Namespace, ledger: Ledger | None, out: IO[str]) -> None:
    cost = release_cost(args.epsilon, args.delta, args.sensitivity)
    fits: bool | None = None
    if ledger is not None:
        try:
            ledger.check(args.epsilon, args.delta, args.sensitivity)
            fits = True
        except BudgetExceededError:
            fits = False
    if args.format == "json":
        document: dict[str, Any] = {"charge": _cost_json(cost)}
        if ledger is not None:
            document.update(ledger=ledger.name, remaining=_cost_json(ledger.remaining), fits=fits)
        out.write(json.dumps(document, indent=2) + "\n")
    else:
        line = f"a release would be charged {_amount(cost)}"
        if ledger is not None:
            verdict = "it fits" if fits else "it does not fit"
            line += f"; ledger {ledger.name}: remaining {_amount(ledger.remaining)}, {verdict}"
        out.write(line + "\n")
    out.flush()


# --------------------------------------------------------------------------
# main


def main(argv: Sequence[str] | None = None, prog: str = MODULE_PROG) -> int:
    """Run the command line; returns the exit status."""
    parser = _parser(prog)
    args = parser.parse_args(argv)
    _check(parser, args)
    sql = _query_text(parser, args) if args.command in ("release", "count") else ""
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
                _budget(args, sys.stdout)
            else:
                _release(args, sql, tally, sys.stdout)
        except psycopg.Error as exc:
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
