#!/usr/bin/env bash
# Set-up shared by the README's commands, safe to run again: find CPython 3.13
# ($PYTHON313, python3.13 on PATH, then pyenv), make .venv, install the
# dependency groups the test command needs (test, lint, dist, scale), build a
# wheel of this project and install it into .venv. Each step says what it does
# and about how long it takes; a first run on a fresh clone takes a few
# minutes, a later one mostly the incremental rebuild.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

started=$SECONDS
step_started=$SECONDS
step() {
    step_started=$SECONDS
    echo "bootstrap: $*"
}
step_done() { echo "bootstrap:   done in $((SECONDS - step_started)) s"; }

venv="$root/.venv"
step "checking .venv (made with CPython 3.13 when missing: a few seconds)"
ensure_venv "$venv"
step "installing the dependency groups test, lint, dist and scale into .venv" \
    "(the first run downloads them: a minute or two; later runs: a few seconds)"
install_groups "$venv" test lint dist scale
step_done

# Build the wheel the way a user's `pip install .` does, then install exactly
# that wheel (and its runtime dependencies), so the tests run against the
# installed package. The build directory (build/<wheel tag>) is kept, so a
# later build recompiles only what changed.
if compgen -G "build/cp313-*/build.ninja" >/dev/null; then
    step "building the wheel (incremental C++ build: seconds, up to a minute after a header change)"
else
    step "building the wheel (first C++ compile of both modules: 15 s to a minute on 2 cores)"
fi
rm -rf build/dist
venv_pip "$venv" wheel --no-build-isolation --no-deps -w build/dist .
wheel=(build/dist/*.whl)
step_done
step "installing $(basename "${wheel[0]}") and its runtime dependencies into .venv (seconds)"
venv_pip "$venv" install --force-reinstall --no-deps "${wheel[0]}"
install_runtime_deps "$venv"
step_done
echo "bootstrap: ready in $((SECONDS - started)) s: .venv holds the wheel of this tree"
