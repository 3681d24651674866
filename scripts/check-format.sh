#!/usr/bin/env bash
# Checks that the C++ files of src/ and tests/ are formatted as .clang-format
# says, and lists the ones that are not with the number of lines that would
# change. With --fix it formats them in place instead.
# Usage: check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
# One version, so that a newer clang-format elsewhere does not reformat
# what this one left alone.
format=clang-format-14
if ! command -v "$format" >/dev/null; then
  scripts/install-deps.sh <(echo "$format")
fi
fix=0
[[ ${1:-} == --fix ]] && fix=1

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp')
else
  mapfile -t files < <(find src tests -name '*.h' -o -name '*.cpp' | LC_ALL=C sort)
fi

if [[ $fix -eq 1 ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 "$format" -i
  exit 0
fi

# file<TAB>changed lines, for the files that would change.
check_one() {
  local changed
  changed=$("$1" --style=file "$2" | diff "$2" - | grep -c '^[<>]') || true
  [[ $changed -eq 0 ]] || printf '%s\t%s\n' "$2" "$changed"
}
export -f check_one
report=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -I{} bash -c 'check_one "$@"' _ "$format" {} | LC_ALL=C sort)
if [[ -n $report ]]; then
  echo "Not formatted as .clang-format says ($(wc -l <<<"$report") of ${#files[@]} files; lines that would change):" >&2
  while IFS=$'\t' read -r file changed; do
    printf '  %s (%s)\n' "$file" "$changed" >&2
  done <<<"$report"
  echo "See one: $format $(head -1 <<<"$report" | cut -f1) | diff $(head -1 <<<"$report" | cut -f1) -" >&2
  echo "Fix all: scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted as .clang-format says"
