// SPDX-License-Identifier: MIT
#ifndef SPORTS_STORE_CUSTOMER_HPP
#define SPORTS_STORE_CUSTOMER_HPP

#include <set>
#include <string>
#include <utility>

/// One customer of the store: the three address lines, printed exactly as
/// stored, and the names of the items bought, ascending by byte order.
struct customer {
  std::string name;
  std::string street;
  std::string city;
  std::set<std::string> purchases;

  /// A customer who has bought nothing yet; `purchases` is filled in later.
  customer(std::string customer_name, std::string customer_street, std::string customer_city)
      : name(std::move(customer_name)),
        street(std::move(customer_street)),
        city(std::move(customer_city)) {}
};

#endif  // SPORTS_STORE_CUSTOMER_HPP
