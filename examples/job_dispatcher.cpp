// SPDX-License-Identifier: MIT
// A job dispatcher: several threads route jobs through one shared_router,
// kept in strict priority order, with no lock of their own, while another
// thread adds and removes workers and a temporary worker signs itself off
// from inside its own call. Which worker takes which job varies from run to
// run; the totals do not.

#include <atomic>
#include <cstdint>
#include <iostream>
#include <routekit/shared_router.hpp>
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
constexpr int temp_jobs = 500;

using dispatcher_type = routekit::shared_router<job, routekit::priority_order>;

// Takes the first `temp_jobs` routine jobs it is offered, from any thread,
// then removes itself from the dispatcher, from inside the call that takes
// the last one. Under a lock shared for routing and exclusive for changes,
// that removal would wait for its own routing's shared lock forever.
class temp_worker : public routekit::destination<job> {
 public:
  temp_worker(dispatcher_type& dispatcher, std::atomic<int>& taken)
      : dispatcher_(&dispatcher), taken_(&taken) {}

  bool distribute(const job& j) override {
    if (j.urgent) return false;
    int before = taken_->load(std::memory_order_relaxed);
    do {
      if (before == temp_jobs) return false;  // signing off: let others have it
    } while (!taken_->compare_exchange_weak(before, before + 1, std::memory_order_relaxed));
    if (before + 1 == temp_jobs) dispatcher_->remove_destination(this);
    return true;
  }

 private:
  dispatcher_type* dispatcher_;
  std::atomic<int>* taken_;
};

}  // namespace

int main() {
  dispatcher_type dispatcher;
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
  std::atomic<int> temp_done{0};
  dispatcher.add_destination(temp_worker(dispatcher, temp_done), 3);

  std::atomic<bool> routing{true};
  // Meanwhile a supervisor brings a helper in for routine jobs, above the
  // pool, and sends it away again, over and over.
  std::thread supervisor([&] {
    for (int round = 0; round < helper_rounds && routing.load(); ++round) {
      const routekit::destination<job>* const helper = dispatcher.add_destination(
          [&helped](const job& j) {
            if (j.urgent || j.id % 2 != 0) return false;
            helped.fetch_add(1, std::memory_order_relaxed);
            return true;
          },
          5);
      std::this_thread::yield();
      dispatcher.remove_destination(helper);
    }
    // From here on, no routing offers any helper a job.
    dispatcher.wait_for_routings();
  });

  std::vector<std::thread> routers;
  routers.reserve(routing_threads);
  for (int t = 0; t < routing_threads; ++t) {
    routers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < jobs_per_thread; ++i) {
        const job j{static_cast<std::uint32_t>(t) * jobs_per_thread + i, i % 4 == 0};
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
  std::cout << "routine, by the pool, a helper or the temp: "
            << routine_done.load() + helped.load() + static_cast<std::uint64_t>(temp_done.load())
            << '\n';
  std::cout << "temp: " << temp_done.load() << " jobs, then signed itself off\n";
  std::cout << "workers left: " << dispatcher.snapshot().size() << '\n';
  const bool all_done = urgent_done.load() + routine_done.load() + helped.load() +
                            static_cast<std::uint64_t>(temp_done.load()) ==
                        total;
  std::cout << (all_done ? "every job done once" : "jobs lost or done twice") << '\n';
  return all_done ? 0 : 1;
}
