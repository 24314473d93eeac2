"""A throwaway PostgreSQL server for the integration tests.

The session starts one server from Debian's binaries (scripts/postgres.sh
installs them) in a fresh data directory under a temporary directory. It
listens on a Unix socket in that directory only, never on TCP, and stops when
the session ends. Where the binaries are absent the tests that need the
server skip; a server that is installed but fails to start is an error.
"""

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

try:
    import psycopg
    from psycopg import sql
    from psycopg.conninfo import make_conninfo
except ModuleNotFoundError:  # the tests that need the server skip
    psycopg = None

# Not the default 5432: the socket lives in a private directory anyway, but a
# distinct number keeps any message or lock file from pointing at a system
# cluster.
PORT = 55439
SUPERUSER = "postgres"
SERVER_SETTINGS = {
    "listen_addresses": "''",
    "port": str(PORT),
    # Catalog figures must change only through the tests' own ANALYZE.
    "autovacuum": "off",
    "fsync": "off",
    "synchronous_commit": "off",
    "full_page_writes": "off",
    "max_connections": "20",
    "shared_buffers": "16MB",
    "lc_messages": "'C'",
}
COMMAND_TIMEOUT = 120


def server_binaries():
    """The bin directory of the newest installed server, or None."""
    found = [
        Path(p).parent
        for p in glob.glob("/usr/lib/postgresql/*/bin/initdb")
        if os.access(Path(p).parent / "pg_ctl", os.X_OK)
        and os.access(Path(p).parent / "postgres", os.X_OK)
    ]

    def major(bin_dir):
        version = bin_dir.parent.name
        return int(version) if version.isdigit() else -1

    return max(found, key=major, default=None)


@dataclass(frozen=True)
class PostgresServer:
    socket_dir: Path
    port: int

    def dsn(self, dbname):
        return make_conninfo(
            host=str(self.socket_dir), port=self.port, dbname=dbname, user=SUPERUSER
        )

    def create_database(self, name, encoding="UTF8"):
        """Create an empty database and return a DSN for it."""
        statement = sql.SQL("CREATE DATABASE {} TEMPLATE template0 ENCODING {}").format(
            sql.Identifier(name), sql.Literal(encoding)
        )
        with psycopg.connect(self.dsn("postgres"), autocommit=True) as conn:
            conn.execute(statement)
        return self.dsn(name)


def _run(command, cwd, what, log=None):
    result = subprocess.run(
        command, cwd=cwd, capture_output=True, text=True, timeout=COMMAND_TIMEOUT
    )
    if result.returncode != 0:
        detail = result.stdout + result.stderr
        if log is not None and log.exists():
            detail += "\n-- server log --\n" + log.read_text(errors="replace")
        pytest.fail(f"PostgreSQL {what} failed ({result.returncode}):\n{detail}")


@pytest.fixture(scope="session")
def postgres_server():
    if psycopg is None:
        pytest.skip("psycopg 3 is not installed: pip install --group test")
    bin_dir = server_binaries()
    if bin_dir is None:
        pytest.skip(
            "PostgreSQL server binaries not found under /usr/lib/postgresql/*/bin: "
            "scripts/postgres.sh installs Debian's postgresql package (needs root "
            "and apt)"
        )
    # The server refuses to run as root: as root, run it as the postgres user
    # that Debian's package creates, and hand it the directory.
    if os.geteuid() == 0:
        try:
            owner = pwd.getpwnam(SUPERUSER)
        except KeyError:
            pytest.fail("running as root, but there is no 'postgres' user to run the server")
        as_owner = ["runuser", "-u", SUPERUSER, "--"]
    else:
        owner = None
        as_owner = []

    base = Path(tempfile.mkdtemp(prefix="dp-pg-"))
    data = base / "data"
    log = base / "server.log"
    if owner is not None:
        os.chown(base, owner.pw_uid, owner.pw_gid)
    try:
        _run(
            [
                *as_owner,
                str(bin_dir / "initdb"),
                "-D",
                str(data),
                "-U",
                SUPERUSER,
                "--auth=trust",
                "--encoding=UTF8",
                "--locale=C",
                "--no-sync",
            ],
            base,
            "initdb",
        )
        settings = dict(SERVER_SETTINGS, unix_socket_directories=f"'{base}'")
        with open(data / "postgresql.conf", "a") as conf:
            conf.write("\n# integration test server\n")
            conf.writelines(f"{key} = {value}\n" for key, value in settings.items())
        _run(
            [
                *as_owner,
                str(bin_dir / "pg_ctl"),
                "-D",
                str(data),
                "-l",
                str(log),
                "-w",
                "-t",
                "60",
                "start",
            ],
            base,
            "start",
            log,
        )
        yield PostgresServer(socket_dir=base, port=PORT)
    finally:
        # Also after a start that failed or timed out half-way.
        if (data / "postmaster.pid").exists():
            _run(
                [*as_owner, str(bin_dir / "pg_ctl"), "-D", str(data), "-m", "fast", "-w", "stop"],
                base,
                "stop",
                log,
            )
        shutil.rmtree(base, ignore_errors=True)


# The shop catalog: tables of known sizes, read back from pg_class.
SHOP_SCHEMA = "shop"
# relname as pg_class keeps it -> rows inserted. "Regions" is a quoted,
# mixed-case name; staging is never analysed.
SHOP_TABLES = {"Regions": 40, "products": 2_000, "orders": 50_000, "staging": 0}
ANALYSED = ("Regions", "products", "orders")

SHOP_SETUP = [
    "CREATE SCHEMA shop",
    'CREATE TABLE shop."Regions" (id int, name text)',
    "INSERT INTO shop.\"Regions\" SELECT g, 'region ' || g FROM generate_series(1, 40) g",
    "CREATE TABLE shop.products (id int, price numeric)",
    "INSERT INTO shop.products SELECT g, g % 97 FROM generate_series(1, 2000) g",
    "CREATE TABLE shop.orders (id int, product_id int, status text)",
    "INSERT INTO shop.orders SELECT g, g % 2000 + 1, CASE WHEN g % 3 = 0 THEN 'open' "
    "ELSE 'closed' END FROM generate_series(1, 50000) g",
    "CREATE TABLE shop.staging (id int)",
    # Relations of other kinds, which a catalog of tables must leave out.
    "CREATE INDEX orders_product_idx ON shop.orders (product_id)",
    "CREATE VIEW shop.open_orders AS SELECT * FROM shop.orders WHERE status = 'open'",
    "CREATE SEQUENCE shop.order_ids",
    'ANALYZE shop."Regions", shop.products, shop.orders',
]


@dataclass(frozen=True)
class ShopCatalog:
    dsn: str
    schema: str
    tables: dict
    analysed: tuple


def create_shop(server, name, encoding):
    dsn = server.create_database(name, encoding)
    with psycopg.connect(dsn, autocommit=True) as conn:
        for statement in SHOP_SETUP:
            conn.execute(statement)
    return ShopCatalog(dsn, SHOP_SCHEMA, dict(SHOP_TABLES), ANALYSED)


@pytest.fixture(scope="session")
def shop(postgres_server):
    """A database whose schema shop holds tables of known sizes."""
    return create_shop(postgres_server, "shop", "UTF8")


@pytest.fixture(scope="session")
def shop_sql_ascii(postgres_server):
    """The same catalog in a database without an encoding, where the driver
    hands text and names over as bytes."""
    return create_shop(postgres_server, "shop_sql_ascii", "SQL_ASCII")


# The release session's database: one table name in two schemas, a quoted
# mixed-case name, a sequence, and a row count (7919) that no noisy limit or
# figure of the tests happens to spell.
SESSION_ROWS = 7919
SESSION_SETUP = [
    "CREATE TABLE public.visits (id int PRIMARY KEY, page text)",
    f"INSERT INTO public.visits SELECT g, 'page ' || (g % 7) "
    f"FROM generate_series(1, {SESSION_ROWS}) g",
    'CREATE TABLE public."Regions" (id int)',
    'INSERT INTO public."Regions" SELECT generate_series(1, 40)',
    "CREATE SCHEMA archive",
    "CREATE TABLE archive.visits (id int)",
    "INSERT INTO archive.visits SELECT generate_series(1, 300)",
    'CREATE TABLE archive."MixedCase" (id int)',
    "CREATE SEQUENCE public.ids",
    # Functions that write: the companion cannot see into them by name.
    "CREATE FUNCTION public.next_id() RETURNS bigint LANGUAGE sql "
    "AS 'SELECT nextval(''public.ids'')'",
    "CREATE FUNCTION public.touch() RETURNS int LANGUAGE sql "
    "AS 'UPDATE public.visits SET page = page WHERE id = 1 RETURNING 1'",
    "CREATE VIEW public.recent AS SELECT * FROM public.visits WHERE id > 7000",
]


@dataclass(frozen=True)
class SessionDatabase:
    dsn: str
    rows: int
    # (schema, table) -> true row count of every ordinary table
    tables: dict
    log: Path


@pytest.fixture(scope="session")
def session_db(postgres_server):
    """A database for release sessions, and the server's log file."""
    dsn = postgres_server.create_database("release_session")
    with psycopg.connect(dsn, autocommit=True) as conn:
        for statement in SESSION_SETUP:
            conn.execute(statement)
    tables = {
        ("public", "visits"): SESSION_ROWS,
        ("public", "Regions"): 40,
        ("archive", "visits"): 300,
        ("archive", "MixedCase"): 0,
    }
    return SessionDatabase(dsn, SESSION_ROWS, tables, postgres_server.socket_dir / "server.log")
