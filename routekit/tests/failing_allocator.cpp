// SPDX-License-Identifier: MIT
// Every replaceable global allocation function, so that whichever form the
// compiler picks (plain, array, sized, aligned, nothrow) goes through the
// countdown and is released by its matching form. The functions live in this
// translation unit of their own, so no optimiser can inline the malloc and
// free behind them into callers that pair them with new and delete.

#include "failing_allocator.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <malloc.h>

// This file is the allocator: malloc and free are its business.
// NOLINTBEGIN(cppcoreguidelines-no-malloc)

namespace {

// Allocations left before the injected failure; 0 means none is armed.
thread_local long allocations_until_failure = 0;
std::atomic<long> successful_allocations{0};
std::atomic<long> bytes_held{0};

// Null when the countdown says this allocation fails, or malloc fails.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) return nullptr;
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  if (p != nullptr) {
    successful_allocations.fetch_add(1, std::memory_order_relaxed);
    bytes_held.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}

void release(void* p) noexcept {
  bytes_held.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  if (void* p = allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace routekit_test {

void fail_allocation(long k) noexcept { allocations_until_failure = k; }
bool allocation_failure_armed() noexcept { return allocations_until_failure > 0; }
long allocations_made() noexcept { return successful_allocations.load(); }
long bytes_allocated() noexcept { return bytes_held.load(); }

}  // namespace routekit_test

constexpr std::size_t plain = alignof(std::max_align_t);

void* operator new(std::size_t size) { return allocate_or_throw(size, plain); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, plain); }
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, plain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, plain);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}

// malloc and aligned_alloc memory are both released by free.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// NOLINTEND(cppcoreguidelines-no-malloc)
