// SPDX-License-Identifier: MIT
// What registration_instructions.sh counts, one way per run:
//   empty K        builds and destroys K empty routers
//   changes N      builds a router of N destinations, gives each a new
//                  priority, then removes them all, the last one stored
//                  first: a walk from the front would reach each last,
//                  so only the index from clone to handle finds them
//                  cheaply, and it must stay while the router is large
//   built N        builds the same router and destroys it, changing nothing
// The difference between `changes` and `built` is the cost of the changes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <routekit/router.hpp>
#include <string_view>
#include <vector>

namespace {

// Makes the router's bytes count as read and written, so that the compiler
// keeps its construction and destruction whole, as in a real program.
void escape(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

// Priorities from a fixed linear congruential sequence, in a small range,
// so that many are equal.
std::uint32_t priority(std::size_t i) {
  return static_cast<std::uint32_t>((i * 2654435761U) >> 8U) % 64;
}

void build(routekit::router<int>& r, std::size_t n) {
  for (std::size_t i = 0; i != n; ++i)
    r.add_destination([](const int&) { return false; }, priority(i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view way = argv[1];
  const auto n = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
  if (way == "empty") {
    for (std::size_t i = 0; i != n; ++i) {
      routekit::router<int> r;
      escape(&r);
    }
    return 0;
  }
  routekit::router<int> r;
  build(r, n);
  if (way == "changes") {
    std::vector<const routekit::destination<int>*> clones;
    for (const auto& h : r.handles()) clones.push_back(h.dest);
    for (std::size_t i = 0; i != n; ++i) r.set_priority(clones[i], priority(i + n));
    while (!r.empty()) r.remove_destination(r.handles().back().dest);
  }
  escape(&r);
  return way == "changes" || way == "built" ? 0 : 2;
}
