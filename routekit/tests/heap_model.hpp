// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_TESTS_HEAP_MODEL_HPP
#define ROUTEKIT_TESTS_HEAP_MODEL_HPP

// Plain models of the router's two orders, as (priority, name) pairs in
// storage order, that the tests compare the router with: the binary heap,
// and the strict descending order.

#include <cstddef>
#include <cstdint>
#include <routekit/router.hpp>
#include <string>
#include <utility>

#include "probe.hpp"

namespace routekit_test {

using heap_model = stored_heap;

inline void model_sift_up(heap_model& heap, std::size_t i) {
  while (i > 0 && heap[(i - 1) / 2].first < heap[i].first) {
    std::swap(heap[(i - 1) / 2], heap[i]);
    i = (i - 1) / 2;
  }
}

inline void model_push(heap_model& heap, std::uint32_t priority, std::string name) {
  heap.emplace_back(priority, std::move(name));
  model_sift_up(heap, heap.size() - 1);
}

enum class repair { none, up, down, stays };

// Moves the element at i up past strictly smaller parents, or down into
// strictly larger children (the left one on a tie). Says which happened.
inline repair model_repair(heap_model& heap, std::size_t i) {
  if (i > 0 && heap[(i - 1) / 2].first < heap[i].first) {
    model_sift_up(heap, i);
    return repair::up;
  }
  const std::size_t start = i;
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= heap.size()) break;
    if (child + 1 < heap.size() && heap[child].first < heap[child + 1].first) ++child;
    if (!(heap[i].first < heap[child].first)) break;
    std::swap(heap[i], heap[child]);
    i = child;
  }
  return i == start ? repair::stays : repair::down;
}

// The last element fills the gap, then the heap is repaired around it.
inline repair model_remove(heap_model& heap, std::size_t i) {
  heap[i] = heap.back();
  heap.pop_back();
  if (i == heap.size()) return repair::none;
  return model_repair(heap, i);
}

// A new priority for the element at i; the same one changes nothing.
inline repair model_set_priority(heap_model& heap, std::size_t i, std::uint32_t priority) {
  if (heap[i].first == priority) return repair::none;
  heap[i].first = priority;
  return model_repair(heap, i);
}

// The strict order: a new element goes after every element of its own or a
// larger priority.
inline void strict_push(heap_model& order, std::uint32_t priority, std::string name) {
  std::size_t i = 0;
  while (i < order.size() && order[i].first >= priority) ++i;
  order.emplace(order.begin() + static_cast<std::ptrdiff_t>(i), priority, std::move(name));
}

inline void strict_remove(heap_model& order, std::size_t i) {
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
}

// A new priority moves the element after every element already holding it;
// the same one changes nothing.
inline void strict_set_priority(heap_model& order, std::size_t i, std::uint32_t priority) {
  if (order[i].first == priority) return;
  std::string name = std::move(order[i].second);
  strict_remove(order, i);
  strict_push(order, priority, std::move(name));
}

// The model of a router order, for tests written once for both. Removal
// and a new priority say how the heap was repaired; the strict order makes
// no repair of that kind.
template <class Order>
struct model_of;

template <>
struct model_of<routekit::heap_order> {
  static void push(heap_model& m, std::uint32_t p, std::string name) {
    model_push(m, p, std::move(name));
  }
  static repair remove(heap_model& m, std::size_t i) { return model_remove(m, i); }
  static repair set_priority(heap_model& m, std::size_t i, std::uint32_t p) {
    return model_set_priority(m, i, p);
  }
};

template <>
struct model_of<routekit::priority_order> {
  static void push(heap_model& m, std::uint32_t p, std::string name) {
    strict_push(m, p, std::move(name));
  }
  static repair remove(heap_model& m, std::size_t i) {
    strict_remove(m, i);
    return repair::none;
  }
  static repair set_priority(heap_model& m, std::size_t i, std::uint32_t p) {
    strict_set_priority(m, i, p);
    return repair::none;
  }
};

}  // namespace routekit_test

#endif  // ROUTEKIT_TESTS_HEAP_MODEL_HPP
