// SPDX-License-Identifier: MIT
// Store buffering, as a thread falling asleep on a record_queue and a post
// meet. The sleeper sets its signal's flag (a store) and looks once more
// for a record (a load of the tail); the post takes its place (a
// fetch-add of the tail) and then reads the flag (a load). At least one of
// them must see the other's store: otherwise the sleeper sleeps although a
// record is pending, and the post, finding nobody asleep, wakes nobody.
// The post's fetch-add is a full fence on every processor; the sleeper's
// side is ordered only by its flag's store being sequentially consistent.
// Stored relaxed, the flag may wait in the sleeper's store buffer while
// its look runs, as this machine's processors allow.
//
// Two threads play the pair many times with the library's own signal
// (detail::wake_signal): the sleeper looks through sleep_until with a
// deadline already past, which sets the flag and looks as a real sleep
// does, but returns rather than sleeps. As the shared router's litmus
// test does (epochs_litmus_test.cpp), the threads are pinned to two CPUs,
// the sleeper's flag is made to wait behind a store to a line flushed
// from the caches, and the post's delay follows what the last round saw,
// so that rounds stay where the two stores are in flight at once. With
// the flag stored relaxed, thousands of the 20,000 rounds missed both in
// every run on two CPUs, in the optimised builds (the default workflow's);
// on one CPU the two never run at once, and at -O0 the store and the look
// lie too far apart, so the test can see nothing there. Bounded by rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <routekit/detail/wake_signal.hpp>
#include <thread>
#include <vector>

#include "litmus.hpp"
#include "sanitized.hpp"

namespace {

using namespace routekit_test::litmus;

TEST(WakeLitmus, AFallingAsleepAndAPostNeverBothGoUnseen) {
  // The sanitizers slow the lockstep down: fewer rounds there.
  constexpr int rounds = routekit_test::sanitized ? 4000 : 20000;
  routekit::detail::wake_signal signal;
  std::mutex waiting;
  own_line<std::uint64_t> tail;  // the queue's tail: one post a round
  std::vector<char> sleeper_saw(rounds + 1);
  std::vector<char> post_saw(rounds + 1);
  own_line<int> ready;
  own_line<int> started;
  own_line<int> posted;
  own_line<int> evicted;
  int sleeper_delay = 0;

  const std::vector<int> cpus = allowed_cpus();
  const bool apart = cpus.size() >= 2;
  std::atomic<int> pinned{0};

  std::thread sleeper([&] {
    if (apart && pin_to(cpus[0])) pinned.fetch_add(1);
    const std::chrono::steady_clock::time_point past{};  // long gone
    for (int round = 1; round <= rounds; ++round) {
      std::unique_lock lock(waiting);
      ready.value.store(round, std::memory_order_release);
      wait_until(started.value, round);
      evict(&evicted);
      spin(sleeper_delay);
      evicted.value.store(round, std::memory_order_relaxed);
      // What the looks before the sleep saw: the first before the flag is
      // set, the second after it, and one more after the deadline.
      int looks = 0;
      bool saw = false;
      static_cast<void>(signal.sleep_until(lock, past, [&] {
        const bool pending =
            tail.value.load(std::memory_order_seq_cst) >= static_cast<std::uint64_t>(round);
        if (++looks <= 2) saw = pending;
        return pending;
      }));
      sleeper_saw[static_cast<std::size_t>(round)] = saw ? 1 : 0;
      wait_until(posted.value, round);
      lock.unlock();
      signal.wake(waiting);  // clears the flag for the next round
    }
  });
  std::thread poster([&] {
    if (apart && pin_to(cpus[1])) pinned.fetch_add(1);
    int delay = 0;  // this thread's when positive, the sleeper's when negative
    for (int round = 1; round <= rounds; ++round) {
      wait_until(ready.value, round);
      if (round > 1) {
        const auto last = static_cast<std::size_t>(round - 1);
        delay = next_delay(delay, sleeper_saw[last] != 0, post_saw[last] != 0, round);
      }
      sleeper_delay = delay < 0 ? -delay : 0;
      started.value.store(round, std::memory_order_release);
      spin(delay);
      // A post's two steps, as record_queue's put makes them.
      tail.value.fetch_add(1, std::memory_order_seq_cst);
      post_saw[static_cast<std::size_t>(round)] = signal.awaited() ? 1 : 0;
      posted.value.store(round, std::memory_order_release);
    }
  });
  sleeper.join();
  poster.join();

  int both_missed = 0;
  for (std::size_t k = 1; k <= rounds; ++k) {
    if (sleeper_saw[k] == 0 && post_saw[k] == 0) ++both_missed;
  }
  EXPECT_EQ(both_missed, 0) << "rounds of " << rounds
                            << " in which neither the sleeper nor the post saw the other ("
                            << (pinned.load() == 2 ? "on two CPUs" : "not pinned") << ")";
}

}  // namespace
