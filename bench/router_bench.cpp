// routekit against the loops a user would write by hand, on the same
// destinations: distribute against a loop over plain destination pointers,
// add_destination against the same allocations and a std::push_heap.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <routekit/router.hpp>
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
  state.SetItemsProcessed(state.iterations() * static_cast<benchmark::IterationCount>(per_iteration));
}

// A router of `m` workers, and a batch addressed to the worker stored first
// (accept_first) or last.
struct distribute_setup {
  routekit::router<record> router;
  std::vector<record> records;

  distribute_setup(std::uint32_t m, bool accept_first) {
    for (std::uint32_t i = 0; i < m; ++i) router.add_destination(worker(i), i);
    const auto& stored = accept_first ? router.destinations.front() : router.destinations.back();
    const std::uint32_t target = static_cast<const worker*>(stored.dest)->id();
    for (std::size_t i = 0; i < batch; ++i) records.push_back({i * 0x9E3779B97F4A7C15u, target});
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

}  // namespace
