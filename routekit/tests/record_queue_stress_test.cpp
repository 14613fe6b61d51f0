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
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
};

// What one poster posted, in order: (seq, range length) of each post that
// returned true.
using posted_log = std::vector<std::pair<int, int>>;

// One poster: posts its records in every way until they are all posted or
// the queue is closed, and logs each post that returned true.
void post_all(routekit::record_queue<note>& q, int p, int records, int max_range, posted_log& mine,
              std::atomic<int>& posts_made) {
  std::mt19937 random(static_cast<unsigned>(p) + 1U);
  std::vector<note> range;
  for (int seq = 0; seq < records;) {
    const int kind = static_cast<int>(random() % 8);
    bool ok = false;
    int length = 1;
    if (kind < 3) {
      length = 1 + static_cast<int>(random() % static_cast<unsigned>(max_range));
      range.clear();
      for (int i = 0; i != length; ++i) range.push_back({p, seq + i, seq, length, 0});
      ok = q.post(range.begin(), range.end());
    } else if (kind == 3) {
      ok = q.try_post(note{p, seq, seq, 1, 0});
      if (!ok && !q.closed()) continue;  // full: not posted, try again
    } else if (kind == 4) {
      ok = q.emplace(note{p, seq, seq, 1, 0});
    } else {
      const note n{p, seq, seq, 1, 0};
      ok = q.post(n);
    }
    if (!ok) {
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

  void run(const std::atomic<int>& posters_done, int posters) {
    std::mt19937 random(7);
    for (;;) {
      const bool finished = posters_done.load() == posters;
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

class RecordQueueStress : public ::testing::TestWithParam<scenario> {};

TEST_P(RecordQueueStress, EveryRecordPostedComesOutOnceInOrderAndRangesWhole) {
  const scenario s = GetParam();
  routekit::record_queue<note> q(s.capacity);
  const int max_range = static_cast<int>(std::min<std::size_t>(s.capacity, 7));
  std::vector<posted_log> posted(static_cast<std::size_t>(s.posters));
  std::atomic<int> posters_done{0};
  std::atomic<int> posts_made{0};

  deliverer d(q);
  std::thread delivering([&] { d.run(posters_done, s.posters); });
  std::vector<std::thread> posters;
  for (int p = 0; p != s.posters; ++p) {
    posters.emplace_back([&, p] {
      post_all(q, p, s.records_per_poster, max_range, posted[static_cast<std::size_t>(p)],
               posts_made);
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
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, RecordQueueStress,
    ::testing::Values(scenario{"unbounded", unbounded, 3, 20000, false},
                      scenario{"unbounded_closed_early", unbounded, 3, 20000, true},
                      scenario{"bounded", 16, 3, 10000, false},
                      scenario{"bounded_closed_early", 16, 3, 10000, true}),
    [](const ::testing::TestParamInfo<scenario>& param) { return param.param.name; });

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

}  // namespace
