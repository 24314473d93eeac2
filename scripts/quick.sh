#!/usr/bin/env bash
# The quick tier, to run before every commit: set-up (scripts/bootstrap.sh),
# the linters (scripts/lint.sh), then the pytest tier without the slow,
# PostgreSQL and statistical tests, against the wheel installed in .venv.
# About 40 s of tests once .venv exists (plus the rebuild of what changed).
# .github/workflows/quick.yml runs this same command on every push and pull
# request, and scripts/test.sh runs it as its first tier.
#
#   bash scripts/quick.sh                        # everything of the tier
#   bash scripts/quick.sh tests/test_padding.py  # pytest options and paths
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash scripts/bootstrap.sh
bash scripts/lint.sh

echo "== quick Python tests (pytest -m \"$quick_markers\")"
# Every dependency group is installed in .venv: a test of a missing tool fails
# here instead of skipping. -P keeps the working directory off sys.path, so the
# tests import the installed package, never a copy in the source tree.
ALL_DEPENDENCY_GROUPS=1 .venv/bin/python -P -m pytest -p no:cacheprovider -q \
    -m "$quick_markers" "$@"
