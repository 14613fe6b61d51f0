#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Prints BENCHMARKS.md's performance table from Google Benchmark JSON.

Usage: ratios.py RESULT.json
Each row is a median time per item (per record routed, or per destination
registered) as a ratio to the hand-written floor measured in the same run.
Rows whose benchmarks are missing (Boost.Signals2 without Boost) are left out.
"""
import json
import re
import sys

M = (1, 3, 8, 64)
DISTRIBUTE_FLOOR = "hand_loop_distribute"
ADD_FLOOR = "hand_heap_add_destination"

# (row name, benchmark family, floor family, argument strings)
ROWS = []
for accepts, flag in (("first one accepts", 1), ("only the last one accepts", 0)):
    args = [f"M:{m}/accept_first:{flag}" for m in M]
    ROWS += [
        (f"`distribute`, M = 1, 3, 8, 64 destination types, {accepts}",
         "routekit_distribute", DISTRIBUTE_FLOOR, args),
        (f"`distribute`, `priority_order`, M = 1, 3, 8, 64 destination types, {accepts}",
         "routekit_priority_distribute", DISTRIBUTE_FLOOR, args),
        (f"`distribute`, M = 1, 3, 8, 64 lambdas, {accepts}",
         "routekit_callable_distribute", DISTRIBUTE_FLOOR, args),
        (f"peer: `std::vector<std::function>` of the same lambdas, {accepts}",
         "std_function_callable_distribute", DISTRIBUTE_FLOOR, args),
        (f"peer: Boost.Signals2, first-true combiner, priority groups, {accepts}",
         "signals2_distribute", DISTRIBUTE_FLOOR, args),
    ]
ROWS += [
    ("`add_destination`, N = 10, 1,000, 100,000",
     "routekit_add_destination", ADD_FLOOR, ["N:10", "N:1000", "N:100000"]),
    ("peer: `std::vector<std::function>` `emplace_back`, N = 1,000",
     "std_function_add", ADD_FLOOR, ["N:1000"]),
    ("peer: Boost.Signals2 `connect` to a priority group, N = 1,000",
     "signals2_connect", ADD_FLOOR, ["N:1000"]),
]

# One change to a router of N destinations: (row name, heap, strict order).
CHANGES = [
    ("`add_destination` (one more)", "routekit_add_one", "routekit_priority_add_one"),
    ("`remove_destination` (finding the clone is O(n))", "routekit_remove_destination",
     "routekit_priority_remove_destination"),
    ("`set_priority` (finding the clone is O(n))", "routekit_set_priority",
     "routekit_priority_set_priority"),
]


def fmt(ns):
    """A time in ns, to three significant digits, with thousands separated."""
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.3g}"


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    # Nanoseconds per item, by benchmark name without the /iterations: and
    # /manual_time tags.
    ns = {re.sub(r"/(iterations:\d+|manual_time)", "", r["run_name"]): 1e9 / r["items_per_second"]
          for r in runs if r.get("aggregate_name") == "median"}

    print("| case | ratio to the floor | ns per item |")
    print("|---|---|---|")
    for name, family, floor, args in ROWS:
        pairs = [(ns.get(f"{family}/{a}"), ns.get(f"{floor}/{a}")) for a in args]
        if not all(ours and base for ours, base in pairs):
            continue
        ratios = ", ".join(f"{ours / base:.2f}" for ours, base in pairs)
        times = ", ".join(fmt(ours) for ours, _ in pairs)
        print(f"| {name} | {ratios} | {times} |")

    # One change to a router of N, heap order against the strict order:
    # no floor, the time per change itself.
    for what, heap, strict in CHANGES:
        for order, family in (("", heap), (", `priority_order`", strict)):
            times = [ns.get(f"{family}/N:{n}") for n in (10, 1000, 100000)]
            if all(times):
                print(f"| {what}{order}, N = 10, 1,000, 100,000 "
                      f"| | {', '.join(fmt(t) for t in times)} |")
    one = ns.get("routekit_distribute_threads/threads:1")
    two = ns.get("routekit_distribute_threads/threads:2")
    if one and two:
        print(f"| `distribute` from 2 threads on one router, throughput against 1 thread "
              f"| {one / two:.2f}x | {fmt(two)} |")


if __name__ == "__main__":
    main(sys.argv[1])
