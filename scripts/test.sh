#!/usr/bin/env bash
# Every test: the Python suite against the installed wheel, then the native
# (CTest) tests of the C++ core.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh

echo "== native tests (CTest)"
cmake -S . -B build/native -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -DBUILD_PYTHON_MODULES=OFF -DBUILD_NATIVE_TESTS=ON >/dev/null
cmake --build build/native
ctest --test-dir build/native --output-on-failure

echo "== PostgreSQL server for the integration tests"
bash scripts/postgres.sh || echo "PostgreSQL unavailable: its integration tests will skip"

echo "== Python tests (pytest)"
# Run from tests/ so the source tree never shadows the installed modules.
.venv/bin/python -m pytest -p no:cacheprovider "$@"

echo "== sanitizers (ASan+UBSan): modules, Python suite, native tests"
bash scripts/sanitize.sh

echo "== packaging: wheel contents, sdist install into a fresh virtualenv"
bash scripts/check_sdist.sh
