"""How both modules seed their engines, with the bytes of /dev/urandom under
the test's control.

Each module creates its engine on its first accepted draw in a process,
seeded through std::seed_seq from 32 bytes (eight 32-bit words) of
/dev/urandom. A small library preloaded into a fresh interpreter
(tests/urandom_shim) serves /dev/urandom from a file the test writes; every
case runs in an interpreter of its own, since an engine is created once per
process. The cases:

- known bytes give a known first engine output, seen through the first draw
  of each module, also after rejected calls (they neither create nor advance
  an engine);
- equal bytes give equal draws in two interpreters, and each of the 256
  single-bit changes of the bytes gives different draws, in both modules;
- a device that fails (short, empty, missing) fails every draw with
  RuntimeError while rejected calls still raise their own errors without
  touching it, and once the device is mended, in the same process, the first
  draw gives the known output: the failures created nothing.
"""

import json
import math
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from helpers import TESTS_DIR, to_count, truncated_laplace_shift

SHIM_SOURCE = TESTS_DIR / "urandom_shim" / "urandom_shim.c"
CHILD_TIMEOUT = 300  # seconds: a hang check; under the sanitizers on a busy machine a
# child has been seen to take over a minute

COUNTING = bytes(range(32))
# The first output of std::mt19937_64 seeded through std::seed_seq from the
# eight little-endian words of COUNTING (0x03020100, 0x07060504, ...,
# 0x1f1e1d1c), computed once with a few lines of C++ (seed_seq over the array,
# construct the engine, print its first output). tests/native/test_seeded_engine.cpp
# pins the same number on the native seeding function.
COUNTING_FIRST_OUTPUT = 7575597494487755530

# Draws that vary widely, so that two different engines practically never
# agree: a raw laplace_sample is a double taken from one 64-bit output, and
# truncated_laplace(1e-3, 1e-12) is a Laplace of scale 1000, so no integer
# has a probability above 1/2000 (at (1, 1e-5) two engines give the same
# first sample about one time in four).
DRAWS = 4
TALVEX_DRAWS = f"[j.laplace_sample(1.0) for _ in range({DRAWS})]"
RUVADARADA_DRAWS = f"[r.truncated_laplace(1e-3, 1e-12) for _ in range({DRAWS})]"

# The child: a fresh interpreter that runs a list of steps and prints, as
# JSON, one outcome per call: ["ok", value] or [exception type, message].
# A step ["device", hex] rewrites the file served as /dev/urandom.
CHILD = """
import json, sys
import _ruvadarada as r
import _talvex_join as j

def estimated(count, epsilon):
    estimator = j.TableSizeEstimator(epsilon)
    estimator.load([("t", count)])
    return estimator.noisy_size("t")

device, steps = sys.argv[1], json.loads(sys.argv[2])
outcomes = []
for kind, value in steps:
    if kind == "device":
        with open(device, "wb") as out:
            out.write(bytes.fromhex(value))
        continue
    try:
        outcomes.append(["ok", eval(value)])
    except Exception as exc:
        outcomes.append([type(exc).__name__, str(exc)])
print(json.dumps(outcomes))
"""


# --- the draws a known first engine output gives ------------------------------


def uniform(output: int, low: float, high: float) -> float:
    """std::uniform_real_distribution<double>(low, high) of one engine output,
    as libstdc++ computes it: the output as a double over 2^64 (kept below 1),
    times (high - low), plus low."""
    canonical = min(float(output) / 2.0**64, math.nextafter(1.0, 0.0))
    return canonical * (high - low) + low


def laplace_from(output: int, scale: float) -> float:
    """laplace_sample(scale) drawn with `output`."""
    return abs(scale * math.log(1.0 - uniform(output, 1e-10, 1.0)))


def truncated_laplace_unrounded(output: int, epsilon: float, delta: float) -> float:
    """The value truncated_laplace(epsilon, delta) (sensitivity 1) drawn with
    `output` clamps and rounds."""
    u = uniform(output, -0.5 + 1e-12, 0.5 - 1e-12)
    g = math.copysign(math.log(1.0 - 2.0 * abs(u)), u)
    return truncated_laplace_shift(epsilon, delta) - (1.0 / epsilon) * g


# Each way to make a module's first draw, and what it returns when the engine
# was seeded from COUNTING; the integers are rounded from these values.
NOISY_FIVE_UNROUNDED = 5 + laplace_from(COUNTING_FIRST_OUTPUT, 1.0 / 1e-3)
RESIZE_NOISE_UNROUNDED = truncated_laplace_unrounded(COUNTING_FIRST_OUTPUT, 1e-3, 1e-12)
NOISY_FIVE = to_count(NOISY_FIVE_UNROUNDED)
RESIZE_NOISE = to_count(RESIZE_NOISE_UNROUNDED)
FIRST_DRAWS = {
    "laplace_sample": (
        "_talvex_join",
        "j.laplace_sample(1.0)",
        laplace_from(COUNTING_FIRST_OUTPUT, 1.0),
    ),
    "noisy_count": ("_talvex_join", "j.noisy_count(5, 1e-3)", NOISY_FIVE),
    "TableSizeEstimator.load": ("_talvex_join", "estimated(5, 1e-3)", NOISY_FIVE),
    "truncated_laplace": ("_ruvadarada", "r.truncated_laplace(1e-3, 1e-12)", RESIZE_NOISE),
    "dp_resize": (
        "_ruvadarada",
        "r.dp_resize('SELECT 1', 5, 1e-3, 1e-12)",
        f"SELECT 1 LIMIT {5 + RESIZE_NOISE}",
    ),
}

# Calls each module refuses: none of them may read the device or create or
# advance an engine.
REJECTED = {
    "_talvex_join": [
        ("j.laplace_sample(0.0)", "ValueError"),
        ("j.laplace_sample(float('nan'))", "ValueError"),
        ("j.noisy_count(5, 0.0)", "ValueError"),
        ("j.noisy_count(5, 1.0, -1.0)", "ValueError"),
        ("estimated(1, float('inf'))", "ValueError"),
        ("j.laplace_sample('1.0')", "TypeError"),
    ],
    "_ruvadarada": [
        ("r.truncated_laplace(0.0, 0.5)", "ValueError"),
        ("r.truncated_laplace(1.0, 1.0)", "ValueError"),
        ("r.truncated_laplace(1.0, 0.5, 0.0)", "ValueError"),
        ("r.dp_resize('SELECT 1', 5, 1.0, 0.0)", "ValueError"),
        ("r.truncated_laplace(None, 0.5)", "TypeError"),
    ],
}


def test_the_pinned_integer_draws_are_far_from_a_rounding_edge():
    # So they cannot hinge on the last bit of another C library's logarithm.
    for value in (NOISY_FIVE_UNROUNDED, RESIZE_NOISE_UNROUNDED):
        assert abs(value - math.floor(value) - 0.5) > 0.01, value


# --- fixtures -----------------------------------------------------------------


@pytest.fixture(scope="session")
def shim(tmp_path_factory):
    """The /dev/urandom shim, built with the system's C compiler and checked
    to serve a file in a fresh interpreter."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler (cc or gcc) to build tests/urandom_shim/urandom_shim.c")
    work = tmp_path_factory.mktemp("urandom_shim")
    library = work / "urandom_shim.so"
    built = subprocess.run(
        [compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(SHIM_SOURCE), "-ldl"],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )
    assert built.returncode == 0, built.stderr
    device = work / "device"
    device.write_bytes(COUNTING)
    served = run_child(library, device, ["open('/dev/urandom', 'rb').read(64).hex()"])
    assert served == [["ok", COUNTING.hex()]], "the shim does not serve /dev/urandom"
    return library


def run_child(library: Path, device: Path, steps: list) -> list:
    """Run `steps` (call expressions, or ("device", hex) to rewrite the device)
    in a fresh interpreter with the shim appended to LD_PRELOAD (a sanitizer
    runtime preloaded by the caller stays first) serving `device` as
    /dev/urandom; return one outcome per call."""
    preload = os.environ.get("LD_PRELOAD", "")
    env = dict(
        os.environ,
        LD_PRELOAD=f"{preload}:{library}" if preload else str(library),
        URANDOM_SHIM_FILE=str(device),
    )
    steps = [step if isinstance(step, list) else ["call", step] for step in steps]
    done = subprocess.run(
        [sys.executable, "-P", "-c", CHILD, str(device), json.dumps(steps)],
        cwd=device.parent,
        env=env,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-6000:]
    return json.loads(done.stdout)


def draws_from(shim: Path, device: Path, data: bytes) -> tuple[list, list]:
    """Both modules' first draws in a fresh interpreter whose /dev/urandom
    holds `data`."""
    device.write_bytes(data)
    talvex, ruvadarada = run_child(shim, device, [TALVEX_DRAWS, RUVADARADA_DRAWS])
    assert talvex[0] == ruvadarada[0] == "ok", (talvex, ruvadarada)
    return talvex[1], ruvadarada[1]


# --- known bytes --------------------------------------------------------------


@pytest.mark.parametrize("rejected_first", [False, True], ids=["plain", "after-rejected-calls"])
def test_known_bytes_give_the_known_first_output_in_both_modules(shim, tmp_path, rejected_first):
    device = tmp_path / "device"
    device.write_bytes(COUNTING)
    rejected = [*REJECTED["_talvex_join"], *REJECTED["_ruvadarada"]] if rejected_first else []
    firsts = [FIRST_DRAWS[name][1:] for name in ("laplace_sample", "truncated_laplace")]
    outcomes = run_child(shim, device, [call for call, _ in rejected + firsts])
    assert [kind for kind, _ in outcomes[: len(rejected)]] == [error for _, error in rejected]
    (talvex_kind, talvex), (ruvadarada_kind, ruvadarada) = outcomes[len(rejected) :]
    assert talvex_kind == ruvadarada_kind == "ok", outcomes
    # A raw double: allow for a last-bit difference of another C library's log.
    assert math.isclose(talvex, firsts[0][1], rel_tol=1e-12), (talvex, firsts[0][1])
    assert ruvadarada == firsts[1][1]


def test_equal_bytes_give_equal_draws_in_two_interpreters(shim, tmp_path):
    data = os.urandom(32)
    first = draws_from(shim, tmp_path / "first", data)
    second = draws_from(shim, tmp_path / "second", data)
    assert first == second
    for draws in first:
        assert len(set(draws)) > 1  # real noise, not a constant


# Bits of COUNTING to change, one at a time: one bit of each byte (bit i % 8
# of byte i) in the quick run, the other 224 with the heavy tests.
ONE_BIT_OF_EACH_BYTE = [8 * byte + byte % 8 for byte in range(32)]
OTHER_BITS = sorted(set(range(256)) - set(ONE_BIT_OF_EACH_BYTE))


@pytest.mark.parametrize(
    "bits",
    [
        pytest.param(ONE_BIT_OF_EACH_BYTE, id="one-bit-of-each-byte"),
        pytest.param(OTHER_BITS, id="the-other-224-bits", marks=pytest.mark.slow),
    ],
)
def test_every_bit_of_the_device_bytes_changes_the_draws(shim, tmp_path, bits):
    # An engine is created once per process, so each changed bit needs an
    # interpreter of its own; they run a few at a time. Two different engines
    # agree on DRAWS truncated_laplace draws with a probability below
    # (1/2000)^4 = 6e-14, so all sequences are distinct except with a
    # probability below 225 * 224 / 2 * 6e-14 = 2e-9; for the raw doubles of
    # laplace_sample far less.
    def flipped(bit):
        data = bytearray(COUNTING)
        data[bit // 8] ^= 1 << (bit % 8)
        return draws_from(shim, tmp_path / f"device-{bit}", bytes(data))

    base = draws_from(shim, tmp_path / "device", COUNTING)
    with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 1)) as pool:
        changed = list(pool.map(flipped, bits))
    for module in ("_talvex_join", "_ruvadarada"):
        at = 0 if module == "_talvex_join" else 1
        sequences = {tuple(draws[at]) for draws in [base, *changed]}
        assert len(sequences) == 1 + len(bits), f"{module}: equal draws for different bytes"


# --- a failing device ---------------------------------------------------------

FAILING_DEVICES = {"31 bytes": COUNTING[:31], "empty": b"", "missing": None}


@pytest.mark.parametrize("device_kind", FAILING_DEVICES)
@pytest.mark.parametrize("entry", FIRST_DRAWS)
def test_a_failing_device_fails_each_draw_until_it_is_mended(shim, tmp_path, device_kind, entry):
    device = tmp_path / "device"
    if FAILING_DEVICES[device_kind] is not None:
        device.write_bytes(FAILING_DEVICES[device_kind])
    module, call, expected = FIRST_DRAWS[entry]
    rejected = REJECTED[module]
    steps = [
        *[call for call, _ in rejected],  # refused before the device is read
        call,
        call,  # the engine stayed uncreated: the device is read again, and fails again
        ["device", COUNTING.hex()],
        call,  # now the engine is created, from COUNTING
        call,
    ]
    outcomes = run_child(shim, device, steps)
    assert [kind for kind, _ in outcomes[: len(rejected)]] == [error for _, error in rejected]
    failed, failed_again, first, second = outcomes[len(rejected) :]
    assert failed[0] == failed_again[0] == "RuntimeError", outcomes
    assert first[0] == second[0] == "ok", outcomes
    if isinstance(expected, float):
        assert math.isclose(first[1], expected, rel_tol=1e-12), (first, expected)
    else:
        assert first[1] == expected
