"""The installed distribution and how it is released: the version at run time
belongs to the modules that were imported, cibuildwheel's settings select the
intended builds, the wheel workflow builds both architectures and the sdist on
every tag, and the quick workflow runs the quick tier's command on every push
and pull request."""

import re
import shutil
import subprocess
import sys
import tomllib
from importlib.metadata import distribution, version
from pathlib import Path

import pytest
import yaml

import _ruvadarada
import _talvex_join
from helpers import missing_tool

ROOT = Path(__file__).resolve().parents[1]
WORKFLOWS = ROOT / ".github" / "workflows"
QUICK_MARKERS = "not slow and not postgres and not statistical"
DIST_NAME = "talvex-ruvadarada"


@pytest.fixture(scope="module")
def pyproject():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


def load_workflow(name):
    with open(WORKFLOWS / name, encoding="utf-8") as f:
        data = yaml.safe_load(f)
    # YAML 1.1 reads the bare key `on` as the boolean true.
    data["on"] = data.pop(True, data.get("on"))
    return data


@pytest.fixture(scope="module")
def workflow():
    return load_workflow("wheels.yml")


# --- version and provenance at run time ---------------------------------------


def test_installed_version_is_the_projects(pyproject):
    assert version(DIST_NAME) == pyproject["project"]["version"]


def test_imported_modules_belong_to_that_distribution():
    dist = distribution(DIST_NAME)
    installed = {Path(dist.locate_file(f)).resolve() for f in dist.files or []}
    for module in (_talvex_join, _ruvadarada):
        assert Path(module.__file__).resolve() in installed, module.__file__


# --- cibuildwheel settings ------------------------------------------------------


def test_cibuildwheel_builds_cpython_313_manylinux_on_both_arches():
    # cibuildwheel reads [tool.cibuildwheel] itself, so a misspelt option or
    # selector, a missing dependency group or a musllinux build shows here.
    cibuildwheel = shutil.which("cibuildwheel", path=str(Path(sys.executable).parent))
    if cibuildwheel is None:
        missing_tool("dist", "cibuildwheel beside this interpreter")
    done = subprocess.run(
        [cibuildwheel, "--print-build-identifiers", "--platform", "linux", str(ROOT)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.split()) == ["cp313-manylinux_aarch64", "cp313-manylinux_x86_64"]


def test_cibuildwheel_tests_the_installed_wheel_away_from_the_sources(pyproject):
    settings = pyproject["tool"]["cibuildwheel"]
    assert settings["test-groups"] == ["test"]
    command = settings["test-command"]
    # -P keeps the test directory (a temporary one) off sys.path, the tests
    # come from the project, and the tier is the quick one.
    assert re.search(r"\bpython -P -m pytest\b", command)
    assert "{project}/tests" in command
    assert f"-m '{QUICK_MARKERS}'" in command


# --- the wheel workflow ---------------------------------------------------------


def substitute_matrix(value, entry):
    return re.sub(r"\$\{\{\s*matrix\.(\w+)\s*\}\}", lambda m: str(entry[m.group(1)]), value)


def matrix_entries(job):
    matrix = job.get("strategy", {}).get("matrix", {})
    return matrix.get("include", []) or [{}]


def runs_cibuildwheel(step):
    return step.get("uses", "").startswith("pypa/cibuildwheel@") or bool(
        re.search(r"(^|\s)(python -m )?cibuildwheel(\s|$)", step.get("run", ""))
    )


def steps_using(job, action):
    return [step for step in job["steps"] if step.get("uses", "").split("@")[0] == action]


def test_workflow_runs_on_every_tag(workflow):
    tags = workflow["on"]["push"]["tags"]
    assert tags and all(isinstance(pattern, str) and pattern for pattern in tags)


def test_workflow_builds_wheels_for_both_arches_on_matching_runners(workflow):
    builds = {}
    for name, job in workflow["jobs"].items():
        for step in job["steps"]:
            if not runs_cibuildwheel(step):
                continue
            for entry in matrix_entries(job):
                arch = substitute_matrix(step["env"]["CIBW_ARCHS_LINUX"], entry)
                runner = substitute_matrix(job["runs-on"], entry)
                builds[arch] = (name, runner)
    assert set(builds) == {"x86_64", "aarch64"}
    # Native runners: an aarch64 build on an x86_64 runner would need QEMU.
    assert "arm" in builds["aarch64"][1] and "arm" not in builds["x86_64"][1]


def test_workflow_builds_the_sdist(workflow):
    sdist_jobs = [
        job
        for job in workflow["jobs"].values()
        if any("build --sdist" in step.get("run", "") for step in job["steps"])
    ]
    assert len(sdist_jobs) == 1
    (upload,) = steps_using(sdist_jobs[0], "actions/upload-artifact")
    assert upload["with"]["path"].endswith(".tar.gz")


def test_workflow_uploads_every_build_under_its_own_name(workflow):
    # Artifacts of one run share one namespace: two uploads of the same name
    # (say, both matrix entries without the arch in it) fail the run.
    names = []
    for job in workflow["jobs"].values():
        for upload in steps_using(job, "actions/upload-artifact"):
            assert upload["with"].get("if-no-files-found") == "error"
            names += [substitute_matrix(upload["with"]["name"], e) for e in matrix_entries(job)]
    assert len(names) == 3 and len(set(names)) == len(names), names


# --- the quick tier and its workflow ----------------------------------------------


def test_quick_workflow_runs_the_quick_command_on_every_push_and_pull_request():
    quick = load_workflow("quick.yml")
    assert "push" in quick["on"] and "pull_request" in quick["on"]
    # No branch or path filter: every push and every pull request.
    assert not (quick["on"]["push"] or {}) and not (quick["on"]["pull_request"] or {})
    runs = [step.get("run", "").strip() for job in quick["jobs"].values() for step in job["steps"]]
    assert runs.count("bash scripts/quick.sh") == 1, runs


def test_test_command_runs_the_quick_command_and_its_markers_agree():
    # The test command runs what the workflow runs; the quick tier's marker
    # expression is the same in the script, cibuildwheel's test command and
    # the packaging check of the repaired wheel.
    test_sh = (ROOT / "scripts" / "test.sh").read_text(encoding="utf-8")
    assert re.search(r"^bash scripts/quick\.sh$", test_sh, re.M)
    lib_sh = (ROOT / "scripts" / "lib.sh").read_text(encoding="utf-8")
    assert f'quick_markers="{QUICK_MARKERS}"' in lib_sh
    check_dist = (ROOT / "scripts" / "check_dist.py").read_text(encoding="utf-8")
    assert f'QUICK_MARKERS = "{QUICK_MARKERS}"' in check_dist
