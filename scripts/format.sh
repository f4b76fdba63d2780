#!/usr/bin/env bash
# Checks that every C and C++ source of ours follows .clang-format; with --fix, formats them.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=check
[ "${1:-}" = "--fix" ] && mode=fix

mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
if [ "$mode" = fix ]; then
    clang-format -i "${files[@]}"
    exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "format: the files above differ from .clang-format; scripts/format.sh --fix formats them" >&2
    exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
