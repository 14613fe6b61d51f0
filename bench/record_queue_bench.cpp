// SPDX-License-Identifier: MIT
// record_queue against routing directly, and against the queues users write
// or take instead, on records of 16 and 128 bytes, each delivered through a
// router with one destination that folds the record into its state:
// - on one thread: the records routed directly; posted and then delivered;
//   posted alone (the delivery untimed);
// - one producer thread and one delivering thread;
// - two producers and one delivering thread (three threads on the two
//   cores: oversubscribed, the honest case), against a std::mutex and
//   std::deque queue with a condition variable, written well (the consumer
//   swaps out the whole deque under one lock; producers notify only when
//   the deque was empty), and moodycamel::ConcurrentQueue (when built with
//   it) used as a plain queue, whose dequeued records go through the same
//   router;
// - two producers, each posting to a queue of its own, with and without a
//   counter both take a number from for each post: what storage of each
//   producer's own could reach, and what an order across producers costs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <thread>
#include <vector>

#if ROUTEKIT_BENCH_CONCURRENTQUEUE
#include <concurrentqueue.h>
#endif

namespace {

template <std::size_t Bytes>
struct record {
  std::uint64_t words[Bytes / 8];
};
using small = record<16>;
using large = record<128>;

template <class R>
R make(std::uint64_t i) {
  R r{};
  r.words[0] = i * 0x9E3779B97F4A7C15U;
  r.words[1] = i;
  return r;
}

// One destination that folds every record into its sum and takes it.
template <class R>
struct folding {
  routekit::router<R> router;
  std::uint64_t* sum;

  explicit folding(std::uint64_t& s) : sum(&s) {
    router.add_destination(
        [p = &s](const R& r) {
          *p = *p * 31 + (r.words[0] ^ r.words[1]);
          return true;
        },
        1);
  }
};

constexpr std::size_t batch = 1000;

template <class R>
void count_items(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(state.iterations() *
                          static_cast<benchmark::IterationCount>(per_iteration));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<benchmark::IterationCount>(per_iteration * sizeof(R)));
}

template <class R>
std::vector<R> records(std::size_t n) {
  std::vector<R> v;
  for (std::size_t i = 0; i != n; ++i) v.push_back(make<R>(i));
  return v;
}

// The same records routed directly, one by one.
template <class R>
void BM_routed_directly(benchmark::State& state) {
  std::uint64_t sum = 0;
  folding<R> f(sum);
  const std::vector<R> input = records<R>(batch);
  for (auto _ : state) {
    for (const R& r : input) f.router.route(r);
    benchmark::DoNotOptimize(sum);
  }
  count_items<R>(state, batch);
}

// Posted, then delivered, on one thread: the queue's whole cost on top of
// routing, storage reused.
template <class R>
void BM_posted_and_delivered(benchmark::State& state) {
  std::uint64_t sum = 0;
  folding<R> f(sum);
  routekit::record_queue<R> q;
  const std::vector<R> input = records<R>(batch);
  for (auto _ : state) {
    for (const R& r : input) static_cast<void>(q.post(r));
    q.deliver(f.router);
    benchmark::DoNotOptimize(sum);
  }
  count_items<R>(state, batch);
}

// Posts alone, uncontended, storage reused: each batch is delivered
// outside the timing.
template <class R>
void BM_post_alone(benchmark::State& state) {
  std::uint64_t sum = 0;
  folding<R> f(sum);
  routekit::record_queue<R> q;
  const std::vector<R> input = records<R>(batch);
  for (auto _ : state) {
    for (const R& r : input) static_cast<void>(q.post(r));
    state.PauseTiming();
    q.deliver(f.router);
    state.ResumeTiming();
  }
  count_items<R>(state, batch);
}

constexpr std::size_t per_producer = 100000;

// Runs `producers` threads that each post per_producer records through
// `post`, while this thread delivers them all through `drain` (which
// returns how many it routed), and waits for everyone.
template <class Post, class Drain>
void run_round(int producers, Post post, Drain drain) {
  const std::size_t total = per_producer * static_cast<std::size_t>(producers);
  std::vector<std::thread> threads;
  for (int p = 0; p != producers; ++p) {
    threads.emplace_back([&post, p] {
      for (std::size_t i = 0; i != per_producer; ++i) post(static_cast<std::uint64_t>(p) << 32 | i);
    });
  }
  for (std::size_t routed = 0; routed != total;) routed += drain();
  for (auto& t : threads) t.join();
}

template <class R>
void BM_record_queue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::uint64_t sum = 0;
  folding<R> f(sum);
  routekit::record_queue<R> q;
  for (auto _ : state) {
    run_round(
        producers, [&](std::uint64_t i) { static_cast<void>(q.post(make<R>(i))); },
        [&] {
          q.wait();
          return q.deliver(f.router);
        });
  }
  benchmark::DoNotOptimize(sum);
  count_items<R>(state, per_producer * static_cast<std::size_t>(producers));
}

// The queue users write around a mutex, written well.
template <class R>
class mutex_queue {
 public:
  void post(const R& r) {
    bool was_empty = false;
    {
      const std::lock_guard lock(mutex_);
      was_empty = records_.empty();
      records_.push_back(r);
    }
    if (was_empty) posted_.notify_one();
  }
  // Swaps everything pending into `out` (emptied first), waiting for a
  // record if there is none.
  void take_all(std::deque<R>& out) {
    out.clear();
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [this] { return !records_.empty(); });
    out.swap(records_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<R> records_;
};

template <class R>
void BM_mutex_deque(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::uint64_t sum = 0;
  folding<R> f(sum);
  mutex_queue<R> q;
  std::deque<R> taken;
  for (auto _ : state) {
    run_round(
        producers, [&](std::uint64_t i) { static_cast<void>(q.post(make<R>(i))); },
        [&] {
          q.take_all(taken);
          for (const R& r : taken) f.router.route(r);
          return taken.size();
        });
  }
  benchmark::DoNotOptimize(sum);
  count_items<R>(state, per_producer * static_cast<std::size_t>(producers));
}

// What storage of each producer's own could reach: each producer posts to
// a record_queue of its own, which this thread delivers in turn, so that
// no two producers write the same memory and records of different
// producers have no order at all. With `Ticketed`, each post first takes a
// number from one counter that both producers share, with a fetch-add,
// and the record carries it: the least that delivering in an order
// consistent with the posts' returns costs, when consecutive posts come
// from different threads (a consumer merging the queues by those numbers
// would cost more).
template <class R, bool Ticketed>
void BM_queue_per_producer(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::uint64_t sum = 0;
  folding<R> f(sum);
  std::vector<routekit::record_queue<R>> queues(static_cast<std::size_t>(producers));
  alignas(64) std::atomic<std::uint64_t> tickets{0};
  for (auto _ : state) {
    const std::size_t total = per_producer * static_cast<std::size_t>(producers);
    std::vector<std::thread> threads;
    for (int p = 0; p != producers; ++p) {
      threads.emplace_back([&, p] {
        routekit::record_queue<R>& own = queues[static_cast<std::size_t>(p)];
        for (std::size_t i = 0; i != per_producer; ++i) {
          R r = make<R>(static_cast<std::uint64_t>(p) << 32 | i);
          if constexpr (Ticketed) r.words[1] = tickets.fetch_add(1, std::memory_order_acq_rel);
          static_cast<void>(own.post(r));
        }
      });
    }
    for (std::size_t routed = 0; routed != total;) {
      std::size_t n = 0;
      for (auto& q : queues) n += q.deliver(f.router);
      if (n == 0) std::this_thread::yield();
      routed += n;
    }
    for (auto& t : threads) t.join();
  }
  benchmark::DoNotOptimize(sum);
  count_items<R>(state, per_producer * static_cast<std::size_t>(producers));
}

#if ROUTEKIT_BENCH_CONCURRENTQUEUE
template <class R>
void BM_moodycamel(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::uint64_t sum = 0;
  folding<R> f(sum);
  moodycamel::ConcurrentQueue<R> q;
  std::vector<R> taken(256);
  for (auto _ : state) {
    run_round(
        producers, [&](std::uint64_t i) { q.enqueue(make<R>(i)); },
        [&] {
          const std::size_t n = q.try_dequeue_bulk(taken.begin(), taken.size());
          if (n == 0) std::this_thread::yield();
          for (std::size_t k = 0; k != n; ++k) f.router.route(taken[k]);
          return n;
        });
  }
  benchmark::DoNotOptimize(sum);
  count_items<R>(state, per_producer * static_cast<std::size_t>(producers));
}
#endif

BENCHMARK(BM_routed_directly<small>);
BENCHMARK(BM_routed_directly<large>);
BENCHMARK(BM_posted_and_delivered<small>);
BENCHMARK(BM_posted_and_delivered<large>);
BENCHMARK(BM_post_alone<small>);
BENCHMARK(BM_post_alone<large>);

#define ROUTEKIT_THREADED(name) \
  BENCHMARK(name)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)
ROUTEKIT_THREADED(BM_record_queue<small>);
ROUTEKIT_THREADED(BM_record_queue<large>);
ROUTEKIT_THREADED(BM_mutex_deque<small>);
ROUTEKIT_THREADED(BM_mutex_deque<large>);
#define ROUTEKIT_PER_PRODUCER(...) \
  BENCHMARK(__VA_ARGS__)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)
ROUTEKIT_PER_PRODUCER(BM_queue_per_producer<small, false>);
ROUTEKIT_PER_PRODUCER(BM_queue_per_producer<small, true>);
ROUTEKIT_PER_PRODUCER(BM_queue_per_producer<large, false>);
ROUTEKIT_PER_PRODUCER(BM_queue_per_producer<large, true>);
#if ROUTEKIT_BENCH_CONCURRENTQUEUE
ROUTEKIT_THREADED(BM_moodycamel<small>);
ROUTEKIT_THREADED(BM_moodycamel<large>);
#endif

}  // namespace
