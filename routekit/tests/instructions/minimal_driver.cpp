// SPDX-License-Identifier: MIT
// The smallest routing a user writes: a loop over a vector's iterators that
// calls distribute(it), with destinations that do next to nothing (add the
// record's key to a volatile, and compare). Routing overhead shows here
// undiluted, where the bench workload's destinations do more. Its floor is
// the same loop over plain destination pointers. distribute_instructions.sh
// counts it the way it counts distribute_driver, through a router or, with
// ROUTEKIT_DRIVE_SHARED_ROUTER defined, a shared_router (driven_router.hpp).
//
// Usage: minimal_driver minimal M routekit|hand|none|records [heap|priority]
// (the first argument names the workload, the only one, so that both drivers
// take the same arguments)

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "driven_router.hpp"

namespace {

using routekit_instructions::driven_router;
using routekit_instructions::trying_order;

struct record {
  std::uint32_t key;
  std::uint32_t target;
};

volatile std::uint32_t total = 0;

class sink final : public routekit::destination<record> {
 public:
  explicit sink(std::uint32_t id) : id_(id) {}
  bool distribute(const record& r) override {
    total = total + r.key;
    return r.target == id_;
  }

 private:
  std::uint32_t id_;
};

constexpr int rounds = 200;
constexpr std::uint32_t batch = 128;

template <class Order>
void run(std::uint32_t m, const std::string& mode) {
  driven_router<record, Order> router;
  for (std::uint32_t i = 0; i < m; ++i) router.add_destination(sink(i), i);
  const auto stored = trying_order(router);
  // Half the records go to the destination tried first, half to the last.
  std::vector<record> records;
  for (std::uint32_t i = 0; i < batch; ++i) {
    records.push_back({i, i % 2 == 0 ? m - 1 : stored.back().priority});
  }
  if (mode == "routekit") {
    for (int round = 0; round < rounds; ++round) {
      for (auto it = records.begin(); it != records.end(); ++it) router.distribute(it);
    }
  } else if (mode == "hand") {
    std::vector<routekit::destination<record>*> pointers;
    pointers.reserve(stored.size());
    for (const auto& s : stored) pointers.push_back(s.dest);
    for (int round = 0; round < rounds; ++round) {
      for (const record& r : records) {
        for (auto* d : pointers) {
          if (d->distribute(r)) break;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 4 && argc != 5) || std::string(argv[1]) != "minimal") {
    std::cerr << "usage: " << argv[0] << " minimal M routekit|hand|none|records [heap|priority]\n";
    return 2;
  }
  const auto m = static_cast<std::uint32_t>(std::atoi(argv[2]));
  const std::string mode = argv[3];
  if (mode == "records") {
    std::cout << rounds * batch << '\n';
    return 0;
  }
  if (argc == 5 && std::string(argv[4]) == "priority") {
    run<routekit::priority_order>(m, mode);
  } else {
    run<routekit::heap_order>(m, mode);
  }
  return 0;
}
