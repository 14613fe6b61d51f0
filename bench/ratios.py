#!/usr/bin/env python3
"""Prints routekit / floor ratios of median times from Google Benchmark JSON.

Usage: ratios.py RESULT.json
Pairs routekit_X/args with its floor (hand_loop_X/args or hand_heap_X/args).
"""
import json
import re
import sys

FLOORS = {"routekit_distribute": "hand_loop_distribute",
          "routekit_add_destination": "hand_heap_add_destination"}


def order(name):
    """Sorts by family, then by the numbers in the arguments."""
    family, _, args = name.partition("/")
    return family, [int(n) for n in re.findall(r"\d+", args)]


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    # Nanoseconds per record routed, or per destination added.
    medians = {r["run_name"]: 1e9 / r["items_per_second"] for r in runs
               if r.get("aggregate_name") == "median"}
    print(f"{'case (median ns per item)':44} {'routekit':>9} {'floor':>9} {'ratio':>7}")
    for name, ours in sorted(medians.items(), key=lambda item: order(item[0])):
        family, _, args = name.partition("/")
        if family not in FLOORS:
            continue
        floor = medians.get(f"{FLOORS[family]}/{args}")
        if floor:
            print(f"{name:44} {ours:9.2f} {floor:9.2f} {ours / floor:7.3f}")


if __name__ == "__main__":
    main(sys.argv[1])
