#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the whole sports-store program against `cat` of the same 1,871 bytes
# (its expected output), in alternating rounds of hyperfine runs, and counts
# the instructions of both with callgrind.
#
# Usage: bench/program_timing.sh [PROGRAM]   (default: build-run/sports-store/sports-store)
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build-run/sports-store/sports-store}")
expected=$(realpath sports-store/tests/expected_output.txt)
rounds=${ROUNDS:-10}
runs=${RUNS:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmp -s <("$program") "$expected" || { echo "program output differs from $expected" >&2; exit 1; }

for round in $(seq "$rounds"); do
  hyperfine --style none -N --warmup 10 --runs "$runs" \
    --export-json "$work/round-$round.json" "$program" "cat $expected" >"$work/hyperfine.log" 2>&1 ||
    { cat "$work/hyperfine.log" >&2; exit 1; }
done

python3 - "$work" <<'PY'
import glob, json, statistics, sys
times = {}
for path in glob.glob(sys.argv[1] + "/round-*.json"):
    program_runs, cat_runs = json.load(open(path))["results"]
    times.setdefault("sports-store", []).extend(program_runs["times"])
    times.setdefault("cat", []).extend(cat_runs["times"])
program, cat = (statistics.median(times[n]) * 1e6 for n in ("sports-store", "cat"))
n = len(times["cat"])
print(f"wall time, median of {n} runs each: sports-store {program:.0f} us, "
      f"cat {cat:.0f} us, ratio {program / cat:.3f}")
PY

ours=$(tools/count_instructions.sh "$program")
theirs=$(tools/count_instructions.sh cat "$expected")
python3 -c "print(f'instructions (callgrind): sports-store $ours, cat $theirs, ratio {$ours / $theirs:.3f}')"
