// SPDX-License-Identifier: MIT
// Registration, as public signal-slot benchmark suites measure it: N
// receivers, each a lambda that calls a member function kept out of line,
// connected to a fresh subject (connect); disconnected one at a time, in the
// order they were connected, through what connecting returned
// (disconnect); connected again to a subject that has held and let go of N
// (reconnect); and N * N empty subjects built and destroyed (construct).
// N = 2 to 64. For routers alone, also the removal of one destination at
// random from routers of 10, 1,000 and 100,000 (remove_one).
//
// This file is built more than once. Built as itself it measures this
// tree's router, and beside it a std::vector of std::function and
// Boost.Signals2 (when built with Boost). bench/CMakeLists.txt also builds
// it against the headers of earlier releases, taken from the repository's
// history, each with `routekit` renamed to a namespace of its own and
// ROUTEKIT_BENCH_RELEASE naming it; then it measures that release's router
// alone. So every figure comes from one run of one program.
//
// Each figure is per receiver (per subject, for construct). Connecting
// times the subject's construction and destruction with the N connects, as
// the suites do; disconnecting and reconnecting time only those, on enough
// subjects for 1,000 receivers in all, by the steady clock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <routekit/router.hpp>
#include <string>
#include <utility>
#include <vector>

#ifndef ROUTEKIT_BENCH_RELEASE
#define ROUTEKIT_BENCH_PEERS 1
#if ROUTEKIT_BENCH_SIGNALS2
#include <boost/signals2/signal.hpp>
#endif
#endif

namespace {

struct record {
  std::uint64_t payload;
};

// What each lambda calls: out of line, so that no subject's call is
// inlined away, and declining, so that a routing would reach them all.
class receiver {
 public:
  [[gnu::noinline]] bool on(const record& r) {
    sum_ += r.payload;
    return false;
  }

 private:
  std::uint64_t sum_ = 0;
};

auto slot_for(receiver& to) {
  return [&to](const record& r) { return to.on(r); };
}

struct router_subject {
  using registration = const routekit::destination<record>*;
  routekit::router<record> router;
  registration connect(receiver& to) { return router.add_destination(slot_for(to), 0); }
  void disconnect(registration r) { benchmark::DoNotOptimize(router.remove_destination(r)); }
};

#if ROUTEKIT_BENCH_PEERS
// The peer a user writes by hand: std::function in a vector, each known by a
// number, removed keeping the others' order, as a subject must.
struct function_vector_subject {
  using registration = std::uint64_t;
  std::vector<std::pair<std::uint64_t, std::function<bool(const record&)>>> slots;
  std::uint64_t last = 0;
  registration connect(receiver& to) {
    slots.emplace_back(++last, slot_for(to));
    return last;
  }
  void disconnect(registration r) {
    const auto found = std::ranges::find(slots, r, &decltype(slots)::value_type::first);
    if (found != slots.end()) slots.erase(found);
  }
};

#if ROUTEKIT_BENCH_SIGNALS2
struct signals2_subject {
  using registration = boost::signals2::connection;
  boost::signals2::signal<bool(const record&)> signal;
  registration connect(receiver& to) { return signal.connect(slot_for(to)); }
  static void disconnect(const registration& r) { r.disconnect(); }
};
#endif
#endif

std::size_t receivers_of(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

void per_item(benchmark::State& state, std::size_t items) {
  state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(items));
}

template <class Subject>
void connect(benchmark::State& state) {
  std::vector<receiver> receivers(receivers_of(state));
  for (auto _ : state) {
    Subject subject;
    for (receiver& to : receivers) benchmark::DoNotOptimize(subject.connect(to));
    benchmark::ClobberMemory();
  }
  per_item(state, receivers.size());
}

// Subjects enough for 1,000 receivers in all, each with N connected, or
// with N connected and then disconnected (`emptied`).
template <class Subject>
struct many_subjects {
  std::vector<receiver> receivers;
  std::vector<Subject> subjects;
  std::vector<std::vector<typename Subject::registration>> made;

  explicit many_subjects(std::size_t n)
      : receivers(n), subjects(std::max<std::size_t>(1, 1000 / n)), made(subjects.size()) {}
  void connect_all() {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      made[k].clear();
      for (receiver& to : receivers) made[k].push_back(subjects[k].connect(to));
    }
  }
  void disconnect_all() {
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      for (const auto& r : made[k]) subjects[k].disconnect(r);
    }
  }
};

template <class Subject, bool again>
void disconnect_or_reconnect(benchmark::State& state) {
  many_subjects<Subject> all(receivers_of(state));
  for (auto _ : state) {
    all.connect_all();
    if (again) all.disconnect_all();
    const auto start = std::chrono::steady_clock::now();
    if (again) {
      all.connect_all();
    } else {
      all.disconnect_all();
    }
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    if (again) all.disconnect_all();
  }
  per_item(state, all.subjects.size() * all.receivers.size());
}

template <class Subject>
void construct(benchmark::State& state) {
  const std::size_t n = receivers_of(state);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n * n; ++i) {
      Subject subject;
      benchmark::DoNotOptimize(subject);
    }
  }
  per_item(state, n * n);
}

// One destination removed, at random, from each of enough routers of N for
// 1,000 destinations in all (one router at N = 100,000), its clone deleted
// included; each is added back untimed. Routers only: the peers' removal
// is the disconnect test's.
void remove_one(benchmark::State& state) {
  const std::size_t n = receivers_of(state);
  std::vector<receiver> receivers(n);
  std::vector<router_subject> routers(std::max<std::size_t>(1, 1000 / n));
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> priority(0, 1000);
  for (auto& r : routers) {
    for (receiver& to : receivers) r.router.add_destination(slot_for(to), priority(random));
  }
  std::uniform_int_distribution<std::size_t> index(0, n - 1);
  std::vector<router_subject::registration> victims(routers.size());
  std::vector<receiver*> owners(routers.size());
  for (auto _ : state) {
    for (std::size_t k = 0; k < routers.size(); ++k) {
      victims[k] = routers[k].router.handles()[index(random)].dest;
      owners[k] = &receivers[index(random)];
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < routers.size(); ++k) routers[k].disconnect(victims[k]);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    for (std::size_t k = 0; k < routers.size(); ++k) {
      routers[k].router.add_destination(slot_for(*owners[k]), priority(random));
    }
  }
  per_item(state, routers.size());
}

void sizes(benchmark::internal::Benchmark* b) { b->ArgName("N")->RangeMultiplier(2)->Range(2, 64); }

// Google Benchmark keeps what it registers for the program's life, which
// the analyzer takes for a leak.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
void register_removal(const std::string& router) {
  benchmark::RegisterBenchmark(("registration_remove_one/" + router).c_str(), remove_one)
      ->ArgName("N")
      ->Arg(10)
      ->Arg(1000)
      ->Arg(100000)
      ->UseManualTime();
}

template <class Subject>
void register_all(const std::string& subject) {
  benchmark::RegisterBenchmark(("registration_connect/" + subject).c_str(), connect<Subject>)
      ->Apply(sizes);
  benchmark::RegisterBenchmark(("registration_disconnect/" + subject).c_str(),
                               disconnect_or_reconnect<Subject, false>)
      ->Apply(sizes)
      ->UseManualTime();
  benchmark::RegisterBenchmark(("registration_reconnect/" + subject).c_str(),
                               disconnect_or_reconnect<Subject, true>)
      ->Apply(sizes)
      ->UseManualTime();
  benchmark::RegisterBenchmark(("registration_construct/" + subject).c_str(), construct<Subject>)
      ->Apply(sizes);
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

#ifdef ROUTEKIT_BENCH_RELEASE
const bool registered = [] {
  register_all<router_subject>("router_" ROUTEKIT_BENCH_RELEASE);
  register_removal("router_" ROUTEKIT_BENCH_RELEASE);
  return true;
}();
#else
const bool registered = [] {
  register_all<router_subject>("router");
  register_removal("router");
  register_all<function_vector_subject>("std_function_vector");
#if ROUTEKIT_BENCH_SIGNALS2
  register_all<signals2_subject>("signals2");
#endif
  return true;
}();
#endif

}  // namespace
