// SPDX-License-Identifier: MIT
// Input events routed to handlers by priority. A tutorial hint handles the
// first key press and then removes itself; pressing Escape opens a menu,
// whose modal handler is installed from inside a handler and takes every
// event until it removes itself when the menu closes.

#include <iostream>
#include <routekit/router.hpp>
#include <string>
#include <vector>

namespace {

enum class kind { key, click };

struct event {
  kind what;
  std::string detail;  // the key, or the button
};

using input_router = routekit::router<event, routekit::priority_order>;

// The menu: installed above everything else while it is open, it takes
// every event, and removes itself when Escape closes it.
class menu : public routekit::destination<event> {
 public:
  explicit menu(input_router& router) : router_(&router) {}

  bool distribute(const event& e) override {
    if (e.what == kind::key && e.detail == "Escape") {
      std::cout << "menu: closed\n";
      router_->remove_destination(this);  // its members stay readable until the event is done
      return true;
    }
    std::cout << "menu: " << e.detail << " (swallowed by the menu)\n";
    return true;
  }

 private:
  input_router* router_;
};

}  // namespace

int main() {
  input_router input;

  // A one-shot hint: shows once, on the first key, then goes.
  const routekit::destination<event>* hint = nullptr;
  hint = input.add_destination(
      [&input, &hint](const event& e) {
        if (e.what != kind::key) return false;
        std::cout << "hint: press Escape for the menu\n";
        input.remove_destination(hint);
        return false;  // the key still goes on to the game
      },
      50);

  // The game: Escape opens the menu, from inside the routing of that key.
  input.add_destination(
      [&input](const event& e) {
        if (e.what == kind::key && e.detail == "Escape") {
          input.add_destination(menu(input), 100);
          std::cout << "game: menu opened\n";
          return true;
        }
        std::cout << "game: " << e.detail << '\n';
        return true;
      },
      10);

  const std::vector<event> events{
      {kind::key, "W"},    {kind::key, "A"},      {kind::key, "Escape"}, {kind::click, "left"},
      {kind::key, "Down"}, {kind::key, "Escape"}, {kind::key, "D"},
  };
  input.distribute(events.begin(), events.end());
  std::cout << "handlers left: " << input.size() << '\n';
}
