#!/usr/bin/env bash
# The main job: set up if needed, then run the pipeline demonstration.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bash scripts/bootstrap.sh >&2
exec .venv/bin/python examples/pipeline_demo.py "$@"
