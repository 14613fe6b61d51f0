// SPDX-License-Identifier: MIT
// The orders' algorithms report every handle they move, with the index it
// lands at. Whatever keeps track of where each handle is from those reports
// alone must agree with the array after every change. And whether they copy
// handles or relocate them, every handle left in the array keeps a count of
// 1, and the destination of each one taken out is deleted, once.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <routekit/destination_handle.hpp>
#include <routekit/order.hpp>
#include <string>
#include <vector>

namespace {

using handle = routekit::destination_handle<int>;

// Counts itself in `live` while it exists.
class never : public routekit::destination<int> {
 public:
  explicit never(int& live) : live_(&live) { ++*live_; }
  never(const never&) = delete;
  never& operator=(const never&) = delete;
  ~never() override { --*live_; }
  bool distribute(const int& /*record*/) override { return false; }

 private:
  int* live_;
};

// Where each destination is, as the reports say.
struct tracker {
  std::map<const routekit::destination<int>*, std::size_t>* where;
  void operator()(const handle& moved, std::size_t index) const { (*where)[moved.dest] = index; }
};

template <class Order>
class OrderMoves : public ::testing::Test {};
using orders = ::testing::Types<routekit::heap_order, routekit::priority_order>;
TYPED_TEST_SUITE(OrderMoves, orders);

TYPED_TEST(OrderMoves, ReportsEveryHandleMovedWithItsNewIndex) {
  using algorithms = typename TypeParam::algorithms;
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::uint32_t> priority(0, 3);
  std::uniform_int_distribution<int> action(0, 2);

  int live = 0;
  for (int sequence = 0; sequence < 100; ++sequence) {
    std::vector<handle> handles;
    std::map<const routekit::destination<int>*, std::size_t> where;
    const tracker track{&where};
    for (int step = 0; step < 60; ++step) {
      const int kind = handles.empty() ? 0 : action(random);
      if (kind == 0) {
        handles.emplace_back(new never(live), priority(random));
        where[handles.back().dest] = handles.size() - 1;
        algorithms::place_last(handles, track);
      } else {
        std::uniform_int_distribution<std::size_t> any(0, handles.size() - 1);
        const std::size_t index = any(random);
        if (kind == 1) {
          where.erase(handles[index].dest);
          algorithms::erase_at(handles, index, track);
        } else {
          handles[index].priority = priority(random);
          algorithms::reposition(handles, index, track);
        }
      }
      ASSERT_EQ(where.size(), handles.size()) << "sequence " << sequence << ", step " << step;
      ASSERT_EQ(live, static_cast<int>(handles.size()))
          << "sequence " << sequence << ", step " << step;
      for (std::size_t i = 0; i < handles.size(); ++i) {
        ASSERT_EQ(where.at(handles[i].dest), i)
            << "sequence " << sequence << ", step " << step << ", index " << i;
        ASSERT_EQ(*handles[i].count, 1U)
            << "sequence " << sequence << ", step " << step << ", index " << i;
      }
    }
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
