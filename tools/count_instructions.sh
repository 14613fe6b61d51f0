#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the instructions one run of a command executes, as callgrind counts
# them (repeatable, unlike time); the command's output is discarded.
#
# Usage: tools/count_instructions.sh COMMAND [ARGUMENT...]
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1
awk '/^summary:/ { print $2 }' "$out"
