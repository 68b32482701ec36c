#!/usr/bin/env bash
# Checks that the project's C++ sources are formatted as .clang-format says:
# the tracked files, or outside a git checkout those under src/, tests/ and
# tools/ (files the build generates are never checked). With --fix it
# reformats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run --Werror)
if [[ ${1:-} == --fix ]]; then
  mode=(-i)
fi
list_sources() {
  git ls-files -z -- '*.cpp' '*.h' '*.hpp' '*.cc' 2>/dev/null ||
    find src tests tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print0
}
files=()
while IFS= read -r -d '' file; do
  [[ -e $file ]] && files+=("$file")
done < <(list_sources)
if ((${#files[@]} == 0)); then
  echo "check-format: no C++ sources found" >&2
  exit 1
fi
clang-format "${mode[@]}" "${files[@]}"
