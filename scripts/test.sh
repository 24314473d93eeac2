#!/usr/bin/env bash
# Every test, in tiers: the native (CTest) tests of the C++ core, the Python
# suite against the installed wheel, the same suite and the native tests under
# ASan+UBSan, and the packaging checks.
#
#   bash scripts/test.sh                 # everything
#   bash scripts/test.sh -m "not slow"   # pytest options go to both pytest tiers
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash scripts/bootstrap.sh
# The presets' Ninja generator finds the ninja of .venv.
export PATH="$root/.venv/bin:$PATH"

echo "== C++ layout (.clang-format)"
if ! command -v clang-format >/dev/null && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format >/dev/null; } \
        || echo "test: could not install clang-format" >&2
fi
if command -v clang-format >/dev/null; then
    git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
    echo "clang-format: every C++ file follows .clang-format"
else
    echo "clang-format unavailable: layout check skipped"
fi

echo "== native tests (CTest, preset native)"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native

echo "== PostgreSQL server for the integration tests"
bash scripts/postgres.sh || echo "PostgreSQL unavailable: its integration tests will skip"

echo "== Python tests (pytest)"
# -P keeps the working directory off sys.path, so the tests import the
# installed package, never a copy in the source tree.
.venv/bin/python -P -m pytest -p no:cacheprovider "$@"

echo "== sanitizers (ASan+UBSan): modules, Python suite, native tests"
bash scripts/sanitize.sh "$@"

echo "== packaging: wheel and sdist contents, sdist install, repaired (manylinux) wheel with the quick tests"
.venv/bin/python scripts/check_dist.py
