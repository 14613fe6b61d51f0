#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when one run of the program costs more instructions, under
# callgrind, than cat printing the same bytes.
#
# Usage: program_instructions.sh PROGRAM EXPECTED_OUTPUT
set -euo pipefail
program=$1 expected=$2
instructions() { bash "$(dirname "$0")/../../tools/count_instructions.sh" "$@"; }
ours=$(instructions "$program")
cats=$(instructions cat "$expected")
awk -v ours="$ours" -v cats="$cats" 'BEGIN {
  printf "sports-store %d instructions, cat %d: ratio %.3f, limit 1\n", ours, cats, ours / cats
  exit ours <= cats ? 0 : 1
}'
