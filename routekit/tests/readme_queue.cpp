// SPDX-License-Identifier: MIT
// The README's example of a record_queue: records posted on one thread,
// delivered in order on another; compiled and run with the tests.
#include <iostream>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <string>
#include <thread>

struct reading {
  std::string sensor;
  double value;
};

int main() {
  routekit::router<reading> handlers;  // used on the main thread only
  handlers.add_destination([](const reading& r) { return r.value > 100; }, 2);  // too hot: dropped
  handlers.add_destination(
      [](const reading& r) { return std::cout << r.sensor << ": " << r.value << '\n', true; }, 1);

  routekit::record_queue<reading> readings;  // posted to from any thread
  std::thread sensor([&readings] {
    readings.post({"boiler", 71.5});
    readings.post({"boiler", 140.0});
    readings.emplace(reading{"attic", 18.25});
    readings.close();  // later posts fail, returning false
  });

  // The main loop: sleep until something comes, then handle it, in order.
  while (!readings.closed() || !readings.empty()) {
    readings.wait();
    readings.deliver(handlers);
  }
  sensor.join();
}
