// SPDX-License-Identifier: MIT
// The guide's example of sharing a router between threads, compiled and
// run with the tests.
#include <atomic>
#include <iostream>
#include <memory>
#include <routekit/shared_router.hpp>
#include <thread>
#include <vector>

struct order {
  int id;
  bool express;
};

int main() {
  routekit::shared_router<order, routekit::priority_order> desk;
  std::atomic<int> express{0};
  std::atomic<int> standard{0};
  desk.add_destination([&](const order& o) { return o.express && ++express > 0; }, 2);
  auto* const standard_line = desk.add_destination(
      [&](const order& /*o*/) {
        ++standard;
        return true;
      },
      1);
  // A courier's desk, tied to the courier: once the courier is gone, on
  // whichever thread, routings pass the desk over and a change removes it.
  auto courier = std::make_shared<int>(7);
  desk.add_tracked_destination(
      courier, [](const order& o) { return o.id < 0; }, 3);

  // Three threads route at once, with no lock; a fourth changes the router
  // meanwhile, in one batch: one publication for the lot.
  std::vector<std::thread> routing;
  for (int t = 0; t != 3; ++t) {
    routing.emplace_back([&desk, t] {
      for (int i = 0; i != 1000; ++i) desk.route(order{t * 1000 + i, i % 4 == 0});
    });
  }
  std::thread changing([&desk, gone = std::move(courier)]() mutable {
    desk.modify([](auto& batch) {
      for (int n = 0; n != 10; ++n) batch.add_destination([](const order&) { return false; }, 0);
    });
    gone.reset();  // the courier leaves, on this thread
  });
  changing.join();
  for (std::thread& t : routing) t.join();

  desk.route(order{-1, true});             // the courier's desk is passed over
  desk.remove_destination(standard_line);  // this change removes that desk too
  desk.wait_for_routings();                // from here on, no routing offers either anything
  std::cout << "express " << express << ", standard " << standard << '\n';
  std::cout << "destinations: " << desk.snapshot().size() << '\n';
}
