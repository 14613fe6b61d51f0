// routekit against the loops a user would write by hand, on the same
// destinations: distribute against a loop over plain destination pointers
// (for destination types and for callables, which also run through a
// std::vector of std::function), add_destination against the same
// allocations and a std::push_heap. Then the cost of remove_destination, and
// the throughput of two threads routing through one router against one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <routekit/router.hpp>
#include <thread>
#include <vector>

namespace {

struct record {
  std::uint64_t payload;
  std::uint32_t target;  // the id of the one destination that accepts it
};

// Folds every record it is offered into its own state (a small piece of work
// the optimiser must keep) and accepts the records addressed to it.
class worker : public routekit::destination<record> {
 public:
  explicit worker(std::uint32_t id) : id_(id) {}
  bool distribute(const record& r) override {
    sum_ = sum_ * 31 + (r.payload ^ id_);
    return r.target == id_;
  }
  std::uint32_t id() const { return id_; }

 private:
  std::uint32_t id_;
  std::uint64_t sum_ = 0;
};

constexpr std::size_t batch = 256;

// Reports time per item: per record routed, or per destination added.
void count_items(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(state.iterations() *
                          static_cast<benchmark::IterationCount>(per_iteration));
}

// A router of `m` workers, and a batch addressed to the worker stored first
// (accept_first) or last.
struct distribute_setup {
  routekit::router<record> router;
  std::vector<record> records;

  distribute_setup(std::uint32_t m, bool accept_first) {
    for (std::uint32_t i = 0; i < m; ++i) router.add_destination(worker(i), i);
    const auto& stored = accept_first ? router.destinations.front() : router.destinations.back();
    const std::uint32_t target = dynamic_cast<const worker&>(*stored.dest).id();
    for (std::size_t i = 0; i < batch; ++i) records.push_back({i * 0x9E3779B97F4A7C15U, target});
  }
};

void routekit_distribute(benchmark::State& state) {
  distribute_setup s(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    for (auto it = s.records.begin(); it != s.records.end(); ++it) s.router.distribute(it);
    benchmark::ClobberMemory();
  }
  count_items(state, batch);
}

// The floor: the same destination objects, in the same order, through a
// vector of plain pointers.
void hand_loop_distribute(benchmark::State& state) {
  distribute_setup s(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  std::vector<routekit::destination<record>*> destinations;
  for (const auto& h : s.router.destinations) destinations.push_back(h.dest);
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
BENCHMARK(hand_loop_distribute)->Apply(distribute_args);

// The same work as a worker, as a lambda: the router wraps it in a
// callable_destination.
auto callable_worker(std::uint32_t id) {
  return [id, sum = std::uint64_t{0}](const record& r) mutable {
    sum = sum * 31 + (r.payload ^ id);
    return r.target == id;
  };
}
using callable_clone = routekit::callable_destination<record, decltype(callable_worker(0))>;

// A router of `m` callables, and a batch addressed to the one stored first
// (accept_first) or last.
struct callable_setup {
  routekit::router<record> router;
  std::vector<std::uint32_t> ids;  // in storage order
  std::vector<record> records;

  callable_setup(std::uint32_t m, bool accept_first) {
    std::vector<const callable_clone*> clones;
    for (std::uint32_t i = 0; i < m; ++i)
      clones.push_back(router.add_destination(callable_worker(i), i));
    for (const auto& h : router.destinations) {
      ids.push_back(static_cast<std::uint32_t>(std::find(clones.begin(), clones.end(), h.dest) -
                                               clones.begin()));
    }
    const std::uint32_t target = accept_first ? ids.front() : ids.back();
    for (std::size_t i = 0; i < batch; ++i) records.push_back({i * 0x9E3779B97F4A7C15U, target});
  }
};

void routekit_callable_distribute(benchmark::State& state) {
  callable_setup s(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    for (auto it = s.records.begin(); it != s.records.end(); ++it) s.router.distribute(it);
    benchmark::ClobberMemory();
  }
  count_items(state, batch);
}

// The floor: the router's own callable clones, through plain pointers.
void hand_loop_callable_distribute(benchmark::State& state) {
  callable_setup s(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  std::vector<routekit::destination<record>*> destinations;
  for (const auto& h : s.router.destinations) destinations.push_back(h.dest);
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

// What a user would write without routekit: the same lambdas, in the same
// order, in a std::vector of std::function.
void std_function_callable_distribute(benchmark::State& state) {
  callable_setup s(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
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

void callable_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "accept_first"});
  for (const int accept_first : {1, 0}) {
    for (const int m : {1, 8, 64}) b->Args({m, accept_first});
  }
}
BENCHMARK(routekit_callable_distribute)->Apply(callable_args);
BENCHMARK(hand_loop_callable_distribute)->Apply(callable_args);
BENCHMARK(std_function_callable_distribute)->Apply(callable_args);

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
    benchmark::DoNotOptimize(router.destinations.data());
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

// Removes a destination at a random storage index from each of `routers`
// routers of N destinations (enough routers for 1,000 destinations in all,
// so that a removal from a small router is not lost in the clock's
// resolution), timed by the steady clock around the removals alone; then,
// untimed, adds one back to each, so that every removal finds a router of
// exactly N.
void routekit_remove_destination(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t routers = std::max<std::size_t>(1, 1000 / n);
  const auto priorities = random_priorities(n);
  std::vector<routekit::router<record>> all(routers);
  for (auto& router : all) {
    for (const std::uint32_t p : priorities) router.add_destination(worker(p), p);
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> index(0, n - 1);
  std::vector<const routekit::destination<record>*> victims(routers);
  std::vector<std::uint32_t> removed(routers);
  for (auto _ : state) {
    for (std::size_t k = 0; k < routers; ++k) {
      const auto& victim = all[k].destinations[index(random)];
      victims[k] = victim.dest;
      removed[k] = victim.priority;
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < routers; ++k) {
      benchmark::DoNotOptimize(all[k].remove_destination(victims[k]));
    }
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    for (std::size_t k = 0; k < routers; ++k)
      all[k].add_destination(worker(removed[k]), removed[k]);
  }
  count_items(state, routers);
}
BENCHMARK(routekit_remove_destination)
    ->ArgName("N")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->UseManualTime();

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
