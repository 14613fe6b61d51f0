// SPDX-License-Identifier: MIT
// The guide's first example, kept compiling and running as a test.
#include <iostream>
#include <routekit/router.hpp>
#include <string>
#include <vector>

struct order {
  std::string item;
  int quantity;
};

// Takes the bulk orders.
struct bulk_desk : routekit::destination<order> {
  bool distribute(const order& o) override {
    if (o.quantity < 100) return false;
    std::cout << "bulk: " << o.item << '\n';
    return true;
  }
};

// Takes whatever nobody else wants.
struct counter_desk : routekit::destination<order> {
  bool distribute(const order& o) override {
    std::cout << "counter: " << o.item << '\n';
    return true;
  }
};

int main() {
  routekit::router<order> desks;
  desks.add_destination(bulk_desk{}, 10);  // the router keeps its own copy
  desks.set_default_destination(counter_desk{});

  const std::vector<order> orders{{"tennis balls", 500}, {"racket", 1}};
  for (auto it = orders.begin(); it != orders.end(); ++it) desks.distribute(it);
}
