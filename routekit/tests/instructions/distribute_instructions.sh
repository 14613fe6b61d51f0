#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when routing through a router costs more than 12 instructions per
# record over the hand-written loop on the same work, at M = 1, 8 and 64
# destinations, or when that excess grows by more than 2 instructions from
# M = 1 to M = 64 (which would be a cost per destination tried). Both are
# counted by callgrind, net of a run that sets up the same and routes
# nothing.
#
# Usage: distribute_instructions.sh DRIVER destination|callable heap|priority
set -euo pipefail
driver=$1 kind=$2 order=$3
per_record=12 growth=2
instructions() { bash "$(dirname "$0")/../../../tools/count_instructions.sh" "$@"; }
records=$("$driver" "$kind" 1 records)
results=()
for m in 1 8 64; do
  results+=("$m $(instructions "$driver" "$kind" "$m" none "$order") $(instructions "$driver" "$kind" "$m" routekit "$order") $(instructions "$driver" "$kind" "$m" hand "$order")")
done
printf '%s\n' "${results[@]}" | awk -v records="$records" -v per_record="$per_record" \
  -v growth="$growth" -v kind="$kind, $order order" '
  {
    m = $1; none = $2; ours = $3 - none; hand = $4 - none
    excess[m] = (ours - hand) / records
    printf "%s, M = %d: routekit %d, hand-written loop %d instructions net of set-up (%d) for %d records: %.2f more per record (limit %d)\n",
      kind, m, ours, hand, none, records, excess[m], per_record
    if (excess[m] > per_record) failed = 1
  }
  END {
    printf "%s: the excess per record grows by %.2f from M = 1 to M = 64 (limit %d)\n",
      kind, excess[64] - excess[1], growth
    if (excess[64] - excess[1] > growth) failed = 1
    exit failed
  }'
