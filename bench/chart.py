#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the routing cost per record against M as an SVG chart.

Usage: chart.py RESULT.json CHART.svg
From Google Benchmark JSON (the medians): routekit in both orders (to
destination types), the hand-written loop over the same destinations, and
the same work as lambdas in std::function and Boost.Signals2 (when
measured), for records that the
first destination takes and for records that only the last one takes, on
log scales.
"""
import json
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402 (after choosing the backend)

M = (1, 3, 8, 64)
LINES = [
    ("routekit, heap_order", "routekit_distribute", "-o"),
    ("routekit, priority_order", "routekit_priority_distribute", "-s"),
    ("std::vector<std::function>", "std_function_callable_distribute", "--^"),
    ("Boost.Signals2", "signals2_distribute", ":v"),
    ("hand-written loop", "hand_loop_distribute", "-."),
]
PANELS = [("the first destination takes the record", 1),
          ("only the last destination takes it", 0)]


def main(path, out):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    ns = {r["run_name"]: 1e9 / r["items_per_second"]
          for r in runs if r.get("aggregate_name") == "median"}

    # A fixed hash salt and no date, so that the same figures give the same file.
    plt.rcParams["svg.hashsalt"] = "routekit"
    figure, axes = plt.subplots(1, 2, figsize=(10, 4.2), sharey=True)
    for axis, (title, flag) in zip(axes, PANELS):
        for label, family, style in LINES:
            points = [ns.get(f"{family}/M:{m}/accept_first:{flag}") for m in M]
            if all(points):
                axis.plot(M, points, style, label=label)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xticks(M)
        axis.set_xticklabels([str(m) for m in M])
        axis.set_xlabel("M, destinations in the router")
        axis.set_title(title, fontsize=10)
        axis.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("ns per record (median)")
    axes[1].legend(fontsize=8)
    figure.suptitle("Routing cost per record (lower is better)")
    figure.tight_layout()
    figure.savefig(out, metadata={"Date": None})


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
