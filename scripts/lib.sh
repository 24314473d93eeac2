# Set-up lines shared by the scripts (sourced, not run): the repository root,
# finding CPython 3.13, making a virtualenv and installing into it.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# After sourcing, the working directory is the repository root and $root
# names it.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The quick test tier of scripts/quick.sh (the same expression is in the
# test-command of [tool.cibuildwheel] and in scripts/check_dist.py).
quick_markers="not slow and not postgres and not statistical"

# pip learned `install --group` (dependency groups of pyproject.toml) in 25.1;
# a fresh 3.13.0 virtualenv has an older one.
min_pip="25.1"

is_python313() { [ -n "$1" ] && "$1" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; }

# Prints the first working CPython 3.13: $PYTHON313, python3.13 on PATH, then
# pyenv's versions and the usual system places. A pyenv shim can exist and
# still fail, so every candidate is run.
find_python313() {
    local candidate pyenv_root
    for candidate in "${PYTHON313:-}" "$(command -v python3.13 || true)"; do
        if is_python313 "$candidate"; then echo "$candidate"; return 0; fi
    done
    pyenv_root=$( (command -v pyenv >/dev/null && pyenv root) 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in "$pyenv_root"/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
        if is_python313 "$candidate"; then echo "$candidate"; return 0; fi
    done
    return 1
}

# venv_pip VENV ARGS...: quiet pip of that virtualenv.
venv_pip() {
    local venv=$1
    shift
    "$venv/bin/python" -m pip --disable-pip-version-check -q "$@"
}

# ensure_venv VENV [BASE_PYTHON]: make VENV unless it already holds a working
# 3.13, then make sure its pip knows dependency groups.
ensure_venv() {
    local venv=$1 base=${2:-}
    if ! is_python313 "$venv/bin/python"; then
        if [ -z "$base" ]; then
            base=$(find_python313) || { echo "${0##*/}: CPython 3.13 not found (PATH, pyenv)" >&2; return 1; }
        fi
        echo "${0##*/}: creating ${venv#"$root"/} with $base"
        rm -rf "$venv"
        "$base" -m venv "$venv"
    fi
    "$venv/bin/python" - "$min_pip" <<'PY' || venv_pip "$venv" install "pip>=$min_pip"
import sys
from importlib.metadata import version
have = tuple(int(part) for part in version("pip").split(".")[:2])
want = tuple(int(part) for part in sys.argv[1].split("."))
sys.exit(have < want)
PY
}

# install_groups VENV GROUP...: the named dependency groups of pyproject.toml.
install_groups() {
    local venv=$1 group args=()
    shift
    for group in "$@"; do args+=(--group "$group"); done
    venv_pip "$venv" install "${args[@]}"
}

# install_runtime_deps VENV: the [project] dependencies of pyproject.toml, for
# a virtualenv whose copy of this project was installed with --no-deps.
install_runtime_deps() {
    local venv=$1 deps
    mapfile -t deps < <("$venv/bin/python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"].get("dependencies", [])))')
    [ "${#deps[@]}" -eq 0 ] || venv_pip "$venv" install "${deps[@]}"
}
