#!/usr/bin/env bash
# Fails when routing through a router costs more than LIMIT times the
# instructions of the hand-written loop on the same work, both counted by
# callgrind net of a run that sets up the same and routes nothing.
#
# Usage: distribute_instructions.sh LIMIT DRIVER destination|callable M
set -euo pipefail
limit=$1 driver=$2 kind=$3 m=$4
instructions() { bash "$(dirname "$0")/../../../tools/count_instructions.sh" "$@"; }
none=$(instructions "$driver" "$kind" "$m" none)
ours=$(instructions "$driver" "$kind" "$m" routekit)
hand=$(instructions "$driver" "$kind" "$m" hand)
awk -v none="$none" -v ours="$ours" -v hand="$hand" -v limit="$limit" -v what="$kind, M = $m" 'BEGIN {
  ratio = (ours - none) / (hand - none)
  printf "%s: routekit %d, hand-written loop %d instructions net of set-up (%d): ratio %.3f, limit %s\n",
    what, ours - none, hand - none, none, ratio, limit
  exit ratio <= limit ? 0 : 1
}'
