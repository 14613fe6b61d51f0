// SPDX-License-Identifier: MIT
// Cold and warm rounds of queues side by side (record_queue_bench
// --rounds): what every queue under test shares, whichever routekit it is
// compiled against. Nothing here names routekit, so that the release kept
// for comparison (queue_rounds_2_6_5.cpp, compiled against its own headers
// under a namespace of its own) can use it too.
#ifndef ROUTEKIT_BENCH_QUEUE_ROUNDS_HPP
#define ROUTEKIT_BENCH_QUEUE_ROUNDS_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <sys/resource.h>
#include <utility>
#include <vector>

namespace queue_rounds {

// One cell of the table: a new queue each round (cold) or one queue reused
// over the rounds (warm); the record's size; how many producer threads;
// how many records each posts in a round.
struct cell {
  bool warm;
  std::size_t bytes;
  int producers;
  std::size_t per_producer;
};

// A record of `Bytes` bytes. Its first word says which producer posted it
// and its number in that producer's posts; the others are filled, so that
// every byte is written and read.
template <std::size_t Bytes>
struct record {
  static constexpr std::size_t size = Bytes / 8;
  std::uint64_t words[size];  // NOLINT(*-avoid-c-arrays): a record of exactly Bytes bytes
};

template <class R>
R make(int producer, std::size_t i) {
  R r{};
  r.words[0] = static_cast<std::uint64_t>(producer) << 32 | i;
  for (std::size_t w = 1; w != R::size; ++w) {
    r.words[w] = i * 0x9E3779B97F4A7C15U + w;
  }
  return r;
}

// The one destination every consumer routes into: it checks that each
// producer's records come in the order that producer posted them, and
// stops the program otherwise.
class order_check {
 public:
  void reset(int producers) { next_.assign(static_cast<std::size_t>(producers), 0); }

  template <class R>
  bool take(const R& r) {
    const auto producer = static_cast<std::size_t>(r.words[0] >> 32);
    const std::uint64_t number = r.words[0] & 0xffffffffU;
    if (producer >= next_.size() || number != next_[producer]) {
      std::fputs("queue_rounds: a producer's records came out of order\n", stderr);
      std::abort();
    }
    ++next_[producer];
    sum_ += r.words[R::size - 1];
    return true;
  }

  std::uint64_t sum() const { return sum_; }

 private:
  std::vector<std::uint64_t> next_;
  std::uint64_t sum_ = 0;
};

// A round's time, and what the whole process did during it: its context
// switches, voluntary (a thread slept or yielded) and involuntary (the
// scheduler took a thread's CPU), which tell a round that collapsed
// because its threads waited from one whose threads were preempted; and
// its page faults, which tell one that touched new memory.
struct round_result {
  double seconds = 0;
  long voluntary = 0;
  long involuntary = 0;
  long page_faults = 0;
};

inline round_result switches_so_far() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): glibc's rusage names them so
  return {0, usage.ru_nvcsw, usage.ru_nivcsw, usage.ru_minflt + usage.ru_majflt};
}

// Starts `producers` threads, each calling produce(p, per_producer) once
// they are all running, and calls consume() on this thread, which returns
// how many records it delivered, until every record is delivered and the
// producers have returned. Returns the round from the start to then.
template <class Produce, class Consume>
round_result timed_round(int producers, std::size_t per_producer, Produce&& produce,
                         Consume&& consume) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(producers));
  for (int p = 0; p != producers; ++p) {
    threads.emplace_back([&, p] {
      ready.fetch_add(1, std::memory_order_relaxed);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      produce(p, per_producer);
    });
  }
  while (ready.load(std::memory_order_relaxed) != producers) std::this_thread::yield();
  const round_result before = switches_so_far();
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  const std::size_t total = per_producer * static_cast<std::size_t>(producers);
  for (std::size_t delivered = 0; delivered != total;) delivered += consume();
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const round_result after = switches_so_far();
  return {seconds, after.voluntary - before.voluntary, after.involuntary - before.involuntary,
          after.page_faults - before.page_faults};
}

// One queue under test, in one cell.
class contender {
 public:
  contender() = default;
  contender(const contender&) = delete;
  contender& operator=(const contender&) = delete;
  virtual ~contender() = default;
  // Runs one round.
  virtual round_result round() = 0;
};

// A contender built of a queue type Q (default-constructible), its
// router (built with add), how a producer posts its records (post(q, p,
// n)) and how the consumer takes what is there (take(q, router), which
// returns how many it delivered). A cold contender makes its queue before
// each round's clock starts and destroys it after it stops; a warm one
// keeps one queue, and runs one round unmeasured first.
template <class R, class Q, class Router, class Post, class Take>
class contender_of final : public contender {
 public:
  contender_of(const cell& c, Post post, Take take)
      : cell_(c), post_(std::move(post)), take_(std::move(take)) {
    router_.add_destination([this](const R& r) { return check_.take(r); }, 1);
    if (cell_.warm) {
      queue_ = std::make_unique<Q>();
      static_cast<void>(round());
    }
  }

  round_result round() override {
    if (!cell_.warm) queue_ = std::make_unique<Q>();
    check_.reset(cell_.producers);
    Q& q = *queue_;
    const round_result result = timed_round(
        cell_.producers, cell_.per_producer, [&](int p, std::size_t n) { post_(q, p, n); },
        [&] { return take_(q, router_); });
    if (!cell_.warm) queue_.reset();
    return result;
  }

 private:
  cell cell_;
  Post post_;
  Take take_;
  order_check check_;
  Router router_;
  std::unique_ptr<Q> queue_;
};

template <class R, class Q, class Router, class Post, class Take>
std::unique_ptr<contender> make_contender(const cell& c, Post post, Take take) {
  return std::make_unique<contender_of<R, Q, Router, Post, Take>>(c, std::move(post),
                                                                  std::move(take));
}

// Calls make.template operator()<record<B>>() for the cell's size B.
template <class Make>
std::unique_ptr<contender> for_size(const cell& c, Make make) {
  switch (c.bytes) {
    case 16:
      return make.template operator()<record<16>>();
    case 48:
      return make.template operator()<record<48>>();
    default:
      return make.template operator()<record<128>>();
  }
}

// A record_queue, of whichever routekit Queue and Router come from, as a
// contender: each producer posts its records one by one, and the consumer
// waits for one, then delivers what is there through its router.
template <template <class> class Queue, template <class> class Router>
std::unique_ptr<contender> record_queue_contender(const cell& c) {
  return for_size(c, [&]<class R>() {
    return make_contender<R, Queue<R>, Router<R>>(
        c,
        [](Queue<R>& q, int p, std::size_t n) {
          for (std::size_t i = 0; i != n; ++i) {
            if (!q.post(make<R>(p, i))) std::abort();
          }
        },
        [](Queue<R>& q, const Router<R>& r) {
          q.wait();
          return q.deliver(r);
        });
  });
}

// The queues of the release kept for comparison (queue_rounds_2_6_5.cpp):
// its record_queue, and one of its record_queues per producer with one
// counter all producers take a number from for each post, which prices an
// order across producers. Built only where the repository's history holds
// that release (ROUTEKIT_BENCH_RELEASE_QUEUE).
std::unique_ptr<contender> release_queue(const cell& c);
std::unique_ptr<contender> release_queue_per_producer(const cell& c);

}  // namespace queue_rounds

#endif  // ROUTEKIT_BENCH_QUEUE_ROUNDS_HPP
