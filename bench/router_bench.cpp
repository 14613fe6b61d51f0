// SPDX-License-Identifier: MIT
// routekit against the loops a user would write by hand, and against the
// libraries a user would otherwise reach for, on the same work: distribute
// (to destination types and to lambdas) against a loop over plain
// destination pointers, and against the same lambdas in a std::vector of
// std::function or as Boost.Signals2 slots (when built with Boost);
// add_destination against the same allocations and a std::push_heap, and
// against registering with those peers. Then the cost of one add, removal or
// change of priority in routers of either order, and the throughput of two
// threads routing through one router against one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <routekit/router.hpp>
#include <routekit/scoped_registration.hpp>
#include <thread>
#include <vector>

#include "workload.hpp"
#if ROUTEKIT_BENCH_SIGNALS2
#include "signals2_peer.hpp"
#endif

namespace {

using routekit_bench::callable_worker;
using routekit_bench::record;
using routekit_bench::worker;

constexpr std::size_t batch = 256;

// Reports time per item: per record routed, or per destination added.
void count_items(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(state.iterations() *
                          static_cast<benchmark::IterationCount>(per_iteration));
}

// A router of `m` workers (or of as many lambdas doing the same work), the
// ids of its destinations in storage order, and a batch of records
// addressed to the one stored first (accept_first) or last.
template <class Order = routekit::heap_order>
struct distribute_setup {
  routekit::router<record, Order> router;
  std::vector<std::uint32_t> ids;
  std::vector<record> records;

  distribute_setup(std::uint32_t m, bool accept_first, bool callables = false) {
    std::vector<const routekit::destination<record>*> clones;  // by id
    for (std::uint32_t i = 0; i < m; ++i) {
      if (callables) {
        clones.push_back(router.add_destination(callable_worker(i), i));
      } else {
        clones.push_back(router.add_destination(worker(i), i));
      }
    }
    for (const auto& h : router.handles()) {
      const auto found = std::find(clones.begin(), clones.end(), h.dest);
      ids.push_back(static_cast<std::uint32_t>(found - clones.begin()));
    }
    const std::uint32_t target = accept_first ? ids.front() : ids.back();
    for (std::size_t i = 0; i < batch; ++i) records.push_back({i * 0x9E3779B97F4A7C15U, target});
  }
};

template <class Order>
void distribute_in(benchmark::State& state) {
  distribute_setup<Order> s(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    for (auto it = s.records.begin(); it != s.records.end(); ++it) s.router.distribute(it);
    benchmark::ClobberMemory();
  }
  count_items(state, batch);
}

void routekit_distribute(benchmark::State& state) { distribute_in<routekit::heap_order>(state); }

// The same destinations, kept in strict priority order.
void routekit_priority_distribute(benchmark::State& state) {
  distribute_in<routekit::priority_order>(state);
}

// The floor: the same destination objects, in the same order, through a
// vector of plain pointers.
void hand_loop_distribute(benchmark::State& state) {
  distribute_setup<> s(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  std::vector<routekit::destination<record>*> destinations;
  for (const auto& h : s.router.handles()) destinations.push_back(h.dest);
  for (auto _ : state) {
    for (const record& r : s.records) {
      for (routekit::destination<record>* d : destinations) {
        if (d->distribute(r)) break;
      }
    }
    benchmark::ClobberMemory();
  }
  count_items(state, batch);
}

void distribute_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "accept_first"});
  for (const int accept_first : {1, 0}) {
    for (const int m : {1, 3, 8, 64}) b->Args({m, accept_first});
  }
}
BENCHMARK(routekit_distribute)->Apply(distribute_args);
BENCHMARK(routekit_priority_distribute)->Apply(distribute_args);
BENCHMARK(hand_loop_distribute)->Apply(distribute_args);

void routekit_callable_distribute(benchmark::State& state) {
  distribute_setup<> s(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0, true);
  for (auto _ : state) {
    for (auto it = s.records.begin(); it != s.records.end(); ++it) s.router.distribute(it);
    benchmark::ClobberMemory();
  }
  count_items(state, batch);
}

// What a user would write without routekit: the same lambdas, in the same
// order, in a std::vector of std::function.
void std_function_callable_distribute(benchmark::State& state) {
  distribute_setup<> s(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0, true);
  std::vector<std::function<bool(const record&)>> functions;
  for (const std::uint32_t id : s.ids) functions.emplace_back(callable_worker(id));
  for (auto _ : state) {
    for (const record& r : s.records) {
      for (auto& f : functions) {
        if (f(r)) break;
      }
    }
    benchmark::ClobberMemory();
  }
  count_items(state, batch);
}

BENCHMARK(routekit_callable_distribute)->Apply(distribute_args);
BENCHMARK(std_function_callable_distribute)->Apply(distribute_args);

#if ROUTEKIT_BENCH_SIGNALS2
using routekit_bench::priority_signal;

// Boost.Signals2 doing a router's job (signals2_peer.hpp): the same lambdas
// as slots, in priority groups. It calls slots in descending priority, so
// the records go to the slot it calls first (accept_first) or last.
void signals2_distribute(benchmark::State& state) {
  const auto m = static_cast<std::uint32_t>(state.range(0));
  priority_signal signal;
  for (std::uint32_t i = 0; i < m; ++i) signal.connect(i, callable_worker(i));
  const std::uint32_t target = state.range(1) != 0 ? m - 1 : 0;
  std::vector<record> records;
  for (std::size_t i = 0; i < batch; ++i) records.push_back({i * 0x9E3779B97F4A7C15U, target});
  for (auto _ : state) {
    for (const record& r : records) benchmark::DoNotOptimize(signal(r));
    benchmark::ClobberMemory();
  }
  count_items(state, batch);
}
BENCHMARK(signals2_distribute)->Apply(distribute_args);
#endif

std::vector<std::uint32_t> random_priorities(std::size_t n) {
  std::mt19937 random(42);
  std::vector<std::uint32_t> priorities(n);
  for (auto& p : priorities) p = static_cast<std::uint32_t>(random());
  return priorities;
}

void routekit_add_destination(benchmark::State& state) {
  const auto priorities = random_priorities(static_cast<std::size_t>(state.range(0)));
  const worker prototype(7);
  for (auto _ : state) {
    routekit::router<record> router;
    for (const std::uint32_t p : priorities) router.add_destination(prototype, p);
    benchmark::DoNotOptimize(router.handles().data());
  }
  count_items(state, priorities.size());
}

// The floor: the clone and the counter allocated the same way, and a
// std::push_heap of plain records; torn down the same way too.
void hand_heap_add_destination(benchmark::State& state) {
  struct entry {
    std::uint32_t priority;
    routekit::destination<record>* dest;
    std::size_t* count;
    bool operator<(const entry& other) const { return priority < other.priority; }
  };
  const auto priorities = random_priorities(static_cast<std::size_t>(state.range(0)));
  const worker prototype(7);
  for (auto _ : state) {
    std::vector<entry> heap;
    for (const std::uint32_t p : priorities) {
      heap.push_back({p, new worker(prototype), new std::size_t(1)});
      std::push_heap(heap.begin(), heap.end());
    }
    benchmark::DoNotOptimize(heap.data());
    for (const entry& e : heap) {
      delete e.count;
      delete e.dest;
    }
  }
  count_items(state, priorities.size());
}

BENCHMARK(routekit_add_destination)->ArgName("N")->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(hand_heap_add_destination)->ArgName("N")->Arg(10)->Arg(1000)->Arg(100000);

// Registration as a user of std::function would do it: the same lambdas
// appended to a vector, in no order.
void std_function_add(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::function<bool(const record&)>> functions;
    for (std::uint32_t i = 0; i < n; ++i) functions.emplace_back(callable_worker(i));
    benchmark::DoNotOptimize(functions.data());
  }
  count_items(state, n);
}
BENCHMARK(std_function_add)->ArgName("N")->Arg(1000);

#if ROUTEKIT_BENCH_SIGNALS2
// Registration with Boost.Signals2: the same lambdas connected in priority
// groups.
void signals2_connect(benchmark::State& state) {
  const auto priorities = random_priorities(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    priority_signal signal;
    std::uint32_t id = 0;
    for (const std::uint32_t p : priorities) signal.connect(p, callable_worker(id++));
    benchmark::DoNotOptimize(&signal);
  }
  count_items(state, priorities.size());
}
BENCHMARK(signals2_connect)->ArgName("N")->Arg(1000);
#endif

// One change to routers of N destinations, in either order: enough routers
// for 1,000 destinations in all, so that a change to a small router is not
// lost in the clock's resolution. Each iteration picks, untimed, a random
// destination of each router (and a random priority); times the change on
// every router by the steady clock; then, untimed, undoes it, so that every
// change finds a router of exactly N.
enum class change { add, remove, set_priority };

template <class Order, change what>
void change_one(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t routers = std::max<std::size_t>(1, 1000 / n);
  auto priorities = random_priorities(n);
  // Added in descending priority, each lands at the end: building a large
  // strict-order router costs O(n), not O(n^2).
  std::sort(priorities.begin(), priorities.end(), std::greater<>());
  std::vector<routekit::router<record, Order>> all(routers);
  for (auto& router : all) {
    for (const std::uint32_t p : priorities) router.add_destination(worker(p), p);
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> index(0, n - 1);
  std::vector<const routekit::destination<record>*> victims(routers);
  std::vector<std::uint32_t> old_priorities(routers);
  std::vector<std::uint32_t> new_priorities(routers);
  for (auto _ : state) {
    for (std::size_t k = 0; k < routers; ++k) {
      const auto& victim = all[k].handles()[index(random)];
      victims[k] = victim.dest;
      old_priorities[k] = victim.priority;
      new_priorities[k] = static_cast<std::uint32_t>(random());
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < routers; ++k) {
      if constexpr (what == change::add) {
        victims[k] = all[k].add_destination(worker(7), new_priorities[k]);
      } else if constexpr (what == change::remove) {
        benchmark::DoNotOptimize(all[k].remove_destination(victims[k]));
      } else {
        benchmark::DoNotOptimize(all[k].set_priority(victims[k], new_priorities[k]));
      }
    }
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    for (std::size_t k = 0; k < routers; ++k) {
      if constexpr (what == change::add) {
        all[k].remove_destination(victims[k]);
      } else if constexpr (what == change::remove) {
        all[k].add_destination(worker(old_priorities[k]), old_priorities[k]);
      }
    }
  }
  count_items(state, routers);
}

void routekit_add_one(benchmark::State& state) {
  change_one<routekit::heap_order, change::add>(state);
}
void routekit_remove_destination(benchmark::State& state) {
  change_one<routekit::heap_order, change::remove>(state);
}
void routekit_set_priority(benchmark::State& state) {
  change_one<routekit::heap_order, change::set_priority>(state);
}
void routekit_priority_add_one(benchmark::State& state) {
  change_one<routekit::priority_order, change::add>(state);
}
void routekit_priority_remove_destination(benchmark::State& state) {
  change_one<routekit::priority_order, change::remove>(state);
}
void routekit_priority_set_priority(benchmark::State& state) {
  change_one<routekit::priority_order, change::set_priority>(state);
}

// Removing every destination of a router of N, one at a time, in the order
// they were added (as scoped registrations going out of scope would), per
// destination removed.
void routekit_remove_all(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto priorities = random_priorities(n);
  for (auto _ : state) {
    state.PauseTiming();
    routekit::router<record> router;
    std::vector<const routekit::destination<record>*> clones;
    clones.reserve(n);
    for (const std::uint32_t p : priorities) clones.push_back(router.add_destination(worker(p), p));
    state.ResumeTiming();
    for (const auto* clone : clones) benchmark::DoNotOptimize(router.remove_destination(clone));
  }
  count_items(state, n);
}
BENCHMARK(routekit_remove_all)->ArgName("N")->Arg(10)->Arg(1000)->Arg(100000);

// N scoped registrations going out of scope, in the order they were made,
// per registration.
void routekit_scoped_registrations_end(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto priorities = random_priorities(n);
  using registration = routekit::scoped_registration<routekit::router<record>>;
  for (auto _ : state) {
    state.PauseTiming();
    routekit::router<record> router;
    std::vector<registration> registrations;
    registrations.reserve(n);
    for (const std::uint32_t p : priorities) {
      registrations.emplace_back(router, router.add_destination(worker(p), p));
    }
    state.ResumeTiming();
    for (registration& r : registrations) r.reset();
  }
  count_items(state, n);
}
BENCHMARK(routekit_scoped_registrations_end)->ArgName("N")->Arg(10)->Arg(1000)->Arg(100000);

// N tracked destinations whose owners all die: one record routed, which
// passes every one over and marks it, and one change, which removes them
// all; per destination.
void routekit_tracked_owners_die(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto priorities = random_priorities(n);
  const record r{1, 0};
  for (auto _ : state) {
    state.PauseTiming();
    routekit::router<record> router;
    std::vector<std::shared_ptr<int>> owners;
    owners.reserve(n);
    for (const std::uint32_t p : priorities) {
      owners.push_back(std::make_shared<int>(0));
      router.add_tracked_destination(owners.back(), worker(p), p);
    }
    owners.clear();
    state.ResumeTiming();
    router.route(r);
    router.remove_default_destination();
    benchmark::DoNotOptimize(router.size());
  }
  count_items(state, n);
}
BENCHMARK(routekit_tracked_owners_die)->ArgName("N")->Arg(10)->Arg(1000)->Arg(100000);

// A fixed number of iterations: the untimed picking and undoing cost more
// than the change timed, so timing to a minimum would take long.
void change_args(benchmark::internal::Benchmark* b) {
  b->ArgName("N")->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime()->Iterations(2000);
}
BENCHMARK(routekit_add_one)->Apply(change_args);
BENCHMARK(routekit_remove_destination)->Apply(change_args);
BENCHMARK(routekit_set_priority)->Apply(change_args);
BENCHMARK(routekit_priority_add_one)->Apply(change_args);
BENCHMARK(routekit_priority_remove_destination)->Apply(change_args);
BENCHMARK(routekit_priority_set_priority)->Apply(change_args);

// Routes through one router from 1 or 2 threads at once. The destinations
// only read, so the threads share no written state; each thread routes its
// own records, rounds times over, and the clock runs from starting the
// threads to joining them (starting them, and waking an idle core, costs
// under 1% of the 5 million records each thread routes).
void routekit_distribute_threads(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t rounds = 20000;
  routekit::router<record> shared;
  for (std::uint32_t i = 0; i < 8; ++i) {
    shared.add_destination([i](const record& rec) { return rec.target == i; }, i);
  }
  const auto route = [&shared] {
    std::vector<record> records;
    for (std::size_t i = 0; i < batch; ++i) {
      records.push_back({i, static_cast<std::uint32_t>(i % 9)});  // 8: nobody takes it
    }
    for (std::size_t round = 0; round < rounds; ++round) {
      for (auto it = records.begin(); it != records.end(); ++it) shared.distribute(it);
      benchmark::ClobberMemory();
    }
  };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threads; ++t) running.emplace_back(route);
    for (std::thread& thread : running) thread.join();
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  count_items(state, threads * rounds * batch);
}
BENCHMARK(routekit_distribute_threads)->ArgName("threads")->Arg(1)->Arg(2)->UseManualTime();

}  // namespace
