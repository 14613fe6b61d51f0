#!/usr/bin/env bash
# Fails when one run of the program costs more instructions, under
# callgrind, than cat printing the same bytes.
#
# Usage: program_instructions.sh PROGRAM EXPECTED_OUTPUT
set -euo pipefail
program=$1 expected=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$@" >/dev/null 2>&1
  awk '/^summary:/ { print $2 }' "$work/out"
}
ours=$(instructions "$program")
cats=$(instructions cat "$expected")
awk -v ours="$ours" -v cats="$cats" 'BEGIN {
  printf "sports-store %d instructions, cat %d: ratio %.3f, limit 1\n", ours, cats, ours / cats
  exit ours <= cats ? 0 : 1
}'
