// SPDX-License-Identifier: MIT
// Store buffering, as a routing and a change of a shared router meet. The
// routing announces itself in its slot (a store, then the light side) and
// then loads the router's state; the change publishes a state (a store),
// runs the heavy side and then scans the slots (a load). At least one of
// them must see the other's store: otherwise the change would free a state
// the routing is about to read. Two threads play the pair many times, in
// lockstep, with the library's own announcement (epochs::reading, in the
// routing thread's slot), heavy_fence() and scan (oldest_routing()); a
// heavy side left out (or, built with membarrier left out,
// either fence) lets both loads miss within the run on this machine's
// processors, which keep stores in a buffer past later loads. Bounded by
// rounds. Built twice, as the stress test is: with membarrier, and with it
// left out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <routekit/shared_router.hpp>
#include <thread>
#include <vector>

namespace {

namespace epochs = routekit::detail::epochs;

// Both threads arrive before either goes on: phase p is over when the count
// reaches 2p. Each round has two: its start, and its end.
void arrive(std::atomic<int>& arrived, int phase) {
  arrived.fetch_add(1, std::memory_order_acq_rel);
  while (arrived.load(std::memory_order_acquire) < 2 * phase) {
  }
}

TEST(EpochsLitmus, AnAnnouncementAndAPublicationNeverBothGoUnseen) {
  // With membarrier each round makes a system call, and a heavy side left
  // out shows in a hundred rounds or more of these; the fences of the
  // fallback let both loads miss far more rarely when one of them is left
  // out. ThreadSanitizer's build runs the stand-ins, which it checks, and
  // is slow at the lockstep: fewer rounds there.
  constexpr int rounds = ROUTEKIT_FENCE_STAND_INS ? 2000 : ROUTEKIT_HAS_MEMBARRIER ? 20000 : 200000;
  // The states a change publishes, one per round, as a router's are.
  std::vector<epochs::walked_state> states(rounds + 1);
  std::atomic<epochs::walked_state*> published{states.data()};
  std::atomic<int> arrived{0};
  std::vector<const epochs::walked_state*> routing_saw(rounds + 1);
  std::vector<bool> change_saw(rounds + 1);

  std::thread routing([&] {
    for (int round = 1; round <= rounds; ++round) {
      arrive(arrived, 2 * round - 1);
      {
        // Announces in this thread's slot, then loads the state, as a
        // routing does.
        const epochs::reading announced(published);
        routing_saw[static_cast<std::size_t>(round)] = announced.walked();
        arrive(arrived, 2 * round);  // the change has scanned
      }
    }
  });
  std::thread change([&] {
    for (int round = 1; round <= rounds; ++round) {
      arrive(arrived, 2 * round - 1);
      published.store(&states[static_cast<std::size_t>(round)], std::memory_order_release);
      epochs::heavy_fence();
      change_saw[static_cast<std::size_t>(round)] =
          epochs::oldest_routing() != std::numeric_limits<std::uint64_t>::max();
      arrive(arrived, 2 * round);
    }
  });
  routing.join();
  change.join();

  int both_missed = 0;
  for (int round = 1; round <= rounds; ++round) {
    const auto k = static_cast<std::size_t>(round);
    if (routing_saw[k] != &states[k] && !change_saw[k]) ++both_missed;
  }
  EXPECT_EQ(both_missed, 0) << "rounds in which neither the routing nor the change saw the other";
}

}  // namespace
