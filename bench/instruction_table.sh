#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the table of routing's cost in instructions per record over the
# hand-written loop (callgrind), for g++ and clang++ at -O2 and -O3, the
# bench workload (destination types and callables) and the minimal one, both
# orders and M = 1, 8 and 64; then the minimal workload routed inside a
# shared library, with the default thread-local storage model and with
# ROUTEKIT_TLS_INITIAL_EXEC. Then the same for shared_router (one thread
# routing, no change meanwhile), whose shared-library rows use the default
# model only and are followed by the minimal workload with membarrier left
# out (ROUTEKIT_NO_MEMBARRIER), where every routing pays a full fence. The
# tests guard the -O2 rows; this is the rest. About ten minutes.
set -uo pipefail
cd "$(dirname "$0")/.."
export MS="1 8 64"
guard=routekit/tests/instructions/distribute_instructions.sh
bench_driver=(routekit/tests/instructions/distribute_driver.cpp routekit/include bench -- destination callable)
minimal_driver=(routekit/tests/instructions/minimal_driver.cpp routekit/include -- minimal)

# Turns the guard's lines into rows: what | M = 1 | M = 8 | M = 64.
rows() {
  awk '/, M = [0-9]+:/ {
         what = $0; sub(/, M = .*/, "", what)
         m = $0; sub(/.*, M = /, "", m); sub(/:.*/, "", m)
         excess = $0; sub(/ more per record.*/, "", excess); sub(/.*: /, "", excess)
         if (!(what in seen)) { seen[what] = 1; order[++n] = what }
         cell[what, m] = excess
       }
       END { for (i = 1; i <= n; ++i) printf "| %s | %s | %s | %s |\n", order[i], cell[order[i], 1], cell[order[i], 8], cell[order[i], 64] }'
}

echo "| compiler, level, workload, order | M = 1 | M = 8 | M = 64 |"
echo "|---|---|---|---|"
for compiler in g++ clang++; do
  for level in -O2 -O3; do
    LEVEL=$level bash "$guard" "$compiler" "${bench_driver[@]}" | rows
    LEVEL=$level bash "$guard" "$compiler" "${minimal_driver[@]}" | rows
  done
done
for compiler in g++ clang++; do
  SHARED=1 bash "$guard" "$compiler" "${minimal_driver[@]}" | rows
  SHARED=1 FLAGS=-DROUTEKIT_TLS_INITIAL_EXEC bash "$guard" "$compiler" "${minimal_driver[@]}" | rows
done
for compiler in g++ clang++; do
  for level in -O2 -O3; do
    ROUTER=shared_router LEVEL=$level bash "$guard" "$compiler" "${bench_driver[@]}" | rows
    ROUTER=shared_router LEVEL=$level bash "$guard" "$compiler" "${minimal_driver[@]}" | rows
  done
done
for compiler in g++ clang++; do
  ROUTER=shared_router SHARED=1 bash "$guard" "$compiler" "${minimal_driver[@]}" | rows
  ROUTER=shared_router FLAGS=-DROUTEKIT_NO_MEMBARRIER bash "$guard" "$compiler" "${minimal_driver[@]}" | rows
done
