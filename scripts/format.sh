#!/usr/bin/env bash
# Formats C++ files with the tree's .clang-format.
#   scripts/format.sh [--check] [FILE...]
# Without files it takes the C++ files the working tree changes against HEAD (untracked ones
# too), so a change is formatted without reformatting the whole tree. --check changes nothing
# and exits 1 when a file would change.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi

if ! command -v clang-format >/dev/null; then
  echo "format.sh: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then
  mapfile -t files < <({ git diff --name-only --diff-filter=d HEAD; git ls-files --others --exclude-standard; } |
    grep -E '\.(cpp|h)$' | sort -u)
fi
[[ ${#files[@]} -eq 0 ]] && exit 0

if [[ $check -eq 1 ]]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
