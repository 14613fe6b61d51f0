// SPDX-License-Identifier: MIT
// The README's example of a record_queue: records posted by two threads,
// delivered in order on a third, none lost; compiled and run with the tests.
#include <iostream>
#include <map>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <string>
#include <thread>

struct reading {
  std::string sensor;
  double value;
};

// A sensor's thread: posts 2,000 readings, unless the queue closes first.
void sense(routekit::record_queue<reading>::producer out, const std::string& name, double from) {
  for (int i = 0; i != 2000; ++i) {
    if (!out.post({name, from + i / 2.0})) return;  // false: the queue was closed
  }
}

int main() {
  std::map<std::string, int> handled;  // used on the main thread only, as is the router
  routekit::router<reading> handlers;
  handlers.add_destination([](const reading& r) { return r.value > 100; }, 2);  // too hot: dropped
  handlers.add_destination([&handled](const reading& r) { return ++handled[r.sensor], true; }, 1);

  routekit::record_queue<reading> readings;  // posted to from any thread
  // Each sensor posts through a producer of its own, and the queue closes
  // once the last of them has finished.
  auto out = readings.add_producer();
  std::thread boiler(sense, out, "boiler", 90.0);  // a copy: another producer
  std::thread attic(sense, std::move(out), "attic", 18.0);

  // The main loop: sleep until something comes, then handle it, in order.
  while (!readings.closed() || !readings.empty()) {
    readings.wait();
    readings.deliver(handlers);
  }
  boiler.join();
  attic.join();
  for (const auto& [sensor, count] : handled) std::cout << sensor << ": " << count << '\n';
}
