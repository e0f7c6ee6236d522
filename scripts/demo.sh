#!/usr/bin/env bash
# A short tour of the programs built so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release
echo "Built programs:"
for p in virelda-launcher virelda-patchd virelda-mkrelease virelda-pak virelda-stamp; do
  for f in "$bin/$p" "$bin/tools/$p" "$bin/app/headless/$p"; do
    [ -x "$f" ] && echo "  $f"
  done
done
