#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when posting a record to a record_queue and delivering it through a
# router, on one thread, costs more than LIMIT instructions per record over
# routing it directly through the same router. The driver is compiled here
# with COMPILER at -O2, -DNDEBUG and the project's warnings as errors; both
# runs are counted whole by callgrind and their difference, over the
# records, is the queue's cost. It also reports, without a limit, what the
# same records cost delivered with deliver(r, 1) called in a loop, and what
# of it each call of deliver pays to stop misuse. It fails, too, when a
# post to a queue with 4,000 blocks of 128-byte records waiting costs more
# than 1.25 times as much as one with 400 waiting: a post that links a
# block must not walk the blocks before it.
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
one_by_one=$(instructions "$work/driver" one_by_one)
deliverer=$(instructions "$work/driver" deliverer)
awk -v o="$one_by_one" -v c="$deliverer" -v d="$direct" -v n="$records" -v what="$(basename "$compiler")" 'BEGIN {
  printf "%s: delivered one a call, %.2f more per record than routed directly, of which the misuse check takes %.2f a call\n",
    what, (o - d) / n, (c - d) / n
}'
per_block=$("$work/driver" records_per_block)
none=$(instructions "$work/driver" backlog 0)
few=$(instructions "$work/driver" backlog 400)
many=$(instructions "$work/driver" backlog 4000)
awk -v z="$none" -v f="$few" -v m="$many" -v b="$per_block" -v what="$(basename "$compiler")" 'BEGIN {
  small = (f - z) / (400 * b); large = (m - z) / (4000 * b)
  printf "%s: a post and its delivery with 400 blocks waiting %.1f, with 4,000 %.1f instructions per record (limit 1.25 times)\n",
    what, small, large
  exit large > 1.25 * small
}'
awk -v q="$queued" -v d="$direct" -v n="$records" -v limit="$limit" -v what="$(basename "$compiler")" 'BEGIN {
  excess = (q - d) / n
  printf "%s: posted and delivered %d, routed directly %d instructions for %d records: %.2f more per record (limit %d)\n",
    what, q, d, n, excess, limit
  exit excess > limit
}'
