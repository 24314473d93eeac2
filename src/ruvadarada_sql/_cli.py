"""The command line: ``python -m ruvadarada_sql``.

    release --ledger NAME --epsilon E --delta D [--sensitivity S] "SELECT ..."
    count   --ledger NAME --epsilon E --delta D [--sensitivity S] "SELECT ..."
    budget create NAME --epsilon E --delta D
    budget show NAME

Connections come from libpq's environment (PGHOST, PGDATABASE, PGUSER, ...,
PGPASSFILE) or its service file (``--service``); there is no option for a
password. A release always names a ledger: a budget kept in memory would
start afresh with every run. Errors are one line on stderr: exit status 2 for
a wrong command line, 1 for a refusal or a server that cannot be reached.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, NoReturn

from ._connection import guard

if TYPE_CHECKING:
    import psycopg

    from ._charge import Cost
    from ._ledger import Ledger

PROG = "python -m ruvadarada_sql"


class _Failure(Exception):
    """A refusal or an unreachable server: one line, exit status 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, no usage block: the usage is one --help away.
        self.exit(2, f"{PROG}: {message} (see --help)\n")


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be finite and > 0, not {text}")
    return value


def _probability(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"must be in (0, 1), not {text}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Differentially private releases from PostgreSQL, paid from a ledger. "
        "Connections come from libpq's environment (PGHOST, PGDATABASE, PGUSER, "
        "PGPASSFILE, ...) or its service file.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def connection_options(sub: argparse.ArgumentParser) -> None:
        sub.add_argument(
            "--service", metavar="NAME", help="libpq service of the database (pg_service.conf)"
        )

    def release_options(sub: argparse.ArgumentParser) -> None:
        connection_options(sub)
        sub.add_argument(
            "--ledger", metavar="NAME", required=True, help="the ledger that pays the release"
        )
        sub.add_argument(
            "--ledger-service",
            metavar="NAME",
            help="libpq service of the ledger's database (default: the query's database)",
        )
        sub.add_argument("--epsilon", type=_positive, required=True, help="the release's epsilon")
        sub.add_argument("--delta", type=_probability, required=True, help="the release's delta")
        sub.add_argument(
            "--sensitivity",
            type=_positive,
            default=1.0,
            help="how many result rows one person can add or remove (default 1)",
        )
        sub.add_argument("sql", help="one query (SELECT, VALUES, TABLE, WITH ... SELECT)")

    release_options(
        commands.add_parser(
            "release", help="run a query bounded by a noisy row count; print rows and spend"
        )
    )
    release_options(
        commands.add_parser("count", help="print only a query's noisy row count, and the spend")
    )
    budget = commands.add_parser("budget", help="create or show a ledger")
    actions = budget.add_subparsers(dest="action", required=True, metavar="ACTION")
    create = actions.add_parser("create", help="create a ledger with a total budget")
    create.add_argument("name", help="the ledger's name")
    create.add_argument("--epsilon", type=_positive, required=True, help="total epsilon")
    create.add_argument("--delta", type=_probability, required=True, help="total delta")
    connection_options(create)
    show = actions.add_parser("show", help="print a ledger's total, spend and charges")
    show.add_argument("name", help="the ledger's name")
    connection_options(show)
    return parser


def _connect(service: str | None) -> psycopg.Connection[Any]:
    try:
        import psycopg
    except ModuleNotFoundError:
        raise _Failure(
            "the command line needs psycopg 3: pip install 'talvex-ruvadarada[postgres]'"
        ) from None
    try:
        if service is None:
            return psycopg.connect("", autocommit=True, connect_timeout=10)
        return psycopg.connect(service=service, autocommit=True, connect_timeout=10)
    except psycopg.Error as exc:
        raise _Failure(f"cannot connect: {_first_line(exc)}") from None


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _amount(cost: Cost) -> str:
    # Exact decimals, without exponents or trailing zeros.
    return f"epsilon {cost.epsilon.normalize():f}, delta {cost.delta.normalize():f}"


def _spend(ledger: Ledger, charged: Cost) -> str:
    return (
        f"charged {_amount(charged)}; ledger {ledger.name}: spent {_amount(ledger.spent)} "
        f"of {_amount(ledger.total)}, remaining {_amount(ledger.remaining)}"
    )


def _cell(value: object) -> str:
    if value is None:
        return "NULL"
    text = str(value)
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def _release(args: argparse.Namespace) -> None:
    from ._ledger import Ledger
    from ._session import Session

    with _connect(args.service) as connection, _connect(args.ledger_service) as books:
        guard(connection, PROG)
        ledger = Ledger.open(books, args.ledger)
        session = Session(connection, ledger)
        parameters = {
            "epsilon": args.epsilon,
            "delta": args.delta,
            "sensitivity": args.sensitivity,
        }
        if args.command == "count":
            noisy = session.release_count(args.sql, **parameters)
            print(noisy)
            print(_spend(ledger, session.cost(**parameters)), file=sys.stderr)
            return
        release = session.release(args.sql, **parameters)
        print("\t".join(_cell(name) for name in release.columns))
        for row in release.rows:
            print("\t".join(_cell(value) for value in row))
        print(f"limit {release.limit}; " + _spend(ledger, release.cost), file=sys.stderr)


def _budget(args: argparse.Namespace) -> None:
    from ._ledger import Ledger

    with _connect(args.service) as books:
        if args.action == "create":
            ledger = Ledger.create(books, args.name, args.epsilon, args.delta)
            print(f"ledger {ledger.name}: total {_amount(ledger.total)}")
            return
        ledger = Ledger.open(books, args.name)
        print(
            f"ledger {ledger.name}: total {_amount(ledger.total)}; spent "
            f"{_amount(ledger.spent)}; remaining {_amount(ledger.remaining)}"
        )
        for charge in ledger.history:
            print(f"  {charge.at:%Y-%m-%d %H:%M:%S} UTC  {charge.what}: {_amount(charge.cost)}")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = _parser().parse_args(argv)
    try:
        import psycopg

        errors: tuple[type[BaseException], ...] = (psycopg.Error,)
    except ModuleNotFoundError:
        errors = ()
    try:
        if args.command == "budget":
            _budget(args)
        else:
            _release(args)
    except _Failure as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    except errors as exc:
        print(f"{PROG}: PostgreSQL: {_first_line(exc)}", file=sys.stderr)
        return 1
    except (ValueError, TypeError, LookupError) as exc:
        # Refusals: an unbounded statement, an exceeded budget, an unknown
        # ledger (LookupError), a connection the companion cannot use.
        print(f"{PROG}: {_first_line(exc)}", file=sys.stderr)
        return 1
    return 0


def console() -> int:
    """The console script ``ruvadarada``."""
    return main()
