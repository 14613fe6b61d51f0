#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles each routekit header on its own, so that every header includes
# what it uses and none leans on another being included first.
#
# Usage: stand_alone.sh COMPILER INCLUDE_DIR
set -euo pipefail
compiler=$1 include=$2
failed=0
while IFS= read -r header; do
  if ! printf '#include <%s>\n' "$header" |
    "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I"$include" -x c++ -; then
    echo "does not compile on its own: $header" >&2
    failed=1
  fi
done < <(cd "$include" && find routekit -name '*.hpp' | sort)
exit "$failed"
