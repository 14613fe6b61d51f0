#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles a file that includes every routekit header at a language level
# below C++20 and expects exactly one error, the one naming C++20.
#
# Usage: language_level.sh COMPILER INCLUDE_DIR STANDARD
set -euo pipefail
compiler=$1 include=$2 standard=$3
source=$(mktemp --suffix=.cpp)
trap 'rm -f "$source"' EXIT
printf '#include <routekit/routekit.hpp>\nint main() {}\n' >"$source"
if output=$("$compiler" "-std=$standard" -fsyntax-only -I"$include" "$source" 2>&1); then
  echo "compiled at $standard, but routekit needs C++20" >&2
  exit 1
fi
printf '%s\n' "$output"
errors=$(grep -cE ': (fatal )?error:' <<<"$output" || true)
grep -q 'routekit needs C++20' <<<"$output" && [ "$errors" -eq 1 ] ||
  { echo "expected one error naming C++20, got $errors" >&2; exit 1; }
