// SPDX-License-Identifier: MIT
// Receivers that come and go as often as records do, from two threads at
// once: each thread, in a cycle, connects N fresh receivers to one subject
// that both threads share, routes one record (which every receiver
// declines, so it is offered to all of them), then disconnects its N
// receivers one at a time. The cycle is mostly changes, so this measures
// what a change costs each subject while another thread changes it too: a
// shared_router copies its state and publishes the copy, with no lock of
// the caller's; a router under a std::shared_mutex takes the lock
// exclusively to change and shared to route; Boost.Signals2 (when built
// with Boost) takes its own mutexes and keeps a connection per slot.
//
// The clock is the wall's (UseRealTime), since the cost sits in the
// contention between the threads. Google Benchmark counts the cycles of
// both threads, so Time is wall time per cycle of the pair and
// items_per_second the cycles of both a second; thread_cycle is what one
// thread's cycle takes meanwhile (twice Time). offers_per_cycle is the
// receivers a routing offered the record to: at least N, its own, and up
// to 2N when the other thread's are connected at the time.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <routekit/router.hpp>
#include <routekit/shared_router.hpp>
#include <shared_mutex>
#include <vector>

#include "workload.hpp"
#if ROUTEKIT_BENCH_SIGNALS2
#include "signals2_peer.hpp"
#endif

namespace {

using routekit_bench::record;

// The offers made on this thread: each thread counts its own, so receivers
// that both threads call at once share nothing.
thread_local std::uint64_t offers = 0;

// Declines every record. The call is kept out of line and counts the
// offer, so the optimiser can drop neither the call nor the walk to it.
struct decliner {
  [[gnu::noinline]] bool operator()(const record& /*r*/) const {
    ++offers;
    return false;
  }
};

// Every subject gives its receivers one priority (one group, for
// Signals2), so none moves past another when connected.
struct shared_router_subject {
  using handle = const routekit::destination<record>*;
  routekit::shared_router<record> router;
  handle connect() { return router.add_destination(decliner{}, 0); }
  void route(const record& r) const { benchmark::DoNotOptimize(router.route(r)); }
  void disconnect(handle h) { static_cast<void>(router.remove_destination(h)); }
  std::size_t size() const { return router.snapshot().size(); }
};

struct locked_router_subject {
  using handle = const routekit::destination<record>*;
  routekit::router<record> router;
  std::shared_mutex mutex;
  handle connect() {
    const std::unique_lock lock(mutex);
    return router.add_destination(decliner{}, 0);
  }
  void route(const record& r) {
    const std::shared_lock lock(mutex);
    benchmark::DoNotOptimize(router.route(r));
  }
  void disconnect(handle h) {
    const std::unique_lock lock(mutex);
    static_cast<void>(router.remove_destination(h));
  }
  std::size_t size() const { return router.size(); }
};

#if ROUTEKIT_BENCH_SIGNALS2
struct signals2_subject {
  using handle = boost::signals2::connection;
  routekit_bench::priority_signal signal;
  handle connect() { return signal.connect(0U, decliner{}); }
  void route(const record& r) { benchmark::DoNotOptimize(signal(r)); }
  static void disconnect(const handle& h) { h.disconnect(); }
  std::size_t size() const { return signal.num_slots(); }
};
#endif

// One Subject shared by the benchmark's threads, each running the cycle
// above with N receivers of its own. Thread 0 builds the subject before any
// thread enters the timed loop, and checks that it is empty and tears it
// down after all have left it: Google Benchmark's threads meet at both.
template <class Subject>
void connect_route_disconnect(benchmark::State& state) {
  static std::unique_ptr<Subject> subject;
  if (state.thread_index() == 0) subject = std::make_unique<Subject>();
  std::vector<typename Subject::handle> handles(static_cast<std::size_t>(state.range(0)));
  const record r{static_cast<std::uint64_t>(state.thread_index()), 0};
  offers = 0;
  for (auto _ : state) {
    for (auto& h : handles) h = subject->connect();
    subject->route(r);
    for (const auto& h : handles) subject->disconnect(h);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["offers_per_cycle"] =
      benchmark::Counter(static_cast<double>(offers), benchmark::Counter::kAvgIterations);
  state.counters["thread_cycle"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreadsRate | benchmark::Counter::kInvert);
  if (state.thread_index() == 0) {
    if (subject->size() != 0) state.SkipWithError("receivers were left connected");
    subject.reset();
  }
}

void connect_route_disconnect_shared_router(benchmark::State& state) {
  connect_route_disconnect<shared_router_subject>(state);
}
void connect_route_disconnect_locked_router(benchmark::State& state) {
  connect_route_disconnect<locked_router_subject>(state);
}

void cycle_args(benchmark::internal::Benchmark* b) {
  b->ArgName("N")->RangeMultiplier(2)->Range(2, 64)->Threads(2)->UseRealTime();
  b->Repetitions(5)->ReportAggregatesOnly(true);
}
BENCHMARK(connect_route_disconnect_shared_router)->Apply(cycle_args);
BENCHMARK(connect_route_disconnect_locked_router)->Apply(cycle_args);

#if ROUTEKIT_BENCH_SIGNALS2
void connect_route_disconnect_signals2(benchmark::State& state) {
  connect_route_disconnect<signals2_subject>(state);
}
BENCHMARK(connect_route_disconnect_signals2)->Apply(cycle_args);
#endif

}  // namespace
