// SPDX-License-Identifier: MIT
// Where the program's own time goes: matching one customer and writing one
// letter into a string stream.

#include <benchmark/benchmark.h>

#include <sports_store/sale_offer.hpp>
#include <sstream>

namespace {

void sale_offer_letter(benchmark::State& state) {
  const char* const golf_items[] = {"golf bag", "set of clubs", "titanium driver", "9-iron"};
  std::ostringstream out;
  sale_offer offer("titanium driver", golf_items, out);
  customer c("Mr. Velmor Tarkwell", "123 Harcourt Terrace", "Troy, NY 12180");
  c.purchases = {"golf bag", "basketball", "set of clubs"};
  for (auto _ : state) {
    out.str(std::string());
    benchmark::DoNotOptimize(offer.distribute(c));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(sale_offer_letter);

}  // namespace
