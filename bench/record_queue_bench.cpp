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
//
// With --rounds [N [cold|warm]], it runs the cold and warm rounds instead
// (21 unless N is given; only the cold or the warm cells if so told): cold, a new queue each round,
// 1,000,000 records per producer posted as fast as they can be; warm, one queue reused over rounds
// of 200,000 records per producer. Records of 16, 48 and 128 bytes; 1 and 2 producers; in each of
// those 12 cells, every queue runs once a round, in an order that turns from round to round, and
// each consumer routes every record through a router whose one destination checks each producer's
// order. It prints, for each cell and queue, the median over the rounds of
// the queue's rate over the mutex queue's in the same round, the lowest
// such ratio, and how many rounds reached 1.0; under each cell, every round
// in which a queue fell below the mutex queue, with its context switches
// and page faults.
// Pin it (taskset -c 0,1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "queue_rounds.hpp"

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

// The cold and warm rounds.
namespace queue_rounds {
namespace {

template <class R>
using queue_of = routekit::record_queue<R>;
template <class R>
using router_of = routekit::router<R>;

std::unique_ptr<contender> today_queue(const cell& c) {
  return record_queue_contender<queue_of, router_of>(c);
}

// The mutex queue, and the deque its consumer swaps out.
template <class R>
struct mutex_and_taken {
  mutex_queue<R> q;
  std::deque<R> taken;
};

std::unique_ptr<contender> mutex_deque(const cell& c) {
  return for_size(c, [&]<class R>() {
    using queue = mutex_and_taken<R>;
    return make_contender<R, queue, routekit::router<R>>(
        c,
        [](queue& q, int p, std::size_t n) {
          for (std::size_t i = 0; i != n; ++i) q.q.post(make<R>(p, i));
        },
        [](queue& q, const routekit::router<R>& r) {
          q.q.take_all(q.taken);
          for (const R& record : q.taken) r.route(record);
          return q.taken.size();
        });
  });
}

#if ROUTEKIT_BENCH_CONCURRENTQUEUE
// moodycamel's queue, its consumer taking up to 256 at a time and yielding
// when it finds none; with tokens, each producer posts through a producer
// token and the consumer takes through a consumer token.
template <class R>
struct moodycamel_and_taken {
  moodycamel::ConcurrentQueue<R> q;
  moodycamel::ConsumerToken consumer{q};
  std::vector<R> taken = std::vector<R>(256);
};

template <bool Tokens>
std::unique_ptr<contender> moodycamel_queue(const cell& c) {
  return for_size(c, [&]<class R>() {
    using queue = moodycamel_and_taken<R>;
    return make_contender<R, queue, routekit::router<R>>(
        c,
        [](queue& q, int p, std::size_t n) {
          if constexpr (Tokens) {
            moodycamel::ProducerToken token(q.q);
            for (std::size_t i = 0; i != n; ++i) {
              if (!q.q.enqueue(token, make<R>(p, i))) std::abort();
            }
          } else {
            for (std::size_t i = 0; i != n; ++i) {
              if (!q.q.enqueue(make<R>(p, i))) std::abort();
            }
          }
        },
        [](queue& q, const routekit::router<R>& r) {
          std::size_t n = 0;
          if constexpr (Tokens) {
            n = q.q.try_dequeue_bulk(q.consumer, q.taken.begin(), q.taken.size());
          } else {
            n = q.q.try_dequeue_bulk(q.taken.begin(), q.taken.size());
          }
          if (n == 0) std::this_thread::yield();
          for (std::size_t k = 0; k != n; ++k) r.route(q.taken[k]);
          return n;
        });
  });
}
#endif

struct entrant {
  const char* name;
  std::unique_ptr<contender> (*make)(const cell&);
};

// The mutex queue first: every ratio is to it.
const entrant entrants[] = {
    {"mutex and deque", mutex_deque},
    {"record_queue", today_queue},
#if ROUTEKIT_BENCH_RELEASE_QUEUE
    {"record_queue 2.6.5", release_queue},
    {"2.6.5 queue per producer, one fetch-add a post", release_queue_per_producer},
#endif
#if ROUTEKIT_BENCH_CONCURRENTQUEUE
    {"moodycamel", moodycamel_queue<false>},
    {"moodycamel, tokens", moodycamel_queue<true>},
#endif
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints, under a cell's lines, each round in which a queue fell below the
// mutex queue, with the context switches and page faults of that round and
// of the queue's median round (by its ratio), so that a collapse can be
// told apart: many more involuntary switches point to the scheduler (three
// threads on two CPUs), many more voluntary ones to threads that slept or
// yielded, many more page faults to new memory.
void print_collapses(const char* name, const std::vector<double>& ratio,
                     const std::vector<round_result>& result) {
  std::vector<std::size_t> by_ratio(ratio.size());
  for (std::size_t r = 0; r != by_ratio.size(); ++r) by_ratio[r] = r;
  std::sort(by_ratio.begin(), by_ratio.end(),
            [&](std::size_t a, std::size_t b) { return ratio[a] < ratio[b]; });
  const round_result& typical = result[by_ratio[by_ratio.size() / 2]];
  for (std::size_t r = 0; r != ratio.size(); ++r) {
    if (ratio[r] >= 1.0) continue;
    std::cout << "      collapsed: " << name << ", round " << r + 1 << ": " << std::fixed
              << std::setprecision(2) << ratio[r] << ", switches " << result[r].voluntary
              << " voluntary and " << result[r].involuntary << " involuntary, "
              << result[r].page_faults << " page faults (median round " << typical.voluntary << ", "
              << typical.involuntary << " and " << typical.page_faults << ")\n";
  }
}

// Runs every queue `rounds` times in cell `c` and prints a line for each.
void run_cell(const cell& c, std::size_t rounds) {
  constexpr std::size_t count = std::size(entrants);
  std::vector<std::unique_ptr<contender>> queues;
  for (const entrant& e : entrants) queues.push_back(e.make(c));
  const auto records = static_cast<double>(c.per_producer * static_cast<std::size_t>(c.producers));
  std::vector<std::vector<round_result>> result(count, std::vector<round_result>(rounds));
  for (std::size_t r = 0; r != rounds; ++r) {
    for (std::size_t k = 0; k != count; ++k) {
      const std::size_t i = (k + r) % count;
      result[i][r] = queues[i]->round();
    }
  }
  std::vector<std::vector<double>> ratio(count, std::vector<double>(rounds));
  for (std::size_t i = 0; i != count; ++i) {
    std::vector<double> rate(rounds);
    for (std::size_t r = 0; r != rounds; ++r) {
      rate[r] = records / result[i][r].seconds;
      ratio[i][r] = result[0][r].seconds / result[i][r].seconds;
    }
    const auto reached =
        std::count_if(ratio[i].begin(), ratio[i].end(), [](double x) { return x >= 1.0; });
    std::cout << std::left << std::setw(6) << (c.warm ? "warm" : "cold") << std::right
              << std::setw(5) << c.bytes << std::setw(3) << c.producers << "  " << std::left
              << std::setw(48) << entrants[i].name << std::right << std::fixed
              << std::setprecision(2) << std::setw(8) << median(ratio[i]) << std::setw(8)
              << *std::min_element(ratio[i].begin(), ratio[i].end()) << std::setw(5) << reached
              << '/' << std::left << std::setw(3) << rounds << std::right << std::setw(8)
              << median(rate) / 1e6 << '\n';
  }
  for (std::size_t i = 1; i != count; ++i) print_collapses(entrants[i].name, ratio[i], result[i]);
  std::cout << std::flush;
}

int run(int rounds, std::string_view only) {
  std::cout << "cell  bytes  p  " << std::left << std::setw(48) << "queue" << std::right
            << "  median  lowest  >= 1.0  M rec/s\n";
  for (const bool warm : {false, true}) {
    if (!only.empty() && only != (warm ? "warm" : "cold")) continue;
    for (const std::size_t bytes : {16U, 48U, 128U}) {
      for (const int producers : {1, 2}) {
        run_cell(cell{warm, bytes, producers, warm ? 200000U : 1000000U},
                 static_cast<std::size_t>(rounds));
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace queue_rounds

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && std::string_view(argv[1]) == "--rounds") {
      return queue_rounds::run(argc >= 3 ? std::stoi(argv[2]) : 21,
                               argc >= 4 ? std::string_view(argv[3]) : "");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
