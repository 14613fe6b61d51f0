// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <sports_store/sale_offer.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drives a sale offer directly, without a router, and checks both halves of its result: the
// returned flag and the exact text left in a string stream. A customer with a fixed name and
// address is built from a set of purchases and handed to the offer, and the letter is then
// compared whole or searched in its paragraph line. Further cases cover copies, flushing and a
// stream that has already failed.
const char* const golf_items[] = {"golf bag", "set of clubs", "titanium driver", "9-iron"};

customer buyer(std::set<std::string> purchases) {
  customer c("Ms. Ada Vell", "7 Quay St.", "Hull, MA 02045");
  c.purchases = std::move(purchases);
  return c;
}

// Blank lines come back as empty strings, and the line feed that ends the text adds no extra
// entry, so the count equals the number of line feeds in a letter.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The paragraph line of a single letter.
std::string paragraph(const std::string& letter) {
  const std::vector<std::string> lines = lines_of(letter);
  // A letter has 18 lines: three for the store, four blank, three for the customer, a blank, the
  // greeting, a blank, the paragraph at index 13, a blank, the closing, a blank and the signature.
  // Checking the count first keeps the index in range.
  return lines.size() == 18 ? lines[13] : "<not one letter: " + letter + ">";
}

TEST(SaleOffer, DeclinesWithoutWritingWhenNothingMatches) {
  const std::set<std::string> cases[] = {
      {},
      {"football", "hockey stick"},
      {"golf", "golf bags", "9-iron "},  // near misses compare unequal
  };
  for (const auto& purchases : cases) {
    SCOPED_TRACE(::testing::PrintToString(purchases));
    std::ostringstream out;
    sale_offer offer("titanium driver", golf_items, out);
    EXPECT_FALSE(offer.distribute(buyer(purchases)));
    EXPECT_EQ(out.str(), "");
  }
}

TEST(SaleOffer, WritesTheWholeLetterForOneCommonItem) {
  const char* const lacrosse_items[] = {"lacrosse stick", "gloves", "helmet"};
  std::ostringstream out;
  sale_offer offer("lacrosse stick", lacrosse_items, out);
  EXPECT_TRUE(offer.distribute(buyer({"gloves", "tennis ball"})));
  // The four blank lines after the store's address come from four line feeds written with the city
  // plus the one that ends every line.
  EXPECT_EQ(out.str(),
            "Ruxo's Big Bad Sports Store\n"
            "112 42nd St.\n"
            "Troy, NY 12180\n"
            "\n\n\n\n"
            "Ms. Ada Vell\n"
            "7 Quay St.\n"
            "Hull, MA 02045\n"
            "\n"
            "Dear Ms. Ada Vell:\n"
            "\n"
            "Ruxo's Big Bad Sports Store is pleased to announce that we "
            "currently are running a sale on lacrosse sticks. Since you have "
            "purchased items such as gloves, we think you would be interested "
            "in this fantastic promotion. Please visit our store today to take "
            "advantage of this limited-time offer!\n"
            "\n"
            "Yours sincerely,\n"
            "\n"
            "Big Ruxo\n");
}

TEST(SaleOffer, ListsEachCommonItemOnceInByteOrder) {
  const char* const line_with_repeats[] = {"titanium driver", "golf bag", "9-iron", "golf bag"};
  std::ostringstream out;
  sale_offer offer("titanium driver", line_with_repeats, out);
  // Four names go in, but the repeated "golf bag" collapses in the set.
  EXPECT_EQ(offer.items.size(), 3U);
  EXPECT_TRUE(offer.distribute(buyer({"golf bag", "basketball", "9-iron"})));
  // "9-iron" comes first because the digit 9 sorts before the letter g; "basketball" is outside
  // the product line and "titanium driver" was not bought.
  EXPECT_NE(paragraph(out.str()).find("such as 9-iron, golf bag, we think you would"),
            std::string::npos)
      << out.str();
}

TEST(SaleOffer, PluralisesTheSaleItemByAppendingS) {
  const char* const line[] = {"hoop"};
  const std::pair<const char*, const char*> cases[] = {
      {"hoop", "sale on hoops. Since"},
      {"lacrosse stick", "sale on lacrosse sticks. Since"},
      {"glass", "sale on glasss. Since"},
  };
  for (const auto& [item, expected] : cases) {
    SCOPED_TRACE(item);
    std::ostringstream out;
    sale_offer offer(item, line, out);
    EXPECT_TRUE(offer.distribute(buyer({"hoop"})));
    EXPECT_NE(paragraph(out.str()).find(expected), std::string::npos) << out.str();
  }
}

TEST(SaleOffer, CopyWritesTheSameLetterToTheSameStream) {
  std::ostringstream out;
  sale_offer original("titanium driver", golf_items, out);
  const customer c = buyer({"set of clubs"});
  ASSERT_TRUE(original.distribute(c));
  const std::string first = out.str();

  sale_offer copy(original);
  EXPECT_EQ(copy.out, &out);
  EXPECT_TRUE(copy.distribute(c));
  // Both offers append to one stream, so the second letter follows the first unchanged.
  EXPECT_EQ(out.str(), first + first);
}

// Records where the stream was flushed, as offsets into what was written.
class flush_recorder : public std::stringbuf {
 public:
  std::vector<std::size_t> flushed_at;

 protected:
  // Flushing the stream calls this, so the size at that moment is the offset just past the last
  // character written.
  int sync() override {
    flushed_at.push_back(str().size());
    return 0;
  }
};

TEST(SaleOffer, FlushesAfterEveryLineEnd) {
  flush_recorder buffer;
  std::ostream out(&buffer);
  sale_offer offer("titanium driver", golf_items, out);
  ASSERT_TRUE(offer.distribute(buyer({"9-iron"})));

  const std::string text = buffer.str();
  // One flush for each of the ten line ends; line feeds embedded in the text add none. Stopping
  // here on a mismatch also protects the call to back() below.
  ASSERT_EQ(buffer.flushed_at.size(), 10U);
  for (const std::size_t at : buffer.flushed_at) {
    EXPECT_EQ(text.at(at - 1), '\n') << "flushed mid-line at " << at;
  }
  EXPECT_EQ(buffer.flushed_at.back(), text.size());
}

TEST(SaleOffer, TakesTheCustomerEvenWhenWritingFails) {
  std::ostringstream out;
  // With badbit set beforehand, every insertion does nothing, yet the offer still reports the
  // customer as taken.
  out.setstate(std::ios::badbit);
  sale_offer offer("titanium driver", golf_items, out);
  EXPECT_TRUE(offer.distribute(buyer({"golf bag"})));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
