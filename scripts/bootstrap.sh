#!/usr/bin/env bash
# Set-up shared by the README's commands, safe to run again: find CPython 3.13
# (on PATH or under pyenv), make .venv, install the `test` dependency group,
# build a wheel of this project and install it into .venv.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

venv="$root/.venv"
ensure_venv "$venv"
install_groups "$venv" test

# Build the wheel the way a user's `pip install .` does, then install exactly
# that wheel (and its runtime dependencies), so the tests run against the
# installed package.
rm -rf build/dist
venv_pip "$venv" wheel --no-build-isolation --no-deps -w build/dist .
wheel=(build/dist/*.whl)
venv_pip "$venv" install --force-reinstall --no-deps "${wheel[0]}"
install_runtime_deps "$venv"
echo "bootstrap: installed $(basename "${wheel[0]}") into .venv"
