// SPDX-License-Identifier: MIT
// A log router: sinks chosen by severity and subsystem, written as lambdas,
// a default sink for the rest, route() telling which sink took each line,
// and a sink that exists only while a debugging session is open, removed by
// a scoped_registration.

#include <iostream>
#include <map>
#include <routekit/router.hpp>
#include <routekit/scoped_registration.hpp>
#include <string>
#include <vector>

namespace {

enum class severity { debug, info, warning, error };

struct log_line {
  severity level;
  std::string subsystem;
  std::string text;
};

}  // namespace

int main() {
  routekit::router<log_line, routekit::priority_order> logs;
  std::map<const routekit::destination<log_line>*, std::string> sink_names;

  // Errors page someone, whatever the subsystem.
  sink_names[logs.add_destination([](const log_line& l) { return l.level == severity::error; },
                                  30)] = "pager";
  // The database's warnings go to its own file.
  sink_names[logs.add_destination(
      [](const log_line& l) { return l.subsystem == "db" && l.level >= severity::warning; }, 20)] =
      "db.log";
  // Debug lines are discarded...
  sink_names[logs.add_destination([](const log_line& l) { return l.level == severity::debug; },
                                  10)] = "discarded";
  // ...and everything else goes to the main log.
  sink_names[logs.set_default_destination([](const log_line&) {})] = "main.log";

  const std::vector<log_line> lines{
      {severity::info, "http", "listening on :8080"},
      {severity::warning, "db", "slow query"},
      {severity::error, "db", "connection lost"},
      {severity::debug, "http", "headers parsed"},
  };
  // Routes a line and says which sink took it.
  const auto report = [&](const log_line& line) {
    std::cout << line.text << " -> " << sink_names.at(logs.route(line)) << '\n';
  };
  for (const log_line& line : lines) report(line);

  {
    // While a debugging session is open, debug lines go to the console.
    routekit::scoped_registration console(
        logs,
        logs.add_destination([](const log_line& l) { return l.level == severity::debug; }, 15));
    sink_names[console.get()] = "console";
    report(lines[3]);
    std::cout << "sinks while debugging: " << logs.size() << '\n';
    sink_names.erase(console.get());
  }
  report(lines[3]);
  std::cout << "sinks afterwards: " << logs.size() << '\n';
}
