#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when registration stops being cheap, counted by callgrind with the
# driver compiled here by COMPILER at -O2, -DNDEBUG and the project's
# warnings as errors:
# - building and destroying an empty router costs more than EMPTY_LIMIT
#   instructions (routekit 2.0.0's cost with the same compiler);
# - changes by clone stop being O(log n) at scale: a new priority for each
#   of N destinations, then the removal of all of them, may cost at most 16
#   times as much at N = 20,000 as at N = 2,000 (ten times the changes, each
#   a little dearer; a walk to find each clone would cost about 100 times).
#
# Usage: registration_instructions.sh COMPILER SOURCE INCLUDE_DIR EMPTY_LIMIT
set -euo pipefail
compiler=$1 source=$2 include=$3 empty_limit=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$compiler" -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror \
  -I"$include" "$source" -o "$work/driver"
instructions() { bash "$(dirname "$0")/../../../tools/count_instructions.sh" "$work/driver" "$@"; }
what=$(basename "$compiler")
failed=0
few=$(instructions empty 1000)
many=$(instructions empty 101000)
awk -v few="$few" -v many="$many" -v limit="$empty_limit" -v what="$what" 'BEGIN {
  each = (many - few) / 100000
  printf "%s: an empty router built and destroyed: %.2f instructions (limit %d)\n", what, each, limit
  exit each > limit
}' || failed=1
changes() { echo $(($(instructions changes "$1") - $(instructions built "$1"))); }
small=$(changes 2000)
large=$(changes 20000)
awk -v small="$small" -v large="$large" -v what="$what" 'BEGIN {
  printf "%s: new priorities and removals: %d instructions at N = 2,000, %d at 20,000 (%.1f times; limit 16)\n",
    what, small, large, large / small
  exit large > 16 * small
}' || failed=1
exit $failed
