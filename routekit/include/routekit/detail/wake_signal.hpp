// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_WAKE_SIGNAL_HPP
#define ROUTEKIT_DETAIL_WAKE_SIGNAL_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace routekit::detail {

// The steady clock's time `timeout` from now; its latest time when the
// clock has less than that left, as for the longest timeouts. Compared as
// floating point, which no duration overflows: converting a huge timeout
// to the clock's ticks would wrap, and time out at once.
template <class Rep, class Period>
std::chrono::steady_clock::time_point steady_deadline(
    const std::chrono::duration<Rep, Period>& timeout) {
  using clock = std::chrono::steady_clock;
  const clock::time_point now = clock::now();
  const std::chrono::duration<long double> left = clock::time_point::max() - now;
  return std::chrono::duration<long double>(timeout) >= left
             ? clock::time_point::max()
             : now + std::chrono::ceil<clock::duration>(timeout);
}

// Threads that sleep until what they look for comes true, and the events
// that may make it true, which wake them; what a record_queue's waits for
// records and for room are made of. The signals of one queue share one
// mutex, which the sleepers hold and an event takes only to wake them: an
// event that finds nobody asleep pays one load.
//
// A sleeper sets the signal's flag before its last look, and an event
// reads the flag after making its change, both sequentially consistent:
// either the look sees the change, or the event sees the flag and wakes
// the sleeper. The first event to find the flag set clears it and wakes
// them all, so a stream of events makes one wake, not one each. Taking the
// mutex orders the wake after a sleeper's last look or before it: it
// either sees the change or is asleep.
class wake_signal {
  // What a sleep does before it sleeps, unless told otherwise.
  struct nothing {
    void operator()() const noexcept {}
  };

 public:
  // Sleeps, holding `lock` on the shared mutex, until `ready()`; the
  // _until form returns false on the deadline, as
  // std::condition_variable's does. `falling_asleep()` is called after
  // each last look in vain, just before the sleep.
  template <class Ready, class Then = nothing>
  void sleep(std::unique_lock<std::mutex>& lock, Ready ready, Then falling_asleep = {}) {
    woken_.wait(lock, [&] { return looked(ready, falling_asleep); });
  }
  template <class Clock, class Duration, class Ready, class Then = nothing>
  bool sleep_until(std::unique_lock<std::mutex>& lock,
                   const std::chrono::time_point<Clock, Duration>& deadline, Ready ready,
                   Then falling_asleep = {}) {
    return woken_.wait_until(lock, deadline, [&] { return looked(ready, falling_asleep); });
  }

  // Sleeps at most `nap`, flagged, unless `ready()`: for a change that is
  // not published in sequentially consistent order against the flag, so
  // that its event may miss the sleeper and the nap then lasts its whole.
  template <class Rep, class Period, class Ready>
  void nap(std::unique_lock<std::mutex>& lock, const std::chrono::duration<Rep, Period>& nap,
           Ready ready) {
    flag_.store(true, std::memory_order_seq_cst);
    woken_.wait_for(lock, nap, ready);
  }

  // Whether a thread may be asleep: what an event reads after its change.
  bool awaited() const noexcept { return flag_.load(std::memory_order_seq_cst); }

  // An event: wakes the sleepers, if any set the flag.
  void wake(std::mutex& shared) {
    if (!flag_.exchange(false, std::memory_order_seq_cst)) return;
    { const std::lock_guard lock(shared); }
    woken_.notify_all();
  }

  // Wakes every sleeper, flagged or not; the caller has taken and let go
  // of the shared mutex since its change.
  void wake_all() noexcept { woken_.notify_all(); }

 private:
  template <class Ready, class Then>
  bool looked(Ready& ready, Then& falling_asleep) {
    if (ready()) return true;
    flag_.store(true, std::memory_order_seq_cst);
    if (ready()) return true;
    falling_asleep();
    return false;
  }

  std::atomic<bool> flag_{false};
  std::condition_variable woken_;
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_WAKE_SIGNAL_HPP
