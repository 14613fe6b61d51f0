// SPDX-License-Identifier: MIT
// shared_router against what else routes from several threads at once, on
// the same lambdas: a router that no thread changes; a shared_router, left
// alone or changed 1,000 times a second by a thread of its own; a router
// written as peers write one, a mutex guarding a std::shared_ptr to an
// array that each routing copies and then walks outside the lock; and
// Boost.Signals2 (when built with Boost). Each from 1 and 2 routing
// threads, per record routed. Then what a shared_router's changes cost:
// one add or removal in routers of N, a batch of adds through modify, and
// wait_for_routings() with no routing under way.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <routekit/router.hpp>
#include <routekit/shared_router.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "workload.hpp"
#if ROUTEKIT_BENCH_SIGNALS2
#include "signals2_peer.hpp"
#endif

namespace {

using routekit_bench::callable_reader;
using routekit_bench::record;
using routekit_bench::worker;

constexpr std::size_t batch = 256;

void count_items(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(state.iterations() *
                          static_cast<benchmark::IterationCount>(per_iteration));
}

// The records each routing thread routes: addressed in turn to every one of
// the M destinations (ids 0 to M - 1) and to nobody (id M), so that on
// average a record is offered to about half of them, in any trying order.
std::vector<record> spread_records(std::uint32_t m) {
  std::vector<record> records;
  for (std::size_t i = 0; i < batch; ++i) {
    records.push_back({i * 0x9E3779B97F4A7C15U, static_cast<std::uint32_t>(i % (m + 1))});
  }
  return records;
}

// A thread-safe router as peers write one: a mutex, and a std::shared_ptr
// to an array of slots in descending priority that no one changes once it
// is shared. A routing copies the pointer under the mutex (the lock, and an
// atomic increment and decrement of a count that every routing thread
// shares) and walks the array outside it; a change copies the array under
// the mutex, edits the copy and puts it in the array's place.
class mutex_snapshot_router {
 public:
  using callable = std::function<bool(const record&)>;

  // Registers `call` after every slot of its priority or higher, and
  // returns the id that names it.
  std::uint64_t add(callable call, std::uint32_t priority) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto changed = std::make_shared<std::vector<slot>>(*slots_);
    place(*changed, slot{++serial_, priority, std::move(call)});
    slots_ = std::move(changed);
    return serial_;
  }

  // Moves the slot named `id` to its place for `priority`.
  bool set_priority(std::uint64_t id, std::uint32_t priority) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto changed = std::make_shared<std::vector<slot>>(*slots_);
    const auto found =
        std::find_if(changed->begin(), changed->end(), [id](const slot& s) { return s.id == id; });
    if (found == changed->end()) return false;
    slot moved = std::move(*found);
    changed->erase(found);
    moved.priority = priority;
    place(*changed, std::move(moved));
    slots_ = std::move(changed);
    return true;
  }

  // Offers `r` to each slot in turn, up to the first that takes it.
  bool route(const record& r) const {
    std::shared_ptr<const std::vector<slot>> current;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      current = slots_;
    }
    return std::ranges::any_of(*current, [&r](const slot& s) { return s.call(r); });
  }

 private:
  struct slot {
    std::uint64_t id;
    std::uint32_t priority;
    callable call;
  };

  static void place(std::vector<slot>& slots, slot added) {
    const auto after = std::find_if(slots.begin(), slots.end(), [&added](const slot& s) {
      return s.priority < added.priority;
    });
    slots.insert(after, std::move(added));
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<slot>> slots_ = std::make_shared<const std::vector<slot>>();
  std::uint64_t serial_ = 0;
};

// What the threads route through, each holding M of the same lambdas, the
// one of id i with priority i. `route` routes a batch; `change(k)` makes
// the k-th change of the background thread: it gives the destination of id
// 0 the highest priority and then its own back, in turn, so the trying
// order changes while every array keeps M destinations (and a record's
// average walk stays what it was).
struct router_subject {
  routekit::router<record> router;
  explicit router_subject(std::uint32_t m) {
    for (std::uint32_t i = 0; i < m; ++i) router.add_destination(callable_reader(i), i);
  }
  void route(const std::vector<record>& records) const {
    for (auto it = records.begin(); it != records.end(); ++it) router.distribute(it);
  }
};

struct shared_router_subject {
  routekit::shared_router<record> router;
  const routekit::destination<record>* moved = nullptr;
  std::uint32_t m;
  explicit shared_router_subject(std::uint32_t destinations) : m(destinations) {
    for (std::uint32_t i = 0; i < m; ++i) {
      const auto* const clone = router.add_destination(callable_reader(i), i);
      if (i == 0) moved = clone;
    }
  }
  void route(const std::vector<record>& records) const {
    for (auto it = records.begin(); it != records.end(); ++it) router.distribute(it);
  }
  void change(std::size_t k) { router.set_priority(moved, k % 2 == 0 ? m : 0); }
};

struct mutex_snapshot_subject {
  mutex_snapshot_router router;
  std::uint64_t moved = 0;
  std::uint32_t m;
  explicit mutex_snapshot_subject(std::uint32_t destinations) : m(destinations) {
    for (std::uint32_t i = 0; i < m; ++i) {
      const std::uint64_t id = router.add(callable_reader(i), i);
      if (i == 0) moved = id;
    }
  }
  void route(const std::vector<record>& records) const {
    for (const record& r : records) static_cast<void>(router.route(r));
  }
  void change(std::size_t k) { router.set_priority(moved, k % 2 == 0 ? m : 0); }
};

#if ROUTEKIT_BENCH_SIGNALS2
struct signals2_subject {
  routekit_bench::priority_signal signal;
  explicit signals2_subject(std::uint32_t m) {
    for (std::uint32_t i = 0; i < m; ++i) signal.connect(i, callable_reader(i));
  }
  void route(const std::vector<record>& records) {
    for (const record& r : records) benchmark::DoNotOptimize(signal(r));
  }
};
#endif

// Calls `change(k)` for k = 0, 1, 2, ... on a thread of its own, 1,000
// times a second (paced by sleep_until, so a late change is made up for),
// from construction to destruction, which joins the thread.
class background_changes {
 public:
  template <class Change>
  explicit background_changes(Change change)
      : thread_([this, change]() mutable {
          const auto start = std::chrono::steady_clock::now();
          auto next = start;
          while (!stop_.load(std::memory_order_relaxed)) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            change(made_++);
          }
          seconds_ =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }) {}
  background_changes(const background_changes&) = delete;
  background_changes& operator=(const background_changes&) = delete;
  ~background_changes() { stop(); }

  // Stops the thread and returns the changes it made a second.
  double stop() {
    if (thread_.joinable()) {
      stop_.store(true, std::memory_order_relaxed);
      thread_.join();
    }
    return seconds_ > 0 ? static_cast<double>(made_) / seconds_ : 0;
  }

 private:
  std::atomic<bool> stop_{false};
  std::size_t made_ = 0;
  double seconds_ = 0;
  std::thread thread_;
};

// Routes through one Subject of M destinations from every thread of the
// benchmark, per record, with a thread changing it 1,000 times a second
// meanwhile when `changing`. Thread 0 builds it (and starts the changes)
// before any thread enters the timed loop, and tears it down after all
// have left it: Google Benchmark's threads meet at both.
template <class Subject, bool changing>
void threaded_distribute(benchmark::State& state) {
  static std::unique_ptr<Subject> subject;
  static std::unique_ptr<background_changes> changes;
  const auto m = static_cast<std::uint32_t>(state.range(0));
  if (state.thread_index() == 0) {
    subject = std::make_unique<Subject>(m);
    if constexpr (changing) {
      changes = std::make_unique<background_changes>(
          [target = subject.get()](std::size_t k) { target->change(k); });
    }
  }
  const std::vector<record> records = spread_records(m);
  for (auto _ : state) {
    subject->route(records);
    benchmark::ClobberMemory();
  }
  if (state.thread_index() == 0) {
    if constexpr (changing) state.counters["changes_per_s"] = changes->stop();
    changes.reset();
    subject.reset();
  }
  count_items(state, batch);
}

void threaded_router_distribute(benchmark::State& state) {
  threaded_distribute<router_subject, false>(state);
}
void threaded_shared_router_distribute(benchmark::State& state) {
  threaded_distribute<shared_router_subject, false>(state);
}
void threaded_shared_router_distribute_changing(benchmark::State& state) {
  threaded_distribute<shared_router_subject, true>(state);
}
void threaded_mutex_snapshot_distribute(benchmark::State& state) {
  threaded_distribute<mutex_snapshot_subject, false>(state);
}
void threaded_mutex_snapshot_distribute_changing(benchmark::State& state) {
  threaded_distribute<mutex_snapshot_subject, true>(state);
}

// Aggregate throughput: the clock is the wall's, and the records of all
// threads count.
void threaded_args(benchmark::internal::Benchmark* b) {
  b->ArgName("M")->Arg(1)->Arg(8)->Arg(64)->Threads(1)->Threads(2)->UseRealTime();
}
BENCHMARK(threaded_router_distribute)->Apply(threaded_args);
BENCHMARK(threaded_shared_router_distribute)->Apply(threaded_args);
BENCHMARK(threaded_shared_router_distribute_changing)->Apply(threaded_args);
BENCHMARK(threaded_mutex_snapshot_distribute)->Apply(threaded_args);
BENCHMARK(threaded_mutex_snapshot_distribute_changing)->Apply(threaded_args);

#if ROUTEKIT_BENCH_SIGNALS2
void threaded_signals2_distribute(benchmark::State& state) {
  threaded_distribute<signals2_subject, false>(state);
}
BENCHMARK(threaded_signals2_distribute)->Apply(threaded_args);
#endif

std::vector<std::uint32_t> random_priorities(std::size_t n) {
  std::mt19937 random(42);
  std::vector<std::uint32_t> priorities(n);
  for (auto& p : priorities) p = static_cast<std::uint32_t>(random());
  return priorities;
}

// One change to shared routers of N destinations, as router_bench's
// change_one times it for router: enough routers for 1,000 destinations in
// all; each iteration picks, untimed, a random destination of each router
// (and a random priority), times the change on every router, then, untimed,
// undoes it. Each change copies the router's state and makes one
// membarrier call, so no iteration count is fixed: the change outweighs
// the rest.
enum class change { add, remove };

template <change what>
void shared_router_change_one(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::size_t routers = std::max<std::size_t>(1, 1000 / n);
  const auto priorities = random_priorities(n);
  std::vector<routekit::shared_router<record>> all(routers);
  // Each router's clones, with the priorities in `priorities`.
  std::vector<std::vector<const routekit::destination<record>*>> clones(routers);
  for (std::size_t k = 0; k < routers; ++k) {
    all[k].modify([&](auto& changes) {
      for (const std::uint32_t p : priorities)
        clones[k].push_back(changes.add_destination(worker(p), p));
    });
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> index(0, n - 1);
  std::vector<std::size_t> victims(routers);
  std::vector<std::uint32_t> new_priorities(routers);
  std::vector<const routekit::destination<record>*> added(routers);
  for (auto _ : state) {
    for (std::size_t k = 0; k < routers; ++k) {
      victims[k] = index(random);
      new_priorities[k] = static_cast<std::uint32_t>(random());
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < routers; ++k) {
      if constexpr (what == change::add) {
        added[k] = all[k].add_destination(worker(7), new_priorities[k]);
      } else {
        benchmark::DoNotOptimize(all[k].remove_destination(clones[k][victims[k]]));
      }
    }
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    for (std::size_t k = 0; k < routers; ++k) {
      if constexpr (what == change::add) {
        all[k].remove_destination(added[k]);
      } else {
        const std::uint32_t p = priorities[victims[k]];
        clones[k][victims[k]] = all[k].add_destination(worker(p), p);
      }
    }
  }
  count_items(state, routers);
}

void shared_router_add_one(benchmark::State& state) {
  shared_router_change_one<change::add>(state);
}
void shared_router_remove_destination(benchmark::State& state) {
  shared_router_change_one<change::remove>(state);
}
BENCHMARK(shared_router_add_one)->ArgName("N")->Arg(10)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(shared_router_remove_destination)
    ->ArgName("N")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->UseManualTime();

// What changes cost over a long run, every fence and every free included:
// each iteration adds one destination to a shared router of N and removes
// it again, so the router swings between N and N + 1 while the states the
// changes replace are freed as they would be in use (a change checks, from
// time to time, which of them no routing reaches). With `routing` 1, a
// second thread routes through the router meanwhile, as in use: the heavy
// fence then interrupts its CPU, and its routings hold states back. Per
// change.
void shared_router_alternating_changes(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  routekit::shared_router<record> router;
  router.modify([&](auto& changes) {
    for (const std::uint32_t p : random_priorities(n)) changes.add_destination(worker(p), p);
  });
  router.route(record{1, 3});  // this thread's slot, claimed once
  std::atomic<bool> done{false};
  std::thread routing;
  if (state.range(1) != 0) {
    routing = std::thread([&] {
      const record r{5, 3};
      while (!done.load(std::memory_order_relaxed)) router.route(r);
    });
  }
  std::uint32_t priority = 0;
  for (auto _ : state) {
    const auto* const added = router.add_destination(worker(7), priority += 0x9E3779B9U);
    benchmark::DoNotOptimize(router.remove_destination(added));
  }
  done.store(true);
  if (routing.joinable()) routing.join();
  count_items(state, 2);
}
// 100,000 changes at N = 10 and 1,000; fewer where each copies 100,000.
BENCHMARK(shared_router_alternating_changes)
    ->ArgNames({"N", "routing"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(50000)
    ->UseRealTime();
BENCHMARK(shared_router_alternating_changes)
    ->ArgNames({"N", "routing"})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(500)
    ->UseRealTime();

// K changes made inside one routing, at N = 10: a destination adds a
// destination and removes it again, K / 2 times, while it is offered the
// one record. The routing holds back every state the changes replace, so
// each change finds more of them; only the states the routings on its own
// thread walk are looked at, so the time grows about as K does.
void shared_router_changes_inside_one_routing(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  routekit::shared_router<record> router;
  router.modify([&](auto& changes) {
    for (std::uint32_t i = 0; i != 9; ++i) changes.add_destination(worker(i), i);
  });
  router.add_destination(
      [&router, k](const record&) {
        for (std::size_t i = 0; i != k / 2; ++i) {
          const auto* const added = router.add_destination(worker(7), 5);
          router.remove_destination(added);
        }
        return true;
      },
      100);
  for (auto _ : state) {
    benchmark::DoNotOptimize(router.route(record{1, 1000}));
    state.PauseTiming();
    router.wait_for_routings();
    state.ResumeTiming();
  }
  count_items(state, k);
}
BENCHMARK(shared_router_changes_inside_one_routing)
    ->ArgName("K")
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond);

// N destinations registered in an empty shared router through one modify,
// which copies the state once and publishes once, per destination; the
// router is torn down inside the timing too, as router_bench's
// routekit_add_destination does.
void shared_router_modify_adds(benchmark::State& state) {
  const auto priorities = random_priorities(static_cast<std::size_t>(state.range(0)));
  const worker prototype(7);
  for (auto _ : state) {
    routekit::shared_router<record> router;
    router.modify([&](auto& changes) {
      for (const std::uint32_t p : priorities) changes.add_destination(prototype, p);
    });
    benchmark::DoNotOptimize(&router);
  }
  count_items(state, priorities.size());
}
BENCHMARK(shared_router_modify_adds)->ArgName("N")->Arg(1000);

// The same N destinations registered one add_destination at a time, each a
// publication of its own (a copy of the state so far, and a membarrier
// call).
void shared_router_add_destination(benchmark::State& state) {
  const auto priorities = random_priorities(static_cast<std::size_t>(state.range(0)));
  const worker prototype(7);
  for (auto _ : state) {
    routekit::shared_router<record> router;
    for (const std::uint32_t p : priorities) router.add_destination(prototype, p);
    benchmark::DoNotOptimize(&router);
  }
  count_items(state, priorities.size());
}
BENCHMARK(shared_router_add_destination)->ArgName("N")->Arg(1000);

// wait_for_routings() with no routing under way on any thread: an epoch
// step, one membarrier call, a scan of the threads' slots and the lock.
void shared_router_wait_for_routings(benchmark::State& state) {
  routekit::shared_router<record> router;
  for (std::uint32_t i = 0; i < 8; ++i) router.add_destination(callable_reader(i), i);
  const record r{1, 3};
  router.route(r);  // this thread's slot, claimed once
  for (auto _ : state) router.wait_for_routings();
  count_items(state, 1);
}
BENCHMARK(shared_router_wait_for_routings);

}  // namespace
