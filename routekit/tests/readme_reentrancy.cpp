// SPDX-License-Identifier: MIT
// The guide's example of a destination that removes itself.
#include <iostream>
#include <routekit/router.hpp>

int main() {
  routekit::router<int> r;
  const routekit::destination<int>* once = nullptr;
  once = r.add_destination(
      [&](const int& n) {
        std::cout << "first record: " << n << '\n';
        r.remove_destination(once);  // from now on, it is offered nothing
        return true;
      },
      1);
  r.set_default_destination([](const int& n) { std::cout << "later: " << n << '\n'; });
  for (const int n : {1, 2, 3}) r.distribute(&n);
}
