// SPDX-License-Identifier: MIT
// Routes the same records through the same destinations, either with a
// router's distribute (a shared_router's, with ROUTEKIT_DRIVE_SHARED_ROUTER
// defined: see driven_router.hpp) or with the hand-written loop over plain
// pointers that it should cost no more than, or not at all;
// distribute_instructions.sh counts the instructions of the three under
// callgrind. A fourth way routes them through the same lambdas in a
// std::vector of std::function, for comparison by hand.
//
// Usage: distribute_driver destination|callable M routekit|hand|function|none|records
//        [heap|priority]
// (records: prints how many records the other modes route, and exits; the
// last argument picks the router's order, heap_order by default)

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "driven_router.hpp"
#include "workload.hpp"

namespace {

using routekit_bench::callable_worker;
using routekit_bench::record;
using routekit_bench::worker;
using routekit_instructions::driven_router;
using routekit_instructions::trying_order;

constexpr int rounds = 200;
constexpr std::size_t batch = 128;

template <class Order>
void route_with(const driven_router<record, Order>& router, const std::vector<record>& records) {
  for (int round = 0; round < rounds; ++round) {
    for (auto it = records.begin(); it != records.end(); ++it) router.distribute(it);
  }
}

// The same walk over any sequence of things that can be called with a record.
template <class Destinations, class Call>
void route_by_hand(Destinations& destinations, const std::vector<record>& records, Call call) {
  for (int round = 0; round < rounds; ++round) {
    for (const record& r : records) {
      for (auto& d : destinations) {
        if (call(d, r)) break;
      }
    }
  }
}

// Registers M destinations, each with its id as its priority, in a router
// of `Order`, and routes the records the way `mode` says.
template <class Order>
void run(bool callables, std::uint32_t m, const std::string& mode) {
  driven_router<record, Order> router;
  for (std::uint32_t i = 0; i < m; ++i) {
    if (callables) {
      router.add_destination(callable_worker(i), i);
    } else {
      router.add_destination(worker(i), i);
    }
  }

  // Half the records go to the destination stored first (the highest id),
  // half to the one stored last.
  const auto stored = trying_order(router);
  std::vector<record> records;
  for (std::size_t i = 0; i < batch; ++i) {
    const std::uint32_t target = i % 2 == 0 ? m - 1 : stored.back().priority;
    records.push_back({i * 0x9E3779B97F4A7C15U, target});
  }

  if (mode == "routekit") {
    route_with(router, records);
  } else if (mode == "hand") {
    std::vector<routekit::destination<record>*> pointers;
    pointers.reserve(stored.size());
    for (const auto& s : stored) pointers.push_back(s.dest);
    route_by_hand(pointers, records, [](auto* d, const record& r) { return d->distribute(r); });
  } else if (mode == "function") {
    std::vector<std::function<bool(const record&)>> functions;
    functions.reserve(stored.size());
    for (const auto& s : stored) functions.emplace_back(callable_worker(s.priority));
    route_by_hand(functions, records, [](auto& f, const record& r) { return f(r); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: " << argv[0]
              << " destination|callable M routekit|hand|function|none|records [heap|priority]\n";
    return 2;
  }
  const bool callables = std::string(argv[1]) == "callable";
  const auto m = static_cast<std::uint32_t>(std::atoi(argv[2]));
  const std::string mode = argv[3];
  if (mode == "records") {
    std::cout << static_cast<std::size_t>(rounds) * batch << '\n';
    return 0;
  }
  if (argc == 5 && std::string(argv[4]) == "priority") {
    run<routekit::priority_order>(callables, m, mode);
  } else {
    run<routekit::heap_order>(callables, m, mode);
  }
  return 0;
}
