#ifndef ROUTEKIT_TESTS_HEAP_MODEL_HPP
#define ROUTEKIT_TESTS_HEAP_MODEL_HPP

// A plain model of the router's binary heap, as (priority, name) pairs in
// storage order, that the tests compare the router with.

#include <cstdint>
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

}  // namespace routekit_test

#endif  // ROUTEKIT_TESTS_HEAP_MODEL_HPP
