// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_QUEUE_PRODUCER_HPP
#define ROUTEKIT_DETAIL_QUEUE_PRODUCER_HPP

// record_queue<T>::producer, defined apart from the queue it belongs to:
// <routekit/record_queue.hpp> includes this after the queue, and this
// includes the queue first, so that either may be included on its own.
#include <routekit/record_queue.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <concepts>
#include <type_traits>
#include <utility>

namespace routekit {

/// One of the threads posting to a queue, for queues that close when
/// their posting is done: the queue closes when the last of its
/// producers finishes, and not before.
///
/// A producer posts as the queue does (`post`, `emplace`, `try_post` and
/// ranges, each `[[nodiscard]]`), and finishes when it is destroyed or
/// `finish()` is called. A copy is another producer of the same queue;
/// a moved-from one is finished. Once a producer has finished, its posts
/// post nothing and return `false`.
///
/// **Nothing is lost.** Every post a producer made returned before it
/// finished, so once the queue is closed that way no post is under way
/// (unless the queue is also posted to directly): a delivery that begins
/// after `closed()` returned `true` routes everything the producers
/// posted. The usual loop, `while (!q.closed() || !q.empty()) { q.wait();
/// q.deliver(r); }`, ends with every record routed.
///
/// **Make them first.** The queue closes as soon as its count of
/// producers falls to zero, so make every producer before any of them can
/// finish: on the thread that starts the posting threads, then copy or
/// move one into each (a copy of a live producer never finds the queue
/// closed by its producers). A producer made after the last one finished
/// finds the queue closed: its posts return `false`.
///
/// A producer holds its queue by reference: it must finish before the
/// queue is destroyed. Each producer is used by one thread at a time;
/// different producers of one queue, and the queue itself, may be used
/// at once from any threads.
template <class T>
class record_queue<T>::producer {
 public:
  /// Another producer of `other`'s queue (finished if `other` is).
  producer(const producer& other) noexcept : queue_(other.queue_) {
    if (queue_ != nullptr) queue_->producers_.fetch_add(1, std::memory_order_relaxed);
  }
  /// Takes `other`'s place: `other` is finished, and the count the same.
  producer(producer&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
  /// Finishes this producer, then becomes another producer of `other`'s
  /// queue. The copy is made first, so assigning a producer of the same
  /// queue never closes it.
  producer& operator=(const producer& other) noexcept {
    if (this != &other) {
      producer copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  /// Finishes this producer, then takes `other`'s place.
  producer& operator=(producer&& other) noexcept {
    if (this != &other) {
      finish();
      queue_ = std::exchange(other.queue_, nullptr);
    }
    return *this;
  }
  /// Finishes this producer.
  ~producer() { finish(); }

  /// Finishes this producer: if it is the queue's last, closes the queue.
  /// Does nothing for a producer already finished.
  void finish() noexcept {
    // Release, so that the last producer's close comes after every post
    // of every producer; acquire for the last, which closes.
    record_queue* const q = std::exchange(queue_, nullptr);
    if (q != nullptr && q->producers_.fetch_sub(1, std::memory_order_acq_rel) == 1) q->close();
  }

  /// Whether this producer has finished.
  [[nodiscard]] bool finished() const noexcept { return queue_ == nullptr; }

  /// As the queue's `post(const T&)`; `false`, posting nothing, once this
  /// producer has finished. So are the posts below.
  [[nodiscard]] bool post(const T& record) { return queue_ != nullptr && queue_->post(record); }
  /// As the queue's `post(T&&)`.
  [[nodiscard]] bool post(T&& record) {
    return queue_ != nullptr && queue_->post(std::move(record));
  }
  /// As the queue's post of a `std::variant`'s alternative.
  template <class R>
  requires(!std::same_as<std::remove_cvref_t<R>, T>) [[nodiscard]] bool post(R&& record) {
    return queue_ != nullptr && queue_->post(std::forward<R>(record));
  }
  /// As the queue's `emplace`.
  template <class... Args>
  [[nodiscard]] bool emplace(Args&&... args) {
    return queue_ != nullptr && queue_->emplace(std::forward<Args>(args)...);
  }
  /// As the queue's `post(first, last)`.
  template <class Iterator>
  [[nodiscard]] bool post(Iterator first, Iterator last) {
    return queue_ != nullptr && queue_->post(first, last);
  }
  /// As the queue's `try_post(const T&)`.
  [[nodiscard]] bool try_post(const T& record) {
    return queue_ != nullptr && queue_->try_post(record);
  }
  /// As the queue's `try_post(T&&)`.
  [[nodiscard]] bool try_post(T&& record) {
    return queue_ != nullptr && queue_->try_post(std::move(record));
  }
  /// As the queue's `try_post` of a `std::variant`'s alternative.
  template <class R>
  requires(!std::same_as<std::remove_cvref_t<R>, T>) [[nodiscard]] bool try_post(R&& record) {
    return queue_ != nullptr && queue_->try_post(std::forward<R>(record));
  }

 private:
  friend class record_queue;
  explicit producer(record_queue& q) noexcept : queue_(&q) {
    q.producers_.fetch_add(1, std::memory_order_relaxed);
  }
  record_queue* queue_;
};

}  // namespace routekit

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_QUEUE_PRODUCER_HPP
