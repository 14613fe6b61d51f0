#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them with their repetitions
# interleaved at random (so machine noise falls on both sides of every
# ratio), prints routekit / floor ratios of the medians, then times the whole
# program against cat of the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-packages.sh cmake make g++ libbenchmark-dev hyperfine valgrind python3
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DROUTEKIT_BUILD_BENCH=ON -DROUTEKIT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null

"$build/bench/routekit_bench" --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/routekit_bench.json" --benchmark_out_format=json >/dev/null
python3 bench/ratios.py "$build/routekit_bench.json"
echo
"$build/bench/sale_offer_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  | grep -E '_median|Benchmark'
echo
bash bench/program_timing.sh "$build/sports-store/sports-store"
