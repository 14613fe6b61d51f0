// SPDX-License-Identifier: MIT
// Prints the store's sale-promotion letters: every customer is offered to the
// promotions by priority, and the first promotion that matches one of the
// customer's purchases writes that customer's letter to standard output.

#include <iostream>
#include <routekit/router.hpp>
#include <sports_store/customer.hpp>
#include <sports_store/sale_offer.hpp>
#include <vector>

int main() {
  const char* const golf_items[] = {"golf bag", "set of clubs", "titanium driver", "9-iron"};
  const char* const lacrosse_items[] = {"lacrosse stick", "gloves", "helmet"};
  const char* const basketball_items[] = {"basketball", "basketball shoes", "hoop"};

  std::vector<customer> customers;
  customer tarkwell("Mr. Velmor Tarkwell", "123 Harcourt Terrace", "Troy, NY 12180");
  tarkwell.purchases = {"golf bag", "basketball", "set of clubs"};
  customer quendry("Mrs. Nessa Quendry", "56 N. Madison Ave.", "Chicago, IL 60601");
  quendry.purchases = {"gloves"};
  customer orwent("Ms. Lusa Orwent", "41 Piedmont Rd. NE", "Atlanta, GA 3035");
  orwent.purchases = {"basketball", "basketball shoes"};
  customer dreeve("Mr. Pallan Dreeve", "20 Bonneville", "Las Vegas, NV 89101");
  dreeve.purchases = {"9-iron", "lacrosse stick", "hoop"};
  customers.push_back(tarkwell);
  customers.push_back(quendry);
  customers.push_back(orwent);
  customers.push_back(dreeve);

  sale_offer golf("titanium driver", golf_items, std::cout);
  sale_offer lacrosse("lacrosse stick", lacrosse_items, std::cout);
  sale_offer basketball("hoop", basketball_items, std::cout);

  routekit::router<customer> promotions;
  promotions.add_destination(golf, 2);
  promotions.add_destination(lacrosse, 1);
  promotions.add_destination(basketball, 0);

  for (auto position = customers.begin(); position != customers.end(); ++position) {
    promotions.distribute(position);
  }

  // The offers leave write errors in the stream; a run whose letters did not
  // all reach standard output must not end as a success.
  if (!std::cout) {
    std::cerr << "sports-store: the letters could not be written to standard "
                 "output\n";
    return 1;
  }
  return 0;
}
