// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_TESTS_FAILING_ALLOCATOR_HPP
#define ROUTEKIT_TESTS_FAILING_ALLOCATOR_HPP

// A replacement of the global allocation functions that can make a chosen
// allocation fail, for the binaries that link failing_allocator.cpp. The
// countdown belongs to the thread that sets it, so allocations made by other
// threads (a test framework's, a fuzzer's) never fail.

namespace routekit_test {

/// Makes the k-th allocation from now, on this thread, throw std::bad_alloc
/// (or return null, for the nothrow forms); 0 disarms.
void fail_allocation(long k) noexcept;

/// Whether an armed failure is still waiting to happen.
bool allocation_failure_armed() noexcept;

/// How many allocations have succeeded, on any thread, so far.
long allocations_made() noexcept;

/// The bytes that operator new has handed out and operator delete has not
/// taken back yet, as the allocator counts them (its usable sizes).
long bytes_allocated() noexcept;

// Fails the k-th allocation made while it is alive, and only that one.
class failure_armed {
 public:
  explicit failure_armed(long k) noexcept { fail_allocation(k); }
  ~failure_armed() { fail_allocation(0); }
  failure_armed(const failure_armed&) = delete;
  failure_armed& operator=(const failure_armed&) = delete;
};

}  // namespace routekit_test

#endif  // ROUTEKIT_TESTS_FAILING_ALLOCATOR_HPP
