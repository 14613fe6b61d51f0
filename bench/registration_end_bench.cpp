// SPDX-License-Identifier: MIT
// What ending a shared router's registrations costs, per registration:
// N scoped registrations ended one at a time with the end that waits for
// the routings on other threads, the same with the end that does not
// (no_wait), all N removed in one modify and then one
// wait_for_routings(), and Boost.Signals2 disconnecting N connections
// (when built with Boost). Each with no other thread, and with one more
// thread routing through the router (or calling the signal) all along,
// so that routings are in flight when the ends come. Then the CPU that a
// waiting end uses while a routing on another thread spends a second
// inside the destination.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <random>
#include <routekit/scoped_registration.hpp>
#include <routekit/shared_router.hpp>
#include <thread>
#include <vector>

#include "workload.hpp"
#if ROUTEKIT_BENCH_SIGNALS2
#include "signals2_peer.hpp"
#endif

namespace {

using routekit_bench::callable_reader;
using routekit_bench::record;
using shared = routekit::shared_router<record>;
using registration = routekit::scoped_registration<shared>;

std::vector<std::uint32_t> random_priorities(std::size_t n) {
  std::mt19937 random(42);
  std::vector<std::uint32_t> priorities(n);
  for (auto& p : priorities) p = static_cast<std::uint32_t>(random());
  return priorities;
}

// A record that no destination accepts, so that each routing walks all of
// them: ids run from 0 to N - 1.
constexpr record unaddressed{0x9E3779B97F4A7C15U, UINT32_MAX};

// Calls `route()` in a loop on a thread of its own, from construction to
// destruction, when `on`; does nothing otherwise.
class background_routing {
 public:
  template <class Route>
  background_routing(bool on, Route route) {
    if (on) {
      thread_ = std::thread([this, route]() mutable {
        while (!stop_.load(std::memory_order_relaxed)) route();
      });
    }
  }
  background_routing(const background_routing&) = delete;
  background_routing& operator=(const background_routing&) = delete;
  ~background_routing() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reports the time per registration ended: as items (for ratios.py and
// the JSON output) and as a counter that prints it.
void per_registration(benchmark::State& state, std::size_t n) {
  state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(n));
  state.counters["per_registration"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// How the registrations end.
enum class ending {
  waiting,  // each scoped registration's reset(), which waits
  no_wait,  // each made with no_wait, so reset() only removes
  batch,    // all released, removed in one modify, then one wait_for_routings()
};

// N destinations registered in one long-lived shared router (untimed, in
// one modify), N scoped registrations made for them (untimed), then the N
// ends timed. The router lives across iterations, as one in use does, so
// the states each removal retires are freed where they would be (by later
// changes' checks, or by the waits), some inside the timing, some in the
// next iteration's untimed modify. With `routing` 1, one more thread
// routes a record that no destination accepts through the router all
// along. Per registration.
template <ending how>
void shared_router_end_registrations(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto priorities = random_priorities(n);
  shared router;
  const background_routing routing(
      state.range(1) != 0, [&router] { benchmark::DoNotOptimize(router.route(unaddressed)); });
  std::vector<routekit::destination<record>*> clones(n);
  std::vector<registration> registrations(n);
  for (auto _ : state) {
    router.modify([&](auto& changes) {
      for (std::size_t i = 0; i != n; ++i) {
        clones[i] =
            changes.add_destination(callable_reader(static_cast<std::uint32_t>(i)), priorities[i]);
      }
    });
    for (std::size_t i = 0; i != n; ++i) {
      if constexpr (how == ending::no_wait) {
        registrations[i] = registration(router, clones[i], routekit::no_wait);
      } else {
        registrations[i] = registration(router, clones[i]);
      }
    }
    const auto start = std::chrono::steady_clock::now();
    if constexpr (how == ending::batch) {
      router.modify([&](auto& changes) {
        for (registration& r : registrations) changes.remove_destination(r.release());
      });
      router.wait_for_routings();
    } else {
      for (registration& r : registrations) r.reset();
    }
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  per_registration(state, n);
}

void shared_router_end_waiting(benchmark::State& state) {
  shared_router_end_registrations<ending::waiting>(state);
}
void shared_router_end_no_wait(benchmark::State& state) {
  shared_router_end_registrations<ending::no_wait>(state);
}
void shared_router_end_batch(benchmark::State& state) {
  shared_router_end_registrations<ending::batch>(state);
}

void ending_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"N", "routing"})
      ->Args({10, 0})
      ->Args({1000, 0})
      ->Args({10, 1})
      ->Args({1000, 1})
      ->UseManualTime();
}
BENCHMARK(shared_router_end_waiting)->Apply(ending_args);
BENCHMARK(shared_router_end_no_wait)->Apply(ending_args);
BENCHMARK(shared_router_end_batch)->Apply(ending_args);

#if ROUTEKIT_BENCH_SIGNALS2
// The peer: N slots connected to one long-lived signal, in priority groups
// as routekit_bench::priority_signal orders them (untimed), then each
// connection's disconnect() timed, in the order they were connected. A
// disconnect only marks the slot: the signal drops it from its list later,
// at a connect or a call, and a call under way on another thread may still
// reach it after disconnect() returns, as with no_wait. With `routing` 1,
// one more thread calls the signal with a record no slot accepts all
// along.
void signals2_disconnect(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto priorities = random_priorities(n);
  routekit_bench::priority_signal signal;
  const background_routing routing(state.range(1) != 0,
                                   [&signal] { benchmark::DoNotOptimize(signal(unaddressed)); });
  std::vector<boost::signals2::connection> connections(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i != n; ++i) {
      connections[i] =
          signal.connect(priorities[i], callable_reader(static_cast<std::uint32_t>(i)));
    }
    const auto start = std::chrono::steady_clock::now();
    for (boost::signals2::connection& c : connections) c.disconnect();
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  per_registration(state, n);
}
BENCHMARK(signals2_disconnect)->Apply(ending_args);
#endif

// This thread's context switches so far, voluntary and not (getrusage).
double thread_context_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): glibc declares them in unions
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// This thread's CPU time so far, in seconds.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU a waiting end uses while it waits: another thread routes a
// record to a destination that sleeps for a second inside its call; once
// the call has begun, this thread ends the destination's scoped
// registration (argument 0) or removes it and calls wait_for_routings()
// (argument 1), either of which returns when the call is over. The time is the wait's,
// on the wall; the counters are the waiting thread's CPU time over it, as
// a percent of one core, and its context switches (getrusage of the
// thread), which are its sleeps.
void shared_router_waiting_cpu(benchmark::State& state) {
  for (auto _ : state) {
    shared router;
    std::atomic<bool> inside{false};
    auto* const sleeper = router.add_destination(
        [&inside](const record&) {
          inside.store(true, std::memory_order_release);
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return true;
        },
        1);
    registration sleeping(router, sleeper);
    std::thread routing([&router] { benchmark::DoNotOptimize(router.route(record{1, 0})); });
    while (!inside.load(std::memory_order_acquire)) std::this_thread::yield();

    const double switches_start = thread_context_switches();
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (state.range(0) == 0) {
      sleeping.reset();
    } else {
      router.remove_destination(sleeping.release());
      router.wait_for_routings();
    }
    const auto stop = std::chrono::steady_clock::now();
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double switches = thread_context_switches() - switches_start;

    const double wall = std::chrono::duration<double>(stop - start).count();
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100 * cpu / wall;
    state.counters["cpu_us"] = cpu * 1e6;
    state.counters["switches"] = switches;
    routing.join();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(shared_router_waiting_cpu)
    ->ArgName("wait_for_routings")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
