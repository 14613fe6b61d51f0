// SPDX-License-Identifier: MIT
// The README's quick start, kept compiling and running as a test.
#include <cstdint>
#include <iostream>
#include <routekit/router.hpp>
#include <string>

// A destination answers true to take a record, false to pass it on.
struct alarm_desk : routekit::destination<std::string> {
  bool distribute(const std::string& line) override {
    if (line.find("ERROR") == std::string::npos) return false;
    std::cout << "alarm: " << line << '\n';
    return true;
  }
};

int main() {
  // priority_order: tried from the highest priority down.
  routekit::router<std::string, routekit::priority_order> lines;
  const std::uint32_t high = 10;  // a priority is a std::uint32_t; larger is tried earlier
  auto* alarm = lines.add_destination(alarm_desk{}, high);  // the router keeps a copy
  auto* audit = lines.add_destination(                      // a lambda is a destination too
      [](const std::string& line) {
        std::cout << "audit: " << line << '\n';
        return false;  // seen, and passed on
      },
      20);
  lines.set_default_destination(
      [](const std::string& line) { std::cout << "log: " << line << '\n'; });

  lines.route(std::string("ERROR disk full"));  // audit, then alarm takes it
  lines.route(std::string("user logged in"));   // audit, then nobody: the default
  lines.remove_destination(audit);              // deleted; `audit` now dangles
  const bool by_alarm = lines.route(std::string("ERROR again")) == alarm;  // route says who took it
  std::cout << "taken by the alarm desk: " << std::boolalpha << by_alarm << '\n';
}
