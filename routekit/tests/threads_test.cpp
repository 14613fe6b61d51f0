// SPDX-License-Identifier: MIT
// Routing from several threads at once. These tests prove their point when
// run under ThreadSanitizer (the tsan workflow), which reports any data race
// between the threads; without it they still check that every record was
// routed exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <routekit/router.hpp>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

constexpr int threads = 4;
constexpr int records_per_thread = 2000;

// How many records each destination took, kept where several threads can
// count at once.
struct takings {
  std::atomic<int> by_residue[4] = {};
  std::atomic<int> by_default{0};

  int total() const {
    int sum = by_default.load();
    for (const auto& n : by_residue) sum += n.load();
    return sum;
  }
};

// Takes the records whose value leaves `residue` modulo 4.
auto residue_taker(takings& t, int residue) {
  return [&t, residue](const int& record) {
    if (record % 4 != residue) return false;
    t.by_residue[residue].fetch_add(1, std::memory_order_relaxed);
    return true;
  };
}

// Routes `records_per_thread` records from each of `threads` threads, all
// through `route`, and waits for them.
template <class Route>
void route_from_threads(Route route) {
  std::vector<std::thread> running;
  running.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([t, &route] {
      for (int i = 0; i < records_per_thread; ++i) {
        const int record = t * records_per_thread + i;
        route(&record);
      }
    });
  }
  for (std::thread& thread : running) thread.join();
}

TEST(Threads, ManyThreadsRouteThroughOneUnchangingRouter) {
  takings taken;
  routekit::router<int> r;
  // Residues 0 to 2 have destinations; 3 falls to the default.
  for (int residue = 0; residue < 3; ++residue) {
    r.add_destination(residue_taker(taken, residue), static_cast<std::uint32_t>(residue));
  }
  r.set_default_destination([&taken](const int&) {
    taken.by_default.fetch_add(1, std::memory_order_relaxed);
    return true;
  });

  const routekit::router<int>& shared = r;
  route_from_threads([&shared](const int* record) { shared.distribute(record); });

  const int quarter = threads * records_per_thread / 4;
  for (int residue = 0; residue < 3; ++residue) {
    EXPECT_EQ(taken.by_residue[residue].load(), quarter) << residue;
  }
  EXPECT_EQ(taken.by_default.load(), quarter);
}

TEST(Threads, ChangesUnderAnExclusiveLockWhileOthersRouteUnderASharedOne) {
  takings taken;
  routekit::router<int> r;
  std::shared_mutex lock;
  r.add_destination(residue_taker(taken, 0), 1);
  r.set_default_destination([&taken](const int&) {
    taken.by_default.fetch_add(1, std::memory_order_relaxed);
    return true;
  });

  // One thread keeps adding and removing destinations for residues 1 to 3
  // until the routing threads are done.
  std::atomic<bool> routing_done{false};
  int changes = 0;
  std::thread changer([&] {
    std::vector<const routekit::destination<int>*> added;
    for (int round = 0; !routing_done.load() || round < 10; ++round) {
      const std::unique_lock exclusive(lock);
      if (added.size() < 3) {
        const int residue = static_cast<int>(added.size()) + 1;
        added.push_back(r.add_destination(residue_taker(taken, residue),
                                          static_cast<std::uint32_t>(round % 3)));
      } else {
        EXPECT_TRUE(r.remove_destination(added.back()));
        added.pop_back();
      }
      ++changes;
    }
  });
  route_from_threads([&r, &lock](const int* record) {
    const std::shared_lock shared(lock);
    r.distribute(record);
  });
  routing_done = true;
  changer.join();

  // Whatever the router looked like at the time, each record was taken once.
  EXPECT_EQ(taken.total(), threads * records_per_thread);
  EXPECT_EQ(taken.by_residue[0].load(), threads * records_per_thread / 4);
  EXPECT_GE(changes, 10);
}

}  // namespace
