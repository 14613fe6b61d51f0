// Routes the same records through the same destinations, either with a
// router's distribute or with the hand-written loop over plain pointers that
// it should cost no more than, or not at all; distribute_instructions.sh
// counts the instructions of the three under callgrind.
//
// Usage: distribute_driver destination|callable M routekit|hand|none

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <routekit/router.hpp>
#include <vector>

#include "workload.hpp"

namespace {

using routekit_bench::callable_worker;
using routekit_bench::record;
using routekit_bench::worker;

constexpr int rounds = 200;
constexpr std::size_t batch = 128;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " destination|callable M routekit|hand|none\n";
    return 2;
  }
  const bool callables = std::strcmp(argv[1], "callable") == 0;
  const auto m = static_cast<std::uint32_t>(std::atoi(argv[2]));
  const char* const mode = argv[3];

  // Each destination's id is its priority.
  routekit::router<record> router;
  for (std::uint32_t i = 0; i < m; ++i) {
    if (callables) {
      router.add_destination(callable_worker(i), i);
    } else {
      router.add_destination(worker(i), i);
    }
  }
  std::vector<routekit::destination<record>*> pointers;
  for (const auto& h : router.destinations) pointers.push_back(h.dest);

  // Half the records go to the destination stored first (the highest id),
  // half to the one stored last.
  std::vector<record> records;
  for (std::size_t i = 0; i < batch; ++i) {
    const std::uint32_t target = i % 2 == 0 ? m - 1 : router.destinations.back().priority;
    records.push_back({i * 0x9E3779B97F4A7C15U, target});
  }

  if (std::strcmp(mode, "routekit") == 0) {
    for (int round = 0; round < rounds; ++round) {
      for (auto it = records.begin(); it != records.end(); ++it) router.distribute(it);
    }
  } else if (std::strcmp(mode, "hand") == 0) {
    for (int round = 0; round < rounds; ++round) {
      for (const record& r : records) {
        for (routekit::destination<record>* d : pointers) {
          if (d->distribute(r)) break;
        }
      }
    }
  }
  return 0;
}
