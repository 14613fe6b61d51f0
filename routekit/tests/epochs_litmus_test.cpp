// SPDX-License-Identifier: MIT
// Store buffering, as a routing and a change of a shared router meet. The
// routing announces itself in its slot (a store, then the light side) and
// then loads the router's state; the change publishes a state (a store),
// runs the heavy side and then scans the slots (a load). At least one of
// them must see the other's store: otherwise the change would free a state
// the routing is about to read. Two threads play the pair many times with
// the library's own announcement (epochs::reading, in the routing thread's
// slot), heavy_fence() and scan (oldest_routing()); a heavy side left out
// (or, built with membarrier left out, either fence) lets both loads miss
// on this machine's processors, which keep stores in a buffer past later
// loads.
//
// With one side fenced, both loads miss only while the other side's store
// is still in its buffer when the fenced side's load runs, and so only in
// rounds where the two meet within a few dozen cycles. So the test makes
// that window wide and keeps the threads inside it:
// - the threads are pinned to two distinct CPUs, where the process may
//   use two, and start each round from one flag;
// - just before it routes, the routing thread stores to a line it has
//   flushed from the caches, so that its announcement waits behind a store
//   on its way to memory, as a routing thread's last store may;
// - the change delays one thread or the other by a few cycles more or less
//   than the round before, by what the last round saw: a routing that saw
//   the new state began too late, a change that saw the routing published
//   too late. Rounds then stay where the two stores are in flight at once.
// Here, with the heavy side's membarrier left out (its fence kept, or not),
// or with the routing's fence of the fallback left out, about 19,500 of
// the 20,000 rounds missed both, in every run on two CPUs; on one CPU the
// two never run at once, and the test can see nothing. Bounded by rounds.
// Built twice, as the stress test is: with membarrier, and with it left
// out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <routekit/shared_router.hpp>
#include <thread>
#include <vector>

#include "litmus.hpp"

namespace {

namespace epochs = routekit::detail::epochs;
using namespace routekit_test::litmus;

TEST(EpochsLitmus, AnAnnouncementAndAPublicationNeverBothGoUnseen) {
  // With membarrier each round makes a system call; with it left out, the
  // routing pays a fence each round too. ThreadSanitizer's build runs the
  // stand-ins, which it checks, and is slow at the lockstep: fewer rounds
  // there.
  constexpr int rounds = ROUTEKIT_FENCE_STAND_INS ? 2000 : 20000;
  // The states a change publishes, one per round, as a router's are.
  std::vector<epochs::walked_state> states(rounds + 1);
  own_line<epochs::walked_state*> published;
  published.value.store(states.data(), std::memory_order_relaxed);
  std::vector<const epochs::walked_state*> routing_saw(rounds + 1);
  std::vector<char> change_saw(rounds + 1);
  // The last round the routing thread is ready for, the last one started,
  // the last one whose scan is over; the line the routing thread stores to
  // before it routes.
  own_line<int> ready;
  own_line<int> started;
  own_line<int> scanned;
  own_line<int> evicted;
  // Spin steps before the routing, for the round started last; set before
  // that round starts.
  int routing_delay = 0;

  const std::vector<int> cpus = allowed_cpus();
  const bool apart = cpus.size() >= 2;
  std::atomic<int> pinned{0};

  std::thread routing([&] {
    if (apart && pin_to(cpus[0])) pinned.fetch_add(1);
    for (int round = 1; round <= rounds; ++round) {
      ready.value.store(round, std::memory_order_release);
      wait_until(started.value, round);
      evict(&evicted);
      spin(routing_delay);
      evicted.value.store(round, std::memory_order_relaxed);
      // Announces in this thread's slot, then loads the state, as a
      // routing does; the announcement lasts until the change has scanned.
      const epochs::reading announced(published.value);
      routing_saw[static_cast<std::size_t>(round)] = announced.walked();
      wait_until(scanned.value, round);
    }
  });
  std::thread change([&] {
    if (apart && pin_to(cpus[1])) pinned.fetch_add(1);
    int delay = 0;  // this thread's when positive, the routing's when negative
    for (int round = 1; round <= rounds; ++round) {
      // The routing of the round before has ended: its slot says 0, and
      // what it saw is there to read.
      wait_until(ready.value, round);
      if (round > 1) {
        const auto last = static_cast<std::size_t>(round - 1);
        delay = next_delay(delay, routing_saw[last] == &states[last], change_saw[last] != 0, round);
      }
      routing_delay = delay < 0 ? -delay : 0;
      started.value.store(round, std::memory_order_release);
      spin(delay);
      published.value.store(&states[static_cast<std::size_t>(round)], std::memory_order_release);
      epochs::heavy_fence();
      change_saw[static_cast<std::size_t>(round)] =
          epochs::oldest_routing() != std::numeric_limits<std::uint64_t>::max() ? 1 : 0;
      scanned.value.store(round, std::memory_order_release);
    }
  });
  routing.join();
  change.join();

  int both_missed = 0;
  for (int round = 1; round <= rounds; ++round) {
    const auto k = static_cast<std::size_t>(round);
    if (routing_saw[k] != &states[k] && change_saw[k] == 0) ++both_missed;
  }
  EXPECT_EQ(both_missed, 0) << "rounds of " << rounds
                            << " in which neither the routing nor the change saw the other ("
                            << (pinned.load() == 2 ? "on two CPUs" : "not pinned") << ")";
}

}  // namespace
