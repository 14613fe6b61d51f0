// SPDX-License-Identifier: MIT
// Several threads post to one record_queue (single records, ranges, posts
// that may find the queue full, and records posted from inside
// destinations) while one thread delivers, waits and is woken, and another
// closes the queue. Afterwards a model checks what came out against what
// each post said it did. Bounded by counts, not by time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sanitized.hpp"

#if ROUTEKIT_TEST_FAILING_ALLOCATOR
#include "failing_allocator.hpp"
#endif

namespace {

// Who posted a record and its place in that poster's sequence; the range
// it belongs to (the sequence number of its first record, and its length,
// 1 for a single record); and, for a record posted from inside a
// destination, the delivery it was posted in.
struct note {
  int poster;
  int seq;
  int range_first;
  int range_length;
  std::uint64_t posted_in;
};

constexpr int inner_poster = -1;

struct scenario {
  std::string name;
  std::size_t capacity;  // the largest std::size_t: unbounded
  int posters;
  int records_per_poster;
  bool close_early;  // close while posters still post
  // Posters make some posts with their next allocation set to fail, and
  // the deliverer lags now and then, so that posts need new blocks: a post
  // that cannot have one throws and posts nothing, and posts that took
  // indices it left without places take others.
  bool blocks_failing = false;
};

// What one poster posted, in order: (seq, range length) of each post that
// returned true.
using posted_log = std::vector<std::pair<int, int>>;

// Makes one post; when `arm` is set, with this thread's next allocation
// set to fail (the records are plain: only a post that needs a new block
// allocates). Empty when the post threw std::bad_alloc.
template <class Post>
std::optional<bool> attempt([[maybe_unused]] bool arm, Post post) {
#if ROUTEKIT_TEST_FAILING_ALLOCATOR
  if (arm) {
    try {
      const routekit_test::failure_armed armed(1);
      return post();
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
#endif
  return post();
}

// One poster: posts its records in every way until they are all posted or
// the queue is closed, and logs each post that returned true. With
// `blocks_failing`, half its posts are attempted with an allocation set to
// fail; one that throws posts nothing, and its records are posted again.
void post_all(routekit::record_queue<note>& q, int p, int records, int max_range, posted_log& mine,
              std::atomic<int>& posts_made, bool blocks_failing, std::atomic<int>& posts_failed) {
  std::mt19937 random(static_cast<unsigned>(p) + 1U);
  std::vector<note> range;
  for (int seq = 0; seq < records;) {
    const int kind = static_cast<int>(random() % 8);
    const bool arm = blocks_failing && random() % 2 == 0;
    std::optional<bool> ok;
    int length = 1;
    if (kind < 3) {
      length = 1 + static_cast<int>(random() % static_cast<unsigned>(max_range));
      range.clear();
      for (int i = 0; i != length; ++i) range.push_back({p, seq + i, seq, length, 0});
      ok = attempt(arm, [&] { return q.post(range.begin(), range.end()); });
    } else if (kind == 3) {
      ok = attempt(arm, [&] { return q.try_post(note{p, seq, seq, 1, 0}); });
      if (ok == false && !q.closed()) continue;  // full: not posted, try again
    } else if (kind == 4) {
      ok = attempt(arm, [&] { return q.emplace(note{p, seq, seq, 1, 0}); });
    } else {
      const note n{p, seq, seq, 1, 0};
      ok = attempt(arm, [&] { return q.post(n); });
    }
    if (!ok.has_value()) {
      posts_failed.fetch_add(1);
      continue;
    }
    if (!*ok) {
      EXPECT_TRUE(q.closed());
      return;
    }
    mine.emplace_back(seq, length);
    posts_made.fetch_add(1);
    seq += length;
  }
}

// Every record of every post that returned true came out exactly once,
// and nothing else did.
void expect_each_once(const std::vector<note>& delivered, const std::vector<posted_log>& posted,
                      const posted_log& inner_posted) {
  std::map<std::pair<int, int>, int> times;
  for (const note& n : delivered) ++times[{n.poster, n.seq}];
  std::size_t expected = 0;
  auto expect_once = [&](int poster, const posted_log& log) {
    for (const auto& [seq, length] : log) {
      for (int i = 0; i != length; ++i) {
        EXPECT_EQ((times[{poster, seq + i}]), 1) << "poster " << poster << ", seq " << seq + i;
      }
      expected += static_cast<std::size_t>(length);
    }
  };
  for (std::size_t p = 0; p != posted.size(); ++p) expect_once(static_cast<int>(p), posted[p]);
  expect_once(inner_poster, inner_posted);
  EXPECT_EQ(delivered.size(), expected);
}

// Each poster's records in its order; each range whole, uninterrupted.
void expect_order_and_whole_ranges(const std::vector<note>& delivered) {
  std::map<int, int> last_seq;
  for (std::size_t i = 0; i != delivered.size(); ++i) {
    const note& n = delivered[i];
    const auto last = last_seq.find(n.poster);
    if (last != last_seq.end()) {
      EXPECT_LT(last->second, n.seq) << "poster " << n.poster << " out of order";
    }
    last_seq[n.poster] = n.seq;
    if (n.seq != n.range_first || n.range_length == 1) continue;
    ASSERT_LE(i + static_cast<std::size_t>(n.range_length), delivered.size());
    for (int k = 1; k != n.range_length; ++k) {
      const note& m = delivered[i + static_cast<std::size_t>(k)];
      EXPECT_TRUE(m.poster == n.poster && m.seq == n.seq + k)
          << "range " << n.poster << ":" << n.range_first << " interrupted at " << k;
    }
  }
}

// The delivering side: a router whose one destination logs every record,
// throws on some, and posts a follow-up from inside for others; delivers,
// with limits now and then, and waits, until the posters are done and the
// queue is empty.
class deliverer {
 public:
  explicit deliverer(routekit::record_queue<note>& q) : q_(q) {
    r_.add_destination([this](const note& n) { return take(n); }, 1);
  }

  void run(const std::atomic<int>& posters_done, int posters, bool lagging) {
    std::mt19937 random(7);
    for (;;) {
      const bool finished = posters_done.load() == posters;
      // Lagging, the posts pile up and need new blocks.
      if (lagging && random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      q_.wait_for(std::chrono::milliseconds(1));
      for (;;) {
        ++delivery_;
        try {
          const std::size_t max = random() % 4 == 0 ? random() % 20 : SIZE_MAX;
          if (q_.deliver(r_, max) == 0 && max != 0) break;
        } catch (const std::runtime_error&) {
          ++thrown;
        }
      }
      if (finished && q_.empty()) return;
    }
  }

  std::vector<note> delivered;
  std::atomic<int> taken{0};  // how many records came out, for the closer
  posted_log inner_posted;
  int thrown = 0;

 private:
  bool take(const note& n) {
    delivered.push_back(n);
    taken.fetch_add(1, std::memory_order_relaxed);
    EXPECT_TRUE(n.poster != inner_poster || n.posted_in < delivery_)
        << "a record posted inside delivery " << n.posted_in << " came out in it";
    if (n.poster != inner_poster && n.seq % 5 == 0) {
      // try_post: on a full bounded queue a post from inside throws.
      if (q_.try_post(note{inner_poster, inner_seq_, inner_seq_, 1, delivery_})) {
        inner_posted.emplace_back(inner_seq_, 1);
      }
      ++inner_seq_;
    }
    if (n.seq % 13 == 7) throw std::runtime_error("declined loudly");
    return true;
  }

  routekit::record_queue<note>& q_;
  routekit::router<note> r_;
  std::uint64_t delivery_ = 0;
  int inner_seq_ = 0;
};

const auto unbounded = std::numeric_limits<std::size_t>::max();

// Stops the program, saying so, if the scope it guards has not ended within
// a generous time: a delivery waiting for a place that no post will ever
// publish would otherwise hang the test for good.
class stall_guard {
 public:
  stall_guard()
      : watching_([this] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, std::chrono::seconds(120), [this] { return over_; })) {
            std::fputs("stalled: the queue's threads made no end in 120 s\n", stderr);
            std::_Exit(1);
          }
        }) {}
  ~stall_guard() {
    {
      const std::lock_guard lock(mutex_);
      over_ = true;
    }
    ended_.notify_one();
    watching_.join();
  }
  stall_guard(const stall_guard&) = delete;
  stall_guard& operator=(const stall_guard&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;
  std::thread watching_;
};

class RecordQueueStress : public ::testing::TestWithParam<scenario> {};

TEST_P(RecordQueueStress, EveryRecordPostedComesOutOnceInOrderAndRangesWhole) {
  const scenario s = GetParam();
  routekit::record_queue<note> q(s.capacity);
  const int max_range = static_cast<int>(std::min<std::size_t>(s.capacity, 7));
  std::vector<posted_log> posted(static_cast<std::size_t>(s.posters));
  std::atomic<int> posters_done{0};
  std::atomic<int> posts_made{0};
  std::atomic<int> posts_failed{0};

  const stall_guard guard;
  deliverer d(q);
  std::thread delivering([&] { d.run(posters_done, s.posters, s.blocks_failing); });
  std::vector<std::thread> posters;
  for (int p = 0; p != s.posters; ++p) {
    posters.emplace_back([&, p] {
      post_all(q, p, s.records_per_poster, max_range, posted[static_cast<std::size_t>(p)],
               posts_made, s.blocks_failing, posts_failed);
      posters_done.fetch_add(1);
    });
  }
  std::thread closer([&] {
    // Early: while the posters post. Otherwise once they are done and the
    // delivery has taken a thousand records, so that destinations have
    // posted from inside before the close.
    const int when = s.close_early ? s.records_per_poster / 4 : -1;
    while (when >= 0 ? posts_made.load() < when
                     : posters_done.load() != s.posters || d.taken.load() < 1000) {
      std::this_thread::yield();
    }
    q.close();
  });
  for (auto& t : posters) t.join();
  closer.join();
  delivering.join();

  expect_each_once(d.delivered, posted, d.inner_posted);
  expect_order_and_whole_ranges(d.delivered);
  EXPECT_GT(d.thrown, 0);
  // Closed early, the queue may refuse every post from inside (the delivery
  // can lag behind the close), and a bounded queue may be full at each.
  if (!s.close_early && s.capacity == unbounded) {
    EXPECT_FALSE(d.inner_posted.empty());
  }
  if (s.blocks_failing) {
    EXPECT_GT(posts_failed.load(), 0);
  }
}

const scenario scenarios[] = {
    {"unbounded", unbounded, 3, 20000, false},
    {"unbounded_closed_early", unbounded, 3, 20000, true},
    {"bounded", 16, 3, 10000, false},
    {"bounded_closed_early", 16, 3, 10000, true},
#if ROUTEKIT_TEST_FAILING_ALLOCATOR
    {"unbounded_blocks_failing", unbounded, 3, 20000, false, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Scenarios, RecordQueueStress, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<scenario>& param) {
                           return param.param.name;
                         });

// One record at a time: the poster posts, then waits for the record to
// come out before it posts the next, while the deliverer sleeps in wait()
// whenever the queue is empty. A post that races with the deliverer going
// to sleep and fails to wake it would stall both for good: the poster
// gives up after a generous time and says so.
TEST(RecordQueueWaking, EveryPostWakesAWaitingDeliverer) {
  constexpr int rounds = 20000;
  routekit::record_queue<int> q;
  std::atomic<int> delivered{0};
  std::thread deliverer([&] {
    while (!q.closed() || !q.empty()) {
      q.wait();
      q.deliver([&](int) { delivered.fetch_add(1, std::memory_order_release); });
    }
  });
  for (int i = 0; i != rounds; ++i) {
    ASSERT_TRUE(q.post(i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (delivered.load(std::memory_order_acquire) != i + 1) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "record " << i << " was posted but the waiting deliverer never woke";
        q.close();
        deliverer.join();
        return;
      }
      std::this_thread::yield();
    }
  }
  q.close();
  deliverer.join();
  EXPECT_EQ(delivered.load(), rounds);
}

// Producers that each post their records and finish, in whatever order
// their threads end, while the deliverer runs the usual loop: the queue
// closes once the last has finished, and every record posted comes out,
// each producer's in order. Bounded and unbounded queues, over rounds.
TEST(RecordQueueProducers, NoRecordIsLostWhicheverProducerFinishesLast) {
  constexpr int producers = 4;
  constexpr std::uint64_t per_producer = 1500;
  const int rounds = routekit_test::sanitized ? 3 : 6;
  for (const std::size_t capacity : {unbounded, std::size_t{7}}) {
    for (int round = 0; round != rounds; ++round) {
      const stall_guard guard;
      routekit::record_queue<std::uint64_t> q(capacity);
      std::vector<std::thread> threads;
      {
        auto first = q.add_producer();
        for (std::uint64_t p = 0; p != producers; ++p) {
          threads.emplace_back([p, out = first]() mutable {
            // Producers finish at different points: some early, some late.
            const std::uint64_t count = per_producer - (p * 701) % per_producer;
            for (std::uint64_t i = 0; i != count; ++i) ASSERT_TRUE(out.post(p << 32 | i));
          });
        }
      }
      std::vector<std::uint64_t> next(producers, 0);
      std::uint64_t total = 0;
      while (!q.closed() || !q.empty()) {
        q.wait();
        q.deliver([&](std::uint64_t r) {
          EXPECT_EQ(r & 0xffffffff, next[r >> 32]++);
          ++total;
        });
      }
      for (std::thread& t : threads) t.join();
      std::uint64_t posted = 0;
      for (std::uint64_t p = 0; p != producers; ++p) {
        const std::uint64_t count = per_producer - (p * 701) % per_producer;
        EXPECT_EQ(next[p], count);
        posted += count;
      }
      ASSERT_EQ(total, posted) << "capacity " << capacity << ", round " << round;
    }
  }
}

}  // namespace
