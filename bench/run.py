"""Benchmark of _talvex_join and _ruvadarada against their floor, plain Python
and library peers, all timed in one run.

Per operation every contender is timed in rounds; each round times every
contender once, in a rotating order, so a slow spell of a shared machine hits
all of them alike. The figure quoted is the median round. Ratios are taken
between figures of the same run.

Contenders:
  native   the installed extension modules
  floor    _bench_floor: no-op functions with the same signatures (bench/floor)
  native floor
           for load: the estimator's own load driven from C++ on the same
           catalog (_bench_floor.NativeLoad), no Python in the loop
  pure     bench/pure_impl.py, the same API in plain Python
  peers    numpy, OpenDP, python-dp and diffprivlib, where installed

Sections, in the order they run (--only picks some): noise, dp_resize,
padding, estimator (with where a load's time goes), companion (ruvadarada_sql's
resize and a release session without a server), memory.

Run it through scripts/bench.sh, which builds the floor first. It is not a test.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
import timeit
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

# Neighbours of this file: run as a script, its directory is first on sys.path.
import pure_impl as pure
import workloads as w

# ----------------------------------------------------------------- timing core


OWN = ("native", "floor", "native floor", "pure")  # the columns; anything else is a peer


@dataclass
class Contender:
    name: str  # "native", "floor", "pure", or a peer's label
    stmt: str
    env: dict[str, Any]
    per: int = 1  # results are reported per this many items (vectorised calls, pairs)
    setup: Callable[[], None] | None = None  # run untimed before each sample


@dataclass
class Result:
    op: str
    unit: str  # "call", "pair", "value"
    size: int | None = None  # bytes of text, for the per-byte figures
    times: dict[str, float] = field(default_factory=dict)  # contender -> seconds per unit
    notes: dict[str, str] = field(default_factory=dict)  # contender -> "timed out" etc.


def _calibrate(timer: timeit.Timer, target: float, setup: Callable[[], None] | None) -> int:
    number = 1
    while True:
        if setup:
            setup()
        elapsed = timer.timeit(number)
        if elapsed >= target or number >= 1 << 24:
            return number
        number = max(number * 2, int(number * target / max(elapsed, 1e-9) * 1.1))


def measure(
    op: str,
    contenders: list[Contender],
    *,
    unit: str = "call",
    size: int | None = None,
    rounds: int,
    target: float,
) -> Result:
    """Median seconds per call (per item for `per` > 1), interleaved rounds."""
    timers = [timeit.Timer(c.stmt, globals=c.env) for c in contenders]
    numbers = []
    for c, t in zip(contenders, timers):  # also the warm-up
        numbers.append(_calibrate(t, target, c.setup))
    samples: list[list[float]] = [[] for _ in contenders]
    order = list(range(len(contenders)))
    for r in range(rounds):
        rotated = order[r % len(order) :] + order[: r % len(order)]
        for i in rotated:
            c = contenders[i]
            if c.setup:
                c.setup()
            samples[i].append(timers[i].timeit(numbers[i]) / numbers[i] / c.per)
    result = Result(op, unit, size)
    for c, s in zip(contenders, samples):
        result.times[c.name] = statistics.median(s)
    return result


# -------------------------------------------------------------------- contenders


def load_modules(floor_dir: str | None):
    import _ruvadarada
    import _talvex_join

    if floor_dir:
        sys.path.insert(0, floor_dir)
    import _bench_floor

    return _talvex_join, _ruvadarada, _bench_floor


def load_peers(
    scale: float, count_scale: float
) -> tuple[dict[str, dict[str, Contender]], list[str]]:
    """Per operation, the peers' one-value calls (and numpy's vectorised one)."""
    peers: dict[str, dict[str, Contender]] = {
        "laplace_sample": {},
        "noisy_count": {},
        "truncated_laplace": {},
    }
    skipped = []
    batch = 100_000
    try:
        import numpy as np

        gen = np.random.default_rng()
        lap = gen.laplace
        env = {"lap": lap, "s": scale, "n": batch}
        peers["laplace_sample"]["numpy"] = Contender("numpy", "lap(0.0, s)", env)
        peers["laplace_sample"]["numpy (vectorised)"] = Contender(
            "numpy (vectorised)", "lap(0.0, s, n)", env, per=batch
        )
        env_c = {"lap": lap, "s": count_scale, "c": 100, "rnd": round, "ab": abs}
        peers["noisy_count"]["numpy"] = Contender("numpy", "int(rnd(c + ab(lap(0.0, s))))", env_c)
        peers["truncated_laplace"]["numpy"] = Contender(
            "numpy", "int(max(rnd(11.2 + lap(0.0, s)), 0))", env_c
        )
    except ImportError:
        skipped.append("numpy")
    try:
        import opendp.prelude as odp

        odp.enable_features("contrib")
        m_int = odp.m.make_laplace(
            odp.atom_domain(T=int), odp.absolute_distance(T=int), scale=count_scale
        )
        m_float = odp.m.make_laplace(
            odp.atom_domain(T=float, nan=False), odp.absolute_distance(T=float), scale=scale
        )
        peers["noisy_count"]["opendp"] = Contender("opendp", "m(100)", {"m": m_int})
        peers["laplace_sample"]["opendp"] = Contender("opendp", "m(0.0)", {"m": m_float})
        peers["truncated_laplace"]["opendp"] = Contender("opendp", "m(11)", {"m": m_int})
    except Exception as error:  # noqa: BLE001 - any failure means: not available
        skipped.append(f"opendp ({type(error).__name__})")
    try:
        from pydp.algorithms.numerical_mechanisms import LaplaceMechanism

        lm = LaplaceMechanism(epsilon=1.0 / scale, sensitivity=1.0)
        lm_c = LaplaceMechanism(epsilon=1.0 / count_scale, sensitivity=1.0)
        peers["laplace_sample"]["python-dp"] = Contender("python-dp", "f(0.0)", {"f": lm.add_noise})
        peers["noisy_count"]["python-dp"] = Contender("python-dp", "f(100)", {"f": lm_c.add_noise})
        peers["truncated_laplace"]["python-dp"] = Contender(
            "python-dp", "f(11)", {"f": lm_c.add_noise}
        )
    except Exception as error:  # noqa: BLE001
        skipped.append(f"python-dp ({type(error).__name__})")
    try:
        from diffprivlib.mechanisms import Laplace, LaplaceTruncated

        lp = Laplace(epsilon=1.0 / scale, sensitivity=1.0)
        lp_c = Laplace(epsilon=1.0 / count_scale, sensitivity=1.0)
        lt = LaplaceTruncated(epsilon=1.0 / count_scale, sensitivity=1.0, lower=0, upper=2**53)
        peers["laplace_sample"]["diffprivlib"] = Contender(
            "diffprivlib", "f(0.0)", {"f": lp.randomise}
        )
        peers["noisy_count"]["diffprivlib"] = Contender(
            "diffprivlib", "f(100)", {"f": lp_c.randomise}
        )
        peers["truncated_laplace"]["diffprivlib"] = Contender(
            "diffprivlib (LaplaceTruncated)", "f(11)", {"f": lt.randomise}
        )
    except Exception as error:  # noqa: BLE001
        skipped.append(f"diffprivlib ({type(error).__name__})")
    return peers, skipped


# ------------------------------------------------------------ subprocess timing


def _child_resize(kind: str, size: int, repeats: int) -> None:
    text = {"long": w.resize_long, "adversarial": w.resize_adversarial}[kind](size)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        pure.dp_resize(text, 1000, w.EPSILON, w.DELTA)
        times.append(time.perf_counter() - start)
    print(json.dumps(statistics.median(times)))


def _peak_rss_kb() -> int:
    # VmHWM belongs to this process's own address space; ru_maxrss would carry
    # over the high-water mark of the large parent across fork and exec.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _child_memory(kind: str, count: int, floor_dir: str | None) -> None:
    catalog = w.catalog(count)
    before = _peak_rss_kb()
    if kind == "native":
        import _talvex_join

        est = _talvex_join.TableSizeEstimator(w.EPSILON)
    elif kind == "pure":
        est = pure.TableSizeEstimator(w.EPSILON)
    else:
        est = None
    if est is not None:
        est.load(catalog)
        assert est.table_count == count
    after = _peak_rss_kb()
    print(json.dumps({"catalog_kb": before, "peak_kb": after}))


def run_child(args: list[str], timeout: float) -> tuple[Any, str | None]:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--child", *args]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=True)
    except subprocess.TimeoutExpired:
        return None, f"timed out (> {timeout:g} s)"
    except subprocess.CalledProcessError as error:
        return None, f"failed: {error.stderr.strip().splitlines()[-1:]}"
    return json.loads(out.stdout.strip().splitlines()[-1]), None


# ----------------------------------------------------------------------- sections

# The scale of the Laplace draws timed in the noise section.
LAPLACE_SCALE = 2.0


@dataclass
class Run:
    """What the sections share: the modules, the timing of fast calls, and
    what they report."""

    opts: argparse.Namespace
    talvex: Any  # _talvex_join
    ruvadarada: Any  # _ruvadarada
    floor: Any  # _bench_floor
    results: list[Result] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)  # contenders not available
    memory: dict[str, Any] = field(default_factory=dict)
    breakdown: dict[str, Any] | str = "not run (--only)"

    @property
    def quick(self) -> bool:
        return bool(self.opts.quick)

    @property
    def rounds(self) -> int:
        """Rounds for fast calls."""
        return 5 if self.quick else 15

    @property
    def target(self) -> float:
        """Seconds per sample for fast calls."""
        return 0.005 if self.quick else 0.02

    def log(self, result: Result) -> None:
        self.results.append(result)
        shown = ", ".join(f"{k}={fmt_time(v)}" for k, v in result.times.items())
        print(f"  {result.op}: {shown}", file=sys.stderr, flush=True)

    def time_fast(self, op: str, contenders: list[Contender], **kwargs: Any) -> None:
        """Times and logs an operation of fast calls."""
        self.log(measure(op, contenders, rounds=self.rounds, target=self.target, **kwargs))


def time_noise(run: Run) -> None:
    """The three samplers, beside the peers' one-value calls."""
    peers, skipped = load_peers(scale=LAPLACE_SCALE, count_scale=1.0 / w.EPSILON)
    run.skipped.extend(skipped)
    tj, rr, fl = run.talvex, run.ruvadarada, run.floor
    ops = {
        "laplace_sample": (
            "f(s)",
            {"s": LAPLACE_SCALE},
            (tj.laplace_sample, fl.laplace_sample, pure.laplace_sample),
        ),
        "noisy_count": (
            "f(c, e)",
            {"c": 100, "e": w.EPSILON},
            (tj.noisy_count, fl.noisy_count, pure.noisy_count),
        ),
        "truncated_laplace": (
            "f(e, d)",
            {"e": w.EPSILON, "d": w.DELTA},
            (rr.truncated_laplace, fl.truncated_laplace, pure.truncated_laplace),
        ),
    }
    for op, (stmt, env, functions) in ops.items():
        contenders = [
            Contender(name, stmt, {**env, "f": function})
            for name, function in zip(("native", "floor", "pure"), functions)
        ]
        run.time_fast(op, contenders + list(peers[op].values()))


_RESIZE_CALL = "f(q, 1000, e, d)"


def _resize_contenders(run: Run, text: str, *, with_pure: bool) -> list[Contender]:
    env = {"q": text, "e": w.EPSILON, "d": w.DELTA}
    contenders = [
        Contender("native", _RESIZE_CALL, {**env, "f": run.ruvadarada.dp_resize}),
        Contender("floor", _RESIZE_CALL, {**env, "f": run.floor.dp_resize}),
    ]
    if with_pure:
        contenders.append(Contender("pure", _RESIZE_CALL, {**env, "f": pure.dp_resize}))
    return contenders


def _log_with_pure_in_child(
    run: Run, result: Result, kind: str, size: int, repeats: int, timeout: float
) -> None:
    """Logs ``result`` with pure Python's dp_resize of the same text, timed in
    a child process that is stopped after ``timeout`` seconds (plain re can
    turn quadratic)."""
    value, note = run_child(["resize", kind, str(size), str(repeats)], timeout=timeout)
    if value is not None:
        result.times["pure"] = value
    else:
        result.notes["pure"] = note
    run.log(result)


def time_dp_resize(run: Run) -> None:
    """A short query, texts of 1 MB and more, and adversarial whitespace runs."""
    text = w.resize_query()
    run.time_fast("dp_resize 60 B", _resize_contenders(run, text, with_pure=True), size=len(text))
    big = ("16 MB", 16 * w.MB) if run.quick else ("100 MB", 100 * w.MB)
    for kind, label, make in (
        ("long", "dp_resize {} one line", w.resize_long),
        ("adversarial", "dp_resize {} ws runs", w.resize_adversarial),
    ):
        for size_label, size in (("1 MB", w.MB), big):
            small = size <= w.MB
            result = measure(
                label.format(size_label),
                _resize_contenders(run, make(size), with_pure=False),
                size=size,
                rounds=run.rounds if small else 5,
                target=run.target if small else 0.0,
            )
            # re stays linear on the one-line text, so it gets the time it needs.
            timeout = run.opts.pure_timeout if kind == "adversarial" else 300
            _log_with_pure_in_child(run, result, kind, size, 3 if small else 1, timeout)
    # Where plain re turns quadratic: the same adversarial text at growing sizes.
    for size in (16 * w.KB, 64 * w.KB, 256 * w.KB):
        result = measure(
            f"dp_resize {size // w.KB} KB ws runs",
            _resize_contenders(run, w.resize_adversarial(size), with_pure=False),
            size=size,
            rounds=run.rounds,
            target=run.target,
        )
        _log_with_pure_in_child(run, result, "adversarial", size, 1, run.opts.pure_timeout)


def time_padding(run: Run) -> None:
    """Every padding rewrite on a short text and on 1 MB."""
    for size_label, size in (("60 B", 60), ("1 MB", w.MB)):
        for name in w.PAD_NAMES:
            env = {"q": w.pad_text(name, size)}
            contenders = [
                Contender("native", "f(q)", {**env, "f": getattr(run.ruvadarada, name)}),
                Contender("floor", "f(q)", {**env, "f": run.floor.pad_text}),
                Contender("pure", "f(q)", {**env, "f": getattr(pure, name)}),
            ]
            run.time_fast(f"{name} {size_label}", contenders, size=size)


def _estimators(run: Run) -> dict[str, Any]:
    return {
        "native": run.talvex.TableSizeEstimator(w.EPSILON),
        "floor": run.floor.TableSizeEstimator(w.EPSILON),
        "pure": pure.TableSizeEstimator(w.EPSILON),
    }


def _exp_label(count: int) -> str:
    """10**5 as "1e5"."""
    return f"{count:.0e}".replace("e+0", "e")


def _time_loads(run: Run) -> None:
    """load of 10^3 to 10^6 pairs, beside the native floor: the estimator's
    own load driven from C++."""
    for count in (10**3, 10**5, 10**6):
        catalog = w.catalog(count)
        big = count >= 10**5
        contenders = [
            Contender(name, "e.load(c)", {"e": estimator, "c": catalog}, per=count)
            for name, estimator in _estimators(run).items()
        ]
        contenders.append(
            Contender("native floor", "n.load()", {"n": run.floor.NativeLoad(count)}, per=count)
        )
        run.log(
            measure(
                f"load {_exp_label(count)} pairs",
                contenders,
                unit="pair",
                rounds=(3 if run.quick else 7) if big else run.rounds,
                target=0.0 if big else run.target,
            )
        )
        del contenders, catalog


def _time_lookups(run: Run) -> None:
    """noisy_size, join_order and heap_snapshot on a loaded estimator."""
    loaded = 10**5
    catalog = w.catalog(loaded)
    estimators = _estimators(run)
    for estimator in estimators.values():
        estimator.load(catalog)
    estimators["floor"].fill(loaded)
    del catalog

    def each(stmt: str, env: dict[str, Any]) -> list[Contender]:
        return [Contender(k, stmt, {**env, "e": e}) for k, e in estimators.items()]

    run.time_fast("noisy_size", each("e.noisy_size(n)", {"n": "TABLE_0004242"}))
    for count in (2, 10, 10**4):
        names = w.join_names(count, loaded)
        run.time_fast(f"join_order {count} names", each("e.join_order(n)", {"n": names}))
    run.log(
        measure(
            f"heap_snapshot {_exp_label(loaded)}",
            each("e.heap_snapshot()", {}),
            rounds=3 if run.quick else 9,
            target=0.0 if run.quick else 0.05,
        )
    )


def time_estimator(run: Run) -> None:
    """TableSizeEstimator: load, the look-ups, and where a load's time goes."""
    _time_loads(run)
    _time_lookups(run)
    run.breakdown = load_breakdown(run.opts.floor, run.quick)


def time_companion(run: Run) -> None:
    """The pure-Python companion's resize, on the text it was written for,
    and a release session on a connection that answers at once."""
    loaded, why = load_companion()
    if loaded is None:
        run.skipped.append(f"ruvadarada_sql ({why})")
        return
    resize, text, true_count = loaded
    size = len(text.encode())
    # The same text every call, and 64 texts in turn (more than any memo of
    # recent statements holds), each a comment line apart.
    texts = [f"-- variant {i}\n{text}" for i in range(64)]
    # The session's own work per release (bench/session.py), beside resize.
    instant = load_instant_session()
    for label, stmt, release, env in (
        ("one text", "f(q, c, e, d)", "r(q, epsilon=e, delta=d)", {"q": text}),
        (
            "64 texts in turn",
            "f(n(q), c, e, d)",
            "r(n(q), epsilon=e, delta=d)",
            {"q": itertools.cycle(texts), "n": next},
        ),
    ):
        env = {**env, "c": true_count, "e": w.EPSILON, "d": w.DELTA}
        contenders = [
            Contender("native", stmt, {**env, "f": run.ruvadarada.dp_resize}),
            Contender("floor", stmt, {**env, "f": run.floor.dp_resize}),
            Contender("pure", stmt, {**env, "f": pure.dp_resize}),
            Contender("ruvadarada_sql.resize", stmt, {**env, "f": resize}),
        ]
        if instant is not None:
            contenders.append(
                Contender(
                    "Session.release (no server)",
                    release,
                    {**env, "r": instant.release},
                    setup=instant.renew,
                )
            )
        run.time_fast(f"dp_resize {size / w.KB:.1f} KB analytic, {label}", contenders, size=size)
    if instant is not None:
        instant.restore()


def measure_memory(run: Run) -> None:
    """Peak resident memory of a large load, one child process per contender."""
    count = 10**5 if run.quick else 10**6
    run.memory["tables"] = count
    floor = ["--floor", run.opts.floor] if run.opts.floor else []
    for kind in ("catalog only", "native", "pure"):
        value, note = run_child(["memory", kind.split()[0], str(count), *floor], timeout=300)
        run.memory[kind] = value if value is not None else note
        print(f"  memory {kind}: {run.memory[kind]}", file=sys.stderr)


# The sections in the order they run; --only picks some of them.
SECTIONS: dict[str, Callable[[Run], None]] = {
    "noise": time_noise,
    "dp_resize": time_dp_resize,
    "padding": time_padding,
    "estimator": time_estimator,
    "companion": time_companion,
    "memory": measure_memory,
}
# A section announces itself on stderr by its name, apart from these.
_SECTION_BANNERS = {"companion": "companion resize"}


def run_all(opts: argparse.Namespace) -> Run:
    """Runs the sections that ``opts.only`` names (all when it names none)."""
    talvex, ruvadarada, floor = load_modules(opts.floor)
    run = Run(opts, talvex, ruvadarada, floor)
    for name, section in SECTIONS.items():
        if not opts.only or name in opts.only:
            print(_SECTION_BANNERS.get(name, name), file=sys.stderr)
            section(run)
    return run


def load_companion() -> tuple[tuple[Callable[..., str], str, int] | None, str]:
    """ruvadarada_sql.resize with its benchmark query, if the package imports."""
    try:
        from ruvadarada_sql import resize

        return (resize, w.ANALYTIC_QUERY, w.TRUE_COUNT), ""
    except Exception as error:  # noqa: BLE001 - any failure means: not available
        return None, f"{type(error).__name__}: {error}"


def load_instant_session() -> Any:
    """bench/session.py's release session on an instant connection, or None
    when the package or psycopg is missing."""
    try:
        import session

        return session.make_release()
    except Exception:  # noqa: BLE001 - any failure means: not available
        return None


def load_breakdown(floor_dir: str | None, quick: bool) -> dict[str, Any] | str:
    """The parts of a native load, from bench/floor's native_load_floor program."""
    program = Path(floor_dir or ".") / "native_load_floor"
    if not program.exists():
        return f"{program} not built"
    counts = ["1000", "100000"] + ([] if quick else ["1000000"])
    try:
        out = subprocess.run(
            [str(program), "--rounds", "3" if quick else "7", *counts],
            capture_output=True,
            text=True,
            timeout=600,
            check=True,
        )
    except (subprocess.SubprocessError, OSError) as error:
        return f"native_load_floor failed: {error}"
    return json.loads(out.stdout)


# ---------------------------------------------------------------------- report

GOALS = """\
noise: <= 1.3x floor, >= 3x faster than pure Python, faster than every peer's one-value call
dp_resize 60 B: >= 8x faster than pure Python (re)
dp_resize large: linear in length, <= 3x floor
padding: <= 1.3x floor at 60 B; <= 2x str.replace(old, new, 1) at 1 MB
load 10^3 and 10^5: >= 4x faster than pure Python per pair
load 10^6: <= 1.3x the native floor (the estimator's load driven from C++)
noisy_size: <= 1.15x floor
join_order 10 names: >= 3x faster than pure Python sorted(key=...)
join_order 10^4: >= 2.5x faster than pure Python sorted(key=...)
heap_snapshot 10^5: >= 2.5x faster than pure Python
memory 10^6 tables: peak RSS <= pure Python's"""


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    for unit, factor in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= factor:
            return f"{seconds / factor:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def goals_of(r: Result, by_op: dict[str, Result]) -> list[tuple[str, bool]]:
    t = r.times
    nat, flo, py = t.get("native"), t.get("floor"), t.get("pure")
    out: list[tuple[str, bool]] = []
    op = r.op
    if op in ("laplace_sample", "noisy_count", "truncated_laplace"):
        out.append((f"floor x{nat / flo:.2f} <= 1.3", nat <= 1.3 * flo))
        out.append((f"pure/native {py / nat:.1f} >= 3", py >= 3 * nat))
        peers = {k: v for k, v in t.items() if k not in OWN and "vectorised" not in k}
        if peers:
            fastest = min(peers, key=peers.get)
            out.append(
                (
                    f"fastest peer {fastest} / native {peers[fastest] / nat:.1f} > 1",
                    nat < peers[fastest],
                )
            )
    elif op == "dp_resize 60 B":
        out.append((f"pure/native {py / nat:.1f} >= 8", py >= 8 * nat))
    elif op.startswith("dp_resize") and r.size and r.size >= w.MB:
        out.append((f"floor x{nat / flo:.2f} <= 3", nat <= 3 * flo))
        if " 100 MB " in f" {op} " or " 16 MB " in f" {op} ":
            small = by_op.get(op.replace("100 MB", "1 MB").replace("16 MB", "1 MB"))
            if small:
                # Per-byte cost growth from 1 MB, set against the floor's own growth
                # (cache and page faults make copying itself dearer per byte at 100 MB).
                growth = (nat / r.size) / (small.times["native"] / small.size)
                floor_growth = (flo / r.size) / (small.times["floor"] / small.size)
                out.append(
                    (
                        (
                            f"per-byte cost x{growth:.2f} from 1 MB, floor's x{floor_growth:.2f} "
                            "(linear: within 1.5x of the floor's)"
                        ),
                        growth <= 1.5 * floor_growth,
                    )
                )
    elif op.startswith("pad_") and op.endswith("60 B"):
        out.append((f"floor x{nat / flo:.2f} <= 1.3", nat <= 1.3 * flo))
    elif op.startswith("pad_") and op.endswith("1 MB"):
        out.append((f"str ops x{nat / py:.2f} <= 2", nat <= 2 * py))
    elif op.startswith("load"):
        native_floor = t.get("native floor")
        if op.startswith("load 1e6"):
            if native_floor:
                out.append(
                    (f"native floor x{nat / native_floor:.2f} <= 1.3", nat <= 1.3 * native_floor)
                )
        else:
            out.append((f"pure/native {py / nat:.1f} >= 4", py >= 4 * nat))
    elif op == "noisy_size":
        out.append((f"floor x{nat / flo:.2f} <= 1.15", nat <= 1.15 * flo))
    elif op == "join_order 10 names":
        out.append((f"pure/native {py / nat:.1f} >= 3", py >= 3 * nat))
    elif op == "join_order 10000 names" or op.startswith("heap_snapshot"):
        out.append((f"pure/native {py / nat:.1f} >= 2.5", py >= 2.5 * nat))
    return out


def machine() -> dict[str, str]:
    info = {
        "python": sys.version.split()[0],
        "platform": platform.platform(),
        "cores": str(os.cpu_count()),
    }
    try:
        for line in subprocess.run(
            ["lscpu"], capture_output=True, text=True, check=False
        ).stdout.splitlines():
            if line.startswith("Model name:"):
                info["cpu"] = line.split(":", 1)[1].strip()
    except OSError:
        pass
    return info


def breakdown_lines(breakdown: dict[str, Any] | str, by_op: dict[str, Result]) -> list[str]:
    """Where a load's time goes, per pair: the parts of the native load and
    what the Python call adds to it."""
    if isinstance(breakdown, str):
        return [f"Load breakdown skipped: {breakdown}."]
    lines = [
        (
            "Where a load's time goes, per pair. The parts come from bench/floor's native_load_floor "
            "(the same catalog in C++; medians of its own rounds, run after the rounds above, so they "
            "are not interleaved with them): a load into the estimator that holds the previous load "
            "(as every load above), a load into a new estimator (the difference is freeing the "
            "previous load), and each step alone: the fold of the name, the noise draw, "
            "insert_or_assign into a cleared map (a new node each), a push into a new heap. Sum = "
            "fold + draw + map + heap; a load costs more than its parts run apart when its map and "
            "heap no longer fit in the caches. Binding = Python load - native floor of the "
            "interleaved rounds; conversion = the no-op floor's load."
        ),
        "",
        (
            "| pairs | Python load | native floor | new estimator | freeing the previous load | "
            "fold | draw | map insert | heap push | sum of parts | allocations / pair | conversion | "
            "binding |"
        ),
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for count, parts in breakdown.items():
        r = by_op.get(f"load {int(count):.0e} pairs".replace("e+0", "e"))
        t = r.times if r else {}
        nat, nfloor, conv = t.get("native"), t.get("native floor"), t.get("floor")
        total = sum(parts[k] for k in ("fold", "draw", "map", "heap"))
        binding = fmt_time(nat - nfloor) if nat and nfloor else "-"
        lines.append(
            f"| {int(count):,} | {fmt_time(nat)} | {fmt_time(parts['load'])} | "
            f"{fmt_time(parts['fresh'])} | {fmt_time(parts['load'] - parts['fresh'])} | "
            f"{fmt_time(parts['fold'])} | {fmt_time(parts['draw'])} | {fmt_time(parts['map'])} | "
            f"{fmt_time(parts['heap'])} | {fmt_time(total)} | "
            f"{parts['allocations_per_pair']:.3f} | {fmt_time(conv)} | {binding} |"
        )
    return lines


def report(
    results: list[Result],
    skipped: list[str],
    memory: dict[str, Any],
    breakdown: dict[str, Any] | str,
    opts,
) -> tuple[str, dict[str, Any]]:
    by_op = {r.op: r for r in results}
    lines = [
        (
            "| operation | native | floor | native floor | pure Python | peers | native / floor | "
            "native / native floor | pure / native | goals |"
        ),
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    rows = []
    for r in results:
        t = r.times
        nat, flo = t.get("native"), t.get("floor")
        py, nfloor = t.get("pure"), t.get("native floor")
        per = "" if r.unit == "call" else f" /{r.unit}"
        peers = "; ".join(f"{k} {fmt_time(v)}" for k, v in t.items() if k not in OWN)
        goal_list = goals_of(r, by_op)
        goal_text = "; ".join(f"{'met' if ok else 'MISSED'}: {g}" for g, ok in goal_list)
        py_text = r.notes.get("pure") or fmt_time(py)
        lines.append(
            f"| {r.op}{per} | {fmt_time(nat)} | {fmt_time(flo)} | {fmt_time(nfloor)} | {py_text} | "
            f"{peers or '-'} | {nat / flo:.2f} | {f'{nat / nfloor:.2f}' if nfloor else '-'} | "
            f"{f'{py / nat:.1f}' if py else '-'} | {goal_text or '-'} |"
        )
        rows.append(
            {
                "operation": r.op,
                "unit": r.unit,
                "bytes": r.size,
                "seconds": t,
                "notes": r.notes,
                "goals": [{"goal": g, "met": ok} for g, ok in goal_list],
            }
        )
    mem_lines = []
    mem_ok = None
    if isinstance(memory.get("native"), dict) and isinstance(memory.get("pure"), dict):
        nat_kb, py_kb = memory["native"]["peak_kb"], memory["pure"]["peak_kb"]
        base_kb = memory["native"]["catalog_kb"]
        mem_ok = nat_kb <= py_kb
        mem_lines.append(
            f"Peak resident memory, {memory['tables']:,} tables loaded (each in its own process; "
            f"the catalog list alone: {base_kb / 1024:.0f} MiB): native {nat_kb / 1024:.0f} MiB, "
            f"pure Python {py_kb / 1024:.0f} MiB; growth over the catalog: native "
            f"{(nat_kb - base_kb) / 1024:.0f} MiB, pure Python "
            f"{(py_kb - memory['pure']['catalog_kb']) / 1024:.0f} MiB. "
            f"Goal (native <= pure Python): {'met' if mem_ok else 'MISSED'}."
        )
    info = machine()
    header = [
        (
            f"Machine: {info.get('cpu', '?')}, {info['cores']} cores, {info['platform']}, "
            f"CPython {info['python']}."
        ),
        (
            "Times are medians of interleaved rounds, per call unless marked /pair or /value. "
            "floor = no-op functions with the same signatures; native floor = the estimator's "
            "own load driven from C++ on the same catalog; pure Python = bench/pure_impl.py "
            "(random, math, re, heapq, dict, str.replace). For padding at 1 MB the pure-Python "
            "column is str.replace(old, new, 1) itself."
        ),
    ]
    if skipped:
        header.append(f"Peers skipped: {', '.join(skipped)}.")
    text = (
        "\n".join(header)
        + "\n\n"
        + "\n".join(lines)
        + "\n\n"
        + "\n".join(mem_lines)
        + "\n\n"
        + "\n".join(breakdown_lines(breakdown, by_op))
        + "\n"
    )
    data = {
        "machine": info,
        "quick": opts.quick,
        "skipped_peers": skipped,
        "results": rows,
        "memory": {**memory, "goal_met": mem_ok},
        "load_breakdown": breakdown,
        "goals": GOALS.splitlines(),
    }
    return text, data


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--floor", help="directory holding the built _bench_floor module")
    parser.add_argument("--json", type=Path, help="write the figures here as JSON")
    parser.add_argument("--markdown", type=Path, help="write the table here as Markdown")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, smaller sizes")
    parser.add_argument(
        "--pure-timeout",
        type=float,
        default=10.0,
        help="seconds allowed for one pure-Python dp_resize on a large text",
    )
    parser.add_argument(
        "--only",
        nargs="+",
        choices=SECTIONS,
        help="run these sections only, in their usual order (a partial report, for development)",
    )
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        kind, *rest = opts.child
        if kind == "resize":
            _child_resize(rest[0], int(rest[1]), int(rest[2]))
        else:
            if opts.floor:
                sys.path.insert(0, opts.floor)
            _child_memory(rest[0], int(rest[1]), opts.floor)
        return
    started = time.perf_counter()
    run = run_all(opts)
    text, data = report(run.results, run.skipped, run.memory, run.breakdown, opts)
    data["wall_seconds"] = round(time.perf_counter() - started, 1)
    print(text)
    if opts.json:
        opts.json.parent.mkdir(parents=True, exist_ok=True)
        opts.json.write_text(json.dumps(data, indent=2) + "\n")
    if opts.markdown:
        opts.markdown.write_text(
            "# Benchmark results\n\nWritten by `bash scripts/bench.sh` (bench/run.py); the "
            "figures of one run on one machine.\n\n" + text
        )


if __name__ == "__main__":
    main()
