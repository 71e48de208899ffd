#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the project's SPDX licence identifier at the top of every tracked source and script file
# that lacks one: the first line, or the second after a "#!" line.
#
#   scripts/spdx.sh            add the line where it is missing (running it again changes nothing)
#   scripts/spdx.sh --check    change nothing; list the files without one and fail if there are any
#   scripts/spdx.sh FILE...    only these files (with or without --check)
#
# Files: C and C++ sources and headers (// comment), CMake files, shell and Python scripts,
# pkg-config and CMake templates, Buildroot and Yocto recipes, sanitizer suppressions (# comment).
# Documentation, data, test corpora and generated lists are left alone.
set -euo pipefail

ID="SPDX-License-Identifier: MIT"
check=""
files=()
for a in "$@"; do
  case "$a" in
    --check) check=1 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) files+=("$a") ;;
  esac
done

cd "$(git rev-parse --show-toplevel)"
if [[ ${#files[@]} -eq 0 ]]; then
  mapfile -t files < <(git ls-files)
fi

# The comment that carries the identifier in a file, or nothing for files that take none.
comment_for() {
  case "$1" in
    *.c|*.cc|*.cpp|*.h|*.hpp) echo "//" ;;
    *CMakeLists.txt|*.cmake|*.cmake.in|*.pc.in|*.sh|*.py|*.mk|*.bb|*.bbappend|*.inc|*/Config.in|*.supp) echo "#" ;;
    *) ;;
  esac
}

missing=()
for f in "${files[@]}"; do
  [[ -f "$f" ]] || continue
  c=$(comment_for "$f")
  [[ -n "$c" ]] || continue
  # The identifier counts in the first two lines (a script's "#!" line comes first).
  if head -n 2 "$f" | grep -q "SPDX-License-Identifier:"; then
    continue
  fi
  missing+=("$f")
  [[ -n "$check" ]] && continue
  tmp=$(mktemp)
  if head -n 1 "$f" | grep -q '^#!'; then
    { head -n 1 "$f"; echo "$c $ID"; tail -n +2 "$f"; } >"$tmp"
  else
    { echo "$c $ID"; cat "$f"; } >"$tmp"
  fi
  # Keep the file's mode (scripts stay executable).
  cat "$tmp" >"$f"
  rm -f "$tmp"
done

if [[ -n "$check" ]]; then
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "spdx: ${#missing[@]} files lack an SPDX-License-Identifier line:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
  fi
  echo "spdx: every source and script file carries its SPDX line"
  exit 0
fi
echo "spdx: added the SPDX line to ${#missing[@]} files"
