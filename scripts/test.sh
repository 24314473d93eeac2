#!/usr/bin/env bash
# Every test, in tiers: the quick tier (set-up, linters and the quick tests:
# scripts/quick.sh, the command the quick workflow runs), the native (CTest)
# tests of the C++ core, the whole Python suite against the installed wheel,
# the integration tests again on a system PostgreSQL where one is installed,
# the same suite and the native tests under ASan+UBSan, and the packaging
# checks.
#
#   bash scripts/test.sh                 # everything
#   bash scripts/test.sh -m "not slow"   # pytest options go to both full pytest tiers
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

echo "== quick tier: set-up, linters, quick tests (scripts/quick.sh)"
bash scripts/quick.sh
# The presets' Ninja generator finds the ninja of .venv.
export PATH="$root/.venv/bin:$PATH"
# Every dependency group is installed: a test of a missing tool fails.
export ALL_DEPENDENCY_GROUPS=1

echo "== native tests (CTest, preset native)"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native

echo "== PostgreSQL servers for the integration tests"
bash scripts/postgres.sh

echo "== Python tests (pytest; the integration tests on the embedded PostgreSQL)"
# -P keeps the working directory off sys.path, so the tests import the
# installed package, never a copy in the source tree.
.venv/bin/python -P -m pytest -p no:cacheprovider "$@"

if system_bin=$(bash scripts/postgres.sh --system); then
    echo "== integration tests again, on the system PostgreSQL ($system_bin)"
    RUVADARADA_TEST_SERVER=system .venv/bin/python -P -m pytest -p no:cacheprovider \
        "$@" tests/integration
fi

echo "== sanitizers (ASan+UBSan): modules, Python suite, native tests"
bash scripts/sanitize.sh "$@"

echo "== packaging: wheel and sdist contents, sdist install, repaired (manylinux) wheel with the quick tests"
.venv/bin/python scripts/check_dist.py
