// SPDX-License-Identifier: MIT
// The index from clone to position, against a std::map, over random
// inserts, moves and removals: every key present is found where it was
// last put, every key removed is absent, whatever collided with it.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <routekit/detail/clone_index.hpp>
#include <vector>

namespace {

using routekit::detail::clone_index;

// Stand-in addresses, never dereferenced: 16 apart, as heap objects are, in
// a small range, so that runs of collisions and wrap-arounds are common.
const void* address(std::uintptr_t n) {
  static const std::array<std::byte, std::size_t{16} * 202> pool{};
  return &pool.at(16 * n);
}

TEST(CloneIndex, AgreesWithAMapOverRandomInsertsMovesAndRemovals) {
  std::mt19937 random(20261215);
  for (int sequence = 0; sequence < 20; ++sequence) {
    clone_index index;
    std::map<const void*, std::size_t> expected;
    std::uniform_int_distribution<std::uintptr_t> key(0, 200);
    std::uniform_int_distribution<int> action(0, 2);
    for (int step = 0; step < 1000; ++step) {
      const void* const k = address(key(random));
      const bool present = expected.contains(k);
      const auto value = static_cast<std::size_t>(step);
      switch (action(random)) {
        case 0:
          if (present) break;
          index.reserve_for(expected.size() + 1);
          index.insert(k, value);
          expected[k] = value;
          break;
        case 1:
          if (!present) break;
          index.move(k, value);
          expected[k] = value;
          break;
        default:
          if (!present) break;
          index.erase(k);
          expected.erase(k);
          break;
      }
      for (std::uintptr_t n = 0; n <= 200; ++n) {
        const auto found = expected.find(address(n));
        ASSERT_EQ(index.find(address(n)),
                  found == expected.end() ? clone_index::absent : found->second)
            << "sequence " << sequence << ", step " << step << ", key " << n;
      }
    }
    index.release();
    EXPECT_FALSE(index.built());
    for (const auto& [k, v] : expected) ASSERT_EQ(index.find(k), clone_index::absent);
  }
  EXPECT_EQ(clone_index().find(address(0)), clone_index::absent);
}

}  // namespace
