#!/usr/bin/env bash
# Packaging checks, run after scripts/bootstrap.sh (whose .venv builds the
# sdist and whose wheel in build/dist is checked):
#
#   1. The wheel in build/dist holds the two module libraries, their stub-only
#      packages and its dist-info: no sources, tests, benchmarks or examples.
#   2. An sdist of this tree (build/sdist) leaves out .venv, build output and
#      compiled libraries, and `pip install` of it, with build isolation on as
#      a user's would (the build requirements come from the package index),
#      works in a fresh virtualenv (build/sdist-venv). The installed files pass
#      the same content check, and the modules import from that virtualenv,
#      away from the source tree, and answer a smoke check.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fail() { echo "check_sdist: $*" >&2; exit 1; }

[ -x .venv/bin/python ] || fail ".venv is missing: run scripts/bootstrap.sh first"
base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')

# Reads file names (relative to site-packages or the wheel's root) from stdin.
check_contents() {
    .venv/bin/python -c '
import re, sys

label = sys.argv[1]
allowed = [
    r"_talvex_join\.[^/]*\.so",
    r"_ruvadarada\.[^/]*\.so",
    r"_talvex_join-stubs/([^/]+\.pyi|py\.typed)",
    r"_ruvadarada-stubs/([^/]+\.pyi|py\.typed)",
    r"talvex_ruvadarada-[^/]+\.dist-info/.+",
]
required = [
    r"_talvex_join\.cpython-313-[^/]*\.so",
    r"_ruvadarada\.cpython-313-[^/]*\.so",
    r"_talvex_join-stubs/__init__\.pyi",
    r"_ruvadarada-stubs/__init__\.pyi",
    r"talvex_ruvadarada-[^/]+\.dist-info/RECORD",
]
names = [line.strip() for line in sys.stdin if line.strip()]
stray = [n for n in names if not any(re.fullmatch(p, n) for p in allowed)]
missing = [p for p in required if sum(bool(re.fullmatch(p, n)) for n in names) != 1]
for n in stray:
    print(f"check_sdist: {label}: unexpected file {n}", file=sys.stderr)
for p in missing:
    print(f"check_sdist: {label}: not exactly one file matching {p}", file=sys.stderr)
if stray or missing:
    sys.exit(1)
print(f"check_sdist: {label}: {len(names)} files, contents as expected")
' "$1"
}

echo "== wheel contents (build/dist)"
shopt -s nullglob
wheels=(build/dist/*.whl)
[ "${#wheels[@]}" -eq 1 ] || fail "expected one wheel in build/dist, found ${#wheels[@]}"
.venv/bin/python -c '
import sys, zipfile
for name in zipfile.ZipFile(sys.argv[1]).namelist():
    if not name.endswith("/"):
        print(name)
' "${wheels[0]}" | check_contents "$(basename "${wheels[0]}")"

echo "== sdist (build/sdist)"
rm -rf build/sdist
mkdir -p build/sdist
# The build backend's own sdist hook, from .venv (it is a build requirement).
sdist=$(.venv/bin/python -c '
import contextlib, sys
from scikit_build_core.build import build_sdist
with contextlib.redirect_stdout(sys.stderr):  # the backend talks on stdout
    name = build_sdist(sys.argv[1])
print(name)
' build/sdist)
sdist="build/sdist/$sdist"
.venv/bin/python -c '
import re, sys, tarfile
with tarfile.open(sys.argv[1]) as archive:
    names = [m.name.split("/", 1)[1] for m in archive.getmembers() if "/" in m.name]
banned = re.compile(r"(^|/)(\.venv|build|\.git|__pycache__|\.hypothesis)(/|$)|\.so$|^bench/results/")
bad = [n for n in names if banned.search(n)]
needed = ["pyproject.toml", "CMakeLists.txt", "cmake/talvex_join.map", "cmake/ruvadarada.map",
          "join_reorder/module.cpp", "sql_shaping/module.cpp", "common/saturate.hpp",
          "stubs/_talvex_join-stubs/__init__.pyi", "stubs/_ruvadarada-stubs/__init__.pyi"]
absent = [n for n in needed if n not in names]
for n in bad:
    print(f"check_sdist: the sdist holds {n}", file=sys.stderr)
for n in absent:
    print(f"check_sdist: the sdist lacks {n}", file=sys.stderr)
if bad or absent:
    sys.exit(1)
print(f"check_sdist: {sys.argv[1]}: {len(names)} entries")
' "$sdist"

echo "== pip install of the sdist into a fresh virtualenv (build/sdist-venv)"
venv="$root/build/sdist-venv"
rm -rf "$venv"
"$base_python" -m venv "$venv"
"$venv/bin/python" -m pip --disable-pip-version-check -q install "$root/$sdist"

# From an empty directory in isolated mode, so neither the source tree nor the
# environment can put other copies of the modules in front of the installed ones.
smoke_dir=$(mktemp -d)
trap 'rm -rf "$smoke_dir"' EXIT
(cd "$smoke_dir" && "$venv/bin/python" -I -c '
import importlib.metadata
for entry in importlib.metadata.distribution("talvex-ruvadarada").files:
    print(entry)
') | check_contents "files installed from the sdist"

(cd "$smoke_dir" && "$venv/bin/python" -I - "$venv") <<'PY'
import pathlib
import sys

import _ruvadarada
import _talvex_join

venv = pathlib.Path(sys.argv[1]).resolve()
for module in (_talvex_join, _ruvadarada):
    where = pathlib.Path(module.__file__).resolve()
    assert venv in where.parents, f"{module.__name__} loaded from {where}"

assert _talvex_join.noisy_count(10, 1.0) >= 10
estimator = _talvex_join.TableSizeEstimator(1.0)
estimator.load([("Orders", 1000), ("Users", 10)])
assert estimator.table_count == 2
assert estimator.join_order(["orders", "missing"])[-1] == "missing"

resized = _ruvadarada.dp_resize("SELECT * FROM t LIMIT 5;", 3, 1.0, 1e-5)
assert resized.startswith("SELECT * FROM t LIMIT ") and resized.endswith(";"), resized
assert _ruvadarada.truncated_laplace(1.0, 1e-5) >= 0
assert "-- ruvadarada padding" in _ruvadarada.pad_query("SELECT 1")
print(f"check_sdist: smoke check passed ({_talvex_join.__file__}, {_ruvadarada.__file__})")
PY
echo "check_sdist: ok"
