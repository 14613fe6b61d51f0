// SPDX-License-Identifier: MIT
// The guide's example of blocking, kept compiling and running as a test.
#include <iostream>
#include <routekit/router.hpp>

int main() {
  routekit::router<int> r;
  auto* autosave = r.add_destination(
      [saved = 0](const int& change) mutable {
        std::cout << "autosave #" << ++saved << " after change " << change << '\n';
        return true;
      },
      1);
  r.set_default_destination([](const int& change) { std::cout << "unsaved: " << change << '\n'; });

  r.route(1);
  r.block(autosave);  // during a reload: kept, with its count, but offered nothing
  r.route(2);
  std::cout << "size " << r.size() << ", still registered: " << std::boolalpha
            << r.contains(autosave) << '\n';
  r.unblock(autosave);
  r.route(3);
}
