// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_QUEUE_DELIVERER_HPP
#define ROUTEKIT_DETAIL_QUEUE_DELIVERER_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace routekit::detail {

// Stops the program with one line on standard error: a record_queue
// misused in a way that cannot be answered otherwise.
[[noreturn]] inline void queue_misuse(const char* what) noexcept {
  std::fputs(what, stderr);
  std::abort();
}

// The thread delivering from a record_queue, if any. One delivers at a
// time, and a destination must not deliver from the queue it is being
// delivered from: every build stops the program for either, since either
// would otherwise hang or corrupt the queue. That costs one exchange when
// a delivery begins, nothing per record. A post on a full bounded queue
// asks whether it is made by the delivering thread, which would wait for
// itself.
class queue_deliverer {
 public:
  // Notes the calling thread as the deliverer for the scope's life.
  class scope {
   public:
    explicit scope(queue_deliverer& d) noexcept : of_(d) {
      const std::thread::id me = std::this_thread::get_id();
      const std::thread::id before = of_.who_.exchange(me, std::memory_order_acq_rel);
      if (before != std::thread::id{}) [[unlikely]] {
        queue_misuse(before == me
                         ? "routekit: record_queue::deliver called from inside a "
                           "delivery of the same queue\n"
                         : "routekit: two threads deliver from one record_queue at once\n");
      }
    }
    ~scope() { of_.who_.store(std::thread::id{}, std::memory_order_release); }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

   private:
    queue_deliverer& of_;
  };

  // Whether the calling thread is delivering.
  bool is_this_thread() const noexcept {
    return who_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::atomic<std::thread::id> who_{};
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_QUEUE_DELIVERER_HPP
