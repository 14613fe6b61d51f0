// SPDX-License-Identifier: MIT
// A process's preparation for shared routing is made when its first
// shared_router is built, never by a routing: a thread's first routing,
// with other threads running, registers nothing (registering then waits
// for a grace period, tens of milliseconds). A binary of its own, so that
// nothing built a shared router before the test.
#include <gtest/gtest.h>

#include <atomic>
#include <routekit/shared_router.hpp>
#include <thread>
#include <vector>

namespace {

unsigned registrations() { return routekit::detail::epochs::registrations.load(); }

TEST(FirstRouting, RegistersNothing) {
  ASSERT_EQ(registrations(), 0U);
  routekit::shared_router<int> r;
  const unsigned built = registrations();
  // Where the system has membarrier, the router's construction registered.
  EXPECT_LE(built, 1U);
  r.add_destination([](const int&) { return true; }, 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i != 3; ++i) {
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
  }
  for (int i = 0; i != 4; ++i) {
    std::thread([&] { EXPECT_NE(r.route(1), nullptr); }).join();
  }
  stop.store(true);
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(registrations(), built);
  // Calling it again, as a program may at start-up, does nothing more.
  static_cast<void>(routekit::prepare_shared_routing());
  EXPECT_EQ(registrations(), built);
}

}  // namespace
