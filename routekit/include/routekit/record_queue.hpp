// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_RECORD_QUEUE_HPP
#define ROUTEKIT_RECORD_QUEUE_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include <routekit/detail/delivery_target.hpp>
#include <routekit/detail/queue_blocks.hpp>
#include <routekit/detail/queue_deliverer.hpp>
#include <routekit/detail/queue_posts.hpp>
#include <routekit/detail/queue_taking.hpp>
#include <routekit/detail/wake_signal.hpp>

/// @file
/// Records posted from any thread, delivered through a router on one.

namespace routekit {

/// Records posted from any number of threads, delivered oldest first through
/// a router (or any callable) on one thread at a time.
///
/// **Posting** (`post`, `emplace`, `try_post`, and `post(first, last)` for a
/// range) is safe from any thread at any time, destinations being delivered
/// included, and never waits for a delivery to finish routing: it takes no
/// lock that `deliver` holds while it routes. A post reserves its place with
/// one atomic operation (on an unbounded queue a fetch-add of the shared
/// tail, which never fails; on a bounded one a compare-exchange, which also
/// finds room) and builds the record there; a post that cannot be made
/// returns `false` when the queue is closed (it never throws for that).
///
/// **Order.** Records are delivered in the order their posts reserved their
/// places, which is consistent with the order the posts returned: records
/// posted by one thread come out in the order it posted them, and a post
/// that returned before another began is delivered first. A range is one
/// unit: no record of another post ever falls between its records.
///
/// **Delivering** (`deliver`) routes every record posted before the call
/// began, on the calling thread, and nothing posted later, so it always
/// ends. Two threads delivering from one queue at once, and a destination
/// calling `deliver` on the queue it is being delivered from, are misuse,
/// which every build detects and stops the program for, with one line (at
/// the cost of one exchange as `deliver` begins, nothing per record). A
/// post whose place was reserved before `deliver` began but whose records
/// are still being built makes `deliver` wait for them: the copies or
/// moves of its records (all of a range's), and, at a block's end, the
/// block that post is linking; or, if that thread was preempted meanwhile,
/// until it runs again.
///
/// **Inside a delivery** a destination may post to the queue (those records
/// go to the next `deliver`), close it, and change the router it is being
/// delivered through, under that router's rules: each record is a routing of
/// its own, so a change counts from the next record.
///
/// **Exceptions.** A destination that throws consumes its record: the record
/// is destroyed, the records after it stay queued in order, and the
/// exception reaches `deliver`'s caller. A post whose allocation or whose
/// record's constructor throws posts nothing (for a range: none of it) and
/// leaves every record in the queue as it was. On an unbounded queue, a
/// block that cannot be allocated leaves the places reserved since the last
/// block linked without storage: deliveries pass over them, and the posts
/// under way that reserved some reserve others, as they have not returned.
///
/// **Memory.** Records live in blocks of `records_per_block` (B) places,
/// allocated as the queue first needs them and reused once delivered, never
/// given back before the destructor: once the queue has held its most
/// records, posting and delivering allocate nothing. With P the most records
/// ever pending at once (posted or being posted, not yet delivered) and R
/// the longest range posted (1 without ranges), the queue holds at most
/// ⌈(P + R) / B⌉ + 2 blocks. P counts the places of posts that failed, too,
/// until a delivery passes them (those left without storage take none). A
/// default-constructed queue allocates nothing until its first post.
///
/// **Bound.** `record_queue(capacity)` holds at most `capacity` pending
/// records: `try_post` then returns `false` on a full queue, and `post`
/// waits for room (or for `close`, and then fails). A post that could never
/// find room throws `std::length_error` instead of waiting for ever: a range
/// longer than `capacity`, and a post on a full queue made by the thread that
/// is delivering from it (from inside a destination). Waits that no one can
/// end in other ways are the caller's to avoid: a thread that delivers,
/// posting to its own full queue between its deliveries; a record's
/// constructor that posts to a full queue it is being posted to, or
/// delivers from it.
///
/// **Waiting.** `wait`, `wait_for` and `wait_until` block, using no CPU,
/// until a record is pending or the queue is closed (or the place of a post
/// that failed is, which the next delivery passes over, routing nothing). A post pays one load of
/// a shared flag to find out whether anyone sleeps, and only the first post
/// after a thread fell asleep wakes it.
///
/// **Closing.** After `close()` returns, every post that begins fails, and
/// every thread waiting (for records, or for room to post) is woken; a post
/// already under way may still succeed. Records posted can still be
/// delivered. Every post's result is `[[nodiscard]]`: `false` means that
/// nothing was posted.
///
/// **Several producers.** Threads that post through `producer` handles
/// (`add_producer()`, then a copy for each thread) close the queue when
/// the last of them finishes, and lose nothing: every post a producer made
/// returned before it finished, so a delivery that begins once `closed()`
/// is `true` routes all of them. See `producer`.
///
/// **fork.** A child forked while no other thread of the parent posts to,
/// delivers from or waits on the queue has a copy of it that works. A
/// child forked while another thread does must not use the queue, nor
/// destroy it: that thread's post, delivery or wait stands half done in
/// the child's copy (a place reserved and never published, a lock held),
/// and no thread of the child will finish it, so a delivery there would
/// wait for ever. Such a child may only leave the queue alone, as POSIX
/// has it leave everything a thread of the parent was changing.
///
/// The queue is neither copyable nor movable: the threads that post to it
/// hold it by reference. Its destructor destroys every record not delivered,
/// once each; no thread may use the queue meanwhile.
///
/// Example:
///
///     routekit::record_queue<key_event> input;
///     // Any thread:
///     if (!input.post(key_event{'q'})) return;  // closed: posted nothing
///     // The main loop, between frames:
///     input.wait_for(std::chrono::milliseconds(16));
///     input.deliver(handlers);  // a routekit::router<key_event>
template <class T>
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): the sides on lines of their own
class record_queue {
  static_assert(std::is_object_v<T> && !std::is_const_v<T> && !std::is_volatile_v<T> &&
                    !std::is_array_v<T> && std::is_nothrow_destructible_v<T>,
                "routekit::record_queue<T> holds records of a non-const object type T whose "
                "destructor does not throw");

  // The storage: detail/queue_blocks.hpp.
  using place = detail::queue_blocks::place<T>;
  using block = detail::queue_blocks::block<T>;
  using reservation = detail::queue_blocks::reservation<T>;
  static constexpr unsigned char vacant = detail::queue_blocks::vacant;
  static constexpr unsigned char filled = detail::queue_blocks::filled;
  static constexpr unsigned char voided = detail::queue_blocks::voided;
  // Where the tests may hold a thread about to sleep (detail/queue_blocks.hpp).
  static constexpr auto falling_asleep = [] { detail::queue_blocks::points<T>::falling_asleep(); };

 public:
  /// How many records one block of the queue's storage holds.
  static constexpr std::size_t records_per_block = block::size;

  /// An unbounded queue. Allocates nothing.
  record_queue() noexcept = default;

  /// A queue that holds at most `capacity` pending records (at least 1).
  /// Allocates nothing.
  explicit record_queue(std::size_t capacity) noexcept
      : capacity_(std::max<std::size_t>(capacity, 1)) {}

  record_queue(const record_queue&) = delete;
  record_queue& operator=(const record_queue&) = delete;

  /// Destroys every record not delivered, once each, and frees the storage.
  /// No thread may post, deliver or wait meanwhile.
  ~record_queue() {
    // The blocks from the delivery's on, in index order (gaps hold none).
    const std::uint64_t end = tail_.load(std::memory_order_acquire);
    for (block* b = chain_.first; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      const std::uint64_t base = b->base.load(std::memory_order_relaxed);
      const std::uint64_t to = std::min<std::uint64_t>(base + records_per_block, end);
      for (std::uint64_t i = std::max(base, head_index_); i < to; ++i) {
        place& p = b->places[i - base];
        if (p.state.load(std::memory_order_acquire) == filled) p.record().~T();
      }
    }
    chain_.free_all();
  }

  /// Posts a copy of `record`. Returns `false`, posting nothing, when the
  /// queue is closed; on a full bounded queue, waits for room first.
  [[nodiscard]] bool post(const T& record) { return post_one(wait_for_room, record); }

  /// Posts `record`, moved. As `post(const T&)`.
  [[nodiscard]] bool post(T&& record) { return post_one(wait_for_room, std::move(record)); }

  /// When `T` is a `std::variant`, posts one of its alternatives (a type
  /// that appears once among them), copied or moved into a `T` that holds
  /// it; as `post(const T&)`. Anything else is refused at compile time:
  /// build the record with `emplace`, or convert it yourself.
  template <class R>
  requires(!std::same_as<std::remove_cvref_t<R>, T>) [[nodiscard]] bool post(R&& record) {
    return post_one(wait_for_room, std::forward<R>(record));
  }

  /// Posts a `T` built in place from `args`. As `post(const T&)`.
  template <class... Args>
  [[nodiscard]] bool emplace(Args&&... args) {
    static_assert(std::constructible_from<T, Args...>,
                  "routekit::record_queue<T>::emplace takes arguments that a T is built from");
    if constexpr (std::constructible_from<T, Args...>) {
      return put(1, wait_for_room,
                 [&](place* p) { new (p->storage) T(std::forward<Args>(args)...); });
    } else {
      return false;
    }
  }

  /// Posts copies of the records of `[first, last)` as one unit: no record
  /// of another post falls between them, and they are posted all or none.
  /// On a bounded queue, waits until there is room for all of them, and
  /// throws `std::length_error` when there are more than `capacity()`.
  template <class Iterator>
  [[nodiscard]] bool post(Iterator first, Iterator last) {
    static_assert(std::forward_iterator<Iterator> &&
                      std::same_as<std::remove_cvref_t<std::iter_reference_t<Iterator>>, T>,
                  "routekit::record_queue<T>::post(first, last) takes forward iterators over T");
    if constexpr (std::forward_iterator<Iterator>) {
      const auto n = static_cast<std::size_t>(std::distance(first, last));
      if (n > capacity_) {
        detail::queue_length_error(
            "routekit::record_queue: a range longer than the queue's capacity");
      }
      return put(n, wait_for_room, [&](place* p) { new (p->storage) T(*first++); });
    } else {
      return false;
    }
  }

  /// Posts a copy of `record` if there is room: returns `false`, posting
  /// nothing, when the queue is full or closed. Never waits.
  [[nodiscard]] bool try_post(const T& record) { return post_one(fail_when_full, record); }

  /// Posts `record`, moved, if there is room. As `try_post(const T&)`; a
  /// record not posted is left as it was.
  [[nodiscard]] bool try_post(T&& record) { return post_one(fail_when_full, std::move(record)); }

  /// One of a `std::variant`'s alternatives, if there is room; as
  /// `try_post(const T&)` and `post` of an alternative.
  template <class R>
  requires(!std::same_as<std::remove_cvref_t<R>, T>) [[nodiscard]] bool try_post(R&& record) {
    return post_one(fail_when_full, std::forward<R>(record));
  }

  class producer;  // detail/queue_producer.hpp

  /// A producer of this queue: a handle that posts to it and, when the
  /// last of the queue's producers finishes, closes it. See `producer`.
  [[nodiscard]] producer add_producer() noexcept { return producer(*this); }

  /// Routes every record posted before the call began, oldest first, through
  /// `r`, and returns how many it routed. Each record is destroyed once it
  /// has been routed.
  ///
  /// `r` is a `router<T, Order>` or a `shared_router<T, Order>`, which see
  /// each record as a `const T&`; or a callable, handed each record as the
  /// first of these it accepts: a `const T&`; a `T&`, the record lent to
  /// it; a `T&&`, the record moved into it (a parameter taken by value is
  /// built from it), what is left of it destroyed afterwards. So every
  /// callable that accepts a `const T&` gets one, generic and overloaded
  /// ones too: a generic callable that means to move the record must take
  /// a `T&&` by name. A `record_queue<std::unique_ptr<X>>` hands each
  /// pointer over once to a callable taking a `std::unique_ptr<X>`.
  template <class Router>
  std::size_t deliver(Router&& r) {
    return deliver(std::forward<Router>(r), std::numeric_limits<std::size_t>::max());
  }

  /// As `deliver(r)`, routing at most `max` records; the rest stay queued,
  /// in order, ahead of everything posted later.
  template <class Router>
  std::size_t deliver(Router&& r, std::size_t max) {
    static_assert(detail::delivers<Router, T>,
                  "routekit::record_queue<T>::deliver takes a router<T>, a shared_router<T>, or a "
                  "callable taking a const T&, a T& or a T&&");
    if constexpr (detail::delivers<Router, T>) {
      const detail::queue_deliverer::scope scope(deliverer_);
      const std::uint64_t end = tail_.load(std::memory_order_acquire);
      std::size_t routed = 0;
      // The head's index is kept in a register here, and stored back as each
      // record is consumed (a destination may look at the queue).
      for (std::uint64_t head = head_index_; head < end && routed != max; ++head) {
        if (head - head_base_ >= records_per_block) [[unlikely]] {
          // A gap may take the head to its end, which may lie beyond `end`.
          head = next_block(head, end);
          if (head >= end) break;
        }
        place& p = head_block_->places[head - head_base_];
        unsigned char state = p.state.load(std::memory_order_acquire);
        if (state == vacant) [[unlikely]] {
          state = await(p);
        }
        if (state == voided) [[unlikely]] {
          p.state.store(vacant, std::memory_order_relaxed);
          voided_.fetch_sub(1, std::memory_order_relaxed);
          advance_to(head + 1);
          continue;
        }
        const consumption consumed(*this, p, head + 1);
        detail::deliver_to(r, p.record());
        ++routed;
      }
      return routed;
    } else {
      return 0;
    }
  }

  /// Blocks until a record is pending or the queue is closed.
  void wait() {
    if (ready()) return;
    std::unique_lock lock(waiting_);
    records_posted_.sleep(lock, pending(), falling_asleep);
  }

  /// Blocks until a record is pending, the queue is closed, or `timeout`
  /// has passed (measured on `std::chrono::steady_clock`). Returns `false`
  /// on the timeout. A timeout longer than the clock has left, such as
  /// `std::chrono::hours::max()`, waits as `wait()` does.
  template <class Rep, class Period>
  bool wait_for(const std::chrono::duration<Rep, Period>& timeout) {
    if (ready()) return true;
    std::unique_lock lock(waiting_);
    return records_posted_.sleep_until(lock, detail::steady_deadline(timeout), pending(),
                                       falling_asleep);
  }

  /// Blocks until a record is pending, the queue is closed, or `deadline`
  /// has come. Returns `false` on the deadline.
  template <class Clock, class Duration>
  bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    if (ready()) return true;
    std::unique_lock lock(waiting_);
    return records_posted_.sleep_until(lock, deadline, pending(), falling_asleep);
  }

  /// Makes every later post fail and wakes every waiting thread. Records
  /// already posted can still be delivered.
  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    { const std::lock_guard lock(waiting_); }
    records_posted_.wake_all();
    room_made_.wake_all();
  }

  /// Whether `close()` has been called.
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  /// How many records are pending: posted, or being posted, and not yet
  /// delivered. Exact only when no other thread posts or delivers meanwhile.
  std::size_t size() const noexcept {
    const std::uint64_t taken =
        head_.load(std::memory_order_acquire) + voided_.load(std::memory_order_relaxed);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(tail - std::min(taken, tail));
  }

  /// Whether no record is pending. As exact as `size()`.
  bool empty() const noexcept { return size() == 0; }

  /// The most records the queue holds pending; the largest `std::size_t`
  /// for an unbounded queue.
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  // What a post does when the queue is full.
  enum full_policy : bool { fail_when_full, wait_for_room };

  // Posts `record`, a T or one of its variant's alternatives, copied or
  // moved into its place; anything else is refused with one message.
  template <class R>
  bool post_one(full_policy when_full, R&& record) {
    using record_type = std::remove_cvref_t<R>;
    if constexpr (std::same_as<record_type, T>) {
      return put(1, when_full, [&](place* p) { new (p->storage) T(std::forward<R>(record)); });
    } else if constexpr (detail::posts<T, R>()) {
      return put(1, when_full, [&](place* p) {
        new (p->storage) T(std::in_place_type<record_type>, std::forward<R>(record));
      });
    } else {
      return false;
    }
  }

  // Destroys the record at the head and moves past it, however its routing
  // ends: a destination that throws consumes the record.
  struct consumption {
    consumption(record_queue& q, place& p, std::uint64_t next) noexcept
        : queue(q), at(p), after(next) {}
    ~consumption() {
      at.record().~T();
      at.state.store(vacant, std::memory_order_relaxed);
      queue.advance_to(after);
    }
    consumption(const consumption&) = delete;
    consumption& operator=(const consumption&) = delete;
    record_queue& queue;
    place& at;
    std::uint64_t after;
  };

  // Publishes one reserved place when it ends: filled once its record has
  // been built, voided if the record's constructor threw.
  struct one_publication {
    one_publication(record_queue& q, place& p) noexcept : queue(q), at(p) {}
    ~one_publication() {
      if (built) [[likely]] {
        at.state.store(filled, std::memory_order_release);
      } else {
        void_it();
      }
    }
    [[gnu::noinline]] void void_it() {
      queue.voided_.fetch_add(1, std::memory_order_seq_cst);
      at.state.store(voided, std::memory_order_release);
      queue.room_freed();
    }
    one_publication(const one_publication&) = delete;
    one_publication& operator=(const one_publication&) = delete;
    record_queue& queue;
    place& at;
    bool built = false;
  };

  // Publishes a reservation's places as `state` when it ends; filled only
  // once every record has been built. If a record's constructor throws,
  // the records already built are destroyed and the places voided, so that
  // the post leaves nothing behind and the delivery skips them.
  struct publication {
    publication(record_queue& q, reservation r, std::size_t n) noexcept
        : queue(q), at(r), count(n) {}
    ~publication() {
      const unsigned char state = built == count ? filled : voided;
      if (state == voided) {
        // The copies go before their room is given back (voided_ counts as
        // room), so that a bounded queue never holds more than its bound.
        block* b = at.in;
        std::uint64_t base = b->base.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i != built; ++i)
          detail::queue_blocks::place_of(b, base, at.first + i).record().~T();
        queue.voided_.fetch_add(count, std::memory_order_seq_cst);
      }
      detail::queue_blocks::publish(at, count, state);
      if (state == voided) queue.room_freed();
    }
    publication(const publication&) = delete;
    publication& operator=(const publication&) = delete;
    record_queue& queue;
    reservation at;
    std::size_t count;
    std::size_t built = 0;
  };

  // Reserves n places, builds the records with build(place*), once per
  // place in order, and publishes them. Returns false when nothing was
  // posted because the queue is closed (or full, under fail_when_full).
  template <class Build>
  bool put(std::size_t n, full_policy when_full, Build build) {
    if (n == 0) return !closed();
    const reservation r = reserve(n, when_full);
    if (r.in == nullptr) return false;
    if (n == 1) {
      place& p = r.in->places[r.first - r.in->base.load(std::memory_order_relaxed)];
      one_publication published(*this, p);
      build(&p);
      published.built = true;
    } else {
      publication published(*this, r, n);
      block* b = r.in;
      std::uint64_t base = b->base.load(std::memory_order_relaxed);
      for (; published.built != n; ++published.built) {
        build(&detail::queue_blocks::place_of(b, base, r.first + published.built));
      }
    }
    if (records_posted_.awaited()) records_posted_.wake(waiting_);
    return true;
  }

  bool full(std::uint64_t tail, std::size_t n) const noexcept {
    if (capacity_ == unbounded) return false;
    // `tail` may have been read before places were delivered or voided:
    // clamped, as size() does, so that an old tail never looks full.
    const std::uint64_t taken =
        head_.load(std::memory_order_seq_cst) + voided_.load(std::memory_order_seq_cst);
    return tail + n - std::min(taken, tail) > capacity_;
  }

  // Reserves n consecutive places, or returns false when the queue is
  // closed (or full, under fail_when_full). An unbounded queue's way is
  // take's. A bounded queue's, which must find room before it reserves, is
  // without a lock while the blocks the places need are linked already; the
  // lock only to link more, or when the block remembered last has been
  // recycled.
  //
  // A bounded reservation is a successful compare-exchange of the tail from t to
  // t + n. The blocks were found holding t.. before it; they cannot have
  // been recycled in between, since a block is recycled only once the
  // delivery has passed all its indices, which needs the tail beyond them,
  // and the tail was still t. So they hold the places until the delivery
  // passes them, which needs this post to publish them first. A base or a
  // link read from a block of an older or a newer lap (through a stale
  // hint) only ever leads to a failed compare-exchange; bases grow along
  // every walk, so walks end; and blocks are freed only by the destructor,
  // so reading one that was recycled is safe. The acquire of a block's
  // base pairs with chain::relink's release: it orders the delivery's destruction
  // of the records the block held in its previous lap before the records
  // built there now.
  [[gnu::always_inline]] reservation reserve(std::size_t n, full_policy when_full) {
    if (capacity_ == unbounded) [[likely]] {
      return take(n);
    }
    block* const hint = hint_.load(std::memory_order_acquire);
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (hint != nullptr && !closed_.load(std::memory_order_acquire) && !full(tail, n)) [[likely]] {
      const std::uint64_t base = hint->base.load(std::memory_order_acquire);
      const std::uint64_t offset = tail - base;
      if (offset < records_per_block && n <= records_per_block - offset &&
          tail_.compare_exchange_strong(tail, tail + n, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) [[likely]] {
        return {hint, tail};
      }
    }
    return reserve_beyond(n, when_full);
  }

  // An unbounded queue's reservation: one fetch-add of the tail takes the
  // n indices, which orders the post against every other at once (where a
  // compare-exchange would have to read the tail first, and may fail), and
  // the places for them are found afterwards: in the remembered block, or
  // through the links, or under the blocks' lock, which links blocks for
  // them. Indices that fell in a gap (detail/queue_taking.hpp) hold no
  // places: the post then takes others.
  //
  // The indices taken are this post's alone until it publishes them, so a
  // block whose base, read now, says it holds one of them is the block
  // that does: it cannot be recycled before the delivery passes them, and
  // a base read from an older lap never names an index not yet delivered.
  [[gnu::always_inline]] reservation take(std::size_t n) {
    if (closed_.load(std::memory_order_acquire)) [[unlikely]] {
      return {};
    }
    block* const hint = hint_.load(std::memory_order_acquire);
    const std::uint64_t first = tail_.fetch_add(n, std::memory_order_seq_cst);
    if (hint != nullptr) [[likely]] {
      // Written so that, for a single record (n known), it is one test.
      const std::uint64_t offset = first - hint->base.load(std::memory_order_acquire);
      if (n <= records_per_block && offset <= records_per_block - n) [[likely]] {
        return {hint, first};
      }
    }
    return take_beyond(hint, first, n);
  }

  // take's way when the remembered block does not hold all the places
  // (detail/queue_taking.hpp).
  [[gnu::noinline]] reservation take_beyond(block* hint, std::uint64_t first, std::size_t n) {
    return detail::queue_blocks::taker<T>(tail_, hint_, closed_, voided_, blocks_, chain_)
        .take_beyond(hint, first, n);
  }

  // reserve's way when the places are not all in the remembered block, or
  // another post took the tail first, or the queue is closed or full.
  [[gnu::noinline]] reservation reserve_beyond(std::size_t n, full_policy when_full) {
    block* const hint = hint_.load(std::memory_order_acquire);
    block* b = hint;
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return {};
      if (full(tail, n)) {
        if (when_full == fail_when_full) return {};
        if (!wait_for_room_to(n)) return {};
        tail = tail_.load(std::memory_order_relaxed);
        continue;
      }
      b = b == nullptr ? nullptr : detail::queue_blocks::block_of(b, tail);
      if (b == nullptr || !detail::queue_blocks::covers(b, tail + n))
        return reserve_linking(n, when_full);
      if (tail_.compare_exchange_weak(tail, tail + n, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
        // Only over the hint this post began from, so that a post slower to
        // get here seldom takes the hint back to an older block (a lap later
        // the same block may pass the compare; every use checks it anyway).
        block* expected = hint;
        if (b != hint) hint_.compare_exchange_strong(expected, b, std::memory_order_release);
        return {b, tail};
      }
    }
  }

  // reserve's way under the blocks' lock: links the new blocks the
  // reservation needs, then reserves. An allocation that fails leaves
  // nothing reserved, and no block linked.
  reservation reserve_linking(std::size_t n, full_policy when_full) {
    std::unique_lock lock(blocks_);
    for (;;) {
      std::uint64_t tail = tail_.load(std::memory_order_acquire);
      if (closed_.load(std::memory_order_acquire)) return {};
      if (full(tail, n)) {
        if (when_full == fail_when_full) return {};
        lock.unlock();
        return reserve_beyond(n, when_full);
      }
      block* const held = chain_.holder_of(tail);
      block* const before = chain_.last;
      chain_.link_through(tail + n);
      block* const b = held != nullptr ? held : chain_.linked_holder_of(before, tail);
      if (tail_.compare_exchange_strong(tail, tail + n, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
        hint_.store(b, std::memory_order_release);
        return {b, tail};
      }
    }
  }

  // Waits, on a full bounded queue, until n more records fit or the queue
  // is closed. Returns false when closed. The delivering thread itself
  // would wait for ever: it throws instead.
  bool wait_for_room_to(std::size_t n) {
    if (deliverer_.is_this_thread()) {
      detail::queue_length_error(
          "routekit::record_queue: a post on a full queue from the thread delivering from it");
    }
    const auto room = [&] {
      return closed_.load(std::memory_order_seq_cst) ||
             !full(tail_.load(std::memory_order_seq_cst), n);
    };
    std::unique_lock lock(waiting_);
    room_made_.sleep(lock, room, falling_asleep);
    return !closed_.load(std::memory_order_relaxed);
  }

  // ready(), for a sleep.
  auto pending() const noexcept {
    return [this] { return ready(); };
  }

  bool ready() const noexcept {
    return tail_.load(std::memory_order_seq_cst) != head_.load(std::memory_order_acquire) ||
           closed_.load(std::memory_order_seq_cst);
  }

  // Moves the delivery on from the block it has passed (none, on the first
  // delivery) to the block that holds `head`, and recycles the block
  // passed. Passes over a gap (detail/queue_taking.hpp): returns the head
  // then at the gap's end, which may be `end` or beyond. Waits while the block is
  // not linked yet: the post that took its first index, below `end`, is
  // linking it (on a bounded queue it is linked already).
  [[gnu::noinline]] std::uint64_t next_block(std::uint64_t head, std::uint64_t end) {
    for (int round = 0;; ++round) {
      {
        const std::lock_guard lock(blocks_);
        block* const next = head_block_ == nullptr
                                ? chain_.first
                                : head_block_->next.load(std::memory_order_acquire);
        if (next != nullptr) {
          if (head_block_ != nullptr) {
            chain_.first = next;
            // Linked again at once after the last, so that posts find room
            // ahead and seldom take the lock to link a block.
            chain_.relink(head_block_);
          }
          head_block_ = next;
          head_base_ = next->base.load(std::memory_order_relaxed);
          return head_base_ > head ? pass_gap(head, head_base_) : head;
        }
        // No block yet after the last: the indices up to a gap's end are
        // no post's.
        if (chain_.gap_end > head) {
          head = pass_gap(head, chain_.gap_end);
          if (head >= end) return head;
          continue;
        }
      }
      back_off(round, 16, [this] {
        return head_block_ != nullptr &&
               head_block_->next.load(std::memory_order_acquire) != nullptr;
      });
    }
  }

  // Moves the head from `head` over a gap to `to`, its end.
  std::uint64_t pass_gap(std::uint64_t head, std::uint64_t to) {
    voided_.fetch_sub(to - head, std::memory_order_relaxed);
    advance_to(to);
    return to;
  }

  // A failed post's places are room again at once (they count neither in
  // size() nor against the bound): posts waiting for room must hear of it,
  // as no delivery may come to wake them. voided_ is raised, and the flag
  // read, in sequentially consistent order, against the waiting post's
  // flag set and voided_ read.
  void room_freed() {
    if (capacity_ != unbounded && room_made_.awaited()) room_made_.wake(waiting_);
  }

  // Moves the head to `next`, past one place, and tells posts waiting for
  // room.
  void advance_to(std::uint64_t next) {
    head_index_ = next;
    if (capacity_ == unbounded) [[likely]] {
      head_.store(next, std::memory_order_release);
    } else {
      head_.store(next, std::memory_order_seq_cst);
      if (room_made_.awaited()) room_made_.wake(waiting_);
    }
  }

  // Waits for a post under way to publish the place it reserved: a copy
  // or a move away, unless its thread was preempted. Spins a little, yields
  // a little, then sleeps in short naps, so that on a busy machine the
  // posting thread gets the core. A later post usually ends a nap early,
  // but not always: the place is published with a release store, not in
  // sequentially consistent order against the nap's flag, which would cost
  // every post a full fence; so a nap may last its whole 50 µs.
  [[gnu::noinline]] unsigned char await(place& p) {
    for (int round = 0;; ++round) {
      const unsigned char state = p.state.load(std::memory_order_acquire);
      if (state != vacant) return state;
      back_off(round, 64, [&p] { return p.state.load(std::memory_order_acquire) != vacant; });
    }
  }

  // Round `round` of waiting for a post under way: nothing for the first
  // `spins` rounds, a yield for each of the 16 after, then a nap of up to
  // 50 µs, which a post ends early once `ready` holds.
  template <class Ready>
  void back_off(int round, int spins, Ready ready) {
    if (round < spins) return;
    if (round < spins + 16) {
      std::this_thread::yield();
      return;
    }
    std::unique_lock lock(waiting_);
    records_posted_.nap(lock, std::chrono::microseconds(50), ready);
  }

  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  // Posts' side: the next index to reserve, and a block near it.
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  std::atomic<block*> hint_{nullptr};

  // The delivery's side: its head, as only it sees it, and as it publishes
  // it for the bound and for size().
  // Before the first delivery head_block_ is null, and head_base_ such that
  // the head is at its block's end, so that the delivery looks for the
  // first block where it looks for the next.
  alignas(64) std::uint64_t head_index_ = 0;
  block* head_block_ = nullptr;
  std::uint64_t head_base_ = 0 - std::uint64_t{records_per_block};
  std::atomic<std::uint64_t> head_{0};
  // Places of posts that failed, not yet passed by the delivery: they count
  // neither in size() nor against the bound.
  std::atomic<std::uint64_t> voided_{0};
  detail::queue_deliverer deliverer_;

  // Read by every post, written rarely.
  alignas(64) std::size_t capacity_ = unbounded;
  std::atomic<bool> closed_{false};
  // Threads waiting for records, and posts waiting for room, sleep on
  // these, holding waiting_ (detail/wake_signal.hpp); a post reads the
  // first's flag, and a delivery on a bounded queue the second's.
  std::mutex waiting_;
  detail::wake_signal records_posted_;
  detail::wake_signal room_made_;

  // Producers not finished; the last to finish closes the queue. Kept
  // off the lines above: placed after closed_, it moved the sleepers' flag,
  // which every post reads, onto the line of their condition variable,
  // which a sleeping delivery writes.
  std::atomic<std::size_t> producers_{0};

  // The blocks, from the delivery's to the last, and the gap after them;
  // the ones the delivery has passed are linked again after the last.
  // Changed under blocks_.
  std::mutex blocks_;
  detail::queue_blocks::chain<T> chain_;
};

}  // namespace routekit

#include <routekit/detail/queue_producer.hpp>

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_RECORD_QUEUE_HPP
