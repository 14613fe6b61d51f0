// SPDX-License-Identifier: MIT
#ifndef SPORTS_STORE_SALE_OFFER_HPP
#define SPORTS_STORE_SALE_OFFER_HPP

#include <routekit/destination.hpp>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "customer.hpp"

/// One sale promotion: a product line and the item of it that is on sale.
///
/// As a destination it accepts a customer who has bought at least one item
/// of the product line, and then writes the whole form letter to `out`.
/// `Stream` needs `<<` for strings and characters, and `flush()`.
template <class Stream>
class sale_offer : public routekit::destination<customer> {
 public:
  /// The product line, ascending by byte order.
  std::set<std::string> items;
  /// The item on sale, singular; the letter adds an "s".
  std::string sale_item;
  /// Where letters go; not owned. Copies of an offer share it.
  Stream* out;

  /// Builds an offer from the item on sale, the product line (repeats
  /// collapse) and the stream to write letters to.
  sale_offer(std::string item_on_sale, std::span<const char* const> product_line, Stream& stream)
      : items(product_line.begin(), product_line.end()),
        sale_item(std::move(item_on_sale)),
        out(&stream) {}

  /// Writes the letter and returns `true` when `c` has bought anything of
  /// the product line; otherwise writes nothing and returns `false`. The
  /// stream's state is not examined: a failed write still counts as taken,
  /// so the customer is not offered to another promotion.
  bool distribute(const customer& c) override {
    const std::vector<const std::string*> common = common_items(c.purchases, items);
    if (common.empty()) return false;

    Stream& s = *out;
    s << "Ruxo's Big Bad Sports Store";
    line_end();
    s << "112 42nd St.";
    line_end();
    s << "Troy, NY 12180\n\n\n\n";
    line_end();
    s << c.name;
    line_end();
    s << c.street;
    line_end();
    s << c.city << "\n";
    line_end();
    s << "Dear " << c.name << ":\n";
    line_end();
    s << "Ruxo's Big Bad Sports Store is pleased to "
      << "announce that we currently are running a "
      << "sale on " << sale_item << "s. Since you have purchased items such as ";
    for (const std::string* item : common) s << *item << ", ";
    s << "we think you would be interested in this "
      << "fantastic promotion. Please visit our store today "
      << "to take advantage of this limited-time offer!\n";
    line_end();
    s << "Yours sincerely,\n";
    line_end();
    s << "Big Ruxo";
    line_end();
    return true;
  }

 private:
  // The items in both sets, ascending, by a merge walk of the two; the
  // strings are the purchases' own, not copies.
  static std::vector<const std::string*> common_items(const std::set<std::string>& purchases,
                                                      const std::set<std::string>& line) {
    std::vector<const std::string*> common;
    auto p = purchases.begin();
    auto i = line.begin();
    while (p != purchases.end() && i != line.end()) {
      if (*p < *i) {
        ++p;
      } else if (*i < *p) {
        ++i;
      } else {
        common.push_back(&*p);
        ++p;
        ++i;
      }
    }
    return common;
  }

  // Every line of a letter ends with a line feed and a flush.
  void line_end() {
    *out << '\n';
    out->flush();
  }
};

#endif  // SPORTS_STORE_SALE_OFFER_HPP
