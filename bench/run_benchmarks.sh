#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in Release, runs them with their repetitions
# interleaved at random (so machine noise falls on both sides of every
# ratio), prints BENCHMARKS.md's performance table from the medians, draws the
# chart of the routing cost per record against M, runs the record queue's
# benchmark, then times the whole program against cat of the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench

echo "== packages: cmake, g++, Google Benchmark, Boost (for the Signals2 peer), moodycamel's"
echo "   ConcurrentQueue (a peer of the record queue), hyperfine, valgrind, python3 and matplotlib"
echo "   (for the chart)"
tools/install-packages.sh cmake make g++ libbenchmark-dev libboost-dev libconcurrentqueue-dev \
  hyperfine valgrind python3 python3-matplotlib

echo "== building the benchmarks in $build/ (Release; about a minute the first time)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DROUTEKIT_BUILD_BENCH=ON -DROUTEKIT_BUILD_TESTS=OFF \
  | grep -E 'Boost|Error' || true
cmake --build "$build" -j2 | grep -E '^\[ *[0-9]+%\] (Building|Linking)|error' || true
[ -x "$build/bench/routekit_bench" ] || { echo "the benchmarks did not build" >&2; exit 1; }

echo "== running them (15 repetitions each, interleaved; about two minutes)"
echo "   Google Benchmark may warn that its library was built as DEBUG: that is Debian's build of"
echo "   the benchmark library itself, which times the runs; the code measured is built in Release."
"$build/bench/routekit_bench" --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/routekit_bench.json" --benchmark_out_format=json >/dev/null 2>"$build/bench.log" ||
  { cat "$build/bench.log" >&2; exit 1; }
echo
python3 bench/ratios.py "$build/routekit_bench.json"
# Debian's python3, which python3-matplotlib belongs to, even where another
# python3 comes first on the PATH.
chart_python=/usr/bin/python3
[ -x "$chart_python" ] || chart_python=python3
"$chart_python" bench/chart.py "$build/routekit_bench.json" "$build/routing_cost.svg"
echo
echo "== the chart of the routing cost per record against M: $build/routing_cost.svg"
echo "   (BENCHMARKS.md shows bench/routing_cost.svg, copied from one such run)"
echo "== the record queue against routing directly, a mutex and std::deque queue, and"
echo "   moodycamel::ConcurrentQueue (medians of 5; about a minute)"
"$build/bench/record_queue_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  2>/dev/null | grep -E '_median'
echo
echo "== one letter, matched and written (sale_offer_bench)"
"$build/bench/sale_offer_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null \
  | grep -E '_median'
echo
echo "== the whole program against cat of the same bytes (hyperfine, then callgrind)"
bash bench/program_timing.sh "$build/sports-store/sports-store"
