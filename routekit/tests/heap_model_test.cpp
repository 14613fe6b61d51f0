// Compares the router's storage order, after every addition, with a plain
// model of the binary-heap sift-up, over many random sequences.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <routekit/router.hpp>
#include <string>
#include <utility>
#include <vector>

#include "probe.hpp"

namespace {

using routekit_test::ledger;
using routekit_test::probe;

// The heap as the router should keep it: (priority, name) in storage order.
using model = std::vector<std::pair<std::uint32_t, std::string>>;

void model_push(model& heap, std::uint32_t priority, std::string name) {
  heap.emplace_back(priority, std::move(name));
  std::size_t i = heap.size() - 1;
  while (i > 0 && heap[(i - 1) / 2].first < heap[i].first) {
    std::swap(heap[(i - 1) / 2], heap[i]);
    i = (i - 1) / 2;
  }
}

model stored(const routekit::router<int>& r) {
  model heap;
  for (const auto& h : r.destinations) {
    heap.emplace_back(h.priority, static_cast<const probe<int>*>(h.dest)->name());
  }
  return heap;
}

TEST(HeapModel, StorageOrderMatchesTheModelAfterEveryAddition) {
  constexpr std::uint32_t seed = 20261215;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr std::uint32_t top = 0xFFFFFFFFu;
  // Mostly a small range, so that ties are common, and the top of the range.
  const std::uint32_t drawn[] = {0, 1, 2, 3, top - 1, top};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(drawn) - 1);
  std::uniform_int_distribution<int> length(1, 40);

  for (int sequence = 0; sequence < 300; ++sequence) {
    ledger log;
    routekit::router<int> r;
    model expected;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t priority = drawn[pick(random)];
      const std::string name = std::to_string(i);
      r.add_destination(probe<int>(log, name), priority);
      model_push(expected, priority, name);

      const model actual = stored(r);
      ASSERT_EQ(actual, expected) << "sequence " << sequence << ", step " << i;
      for (std::size_t j = 1; j < actual.size(); ++j) {
        ASSERT_GE(actual[(j - 1) / 2].first, actual[j].first) << "index " << j;
      }
    }
    for (const auto& h : r.destinations) ASSERT_EQ(*h.count, 1u);
  }
}

}  // namespace
