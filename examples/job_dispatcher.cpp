// SPDX-License-Identifier: MIT
// A job dispatcher: several threads route jobs through one router, kept in
// strict priority order, under a std::shared_mutex (shared for routing,
// exclusive for changes), while another thread adds and removes workers.
// Which worker takes which job varies from run to run; the totals do not.

#include <atomic>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <routekit/router.hpp>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

struct job {
  std::uint32_t id;
  bool urgent;
};

constexpr int routing_threads = 3;
constexpr std::uint32_t jobs_per_thread = 20000;
constexpr int helper_rounds = 200;

}  // namespace

int main() {
  routekit::router<job, routekit::priority_order> dispatcher;
  std::shared_mutex lock;
  std::atomic<std::uint64_t> urgent_done{0};
  std::atomic<std::uint64_t> helped{0};
  std::atomic<std::uint64_t> routine_done{0};

  // The urgent desk takes urgent jobs first; the routine pool takes the
  // rest. Both may be offered jobs from several threads at once, so they
  // count with atomics.
  dispatcher.add_destination(
      [&urgent_done](const job& j) {
        if (!j.urgent) return false;
        urgent_done.fetch_add(1, std::memory_order_relaxed);
        return true;
      },
      10);
  dispatcher.add_destination(
      [&routine_done](const job&) {
        routine_done.fetch_add(1, std::memory_order_relaxed);
        return true;
      },
      1);

  std::atomic<bool> routing{true};
  // Meanwhile a supervisor brings a helper in for routine jobs, above the
  // pool, and sends it away again, over and over.
  std::thread supervisor([&] {
    for (int round = 0; round < helper_rounds && routing.load(); ++round) {
      const routekit::destination<job>* helper = nullptr;
      {
        const std::unique_lock changing(lock);
        helper = dispatcher.add_destination(
            [&helped](const job& j) {
              if (j.urgent || j.id % 2 != 0) return false;
              helped.fetch_add(1, std::memory_order_relaxed);
              return true;
            },
            5);
      }
      std::this_thread::yield();
      const std::unique_lock changing(lock);
      dispatcher.remove_destination(helper);
    }
  });

  std::vector<std::thread> routers;
  routers.reserve(routing_threads);
  for (int t = 0; t < routing_threads; ++t) {
    routers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < jobs_per_thread; ++i) {
        const job j{static_cast<std::uint32_t>(t) * jobs_per_thread + i, i % 4 == 0};
        const std::shared_lock sharing(lock);
        dispatcher.route(j);
      }
    });
  }
  for (std::thread& thread : routers) thread.join();
  routing = false;
  supervisor.join();

  const std::uint64_t total = std::uint64_t{routing_threads} * jobs_per_thread;
  std::cout << "jobs: " << total << '\n';
  std::cout << "urgent: " << urgent_done.load() << '\n';
  std::cout << "routine, by the pool or a helper: " << routine_done.load() + helped.load() << '\n';
  std::cout << "workers left: " << dispatcher.size() << '\n';
  const bool all_done = urgent_done.load() + routine_done.load() + helped.load() == total;
  std::cout << (all_done ? "every job done once" : "jobs lost or done twice") << '\n';
  return all_done ? 0 : 1;
}
