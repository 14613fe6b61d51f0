#!/usr/bin/env python3
"""Prints routekit / floor ratios of median times from Google Benchmark JSON.

Usage: ratios.py RESULT.json
Pairs each routekit_X/args with its floors (the FLOORS below, same args),
prints remove_destination's time per call, and the throughput of two threads
routing through one router against one thread.
"""
import json
import re
import sys

FLOORS = {"routekit_distribute": ["hand_loop_distribute"],
          "routekit_callable_distribute": ["hand_loop_callable_distribute",
                                           "std_function_callable_distribute"],
          "routekit_add_destination": ["hand_heap_add_destination"]}


def order(name):
    """Sorts by family, then by the numbers in the arguments."""
    family, _, args = name.partition("/")
    return family, [int(n) for n in re.findall(r"\d+", args)]


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    # Nanoseconds per record routed, or per destination added or removed.
    medians = {r["run_name"]: 1e9 / r["items_per_second"] for r in runs
               if r.get("aggregate_name") == "median"}
    print(f"{'case (median ns per item)':44} {'routekit':>9} {'floor':>9} {'ratio':>7}  floor")
    for name, ours in sorted(medians.items(), key=lambda item: order(item[0])):
        family, _, args = name.partition("/")
        for floor_family in FLOORS.get(family, []):
            floor = medians.get(f"{floor_family}/{args}")
            if floor:
                print(f"{name:44} {ours:9.2f} {floor:9.2f} {ours / floor:7.3f}  {floor_family}")
    for name, ours in sorted(medians.items(), key=lambda item: order(item[0])):
        if name.startswith("routekit_remove_destination/"):
            name = name.removesuffix("/manual_time")
            print(f"{name:44} {ours:9.2f} ns per call")
    one = medians.get("routekit_distribute_threads/threads:1/manual_time")
    two = medians.get("routekit_distribute_threads/threads:2/manual_time")
    if one and two:
        print(f"{'distribute throughput, 2 threads / 1 thread':44} {one / two:9.2f}x")


if __name__ == "__main__":
    main(sys.argv[1])
