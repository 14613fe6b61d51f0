// SPDX-License-Identifier: MIT
// Input events, read on an input thread of their own, posted to a
// record_queue and delivered in the main loop to handlers by priority. A
// tutorial hint handles the first key press and then removes itself; a chat
// window takes the clicks while it is open, through a handler tracked to
// the window, which ends with it; pressing Escape opens a menu, whose modal
// handler is installed from inside a handler and takes every event until
// it removes itself when the menu closes.

#include <cstddef>
#include <iostream>
#include <limits>
#include <memory>
#include <routekit/record_queue.hpp>
#include <routekit/router.hpp>
#include <string>
#include <thread>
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

// A window that the application owns through a std::shared_ptr.
class chat_window {
 public:
  chat_window() = default;
  chat_window(const chat_window&) = delete;
  chat_window& operator=(const chat_window&) = delete;
  ~chat_window() { std::cout << title_ << " window closed\n"; }
  void click(const std::string& button) const { std::cout << title_ << ": " << button << '\n'; }

 private:
  std::string title_ = "chat";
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

  // The chat window takes clicks while it is open. Its handler is tracked
  // to it: the router holds the window weakly, keeps it alive while the
  // handler runs, and drops the handler once the window is gone, so the
  // raw pointer it captures never dangles.
  auto chat = std::make_shared<chat_window>();
  input.add_tracked_destination(
      chat,
      [window = chat.get()](const event& e) {
        if (e.what != kind::click) return false;
        window->click(e.detail);
        return true;
      },
      20);

  // The input thread posts what the user does, as it happens, and closes
  // the queue when the session ends.
  routekit::record_queue<event> pending;
  std::thread reader([&pending] {
    const std::vector<event> typed{
        {kind::key, "W"},       {kind::click, "right"}, {kind::key, "A"},
        {kind::click, "right"}, {kind::key, "Escape"},  {kind::click, "left"},
        {kind::key, "Down"},    {kind::key, "Escape"},  {kind::key, "D"},
    };
    for (const event& e : typed) {
      if (!pending.post(e)) return;  // closed: the session is over
    }
    pending.close();
  });

  // The main loop: between frames, it waits for input and delivers what
  // has come, in order, on this thread, so the handlers need no lock. The
  // user closes the chat window after the first three events.
  std::size_t handled = 0;
  while (!pending.closed() || !pending.empty()) {
    pending.wait();
    const std::size_t now = chat ? 3 - handled : std::numeric_limits<std::size_t>::max();
    handled += pending.deliver(input, now);
    if (chat && handled == 3) chat.reset();
  }
  reader.join();
  std::cout << "handlers left: " << input.size() << '\n';
}
