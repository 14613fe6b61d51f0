// SPDX-License-Identifier: MIT
// Key presses, mouse moves and window resizes, each a type of its own, in
// one queue: an input thread posts them as they happen, and the main loop
// delivers them through a dispatcher, which offers each only to the
// handlers of its type. The window's members are bound in one call each,
// tracked to the window, so that once the window is closed they are
// called no more and go at the next clean-up.
#include <iostream>
#include <memory>
#include <routekit/dispatcher.hpp>
#include <routekit/record_queue.hpp>
#include <string>
#include <thread>
#include <variant>

struct key_press {
  char code;
};
struct mouse_move {
  int x, y;
};
struct resize {
  int width, height;
};
using event = std::variant<key_press, mouse_move, resize>;

class window {
 public:
  bool on_key(const key_press& k) {
    if (k.code == 'q') return false;  // not its key: the game's
    typed_ += k.code;
    std::cout << "window: typed \"" << typed_ << "\"\n";
    return true;
  }
  bool on_resize(const resize& r) {
    size_ = r;
    std::cout << "window: now " << size_.width << 'x' << size_.height << '\n';
    return true;
  }

 private:
  std::string typed_;
  resize size_{640, 480};
};

int main() {
  routekit::dispatcher<event> handlers;
  auto main_window = std::make_shared<window>();
  handlers.add_destination(&window::on_key, main_window, 2);
  handlers.add_destination(&window::on_resize, main_window, 2);
  handlers.add_destination(
      [](const key_press& k) { return std::cout << "game: key " << k.code << '\n', true; }, 1);
  // Moves are many; only those past the edge matter here.
  handlers.add_destination(
      [](const mouse_move& m) {
        if (m.x >= 0) return false;
        std::cout << "game: pointer left the window at y " << m.y << '\n';
        return true;
      },
      1);

  routekit::record_queue<event> pending;
  std::thread input([producer = pending.add_producer()]() mutable {
    const event happened[] = {key_press{'h'},   mouse_move{10, 5},  key_press{'i'},
                              resize{800, 600}, mouse_move{-1, 42}, key_press{'q'}};
    for (const event& e : happened) {
      if (!producer.post(e)) return;
    }
  });  // the producer finishes with the thread, and the queue closes

  while (!pending.closed() || !pending.empty()) {
    pending.wait();
    pending.deliver(handlers);
  }
  input.join();

  // The window closes: its members are called no more, and go now.
  main_window.reset();
  handlers.route(key_press{'x'});
  std::cout << "handlers removed with the window: " << handlers.remove_expired() << '\n';
  std::cout << "handlers left: " << handlers.size() << '\n';
}
