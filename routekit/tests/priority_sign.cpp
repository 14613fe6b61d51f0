// SPDX-License-Identifier: MIT
// Compiled only by the priority-sign tests, with -Wsign-conversion -Werror:
// a priority is a std::uint32_t, and ordinary priorities (literals,
// unsigned values) compile without a word, while a negative one, which
// would become one of the highest, is reported.
#include <cstdint>
#include <routekit/router.hpp>
#include <routekit/shared_router.hpp>

int main() {
  routekit::router<int> r;
  routekit::shared_router<int> shared;
  const auto take = [](const int&) { return true; };
#if defined(NEGATIVE_CASE_add)
  r.add_destination(take, -1);
#elif defined(NEGATIVE_CASE_set_priority)
  r.set_priority(r.add_destination(take, 1), -2);
#elif defined(NEGATIVE_CASE_shared_add)
  shared.add_destination(take, -1);
#else
  const std::uint32_t highest = UINT32_MAX;
  auto* first = r.add_destination(take, 3);
  r.set_priority(first, 0);
  r.add_destination(take, highest);
  shared.add_destination(take, 7);
  shared.set_priority(shared.add_destination(take, 2), highest);
#endif
}
