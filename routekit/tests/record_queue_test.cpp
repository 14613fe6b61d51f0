// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <routekit/shared_router.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__unix__)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {
// Named too, so that the names stay apart from the other files' when the
// tests are compiled in batches.
namespace queue_tests {

using namespace std::chrono_literals;
using routekit::record_queue;
constexpr std::size_t block = record_queue<int>::records_per_block;

// How many copies of `item` live, and a copy that throws when the countdown
// reaches it.
struct tally {
  int live = 0;
  int copies_until_throw = -1;
};

struct item {
  int value;
  tally* counts;

  item(int v, tally& t) : value(v), counts(&t) { ++counts->live; }
  item(const item& other) : value(other.value), counts(other.counts) {
    if (counts->copies_until_throw >= 0 && counts->copies_until_throw-- == 0) {
      throw std::runtime_error("copy refused");
    }
    ++counts->live;
  }
  item& operator=(const item&) = delete;
  ~item() { --counts->live; }
};

std::vector<int> drain(record_queue<int>& q, std::size_t max = SIZE_MAX) {
  std::vector<int> seen;
  q.deliver([&](int n) { seen.push_back(n); }, max);
  return seen;
}

std::vector<int> upto(int first, int last) {
  std::vector<int> v(static_cast<std::size_t>(last - first));
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Every record comes out once, in order, for counts that end inside a
// block, on its edge and a few blocks on, delivered whole or in steps
// that stop on and around block edges; storage is reused across rounds.
TEST(RecordQueue, DeliversEveryRecordOnceInOrder) {
  const int b = static_cast<int>(block);
  for (int count : {0, 1, b - 1, b, b + 1, 3 * b + 5}) {
    for (std::size_t step : {std::size_t{1}, block - 1, block, SIZE_MAX}) {
      SCOPED_TRACE("count " + std::to_string(count) + ", step " + std::to_string(step));
      record_queue<int> q;
      for (int round = 0; round != 3; ++round) {
        for (int i = 0; i != count; ++i) ASSERT_TRUE(q.post(round * 10000 + i));
        EXPECT_EQ(q.size(), static_cast<std::size_t>(count));
        std::vector<int> seen;
        for (;;) {
          const std::vector<int> part = drain(q, step);
          ASSERT_LE(part.size(), step);
          if (part.empty()) break;
          seen.insert(seen.end(), part.begin(), part.end());
        }
        EXPECT_EQ(seen, upto(round * 10000, round * 10000 + count));
        EXPECT_TRUE(q.empty());
      }
    }
  }
}

TEST(RecordQueue, RoutesThroughEitherRouterOrACallable) {
  record_queue<std::string> q;
  routekit::router<std::string, routekit::priority_order> r;
  std::vector<std::string> log;
  r.add_destination(
      [&](const std::string& s) {
        log.push_back("long " + s);
        return s.size() > 3;
      },
      2);
  r.set_default_destination([&](const std::string& s) { log.push_back("default " + s); });
  routekit::shared_router<std::string> shared;
  shared.add_destination([&](const std::string& s) { return log.push_back("shared " + s), true; },
                         1);

  EXPECT_TRUE(q.post(std::string("abcd")));
  EXPECT_TRUE(q.emplace(std::size_t{2}, 'x'));
  std::vector<std::string> pair{"p", "q"};
  EXPECT_TRUE(q.post(pair.begin(), pair.end()));
  EXPECT_EQ(q.deliver(r, 2), 2U);
  EXPECT_EQ(q.deliver(shared), 2U);
  EXPECT_TRUE(q.post(std::string("z")));
  const auto& const_router = r;
  EXPECT_EQ(q.deliver(const_router), 1U);
  EXPECT_EQ(log, (std::vector<std::string>{"long abcd", "long xx", "default xx", "shared p",
                                           "shared q", "long z", "default z"}));
}

// Records posted from inside a delivery wait for the next one, so a
// destination that posts again on every record cannot keep a delivery
// going for ever; the destination may change the router meanwhile.
TEST(RecordQueue, PostsFromInsideADeliveryGoToTheNext) {
  record_queue<int> q;
  routekit::router<int> r;
  std::vector<int> seen;
  routekit::destination<int>* self = nullptr;
  self = r.add_destination(
      [&](int n) {
        seen.push_back(n);
        EXPECT_TRUE(q.post(n + 1));
        if (n == 2) r.remove_destination(self);
        return true;
      },
      1);
  EXPECT_TRUE(q.post(0));
  EXPECT_EQ(q.deliver(r), 1U);
  EXPECT_EQ(q.deliver(r), 1U);
  EXPECT_EQ(q.deliver(r), 1U);  // 2: removes itself, still posting 3
  EXPECT_EQ(q.deliver(r), 1U);  // 3 goes to nobody
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(q.empty());
}

TEST(RecordQueue, AThrowingDestinationConsumesOnlyItsRecord) {
  tally t;
  {
    record_queue<item> q;
    for (int i = 0; i != 5; ++i) EXPECT_TRUE(q.emplace(i, t));
    std::vector<int> seen;
    auto picky = [&](const item& x) {
      if (x.value == 2) throw std::runtime_error("no 2");
      seen.push_back(x.value);
    };
    EXPECT_THROW(q.deliver(picky), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
    EXPECT_EQ(t.live, 2);
    EXPECT_EQ(q.deliver(picky), 2U);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(t.live, 0);
  }
  EXPECT_EQ(t.live, 0);
}

// A copy that throws, alone or partway through a range (also one that
// spans blocks), posts nothing; the records around it are untouched.
TEST(RecordQueue, APostThatThrowsPostsNothing) {
  for (int throw_at : {0, 3, static_cast<int>(block) + 2}) {
    SCOPED_TRACE(throw_at);
    tally t;
    {
      record_queue<item> q;
      const item before(-1, t);
      EXPECT_TRUE(q.post(before));
      std::vector<item> range;
      for (int i = 0; i != static_cast<int>(block) + 5; ++i) range.emplace_back(i, t);
      const int live = t.live;
      t.copies_until_throw = throw_at;
      EXPECT_THROW(static_cast<void>(q.post(range.begin(), range.end())), std::runtime_error);
      EXPECT_EQ(t.live, live);
      t.copies_until_throw = throw_at == 0 ? 0 : -1;
      if (throw_at == 0) {
        EXPECT_THROW(static_cast<void>(q.post(before)), std::runtime_error);
      }
      t.copies_until_throw = -1;
      EXPECT_TRUE(q.post(item(-2, t)));
      std::vector<int> seen;
      q.deliver([&](const item& x) { seen.push_back(x.value); });
      EXPECT_EQ(seen, (std::vector<int>{-1, -2}));
    }
    EXPECT_EQ(t.live, 0);
  }
}

// The destructor destroys what was never delivered, once each, also
// after a partial delivery and across blocks.
TEST(RecordQueue, TheDestructorDestroysWhatIsLeft) {
  tally t;
  {
    record_queue<item> q;
    for (int i = 0; i != 3 * static_cast<int>(block); ++i) EXPECT_TRUE(q.emplace(i, t));
    q.deliver([](const item&) {}, block + 1);
    EXPECT_EQ(t.live, 2 * static_cast<int>(block) - 1);
  }
  EXPECT_EQ(t.live, 0);
}

TEST(RecordQueue, CloseFailsLaterPostsAndKeepsEarlierRecords) {
  record_queue<int> q;
  EXPECT_TRUE(q.post(1));
  EXPECT_FALSE(q.closed());
  q.close();
  EXPECT_TRUE(q.closed());
  const std::vector<int> two{2, 3};
  EXPECT_FALSE(q.post(2));
  EXPECT_FALSE(q.emplace(2));
  EXPECT_FALSE(q.try_post(2));
  EXPECT_FALSE(q.post(two.begin(), two.end()));
  q.wait();  // closed: returns at once
  EXPECT_EQ(drain(q), std::vector<int>{1});
  EXPECT_TRUE(q.wait_for(1h));
}

// Three producers, one made and two copied, finish in every order: the
// queue closes at the last one's end and not before, every record posted
// comes out, and a finished producer posts nothing. Each finishes a
// different way: finish(), its destructor, or being assigned over.
TEST(RecordQueue, TheLastProducerToFinishClosesTheQueue) {
  std::vector<std::size_t> order{0, 1, 2};
  do {
    SCOPED_TRACE(testing::PrintToString(order));
    record_queue<int> q;
    record_queue<int> other;  // outlives the producers, as it must
    using producer = record_queue<int>::producer;
    std::vector<std::optional<producer>> producers;
    producers.emplace_back(q.add_producer());
    producers.emplace_back(*producers[0]);
    producers.emplace_back(*producers[1]);
    std::vector<int> posted;
    for (int p = 0; p != 3; ++p) {
      producer& posting = *producers[static_cast<std::size_t>(p)];
      EXPECT_TRUE(posting.post(p));
      EXPECT_TRUE(posting.emplace(p + 10));
      posted.insert(posted.end(), {p, p + 10});
    }
    for (std::size_t i = 0; i != 3; ++i) {
      EXPECT_FALSE(q.closed());
      producer& ending = *producers[order[i]];
      switch (i) {
        case 0:
          ending.finish();
          EXPECT_TRUE(ending.finished());
          EXPECT_FALSE(ending.post(-1));
          EXPECT_FALSE(ending.try_post(-1));
          ending.finish();  // already finished: nothing more
          break;
        case 1:
          producers[order[i]].reset();
          break;
        default:
          ending = other.add_producer();  // ends the first queue's last
          EXPECT_TRUE(q.closed());
          EXPECT_FALSE(other.closed());
          break;
      }
    }
    EXPECT_TRUE(q.closed());
    std::sort(posted.begin(), posted.end());
    std::vector<int> out = drain(q);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, posted);
  } while (std::next_permutation(order.begin(), order.end()));
}

// Moving a producer hands it over: the moved-from one is finished and
// does not count; a producer made after the last finished finds the queue
// closed.
TEST(RecordQueue, AMovedProducerCountsOnce) {
  record_queue<int> q;
  auto first = q.add_producer();
  auto second = std::move(first);
  // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move): what is left of it
  EXPECT_TRUE(first.finished());
  EXPECT_FALSE(first.post(1));
  first.finish();
  // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_FALSE(q.closed());
  EXPECT_TRUE(second.post(2));
  record_queue<int>::producer& same = second;
  second = std::move(same);  // onto itself: still one producer
  EXPECT_FALSE(q.closed());
  second.finish();
  EXPECT_TRUE(q.closed());
  auto late = q.add_producer();
  EXPECT_FALSE(late.post(3));
  EXPECT_EQ(drain(q), std::vector<int>{2});
}

#if defined(__unix__)
// A child forked while no other thread uses the queue has a copy of it
// that works: it delivers what was pending, once, and can post; the
// parent's queue is as it was. The child writes what it delivered to a
// pipe (its exit status is valgrind's, under memcheck).
TEST(RecordQueue, AQueueNoThreadUsesAtAForkWorksInTheChild) {
  record_queue<int> q;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.post(i));
  int out[2];  // NOLINT(*-avoid-c-arrays): pipe() fills two descriptors
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int sum = 0;
    q.deliver([&sum](int n) { sum += n; });
    if (q.post(10)) q.deliver([&sum](int n) { sum += n * 100; });
    if (!q.empty()) sum = -1;
    const bool written = write(out[1], &sum, sizeof sum) == sizeof sum;
    std::_Exit(written ? 0 : 1);
  }
  close(out[1]);
  int sum = 0;
  EXPECT_EQ(read(out[0], &sum, sizeof sum), static_cast<ssize_t>(sizeof sum));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(sum, 1006);
  EXPECT_EQ(drain(q), (std::vector<int>{1, 2, 3}));
}
#endif

// A move-only record that counts the objects alive, moved-from ones too,
// so that one destroyed twice, or never, shows.
struct ticket {
  std::unique_ptr<int> number;
  int* live;

  ticket(int n, int& l) : number(std::make_unique<int>(n)), live(&l) { ++*live; }
  ticket(ticket&& other) noexcept : number(std::move(other.number)), live(other.live) { ++*live; }
  ticket(const ticket&) = delete;
  ticket& operator=(const ticket&) = delete;
  ticket& operator=(ticket&&) = delete;
  ~ticket() { --*live; }
};

// A callable is handed each record as the first of const T&, T& and T&&
// it accepts: taken by value or by T&&, a move-only record is moved into
// it once, also when it throws; lent as T&, it may change it; and one that
// accepts a const T&, generic or overloaded, is handed that.
TEST(RecordQueue, ACallableTakesEachRecordAsItAsks) {
  int live = 0;
  {
    record_queue<ticket> q;
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(q.emplace(i, live));
    std::vector<int> taken;
    q.deliver([&taken](ticket t) { taken.push_back(*t.number); }, 2);
    EXPECT_EQ(taken, (std::vector<int>{1, 2}));
    EXPECT_THROW(q.deliver([](ticket&& t) {
      if (*t.number == 3) throw std::runtime_error("refused");
    }),
                 std::runtime_error);
    q.deliver([&taken](ticket&& t) { taken.push_back(*t.number); });
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(live, 0);
  }
  EXPECT_EQ(live, 0);

  record_queue<std::string> texts;
  EXPECT_TRUE(texts.post(std::string("a")));
  EXPECT_TRUE(texts.post(std::string("b")));
  std::vector<std::string> lent;
  texts.deliver([&lent](std::string& t) { lent.push_back(t += "!"); }, 1);
  EXPECT_EQ(lent, std::vector<std::string>{"a!"});
  struct either {
    std::vector<std::string>* got;
    void operator()(const std::string& t) const { got->push_back("const " + t); }
    void operator()(std::string&& t) const { got->push_back("moved " + t); }
  };
  EXPECT_TRUE(texts.post(std::string("c")));
  texts.deliver(either{&lent}, 1);
  texts.deliver([&lent](auto&& t) {
    static_assert(std::is_same_v<decltype(t), const std::string&>);
    lent.push_back(t);
  });
  EXPECT_EQ(lent, (std::vector<std::string>{"a!", "const b", "c"}));
}

// A queue of a variant takes each of its alternatives as a post, a
// try_post, or through a producer, and emplace builds one in place.
TEST(RecordQueue, AVariantQueueTakesItsAlternatives) {
  using value = std::variant<int, std::string>;
  record_queue<value> q;
  const std::string text = "text";
  EXPECT_TRUE(q.post(1));
  EXPECT_TRUE(q.post(text));
  EXPECT_TRUE(q.try_post(std::string("moved")));
  EXPECT_TRUE(q.emplace(std::in_place_type<std::string>, 2U, 'x'));
  auto producer = q.add_producer();
  EXPECT_TRUE(producer.post(2));
  EXPECT_TRUE(producer.try_post(text));
  EXPECT_TRUE(q.post(value(3)));
  std::vector<value> out;
  q.deliver([&out](const value& v) { out.push_back(v); });
  EXPECT_EQ(out,
            (std::vector<value>{1, text, std::string("moved"), std::string("xx"), 2, text, 3}));
}

TEST(RecordQueue, WaitsUntilARecordIsPostedOrTheQueueCloses) {
  record_queue<int> q;
  EXPECT_FALSE(q.wait_for(5ms));
  EXPECT_FALSE(q.wait_until(std::chrono::steady_clock::now() + 5ms));
  for (bool closing : {false, true}) {
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
      q.wait();
      woken = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woken);
    if (closing) {
      q.close();
    } else {
      EXPECT_TRUE(q.post(7));
    }
    waiter.join();
    EXPECT_TRUE(woken);
    drain(q);
  }
}

// A timeout longer than the clock has left waits as wait() does: it never
// times out at once (the standard library's conversion of such a duration
// overflows). Each wait runs on a thread of its own; the queue is closed
// once the thread has returned or many yields have passed, and the wait
// must then say it was woken, not that it timed out.
TEST(RecordQueue, AWaitForTheLongestTimeoutsWaits) {
  using std::chrono::duration;
  const std::function<bool(record_queue<int>&)> waits[] = {
      [](record_queue<int>& q) { return q.wait_for(std::chrono::hours::max()); },
      [](record_queue<int>& q) { return q.wait_for(std::chrono::nanoseconds::max()); },
      [](record_queue<int>& q) { return q.wait_for(duration<double>::max()); },
      [](record_queue<int>& q) {
        return q.wait_until(std::chrono::steady_clock::time_point::max());
      },
      [](record_queue<int>& q) {
        return q.wait_until(std::chrono::system_clock::time_point::max());
      },
  };
  for (const auto& wait : waits) {
    record_queue<int> q;
    std::atomic<int> answer{-1};
    std::thread waiter([&] { answer = wait(q) ? 1 : 0; });
    for (int i = 0; i != 100000 && answer.load() == -1; ++i) std::this_thread::yield();
    q.close();
    waiter.join();
    EXPECT_EQ(answer.load(), 1);
  }
}

// A record that counts its copies alive, throws from its copy constructor
// when told to, and runs a hook as a copy goes.
struct counted {
  static inline int alive = 0;
  static inline int most = 0;
  static inline int copies_until_throw = -1;
  static inline std::function<void()> as_one_goes;
  counted() = default;
  counted(const counted& /*other*/) : copy(true) {
    if (copies_until_throw >= 0 && copies_until_throw-- == 0) throw std::runtime_error("copy");
    most = std::max(most, ++alive);
  }
  counted& operator=(const counted&) = delete;
  ~counted() {
    if (!copy) return;
    if (as_one_goes) std::exchange(as_one_goes, nullptr)();
    --alive;
  }
  bool copy = false;
};

// A range whose copy throws is undone before its room is given back: a
// post made while the built copies are being destroyed (here, from the
// first one's destructor) finds the bounded queue full, so it never holds
// more records alive than its capacity.
TEST(RecordQueue, AFailedRangeGivesItsRoomBackOnlyOnceUndone) {
  record_queue<counted> q(4);
  const std::vector<counted> range(4);
  const counted extra;
  int posted_meanwhile = 0;
  counted::copies_until_throw = 3;  // the fourth copy throws
  counted::as_one_goes = [&] {
    for (int i = 0; i != 4; ++i) posted_meanwhile += q.try_post(extra) ? 1 : 0;
  };
  EXPECT_THROW(static_cast<void>(q.post(range.begin(), range.end())), std::runtime_error);
  counted::copies_until_throw = -1;
  EXPECT_EQ(posted_meanwhile, 0);
  EXPECT_LE(counted::most, 4);
  EXPECT_EQ(counted::alive, 0);
  // The room is back: the queue takes four again.
  for (int i = 0; i != 4; ++i) EXPECT_TRUE(q.try_post(extra));
  EXPECT_EQ(q.deliver([](const counted&) {}), 4U);
}

TEST(RecordQueue, ABoundedQueueRefusesOrWaitsWhenFull) {
  record_queue<int> q(3);
  EXPECT_EQ(q.capacity(), 3U);
  for (int i = 0; i != 3; ++i) EXPECT_TRUE(q.try_post(i));
  EXPECT_FALSE(q.try_post(3));
  EXPECT_FALSE(q.try_post(int{3}));

  std::atomic<bool> posted{false};
  std::thread poster([&] {
    EXPECT_TRUE(q.post(3));  // waits for room
    posted = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(posted);
  EXPECT_EQ(drain(q, 1), std::vector<int>{0});
  poster.join();
  EXPECT_EQ(drain(q), (std::vector<int>{1, 2, 3}));

  // A range that could never fit, and a post from the delivering thread
  // that could never find room, throw instead of waiting.
  const std::vector<int> four{1, 2, 3, 4};
  EXPECT_THROW(static_cast<void>(q.post(four.begin(), four.end())), std::length_error);
  EXPECT_TRUE(q.post(four.begin(), four.begin() + 3));
  EXPECT_THROW(q.deliver([&](int) { static_cast<void>(q.post(9)); }), std::length_error);
  EXPECT_EQ(q.size(), 2U);

  // A post waiting for room fails when the queue closes.
  EXPECT_TRUE(q.try_post(4));
  std::thread late([&] { EXPECT_FALSE(q.post(5)); });
  std::this_thread::sleep_for(20ms);
  q.close();
  late.join();
  EXPECT_EQ(drain(q), (std::vector<int>{2, 3, 4}));
}

// A post waiting for room on a full bounded queue wakes when the post that
// filled it fails: a failed post's place is room again at once, and no
// delivery may come to say so. The sleep only lets the waiting post fall
// asleep first; the deadline turns a hang into a failure.
struct gate {
  std::atomic<bool> reserved{false};
  std::atomic<bool> go{false};
};

// A record whose copy, given a gate, says its place is reserved, waits for
// the go and throws; without a gate it copies plainly.
struct refusing {
  gate* g = nullptr;
  explicit refusing(gate* through = nullptr) : g(through) {}
  refusing(const refusing& other) : g(other.g) {
    if (g == nullptr) return;
    g->reserved = true;
    while (!g->go) std::this_thread::yield();
    throw std::runtime_error("copy refused");
  }
  refusing& operator=(const refusing&) = delete;
  ~refusing() = default;
};

TEST(RecordQueue, AFailedPostWakesAPostWaitingForRoom) {
  for (int round = 0; round != 5; ++round) {
    record_queue<refusing> q(1);
    gate g;
    std::thread failing([&] {
      const refusing r(&g);
      EXPECT_THROW(static_cast<void>(q.post(r)), std::runtime_error);
    });
    while (!g.reserved) std::this_thread::yield();
    ASSERT_FALSE(q.try_post(refusing()));  // the failing post holds the place
    std::atomic<bool> done{false};
    std::thread waiting([&] {
      EXPECT_TRUE(q.post(refusing()));
      done = true;
    });
    std::this_thread::sleep_for(10ms);
    g.go = true;
    failing.join();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(done) << "the post waiting for room never woke, though the queue is empty";
    q.close();  // ends a post still waiting, so that the test ends either way
    waiting.join();
    EXPECT_EQ(q.deliver([](const refusing&) {}), 1U);
  }
}

}  // namespace queue_tests
}  // namespace
