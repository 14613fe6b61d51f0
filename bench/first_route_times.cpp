// SPDX-License-Identifier: MIT
// How long a thread's first routing through a shared router takes while
// other threads of the process are busy: builds a shared router with one
// destination, as a program does before it starts its threads, starts
// three threads that spin, then starts 400 fresh threads one after
// another, each timing its first route() (steady_clock, around the call
// alone), and prints the median, the 99th percentile and the largest, in
// microseconds, the first thread's time, and how long building the router
// took. No thread routes before the fresh ones, so the first of them is
// the process's first routing.
//
// It uses only what 2.6 has too, so that it can be built against an
// earlier release's headers for comparison:
//
//     g++ -O2 -std=c++20 -pthread -I<release>/routekit/include
//         bench/first_route_times.cpp -o first_route_times
//     taskset -c 0,1 ./first_route_times

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <routekit/shared_router.hpp>
#include <thread>
#include <vector>

namespace {

struct record {
  std::uint64_t payload;
};

constexpr std::size_t busy_threads = 3;
constexpr std::size_t fresh_threads = 400;

// The value at fraction `q` of the sorted `times` (nearest rank).
double at_rank(const std::vector<double>& times, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(times.size())));
  return times[std::clamp<std::size_t>(rank, 1, times.size()) - 1];
}

}  // namespace

int main() {
  const auto build_start = std::chrono::steady_clock::now();
  routekit::shared_router<record> router;
  router.add_destination([](const record& r) { return r.payload != 0; }, 1);
  const double build =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - build_start)
          .count();

  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (std::size_t i = 0; i != busy_threads; ++i) {
    busy.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  // Let them be running before any routing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<double> times(fresh_threads);
  for (std::size_t i = 0; i != fresh_threads; ++i) {
    std::thread([&router, &times, i] {
      const record r{i + 1};
      const auto start = std::chrono::steady_clock::now();
      const auto* const taker = router.route(r);
      const auto stop_time = std::chrono::steady_clock::now();
      if (taker == nullptr) std::cerr << "a record went nowhere\n";
      times[i] = std::chrono::duration<double, std::micro>(stop_time - start).count();
    }).join();
  }
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& t : busy) t.join();

  const double first = times.front();
  std::sort(times.begin(), times.end());
  std::cout << "first route of " << fresh_threads << " fresh threads, " << busy_threads
            << " busy threads, microseconds:\n"
            << std::fixed << std::setprecision(2) << "p50 " << at_rank(times, 0.5) << "  p99 "
            << at_rank(times, 0.99) << "  max " << times.back()
            << "  (the first thread's: " << first << ")\n"
            << "the router built, with its destination, before the threads: " << build << '\n';
  return 0;
}
