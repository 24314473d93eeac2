#!/usr/bin/env bash
# The linters, one step shared by the quick tier (scripts/quick.sh) and so by
# the test command and the quick workflow. The tools are those of the `lint`
# dependency group of pyproject.toml, pinned to exact versions, which
# scripts/bootstrap.sh installs into .venv:
#
#   clang-format   every tracked C++ file against .clang-format
#   ruff format    the Python layout ([tool.ruff] of pyproject.toml)
#   ruff check     the Python lint rules ([tool.ruff.lint])
#
# Fixing what it reports: .venv/bin/clang-format -i FILE...,
# .venv/bin/ruff format . and .venv/bin/ruff check --fix .
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bin="$root/.venv/bin"
for tool in clang-format ruff; do
    [ -x "$bin/$tool" ] || { echo "lint: $bin/$tool is missing: run scripts/bootstrap.sh" >&2; exit 1; }
done

echo "== C++ layout ($("$bin/clang-format" --version | sed 's/.*version /clang-format /'), .clang-format)"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 "$bin/clang-format" --dry-run -Werror
echo "every C++ file follows .clang-format"

echo "== Python layout and lint ($("$bin/ruff" --version), [tool.ruff] of pyproject.toml)"
status=0
"$bin/ruff" format --check . || status=1
"$bin/ruff" check . || status=1
if [ "$status" -ne 0 ]; then
    echo "lint: fix with .venv/bin/ruff format . && .venv/bin/ruff check --fix ." >&2
    exit 1
fi
