"""What the tests of both modules share.

- The 64-bit limits and the arithmetic of the noise: the truncation bound and
  the shift of the truncated Laplace mechanism, and the largest and smallest
  sample it can give.
- The binding conventions as the tests see them: docstring layouts and the
  ``__doc__`` of a bound callable, the parameter types of signature lines,
  probe objects for argument conversion, the exact message of a refused call,
  a table builder for refused arguments, and re-import.
- One way to run a function in a child process, forked (its engines take new
  keys on their next draw) or as a fresh interpreter, and the /dev/urandom
  shim that lets a fresh interpreter key its engines from chosen bytes.
- One way to hold the type stubs to a snippet of misuses under ``mypy --strict``.
- What a test does when a tool of another dependency group is missing.
- The policy road's database as the integration tests make it (the
  ``road`` fixture of tests/integration/conftest.py): its roles and the
  sizes its statements count.
"""

import importlib
import math
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import warnings
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, NoReturn

import pytest

import _talvex_join

TESTS_DIR = Path(__file__).resolve().parent

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

# _talvex_join: noise of scale 1e-9 never reaches the 0.5 that rounding needs
# (probability e^-5e8), so counts drawn with this budget equal the true counts.
EXACT_EPSILON = 1e9


def exact_estimator(catalog: Any) -> _talvex_join.TableSizeEstimator:
    """An estimator that stored ``catalog`` without noise."""
    estimator = _talvex_join.TableSizeEstimator(EXACT_EPSILON)
    estimator.load(catalog)
    return estimator


# --------------------------------------------------------------------------
# Truncated Laplace arithmetic (_ruvadarada.truncated_laplace)
#
# u is uniform on [-U_BOUND, U_BOUND] and the sample is
#     eta = eta0 - beta * copysign(ln(1 - 2|u|), u),   beta = sensitivity / epsilon,
# clamped at 0 (a NaN becomes 0), rounded half away from zero and saturated at
# INT64_MAX. |ln(1 - 2|u|)| is at most TRUNCATION.

U_BOUND = 0.5 - 1e-12
U_EDGE = 1.0 - 2.0 * U_BOUND  # exact: 1.999955756559757e-12
TRUNCATION = -math.log(U_EDGE)  # 26.937896057333415


def truncated_laplace_shift(epsilon: float, delta: float, sensitivity: float = 1.0) -> float:
    """eta0 = sensitivity - ln((e^(epsilon/sensitivity) + 1) * delta) * sensitivity / epsilon,
    evaluated step by step in the sampler's order, so the double is the sampler's
    (-inf when the exponential overflows, NaN for an infinite epsilon)."""
    q = epsilon / sensitivity
    try:
        x = math.exp(q)
    except OverflowError:
        x = math.inf
    s = x + 1.0
    p = s * delta
    l = math.log(p)
    m = l * sensitivity
    n = m / epsilon
    return sensitivity - n


def to_count(value: float) -> int:
    """A double to a count as truncated_laplace does it: clamp at 0 (NaN to 0),
    round half away from zero, saturate at INT64_MAX."""
    if not value > 0.0:
        return 0
    if value >= 2.0**63:
        return INT64_MAX
    whole = math.floor(value)
    rounded = whole + (1 if value - whole >= 0.5 else 0)
    return min(rounded, INT64_MAX)


def truncated_laplace_range(
    epsilon: float, delta: float, sensitivity: float = 1.0
) -> tuple[int, int]:
    """Smallest and largest sample over all uniform draws, following the same
    double operations as the sampler."""
    shift = truncated_laplace_shift(epsilon, delta, sensitivity)
    spread = (sensitivity / epsilon) * TRUNCATION
    return to_count(shift - spread), to_count(shift + spread)


def truncated_laplace_max(epsilon: float, delta: float, sensitivity: float = 1.0) -> int:
    """Largest sample the mechanism can return."""
    return truncated_laplace_range(epsilon, delta, sensitivity)[1]


# --------------------------------------------------------------------------
# Docstrings: lists of text lines without their indentation; an empty string
# stands for a blank line, which never holds spaces.


def _layout(lines: Sequence[str], indent: int, closing: int) -> str:
    pad = " " * indent
    body = "\n".join(pad + line if line else "" for line in lines)
    return "\n" + body + "\n" + " " * closing


def module_layout(lines: Sequence[str]) -> str:
    """Module docstring: lines indented by 8 spaces, closed by a line feed and 4 spaces."""
    return _layout(lines, 8, 4)


def function_layout(lines: Sequence[str]) -> str:
    """Free function docstring: lines indented by 8 spaces, closed by a line feed and 8 spaces."""
    return _layout(lines, 8, 8)


def member_layout(lines: Sequence[str]) -> str:
    """Method docstring: lines indented by 12 spaces, closed by a line feed and 12 spaces."""
    return _layout(lines, 12, 12)


def bound_doc(signature: str, doc: str) -> str:
    """``__doc__`` of a bound function or method: signature line, blank line, docstring, line feed."""
    return signature + "\n\n" + doc + "\n"


def bound_doc_parts(doc: str) -> tuple[str, str]:
    """(signature line, docstring) of a bound callable's ``__doc__``: the
    signature line, then either nothing more, or a blank line, the docstring
    and one closing line feed."""
    signature, newline, rest = doc.partition("\n")
    assert newline, f"no line feed after the signature line {signature!r}"
    if not rest:
        return signature, ""
    assert rest.startswith("\n") and rest.endswith("\n"), repr(doc)
    return signature, rest[1:-1]


# --------------------------------------------------------------------------
# Signature lines and module contents

FLOAT = "typing.SupportsFloat | typing.SupportsIndex"
INT = "typing.SupportsInt | typing.SupportsIndex"

STANDARD_MODULE_ATTRIBUTES = frozenset(
    {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
)


def own_names(module: Any) -> list[str]:
    """The names a module registered, in order; anything else it holds must be
    a standard module attribute."""
    names = list(vars(module))
    own = [name for name in names if name not in STANDARD_MODULE_ATTRIBUTES]
    assert set(names) - set(own) <= STANDARD_MODULE_ATTRIBUTES
    return own


def reimport(name: str) -> Any:
    """Import module ``name`` again after removing it from sys.modules; the
    original entry is put back whatever happens."""
    saved = sys.modules.pop(name)
    try:
        return importlib.import_module(name)
    finally:
        sys.modules[name] = saved


# --------------------------------------------------------------------------
# Argument conversion


class Index:
    """Integer-like through __index__ only."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return f"Index({self.value})"


class IntOnly:
    """Integer-like through __int__ only."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __int__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return f"IntOnly({self.value})"


class FloatOnly:
    """Float-like through __float__ only."""

    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return self.value

    def __repr__(self) -> str:
        return f"FloatOnly({self.value})"


class FloatSub(float):
    """A float subclass: still a float, so an integer parameter refuses it."""


def invoked(*args: Any, **kwargs: Any) -> str:
    """The "Invoked with:" part of the message for refused arguments."""
    text = ", ".join(repr(a) for a in args)
    if kwargs:
        if text:
            text += "; "
        text += "kwargs: " + ", ".join(f"{k}={v!r}" for k, v in kwargs.items())
    return text


def incompatible(signature: str, *args: Any, **kwargs: Any) -> str:
    """The exact TypeError message of a refused call to the function whose
    signature line is ``signature`` ("name(params) -> result")."""
    name, _, rest = signature.partition("(")
    return (
        f"{name}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. ({rest}\n\n"
        f"Invoked with: {invoked(*args, **kwargs)}"
    )


def incompatible_constructor(signature: str, *args: Any, **kwargs: Any) -> str:
    """The exact TypeError message of a refused constructor call; ``signature``
    is the class's qualified name with the parameters ("module.Class(params)")."""
    return (
        "__init__(): incompatible constructor arguments. The following argument types are supported:\n"
        f"    1. {signature}\n\n"
        f"Invoked with: {invoked(*args, **kwargs)}"
    )


# Parameter kinds: one accepted value and the values that must be refused.
ACCEPTED = {"str": "users", "int": 3, "float": 0.5, "catalog": [("users", 3)], "names": ["users"]}
REFUSED: dict[str, list[Any]] = {
    "str": [None, 7, 2.5, "\ud800", ["users"]],  # a lone surrogate has no UTF-8 form
    "int": [2.5, FloatSub(10.0), None, "3", 2**63, INT64_MIN - 1, Index(2**63), [3]],
    "float": [None, "0.5", b"0.5", [0.5], 1j],
    "catalog": [
        None,
        "users",
        b"users",
        100,
        {"users": 100},
        [("users",)],
        [("users", 3, 4)],
        [(3, "users")],
        [("users", 2.5)],
        [("users", 2**63)],
        [("users", "100")],
        [("users", None)],
        [(None, 100)],
        [None],
        ["us"],
        [{"users": 100}],
        [("users", 100), ("orders", 2.0)],
        [("users", 3), ("\ud800", 1)],
    ],
    "names": [
        None,
        "users",
        b"users",
        {"users": 1},
        [None],
        [3],
        [["users"]],
        ["users", 2.5],
        ["\ud800"],
    ],
}


def refusal_cases(
    parameters: dict[str, tuple[list[tuple[str, str]], int]],
) -> Iterator[Any]:
    """pytest params (name, args, kwargs) of calls that must be refused, for
    functions given as name -> ([(parameter, kind)], number of required
    parameters): an extra argument, an unknown keyword, a parameter given
    twice, each required parameter missing, and each refused value of each
    parameter, by position and by keyword."""
    for name, (params, required) in parameters.items():
        valid = [ACCEPTED[kind] for _, kind in params]
        yield pytest.param(name, (*valid, 0.25), {}, id=f"{name}-extra-positional")
        yield pytest.param(name, tuple(valid), {"bogus": 1}, id=f"{name}-unknown-keyword")
        if params:
            first = params[0][0]
            yield pytest.param(name, tuple(valid), {first: valid[0]}, id=f"{name}-twice-{first}")
        for i in range(required):
            kwargs = {p: v for (p, _), v in zip(params, valid) if p != params[i][0]}
            yield pytest.param(name, (), kwargs, id=f"{name}-missing-{params[i][0]}")
        for i, (param, kind) in enumerate(params):
            for j, bad in enumerate(REFUSED[kind]):
                args = (*valid[:i], bad, *valid[i + 1 :])
                yield pytest.param(name, args, {}, id=f"{name}-{param}-bad{j}")
                kwargs = {p: v for (p, _), v in zip(params, args)}
                yield pytest.param(name, (), kwargs, id=f"{name}-{param}-bad{j}-keyword")


# Byte strings that are not UTF-8; a text function that carries one into its
# result must raise UnicodeDecodeError, and a stored name must fail only when
# it is turned back into a str.
INVALID_UTF8 = [
    b"\xff",
    b"\x80",
    b"SELECT \xc3",  # truncated sequence at the end
    b"\xc3\x28",  # a lead byte followed by ASCII
    b"\xc0\xaf",  # overlong encoding
    b"\xed\xa0\x80",  # encoded surrogate
    b"\xf4\x90\x80\x80",  # above U+10FFFF
]


# --------------------------------------------------------------------------
# Child processes


def in_child(
    function: Callable[..., Any],
    *args: Any,
    fresh: bool = False,
    timeout: float = 120,
    env: dict[str, str] | None = None,
) -> Any:
    """Run ``function(*args)`` in a child process and return its result.

    By default the child is forked: it starts with a copy of this process's
    memory, and its random engines take new keys from /dev/urandom on their
    next draw. With ``fresh=True`` it is a new interpreter (with environment
    ``env``, by default this one's) that imports ``function`` from its test
    module: nothing the parent did carries over, and a crash or a hang (the
    timeout) cannot take the test run with it. Arguments and result travel
    pickled; an exception in the child fails the test with the child's report.
    """
    if fresh:
        return _in_fresh_interpreter(function, args, timeout, env)
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        # The child only calls the modules and pickles what they return.
        warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # pragma: no cover - runs in the child
        try:
            os.close(read_end)
            try:
                payload = pickle.dumps(("ok", function(*args)))
            except BaseException as exc:  # noqa: BLE001 - report, never unwind into pytest
                payload = pickle.dumps(("error", repr(exc)))
            with os.fdopen(write_end, "wb") as out:
                out.write(payload)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as source:
        data = source.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    kind, value = pickle.loads(data)
    if kind != "ok":
        pytest.fail(f"child process failed: {value}")
    return value


_FRESH_MAIN = """
import importlib, pickle, sys
sys.path.insert(0, sys.argv[1])
with open(sys.argv[2], "rb") as source:
    module, name, args = pickle.load(source)
result = getattr(importlib.import_module(module), name)(*args)
with open(sys.argv[3], "wb") as out:
    pickle.dump(result, out)
"""


def _in_fresh_interpreter(
    function: Callable[..., Any],
    args: tuple[Any, ...],
    timeout: float,
    env: dict[str, str] | None = None,
) -> Any:
    with tempfile.TemporaryDirectory(prefix="child-") as work:
        call, result = Path(work, "call"), Path(work, "result")
        call.write_bytes(pickle.dumps((function.__module__, function.__qualname__, args)))
        done = subprocess.run(
            [sys.executable, "-c", _FRESH_MAIN, str(TESTS_DIR), str(call), str(result)],
            capture_output=True,
            text=True,
            timeout=timeout,
            check=False,
            env=env,
        )
        assert done.returncode == 0, (
            f"{function.__name__}{args!r:.200} ended with exit status {done.returncode}\n"
            f"{done.stderr[-6000:]}"
        )
        return pickle.loads(result.read_bytes())


# --------------------------------------------------------------------------
# The /dev/urandom shim

URANDOM_SHIM_SOURCE = TESTS_DIR / "urandom_shim" / "urandom_shim.c"


def build_urandom_shim(work: Path, timeout: float = 300) -> Path:
    """Build tests/urandom_shim/urandom_shim.c into ``work`` with the system's
    C compiler (the test skips without one) and return the library."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler (cc or gcc) to build tests/urandom_shim/urandom_shim.c")
    library = work / "urandom_shim.so"
    built = subprocess.run(
        [compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(URANDOM_SHIM_SOURCE)]
        + ["-ldl"],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
    assert built.returncode == 0, built.stderr
    return library


def shim_env(
    library: Path, *, file: Path | None = None, queue: Path | None = None
) -> dict[str, str]:
    """This process's environment with the shim appended to LD_PRELOAD (a
    sanitizer runtime preloaded by the caller stays first), serving ``file``
    as /dev/urandom at every open, or each open the next file of the
    directory ``queue``."""
    preload = os.environ.get("LD_PRELOAD", "")
    env = dict(os.environ, LD_PRELOAD=f"{preload}:{library}" if preload else str(library))
    env.pop("URANDOM_SHIM_FILE", None)
    env.pop("URANDOM_SHIM_QUEUE", None)
    if file is not None:
        env["URANDOM_SHIM_FILE"] = str(file)
    if queue is not None:
        env["URANDOM_SHIM_QUEUE"] = str(queue)
    return env


# --------------------------------------------------------------------------
# Type checking


def mypy_strict(
    workdir: Path, *paths: Path, env: dict[str, str] | None = None
) -> "subprocess.CompletedProcess[str]":
    """``mypy --strict`` under this interpreter, so it resolves the packages
    through this environment's site-packages, run from ``workdir`` (outside
    the source tree) with a cache of its own there."""
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-color-output",
            "--cache-dir",
            str(workdir / "cache"),
            *map(str, paths),
        ],
        cwd=workdir,
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )


def check_misuse(snippet: str, workdir: Path, env: dict[str, str] | None = None) -> None:
    """Each line of ``snippet`` marked ``# E: code`` is reported by mypy --strict
    with that code, and nothing else is: types that fell back to Any, or lost a
    parameter or a read-only property, would let a misuse through."""
    path = workdir / "misuse.py"
    path.write_text(snippet, encoding="utf-8")
    result = mypy_strict(workdir, path, env=env)
    expected = {
        (number, code)
        for number, line in enumerate(snippet.splitlines(), start=1)
        for code in re.findall(r"# E: (\S+)", line)
    }
    reported = {
        (int(m.group(1)), m.group(2))
        for m in re.finditer(r"^misuse\.py:(\d+): error: .*\[([\w-]+)\]$", result.stdout, re.M)
    }
    assert reported == expected, result.stdout + result.stderr


# --- tools of other dependency groups -------------------------------------------

# The wheel tests (cibuildwheel's test-groups, scripts/check_dist.py) install the
# `test` dependency group only, so the tests of the other groups' tools skip
# there. scripts/bootstrap.sh installs every group into .venv, and the scripts
# that test after it set ALL_DEPENDENCY_GROUPS=1: there a missing tool fails.
ALL_GROUPS_VARIABLE = "ALL_DEPENDENCY_GROUPS"


def missing_tool(group: str, what: str, *, module_level: bool = False) -> NoReturn:
    """Skip the test (or the module, during collection) for want of ``what``, a
    tool of the dependency group ``group``; fail instead under
    ALL_DEPENDENCY_GROUPS=1, where every group should be installed."""
    message = f"{what} is not installed (dependency group {group!r} of pyproject.toml)"
    if os.environ.get(ALL_GROUPS_VARIABLE) == "1":
        pytest.fail(message, pytrace=False)
    pytest.skip(message, allow_module_level=module_level)


def documented_sql(marker):
    """The statements of the first sql block after ``<!-- marker -->`` in docs/budget.md."""
    page = (Path(__file__).resolve().parents[1] / "docs" / "budget.md").read_text(encoding="utf-8")
    block = page.split(f"<!-- {marker} -->\n```sql\n", 1)[1].split("```", 1)[0]
    return [statement.strip() for statement in block.split(";") if statement.strip()]


# --------------------------------------------------------------------------
# The policy road's database (tests/integration/conftest.py, fixture road)

# The three roles of docs/budget.md: the ledger's owner, its keeper, and the
# query role that reads the data.
OWNER, KEEPER, QUERY = "road_owner", "road_keeper", "road_query"
# public.people: PEOPLE rows, one per person, SECRET of them in dept 'secret'.
PEOPLE, SECRET = 1000, 37
# public.events: EVENTS rows, one per person; too many to count in 1 ms.
EVENTS = 300_000
