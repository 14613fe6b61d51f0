#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when posting a record to a record_queue and delivering it through a
# router, on one thread, costs more than LIMIT instructions per record over
# routing it directly through the same router. The driver is compiled here
# with COMPILER at -O2, -DNDEBUG and the project's warnings as errors; both
# runs are counted whole by callgrind and their difference, over the
# records, is the queue's cost.
#
# Usage: queue_instructions.sh COMPILER SOURCE INCLUDE_DIR LIMIT
set -euo pipefail
compiler=$1 source=$2 include=$3 limit=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$compiler" -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror \
  -I"$include" "$source" -pthread -o "$work/driver"
instructions() { bash "$(dirname "$0")/../../../tools/count_instructions.sh" "$@"; }
records=$("$work/driver" records)
queued=$(instructions "$work/driver" queued)
direct=$(instructions "$work/driver" direct)
awk -v q="$queued" -v d="$direct" -v n="$records" -v limit="$limit" -v what="$(basename "$compiler")" 'BEGIN {
  excess = (q - d) / n
  printf "%s: posted and delivered %d, routed directly %d instructions for %d records: %.2f more per record (limit %d)\n",
    what, q, d, n, excess, limit
  exit excess > limit
}'
