"""Noise drawn in the worker processes of a Dask cluster (LocalCluster, one
process per worker): every worker draws its own noise, however it was
started, also when the workers were forked from a process whose engines
already existed (a forked process takes new keys on its first draw). Also
runs examples/scale_out.py, whose start-up check finds no two workers alike.

Each cluster runs in a driver process of its own, in a process group that the
test ends, so no cluster thread or worker outlives the test (the fork tests of
the other files skip in a process with more than one thread).
"""

import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from helpers import missing_tool

if importlib.util.find_spec("dask") is None:
    missing_tool("scale", "dask[distributed]", module_level=True)

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
WORKERS = 3
DRAWS = 16
DRIVER_TIMEOUT = 180  # seconds for a driver: interpreter, cluster start, draws, shutdown

# Draws whose chance agreement is negligible: noisy_count(1000, 0.01) adds
# exponential noise of mean 100, so any one integer has probability at most
# 1 - e^-0.01 < 0.01; truncated_laplace(0.01, 1e-5) is a Laplace of scale 100
# around 1082.5, so any one integer has probability at most 1/200 (0 gets about
# 1e-5). Two independent engines (256-bit keys, so equal starting states are
# out of the question) release the same DRAWS values only if all 16 draws agree
# by chance (below 0.01^16 = 1e-32). One driver compares 3 workers and the
# driver itself, 6 pairs per module, 12 comparisons: a correct build fails one
# case with probability below 2e-31, and the four cases below 1e-30.
DRIVER = textwrap.dedent(
    """
    import json, os, sys, warnings

    import dask
    from dask.distributed import Client, LocalCluster

    import _ruvadarada
    import _talvex_join

    examples, method, parent_draws_first, workers, count = sys.argv[1:]
    workers, count = int(workers), int(count)
    sys.path.insert(0, examples)
    from scale_out import check_independent_engines

    def draws():
        return {
            "pid": os.getpid(),
            "noisy_count": [_talvex_join.noisy_count(1000, 0.01) for _ in range(count)],
            "truncated_laplace": [_ruvadarada.truncated_laplace(0.01, 1e-5) for _ in range(count)],
        }

    if parent_draws_first == "yes":
        draws()  # both engines exist before any worker starts
    # Forking this process (Dask's event loop runs in a thread) is the point.
    warnings.filterwarnings("ignore", message=r".*use of fork\\(\\) may lead to deadlocks",
                            category=DeprecationWarning)
    with (
        dask.config.set({"distributed.worker.multiprocessing-method": method}),
        LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                     dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        client.wait_for_workers(workers, timeout=60)
        addresses = sorted(client.scheduler_info()["workers"])
        futures = [client.submit(draws, pure=False, workers=[address], allow_other_workers=False)
                   for address in addresses]
        released = [future.result(timeout=60) for future in futures]
        try:
            check_independent_engines(client)
            refused = False
        except SystemExit:
            refused = True
    print(json.dumps({"workers": released, "parent": draws(), "refused": refused}))
    """
)


def run_in_own_group(command, cwd):
    """Run `command` in a new process group with a bounded time, end whatever
    of the group is left, and return the completed process."""
    env = dict(os.environ, TMPDIR=str(cwd))  # the workers' scratch space
    process = subprocess.Popen(
        command,
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        stdout, stderr = process.communicate(timeout=DRIVER_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        pytest.fail(f"{command[1:3]} took over {DRIVER_TIMEOUT} s:\n{stderr[-3000:]}")
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert process.returncode == 0, stderr[-3000:]
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


def run_cluster(tmp_path, method, parent_draws_first):
    done = run_in_own_group(
        [
            sys.executable,
            "-c",
            DRIVER,
            str(EXAMPLES),
            method,
            "yes" if parent_draws_first else "no",
            str(WORKERS),
            str(DRAWS),
        ],
        tmp_path,
    )
    result = json.loads(done.stdout.strip().splitlines()[-1])
    workers, parent = result["workers"], result["parent"]
    pids = [worker["pid"] for worker in workers]
    # One draw sequence per worker process, none of them the driver.
    assert len(set(pids)) == WORKERS and parent["pid"] not in pids
    return workers, parent, result["refused"]


@pytest.mark.parametrize(
    ("method", "parent_draws_first"),
    [
        ("spawn", True),
        ("forkserver", True),
        # Forked before the parent's engines exist: each worker keys its own.
        ("fork", False),
        # Forked after: each worker replaces the key it inherited.
        ("fork", True),
    ],
    ids=["spawn", "forkserver", "fork-before-first-draw", "fork-after-first-draw"],
)
def test_every_worker_draws_its_own_noise(tmp_path, method, parent_draws_first):
    workers, parent, refused = run_cluster(tmp_path, method, parent_draws_first)
    for mechanism in ("noisy_count", "truncated_laplace"):
        sequences = [tuple(p[mechanism]) for p in [*workers, parent]]
        assert len(set(sequences)) == len(sequences), (mechanism, sequences)
    assert not refused


def test_scale_out_example_runs_both_roads(tmp_path):
    done = run_in_own_group(
        [sys.executable, str(EXAMPLES / "scale_out.py"), "--workers", "2"], tmp_path
    )
    lines = done.stdout.splitlines()
    orders = [line for line in lines if "  ->  " in line]
    assert len(orders) == 5, done.stdout
    # Each clause comes back as a reordering of its own names; a table missing
    # from its catalog goes last.
    for line in orders:
        clause, order = line.split(": ", 1)[1].split("  ->  ")
        assert sorted(clause.split(", ")) == sorted(order.split(", "))
    assert any(line.endswith(", audit_log") for line in orders)
    limits = [re.search(r" LIMIT (\d+)", line) for line in lines if " LIMIT " in line]
    assert len(limits) == 6 and all(limits), done.stdout
    # Each released query carries one noisy LIMIT; a query's own LIMIT 10
    # stays the bound (resize keeps the smaller), never a larger one.
    own = [line for line in lines if "kind = 'call'" in line]
    assert len(own) == 1 and own[0].count(" LIMIT ") == 1, done.stdout
    assert int(re.search(r" LIMIT (\d+)", own[0]).group(1)) <= 10, own[0]
