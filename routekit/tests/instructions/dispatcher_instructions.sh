#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a dispatcher costs more, counted by callgrind with the driver
# compiled here by COMPILER at -O2, -DNDEBUG and the project's warnings as
# errors, than:
# - 1 instruction per record for route(const A&) over A's router's route;
# - 6 for route(const V&), 8 types equally often, over each variant routed
#   with its type known, router_for<A>().route(std::get<A>(v));
# - 4 for a record_queue<V> delivered through it over the same queue
#   delivered by a hand-written switch on index() into the same routers.
# - 8 for a member function bound with add_destination(&C::f, object, p)
#   over a lambda capturing the object that calls it, and 0.5 for one named
#   as a template argument, add_destination<&C::f>(object, p).
# Also reports, with no bound, the queue's excess over a record_queue<A>
# delivered through A's router.
#
# Usage: dispatcher_instructions.sh COMPILER SOURCE INCLUDE_DIR
set -euo pipefail
compiler=$1 source=$2 include=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$compiler" -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror \
  -I"$include" "$source" -o "$work/driver"
# One run counts every mode: the driver dumps each as a part of its own,
# named by the mode.
valgrind --tool=callgrind --callgrind-out-file="$work/out" "$work/driver" all >/dev/null 2>&1
count() { awk -v mode="$1" '$0 == "desc: Trigger: Client Request: " mode { found = 1 }
  found && /^summary:/ { print $2; exit }' "$work"/out.*; }
records=$("$work/driver" records)
typed=$(count typed) alternative=$(count alternative)
typed_variant=$(count typed_variant) variant=$(count variant)
queue=$(count queue) queue_switch=$(count queue_switch) queue_one=$(count queue_one)
lambda=$(count member_lambda) bound=$(count member_bound) fixed=$(count member_fixed)
awk -v n="$records" -v l="$lambda" -v b="$bound" -v f="$fixed" -v what="$(basename "$compiler")" 'BEGIN {
  # The member modes route the records of one type: an eighth of the others.
  m = n / 8; held = (b - l) / m; named = (f - l) / m
  printf "%s: a member bound at run time %.2f instructions per record over a lambda calling it (limit 8), one named as a template argument %.2f (limit 0.5)\n", what, held, named
  exit held > 8 || named > 0.5
}'
awk -v n="$records" -v t="$typed" -v a="$alternative" -v tv="$typed_variant" -v v="$variant" -v q="$queue" \
  -v s="$queue_switch" -v o="$queue_one" -v what="$(basename "$compiler")" 'BEGIN {
  alt = (a - t) / n; var = (v - tv) / n
  # The queues run one round more, where their blocks are allocated.
  queued = n + n / 100
  qs = (q - s) / queued; qo = (q - o) / queued
  printf "%s: route(const A&) %.2f instructions per record over A'"'"'s router (limit 1)\n", what, alt
  printf "%s: route(const V&) %.2f over routing with the type known (limit 6)\n", what, var
  printf "%s: a queue of V through the dispatcher %.2f over a hand-written switch (limit 4), %.2f over a queue of one type through its router\n", what, qs, qo
  exit alt > 1 || var > 6 || qs > 4
}'
