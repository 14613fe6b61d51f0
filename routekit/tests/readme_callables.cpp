// SPDX-License-Identifier: MIT
// The guide's example of callables and removal, kept compiling and running
// as a test.
#include <iostream>
#include <routekit/router.hpp>
#include <vector>

int main() {
  routekit::router<int> r;
  std::vector<int> big;
  auto* collector = r.add_destination(
      [&big](const int& n) {
        if (n < 1000) return false;
        big.push_back(n);
        return true;
      },
      1);
  r.set_default_destination([seen = 0](const int& n) mutable {
    std::cout << "nobody took record " << ++seen << ": " << n << '\n';
    return true;
  });

  const int records[] = {5, 5000, 7};
  for (const int& n : records) r.distribute(&n);
  std::cout << "big: " << big.size() << " record, " << big[0] << '\n';

  // The collector goes, and its clone is deleted: `collector` now dangles.
  std::cout << "removed: " << std::boolalpha << r.remove_destination(collector) << '\n';
}
