#!/usr/bin/env bash
# Set-up shared by the README's commands, safe to run again: find CPython 3.13
# (on PATH or under pyenv), make .venv, install the build and test
# requirements, build a wheel of this project and install it into .venv.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

works() { [ -n "$1" ] && "$1" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; }

find_python() {
    local candidate
    # A pyenv shim can exist and still fail, so every candidate is tried.
    for candidate in "${PYTHON313:-}" "$(command -v python3.13 || true)"; do
        if works "$candidate"; then echo "$candidate"; return 0; fi
    done
    local pyenv_root
    pyenv_root=$( (command -v pyenv >/dev/null && pyenv root) 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in "$pyenv_root"/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
        if works "$candidate"; then echo "$candidate"; return 0; fi
    done
    return 1
}

venv="$root/.venv"
if ! works "$venv/bin/python"; then
    python=$(find_python) || { echo "bootstrap: CPython 3.13 not found (PATH, pyenv)" >&2; exit 1; }
    echo "bootstrap: creating .venv with $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
pip() { "$venv/bin/python" -m pip --disable-pip-version-check -q "$@"; }
pip install -r requirements/test.txt ${EXTRA_REQUIREMENTS:-}

# Build the wheel the way a user's `pip install .` does, then install exactly
# that wheel, so the tests run against the installed modules.
rm -rf build/dist
pip wheel --no-build-isolation --no-deps -w build/dist .
pip install --force-reinstall --no-deps build/dist/*.whl
echo "bootstrap: installed $(basename build/dist/*.whl) into .venv"
