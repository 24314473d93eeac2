"""How both modules key their ChaCha20 engines, with the bytes of
/dev/urandom under the test's control.

Each module creates its engine on its first accepted draw in a process and
keys it with 32 bytes (eight 32-bit words) of /dev/urandom; its outputs are
the ChaCha20 keystream (block counter from 0, zero nonce) read 8 bytes at a
time, little-endian. A small library preloaded into a fresh interpreter
(tests/urandom_shim) serves /dev/urandom from a file the test writes, or from
a queue of files, one per open; every case runs in an interpreter of its own,
since an engine is created once per process. The cases:

- known bytes give a known first engine output, seen through the first draw
  of each module, also after rejected calls (they neither create nor advance
  an engine), and the draws follow the keystream of an independent ChaCha20
  (the `cryptography` package) over several buffer refills;
- equal bytes give equal draws in two interpreters, and each of the 256
  single-bit changes of the bytes gives different draws, in both modules;
- a device that fails (short, empty, missing) fails every draw with
  RuntimeError while rejected calls still raise their own errors without
  touching it, and once the device is mended, in the same process, the first
  draw gives the known output: the failures created nothing;
- a child forked (os.fork, multiprocessing's fork context) after its parent
  drew takes a new key on its first draw and repeats none of the parent's
  draws, earlier or later; a child whose key read fails raises and never
  draws, and the parent goes on with its own key;
- the sign bits of tens of thousands of draws have the linear complexity of
  random bits (about half their number), where a Mersenne Twister's stop at
  19,937.
"""

import json
import math
import os
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import _ruvadarada
import _talvex_join
from helpers import build_urandom_shim, missing_tool, shim_env, to_count, truncated_laplace_shift

CHILD_TIMEOUT = 300  # seconds: a hang check; under the sanitizers on a busy machine a
# child has been seen to take over a minute

COUNTING = bytes(range(32))
# The first output of the engine keyed with COUNTING (the words 0x03020100,
# 0x07060504, ..., 0x1f1e1d1c): ChaCha20 keystream bytes 0-7 of block 0, read
# little-endian. tests/native/test_seeded_engine.cpp pins the same number, and
# test_draws_follow_an_independent_chacha20_keystream derives it again.
COUNTING_FIRST_OUTPUT = 0x6A19C5D97D2BFD39


def keystream_outputs(key: bytes, count: int) -> list[int]:
    """The first `count` outputs of an engine keyed with `key`, from the
    `cryptography` package's ChaCha20, whose 16-byte nonce is state words
    12-15: the 64-bit block counter (0) and the zero nonce words."""
    try:
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    except ImportError:
        missing_tool("test", "cryptography")
    nonce = (0).to_bytes(8, "little") + bytes(8)
    stream = Cipher(algorithms.ChaCha20(key, nonce), mode=None).encryptor().update(bytes(8 * count))
    return [int.from_bytes(stream[i : i + 8], "little") for i in range(0, len(stream), 8)]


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
# was keyed with COUNTING; the integers are rounded from these values.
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
    """The /dev/urandom shim, checked to serve a file, and a queue of files
    one per open, in a fresh interpreter."""
    work = tmp_path_factory.mktemp("urandom_shim")
    library = build_urandom_shim(work, CHILD_TIMEOUT)
    device = work / "device"
    device.write_bytes(COUNTING)
    read = "open('/dev/urandom', 'rb').read(64).hex()"
    served = run_child(library, device, [read])
    assert served == [["ok", COUNTING.hex()]], "the shim does not serve /dev/urandom"
    queue = work / "queue"
    queue.mkdir()
    (queue / "1").write_bytes(b"first")
    (queue / "2").write_bytes(b"second")
    served = run_child(library, queue, [read, read, read], queue=True)
    assert served[:2] == [["ok", b"first".hex()], ["ok", b"second".hex()]], served
    assert served[2][0] == "FileNotFoundError", served
    return library


def run_child(library: Path, device: Path, steps: list, *, queue: bool = False) -> list:
    """Run `steps` (call expressions, or ("device", hex) to rewrite the device)
    in a fresh interpreter with the shim serving `device` as /dev/urandom (or,
    with `queue`, each open the next file of the directory `device`); return
    one outcome per call."""
    env = shim_env(library, queue=device) if queue else shim_env(library, file=device)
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


# --- the keystream --------------------------------------------------------------

KEYSTREAM_DRAWS = 200  # several refills of the engine's buffer (64 outputs each)
# A truncated Laplace of scale 1e12: the integers keep most of each output's
# bits, and a value from another output would be off by far more than 1.
WIDE = (1e-12, 1e-12)


def expected_draws(module: str, outputs: list[int]) -> list[float]:
    """What each module's draw expression gives for these engine outputs
    (truncated_laplace before rounding)."""
    if module == "_talvex_join":
        return [laplace_from(output, 1.0) for output in outputs]
    return [max(truncated_laplace_unrounded(output, *WIDE), 0.0) for output in outputs]


def same_draws(module: str, drawn: list, outputs: list[int]) -> bool:
    expected = expected_draws(module, outputs)
    if len(drawn) != len(expected):
        return False
    if module == "_talvex_join":
        return all(math.isclose(a, b, rel_tol=1e-12) for a, b in zip(drawn, expected, strict=True))
    # Integers rounded from values near 2.7e13: allow for the last bits of
    # another C library's logarithm.
    return all(abs(a - b) <= 1.0 for a, b in zip(drawn, expected, strict=True))


MODULE_DRAW = {"_talvex_join": "j.laplace_sample(1.0)", "_ruvadarada": f"r.truncated_laplace{WIDE}"}


def test_draws_follow_an_independent_chacha20_keystream(shim, tmp_path):
    outputs = keystream_outputs(COUNTING, KEYSTREAM_DRAWS)
    assert outputs[0] == COUNTING_FIRST_OUTPUT
    device = tmp_path / "device"
    device.write_bytes(COUNTING)
    calls = [f"[{MODULE_DRAW[module]} for _ in range({KEYSTREAM_DRAWS})]" for module in MODULE_DRAW]
    outcomes = run_child(shim, device, calls)
    for module, (kind, drawn) in zip(MODULE_DRAW, outcomes, strict=True):
        assert kind == "ok", outcomes
        assert same_draws(module, drawn, outputs), module


# --- fork -----------------------------------------------------------------------

# A fresh interpreter (no other thread, so Python does not warn about the
# fork) draws, forks a child that tries to draw twice, draws again, and
# prints every outcome as JSON.
FORK_CHILD = """
import json, multiprocessing, os, sys
import _ruvadarada as r
import _talvex_join as j

draw = eval("lambda: " + sys.argv[1])
method, count = sys.argv[2], int(sys.argv[3])

def draws():
    try:
        return ["ok", [draw() for _ in range(count)]]
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

def in_child():
    return [draws(), draws()]

before = draws()
if method == "os.fork":
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        with os.fdopen(write_end, "w") as out:
            out.write(json.dumps(in_child()))
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as source:
        child = json.loads(source.read())
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
else:
    def run(connection):
        connection.send(in_child())
        connection.close()
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    process = context.Process(target=run, args=(sender,))
    process.start()
    sender.close()
    child = receiver.recv()
    process.join()
    assert process.exitcode == 0
after = draws()
print(json.dumps({"before": before, "child": child, "after": after}))
"""
FORK_DRAWS = 32
PARENT_KEY = COUNTING
CHILD_KEY = bytes(range(32, 64))


@pytest.mark.parametrize("method", ["os.fork", "multiprocessing-fork"])
@pytest.mark.parametrize("module", MODULE_DRAW)
@pytest.mark.parametrize("child_device", ["other bytes", "failing"])
def test_a_forked_child_draws_from_a_new_key(shim, tmp_path, module, method, child_device):
    # The queue serves the parent's first key read, then the child's.
    queue = tmp_path / "queue"
    queue.mkdir()
    (queue / "1-parent").write_bytes(PARENT_KEY)
    if child_device == "other bytes":
        (queue / "2-child").write_bytes(CHILD_KEY)
    done = subprocess.run(
        [sys.executable, "-P", "-c", FORK_CHILD, MODULE_DRAW[module], method, str(FORK_DRAWS)],
        cwd=tmp_path,
        env=shim_env(shim, queue=queue),
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-6000:]
    result = json.loads(done.stdout)
    parent_outputs = keystream_outputs(PARENT_KEY, 2 * FORK_DRAWS)
    # The parent draws on from its own key, whatever the child did.
    assert result["before"][0] == result["after"][0] == "ok", result
    assert same_draws(module, result["before"][1], parent_outputs[:FORK_DRAWS])
    assert same_draws(module, result["after"][1], parent_outputs[FORK_DRAWS:])
    first, second = result["child"]
    if child_device == "failing":
        # No key: the child never draws, and tries the device again each time.
        assert first[0] == second[0] == "RuntimeError", result["child"]
        return
    assert first[0] == second[0] == "ok", result["child"]
    child_draws = first[1] + second[1]
    assert same_draws(module, child_draws, keystream_outputs(CHILD_KEY, 2 * FORK_DRAWS))
    assert not set(child_draws) & set(result["before"][1] + result["after"][1])


# --- linear complexity --------------------------------------------------------

# Draws per module: above twice 19,937, so a Mersenne Twister's sign bits would
# show their recurrence, and a Berlekamp-Massey run stays well under a second.
LINEAR_BITS = 45_000


def linear_complexity(bits: list[int]) -> int:
    """The length of the shortest linear feedback shift register over GF(2)
    that generates `bits` (Berlekamp-Massey). Polynomials and the reversed
    window of the sequence are ints used as bit vectors: bit i of
    `connection` is the coefficient c_i, bit i of `window` is s_(n-i)."""
    connection, previous = 1, 1
    length, last_change = 0, -1
    window = 0
    for n, bit in enumerate(bits):
        window = (window << 1) | bit
        if (connection & window).bit_count() & 1:  # the discrepancy
            saved = connection
            connection ^= previous << (n - last_change)
            if 2 * length <= n:
                length, last_change, previous = n + 1 - length, n, saved
    return length


def test_linear_complexity_finds_the_recurrence_of_a_mersenne_twister():
    # Python's random module is a 32-bit Mersenne Twister of 19,937 state bits:
    # the top bits of its outputs satisfy a recurrence of that order.
    generator = random.Random(20_201_231)
    assert linear_complexity([generator.getrandbits(1) for _ in range(LINEAR_BITS)]) == 19_937
    assert linear_complexity([1, 0] * 20 + [1]) == 2
    assert linear_complexity([0] * 30 + [1]) == 31


# The sign of each draw, as one bit: a laplace_sample above ln 2 and a
# truncated_laplace below its shift both mean the output's top bit was set (up
# to outputs within about 2^-34 of 2^63, where the bounds of the uniform draw
# move the edge).
SIGN_BITS = {
    "laplace_sample": lambda: int(_talvex_join.laplace_sample(1.0) >= math.log(2.0)),
    "truncated_laplace": lambda: int(
        _ruvadarada.truncated_laplace(*WIDE) < truncated_laplace_shift(*WIDE)
    ),
}


@pytest.mark.parametrize("draw", SIGN_BITS)
def test_sign_bits_have_the_linear_complexity_of_random_bits(draw):
    bits = [SIGN_BITS[draw]() for _ in range(LINEAR_BITS)]
    # For random bits the complexity is n/2 give or take a few: a deviation of
    # k or more has a probability of about 2^-(2k), so 40 is never reached by
    # chance, and the 19,937 of a Mersenne Twister is far below.
    assert abs(linear_complexity(bits) - LINEAR_BITS / 2) <= 40
