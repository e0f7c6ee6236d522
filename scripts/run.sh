#!/usr/bin/env bash
# The main job: install what is missing, build the optimised programs and run a short demo of
# what exists so far. Extra arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
exec bash scripts/demo.sh "$@"
