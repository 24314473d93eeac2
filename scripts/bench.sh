#!/usr/bin/env bash
# The benchmark, in one command: installs the package (scripts/bootstrap.sh),
# makes build/bench-venv with the installed wheel and the benchmark-only peers
# (the `bench` dependency group of pyproject.toml), builds the no-op floor module (bench/floor) into
# build/bench-floor, then runs bench/run.py. Figures of a full run go to
# bench/results/latest.json and the table to bench/RESULTS.md (the committed
# figures); those of a --quick run to bench/results/quick.json and
# bench/results/QUICK.md, so a quick try never replaces them.
#
#   bash scripts/bench.sh            # full run: set-up, then about 2 minutes of timing
#   bash scripts/bench.sh --quick    # smaller sizes and fewer rounds
#
# BENCH_PYTHON=/path/to/python skips the set-up and uses an interpreter that
# already has the two modules and the peers; BENCH_FLOOR_BUILD moves the
# floor's build directory.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ -z "${BENCH_PYTHON:-}" ]; then
    bash scripts/bootstrap.sh
    venv="$root/build/bench-venv"
    ensure_venv "$venv" "$root/.venv/bin/python"
    # One requirement of the group at a time, so a peer that will not install
    # is skipped, not fatal.
    mapfile -t requirements < <(.venv/bin/python -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(r for r in tomllib.load(f)["dependency-groups"]["bench"] if isinstance(r, str)))')
    for requirement in "${requirements[@]}"; do
        venv_pip "$venv" install "$requirement" || echo "bench: could not install $requirement; skipped" >&2
    done
    wheel=(build/dist/*.whl)
    venv_pip "$venv" install --force-reinstall --no-deps "${wheel[0]}"
    install_runtime_deps "$venv"
    BENCH_PYTHON="$venv/bin/python"
fi

floor_build="${BENCH_FLOOR_BUILD:-$root/build/bench-floor}"
ninja_dir=$(dirname "$BENCH_PYTHON")
cmake -S bench/floor -B "$floor_build" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$ninja_dir/ninja" \
    -DPython_EXECUTABLE="$BENCH_PYTHON" \
    -Dpybind11_DIR="$("$BENCH_PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$floor_build" >/dev/null

mkdir -p bench/results
json=bench/results/latest.json
markdown=bench/RESULTS.md
for arg in "$@"; do
    if [ "$arg" = --quick ]; then
        json=bench/results/quick.json
        markdown=bench/results/QUICK.md
    fi
done
exec "$BENCH_PYTHON" bench/run.py --floor "$floor_build" \
    --json "$json" --markdown "$markdown" "$@"
