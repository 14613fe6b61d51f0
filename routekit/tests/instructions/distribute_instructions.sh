#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when routing through a router costs more than 12 instructions per
# record over the hand-written loop on the same work, at M = 1 and 64
# destinations, or when that excess grows by more than 2 instructions from
# M = 1 to M = 64 (which would be a cost per destination tried), for each
# workload KIND the driver offers and both orders. With ROUTER=shared_router
# the driver routes through a shared_router instead, on one thread with no
# change meanwhile, and may cost 25 per record: its announcement and the
# acquire of the current state, on top of the walk.
#
# The driver is compiled here, with COMPILER at LEVEL (-O2 by default), the
# project's warnings as errors and nothing else, so that each compiler is
# measured on the same terms. Both runs are counted whole by callgrind;
# their difference, over the records routed, is the excess (whatever both
# set up cancels out).
#
# Usage: distribute_instructions.sh COMPILER SOURCE INCLUDE_DIR... -- KIND...
# In the environment, LEVEL picks another optimisation level, FLAGS adds
# flags, MS other numbers of destinations (the first and last are compared),
# SHARED=1 builds the driver as a shared library that a small program
# calls, so that routing runs in position-independent code, and ROUTER picks
# the router driven (router, the default, or shared_router).
set -euo pipefail
compiler=$1 source=$2
shift 2
includes=()
while [[ $1 != -- ]]; do includes+=("-I$1"); shift; done
shift
kinds=("$@")
level=${LEVEL:--O2}
read -r -a ms <<<"${MS:-1 64}"
warnings=(-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror)
growth=2
read -r -a flags <<<"${FLAGS:-}"
case ${ROUTER:-router} in
  router) per_record=12 driven= ;;
  shared_router) per_record=25 driven='shared_router ' flags+=(-DROUTEKIT_DRIVE_SHARED_ROUTER) ;;
  *) echo "ROUTER is router or shared_router, not ${ROUTER}" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
driver=$work/driver
if [[ ${SHARED:-0} == 1 ]]; then
  "$compiler" -std=c++20 "$level" -DNDEBUG "${warnings[@]}" "${flags[@]}" "${includes[@]}" -fPIC -shared \
    -Dmain=driver_main "$source" -o "$work/libdriver.so"
  printf 'int driver_main(int, char**);\nint main(int c, char** v) { return driver_main(c, v); }\n' \
    >"$work/main.cpp"
  "$compiler" "$work/main.cpp" -L"$work" -ldriver -Wl,-rpath,"$work" -o "$driver"
else
  "$compiler" -std=c++20 "$level" -DNDEBUG "${warnings[@]}" "${flags[@]}" "${includes[@]}" "$source" \
    -o "$driver"
fi
instructions() { bash "$(dirname "$0")/../../../tools/count_instructions.sh" "$@"; }
records=$("$driver" "${kinds[0]}" 1 records)

failed=0
for kind in "${kinds[@]}"; do
  for order in heap priority; do
    results=()
    for m in "${ms[@]}"; do
      results+=("$m $(instructions "$driver" "$kind" "$m" routekit "$order") $(instructions "$driver" "$kind" "$m" hand "$order")")
    done
    printf '%s\n' "${results[@]}" | awk -v records="$records" -v per_record="$per_record" \
      -v growth="$growth" -v first="${ms[0]}" -v last="${ms[-1]}" -v what="$driven$(basename "$compiler") $level${FLAGS:+ $FLAGS}$([[ ${SHARED:-0} == 1 ]] && echo ' shared library'), $kind, $order order" '
      {
        m = $1; excess[m] = ($2 - $3) / records
        printf "%s, M = %d: routekit %d, hand-written loop %d instructions for %d records: %.2f more per record (limit %d)\n",
          what, m, $2, $3, records, excess[m], per_record
        if (excess[m] > per_record) failed = 1
      }
      END {
        printf "%s: the excess per record grows by %.2f from M = %d to M = %d (limit %d)\n",
          what, excess[last] - excess[first], first, last, growth
        if (excess[last] - excess[first] > growth) failed = 1
        exit failed
      }' || failed=1
  done
done
exit "$failed"
