// SPDX-License-Identifier: MIT
// The README's example of a dispatcher: records of three types queued in
// one order and each routed through its own type's router; compiled and
// run with the tests.
#include <iostream>
#include <routekit/dispatcher.hpp>
#include <routekit/record_queue.hpp>
#include <thread>
#include <variant>

struct key {
  char code;
};
struct click {
  int x, y;
};
struct resize {
  int width, height;
};
using event = std::variant<key, click, resize>;

int main() {
  routekit::dispatcher<event> input;  // a router per type, in priority order
  input.add_destination([](const key& k) { return std::cout << "key " << k.code << '\n', true; },
                        1);
  input.add_destination([](const click& c) { return c.x < 0; }, 2);  // off screen: dropped
  input.add_destination(
      [](const click& c) { return std::cout << "click " << c.x << ',' << c.y << '\n', true; }, 1);
  input.add_destination(
      [](const resize& r) {
        return std::cout << "resize " << r.width << 'x' << r.height << '\n', true;
      },
      1);

  routekit::record_queue<event> events;  // any thread posts to it, each type as it is
  std::thread reader([&events] {
    const bool posted = events.post(click{10, 20}) && events.post(key{'q'}) &&
                        events.post(click{-5, 3}) && events.post(resize{800, 600});
    if (!posted) std::cerr << "the queue was closed\n";
  });
  reader.join();
  events.deliver(input);  // each record through its own type's router, in posting order
}
