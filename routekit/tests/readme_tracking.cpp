// SPDX-License-Identifier: MIT
// The guide's example of tracked destinations and connections, kept
// compiling and running as a test.
#include <iostream>
#include <memory>
#include <routekit/connection.hpp>
#include <routekit/router.hpp>
#include <string>

struct session {
  std::string user;
  bool on_message(const std::string& text) const {
    std::cout << user << " got: " << text << '\n';
    return true;
  }
};

int main() {
  routekit::router<std::string> messages;
  auto ann = std::make_shared<session>(session{"ann"});
  // Tied to the session: the router holds it weakly, and the handler ends
  // with it.
  messages.add_tracked_destination(
      ann, [s = ann.get()](const std::string& text) { return s->on_message(text); }, 2);
  // A connection names one registration for good.
  routekit::connection log = messages.connection_for(messages.add_destination(
      [](const std::string& text) {
        std::cout << "log: " << text << '\n';
        return true;
      },
      1));

  messages.route(std::string("hello"));
  ann.reset();  // the session ends
  messages.route(std::string("anyone?"));
  std::cout << "disconnected: " << std::boolalpha << log.disconnect()
            << ", again: " << log.disconnect() << ", left: " << messages.size() << '\n';
}
