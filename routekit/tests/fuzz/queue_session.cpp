// SPDX-License-Identifier: MIT
// Drives a record_queue from one thread with a sequence of operations read
// from the input, and after every one compares it with a plain model (a
// deque of the records pending, and whether the queue is closed): posts of
// one record in each way, ranges long enough to span blocks, try_post on a
// bounded queue, deliveries with and without a limit whose destination
// takes, throws, or posts again from inside (one record or a range, which
// must wait for the next delivery), closing, allocations made to fail
// (the post must then leave the queue as it was), and the queue destroyed
// with records left in it. Every record built is destroyed exactly once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <routekit/record_queue.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../failing_allocator.hpp"
#include "queue_session.hpp"
#include "session_support.hpp"

namespace {

// Records alive, across the queue and the session.
long alive = 0;

// A record whose copies allocate (its text is longer than a short string
// keeps in place), so that a failing allocation can hit a post's copy as
// well as its block.
struct record {
  int value;
  std::string text;

  explicit record(int v) : value(v), text(40, static_cast<char>('a' + v % 26)) { ++alive; }
  record(const record& other) : value(other.value), text(other.text) { ++alive; }
  record(record&& other) noexcept : value(other.value), text(std::move(other.text)) { ++alive; }
  record& operator=(const record&) = delete;
  record& operator=(record&&) = delete;
  ~record() { --alive; }
};

struct declined_loudly {};

using routekit_fuzz::reader;

// How a post went.
enum class outcome { posted, refused, no_room_ever, no_memory };

// Runs `post` with its k-th allocation failing (0: none), and says how it
// went.
template <class Post>
outcome attempt(long failing, Post post) {
  const routekit_test::failure_armed armed(failing);
  try {
    return post() ? outcome::posted : outcome::refused;
  } catch (const std::length_error&) {
    return outcome::no_room_ever;
  } catch (const std::bad_alloc&) {
    return outcome::no_memory;
  }
}

using queue = routekit::record_queue<record>;
constexpr std::size_t block = queue::records_per_block;

class queue_session {
 public:
  queue_session(reader& in, std::size_t capacity) : in_(in), capacity_(capacity) {
    q_.emplace(capacity);
  }

  void step() {
    const std::uint8_t op = in_.byte();
    switch (op % 8) {
      case 0:
      case 1:
        post_one(op / 8 % 4, 0);
        break;
      case 2:
        post_range(range_length(in_.byte()), 0);
        break;
      case 3:
      case 4:
        deliver(in_.byte());
        break;
      case 5:
        q_->close();
        closed_ = true;
        break;
      case 6:
        // The next post made with its k-th allocation failing.
        failing_ = 1 + in_.byte() % 4;
        break;
      default:
        if (op / 8 % 8 == 0) {
          // Destroyed with what it holds, and a fresh one in its place.
          q_.reset();
          FUZZ_CHECK(alive == 0);
          pending_.clear();
          closed_ = false;
          q_.emplace(capacity_);
        }
        break;
    }
    check();
  }

  void finish() {
    deliver(0);
    FUZZ_CHECK(pending_.empty());
    q_.reset();
    FUZZ_CHECK(alive == 0);
  }

 private:
  static std::size_t range_length(std::uint8_t b) {
    // Mostly short; now and then one that spans a block or two.
    return b % 4 == 3 ? 1 + (b / 4) * (2 * block + 3) / 63 : b % 6;
  }

  // The queue counts the record being delivered until its destination
  // returns; the model has taken it out already.
  bool full(std::size_t more) const { return pending_.size() + holding_ + more > capacity_; }

  // Posts one record the way `how` says, from outside a delivery (`inside`
  // 0) or from inside one.
  void post_one(unsigned how, int inside) {
    const int value = next_value_++;
    const bool refused = closed_ || (full(1) && (how == 3 || inside == 0));
    if (refused && !closed_ && how != 3 && inside == 0) {
      // A post on a full bounded queue from outside would wait for a
      // delivery that this thread would never make: try_post instead.
      how = 3;
    }
    const outcome result = attempt(take_failing(), [&] {
      const record r(value);
      switch (how) {
        case 0:
          return q_->post(r);
        case 1:
          return q_->post(record(value));
        case 2:
          return q_->emplace(value);
        default:
          return q_->try_post(r);
      }
    });
    if (result == outcome::no_memory) return;
    if (result == outcome::no_room_ever) {
      // Only a post from inside, on a full queue, may throw it.
      FUZZ_CHECK(inside != 0 && full(1) && !closed_ && how != 3);
      throw declined_loudly{};
    }
    const bool posted = result == outcome::posted;
    FUZZ_CHECK(posted == !(closed_ || (full(1) && how == 3)));
    if (posted) pending_.push_back({value, inside});
  }

  void post_range(std::size_t n, int inside) {
    std::vector<record> range;
    for (std::size_t i = 0; i != n; ++i) range.emplace_back(next_value_ + static_cast<int>(i));
    next_value_ += static_cast<int>(n);
    if (capacity_ != std::numeric_limits<std::size_t>::max() && inside == 0 && full(n) &&
        n <= capacity_ && !closed_) {
      return;  // would wait for a delivery this thread would never make
    }
    const outcome result =
        attempt(take_failing(), [&] { return q_->post(range.begin(), range.end()); });
    if (result == outcome::no_memory) return;
    if (result == outcome::no_room_ever) {
      FUZZ_CHECK(n > capacity_ || (inside != 0 && full(n) && !closed_));
      if (inside != 0) throw declined_loudly{};
      return;
    }
    const bool posted = result == outcome::posted;
    FUZZ_CHECK(n <= capacity_);
    FUZZ_CHECK(posted == !closed_);
    if (posted) {
      for (std::size_t i = 0; i != n; ++i) pending_.push_back({range[i].value, inside});
    }
  }

  long take_failing() { return std::exchange(failing_, 0); }

  // Delivers at most `limit` records (all when it reads 0), the input
  // saying what the destination does with each.
  void deliver(std::uint8_t limit) {
    const std::size_t max = limit == 0 ? SIZE_MAX : limit % 16;
    const std::size_t eligible = pending_.size();
    const int delivery = ++deliveries_;
    std::size_t routed = 0;
    bool thrown = false;
    try {
      routed = q_->deliver(
          [&](const record& r) {
            FUZZ_CHECK(!pending_.empty());
            FUZZ_CHECK(r.value == pending_.front().value);
            // Posted inside this very delivery: it must not come out in it.
            FUZZ_CHECK(pending_.front().posted_in != delivery);
            pending_.pop_front();
            ++taken_;
            const holding held(holding_);
            FUZZ_CHECK(taken_ <= eligible);
            const std::uint8_t what = in_.byte();
            switch (what % 8) {
              case 1:
                post_one(what / 8 % 4, delivery);
                break;
              case 2:
                post_range(range_length(what / 8), delivery);
                break;
              case 3:
                throw declined_loudly{};
              default:
                break;
            }
          },
          max);
    } catch (const declined_loudly&) {
      thrown = true;
    }
    if (!thrown) {
      FUZZ_CHECK(routed == taken_);
      FUZZ_CHECK(routed == std::min(max, eligible));
    }
    taken_ = 0;
  }

  void check() const {
    FUZZ_CHECK(q_->size() == pending_.size());
    FUZZ_CHECK(q_->empty() == pending_.empty());
    FUZZ_CHECK(q_->closed() == closed_);
    FUZZ_CHECK(alive == static_cast<long>(pending_.size()));
  }

  // Marks a record as being delivered while alive.
  struct holding {
    explicit holding(std::size_t& h) : count(h) { h = 1; }
    ~holding() { count = 0; }
    holding(const holding&) = delete;
    holding& operator=(const holding&) = delete;
    std::size_t& count;
  };

  struct pending {
    int value;
    int posted_in;  // the delivery it was posted inside, or 0
  };

  reader& in_;
  std::size_t capacity_;
  std::optional<queue> q_;
  std::deque<pending> pending_;
  bool closed_ = false;
  int next_value_ = 0;
  int deliveries_ = 0;
  std::size_t taken_ = 0;
  std::size_t holding_ = 0;
  long failing_ = 0;
};

}  // namespace

void fuzz_record_queue(const std::uint8_t* data, std::size_t size) {
  reader in(data, size);
  // The first byte picks the bound: none, or a few records, or a few blocks.
  const std::uint8_t bound = in.byte();
  const std::size_t capacity = bound % 3 == 0   ? std::numeric_limits<std::size_t>::max()
                               : bound % 3 == 1 ? 1 + bound / 3 % 8
                                                : block + bound / 3;
  {
    queue_session s(in, capacity);
    while (!in.done()) s.step();
    s.finish();
  }
  FUZZ_CHECK(alive == 0);
}
