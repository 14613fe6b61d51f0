// SPDX-License-Identifier: MIT
// What the store-buffering litmus tests share: two threads pinned to two
// CPUs, lockstep by flags, delays in cycles, and a store made to wait on
// its way to memory.
#ifndef ROUTEKIT_TESTS_LITMUS_HPP
#define ROUTEKIT_TESTS_LITMUS_HPP

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace routekit_test::litmus {

// The CPUs this process may run on, in order.
inline std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu != CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
#endif
  return cpus;
}

// Keeps the calling thread on `cpu`; says whether it could.
inline bool pin_to([[maybe_unused]] int cpu) {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
#else
  return false;
#endif
}

// Waits until `flag` holds `value`. The other thread is a CPU away and
// answers within a round, unless it was descheduled: then this thread
// yields its CPU, now and then, rather than spin out its time slice.
inline void wait_until(const std::atomic<int>& flag, int value) {
  for (int polls = 1; flag.load(std::memory_order_acquire) != value; ++polls) {
    if (polls % 4096 == 0) std::this_thread::yield();
  }
}

// About `n` cycles of nothing, with no memory access: a loop the compiler
// keeps, on a counter in a register.
inline void spin(int n) {
  for (int i = 0; i < n; ++i) asm volatile("" : "+r"(i));
}

// Takes `line` out of every cache, where the processor can.
inline void evict([[maybe_unused]] const void* line) {
#if defined(__x86_64__) || defined(__i386__)
  _mm_clflush(line);
#endif
}

// The delay between the two threads for the next round, in spin() steps
// (the second thread's when positive, the first's when negative), moved
// by what the last round saw: when only the first saw the second's store,
// the second stored too early, and waits longer; when only the second saw
// the first's, the first waits longer; when both saw, either. Rounds then
// stay where the two stores are in flight at once.
inline int next_delay(int delay, bool first_saw, bool second_saw, int round) {
  constexpr int step = 4;
  constexpr int farthest = 100000;
  if (first_saw != second_saw) {
    delay += first_saw ? step : -step;
  } else if (first_saw) {
    delay += round % 2 == 0 ? step : -step;
  }
  return std::clamp(delay, -farthest, farthest);
}

// Each on a line of its own, so that only the stores the test means to
// race share lines between the threads.
template <class T>
struct alignas(64) own_line {
  std::atomic<T> value{};
};

}  // namespace routekit_test::litmus

#endif  // ROUTEKIT_TESTS_LITMUS_HPP
