// SPDX-License-Identifier: MIT
// Drives a dispatcher of two record types, over routers or over shared
// routers, with operations read from the input, against a plain model:
// for each type, its destinations in trying order (strict priority, ties
// in the order added), each taking or declining. Destinations are added
// with the type deduced or named, as member functions bound to an object
// or to a tracked owner, tracked or not, and some with their
// allocations made to fail (the dispatcher must then be as it was);
// removed, tracked owners die; records are routed as their own type or as
// the variant, and through a record_queue of the variant, whose order
// across types must hold. Every destination built is destroyed once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <routekit/dispatcher.hpp>
#include <routekit/record_queue.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../failing_allocator.hpp"
#include "dispatcher_session.hpp"
#include "session_support.hpp"

namespace {

using routekit_fuzz::reader;

struct left {
  int value;
};
struct right {
  int value;
};
using event = std::variant<left, right>;

// Destinations alive, across the dispatcher and the model's copies.
long alive = 0;

// Which destination saw what, in order: its id and the record's value.
struct sighting {
  int id;
  int value;
};
std::vector<sighting> sightings;

// A destination of type A: notes the records it is offered, takes them or
// not. Its copies count as alive.
template <class A>
struct watcher : routekit::destination<A> {
  watcher(int i, bool t) : id(i), takes(t) { ++alive; }
  watcher(const watcher& other) : routekit::destination<A>(), id(other.id), takes(other.takes) {
    ++alive;
  }
  watcher& operator=(const watcher&) = delete;
  ~watcher() override { --alive; }
  bool distribute(const A& record) override { return note(record); }
  bool note(const A& record) const {
    sightings.push_back({id, record.value});
    return takes;
  }
  int id;
  bool takes;
};

// One destination as the model keeps it.
struct entry {
  int id;
  std::uint32_t priority;
  bool takes;
  const void* clone;
  std::shared_ptr<const void> owner;  // set when tracked; reset when it died
  bool tracked = false;
  bool met = false;  // dead, and passed over by a routing since
};

template <class Dispatcher>
class dispatcher_session {
 public:
  explicit dispatcher_session(reader& in) : in_(in) {}

  void step() {
    const std::uint8_t op = in_.byte();
    switch (op % 8) {
      case 0:
      case 1:
        add(op / 8 % 2 == 0, op / 16 % 8);
        break;
      case 2:
        remove(in_.byte());
        break;
      case 3:
        route_one(in_.byte());
        break;
      case 4:
        queue_some(in_.byte());
        break;
      case 5:
        kill(in_.byte());
        break;
      case 6:
        failing_ = 1 + in_.byte() % 3;
        break;
      default:
        FUZZ_CHECK(d_.remove_expired() == expire());
        break;
    }
    check();
  }

  // Clears the dispatcher; a shared one frees what it held once no state
  // refers to it, at the latest when it goes (checked by run()).
  void finish() {
    d_.clear();
    models_[0].clear();
    models_[1].clear();
    check();
  }

 private:
  // Adds a destination to the left or right router: deduced or named (a
  // callable or a destination type), a member function bound to an object
  // (held at run time or named as a template argument) or to an owner,
  // tracked or not.
  void add(bool to_left, unsigned how) {
    const int id = next_id_++;
    const std::uint32_t priority = in_.byte() % 4;
    const bool takes = in_.byte() % 3 != 0;
    if (to_left) {
      add_to<left>(0, id, priority, takes, how);
    } else {
      add_to<right>(1, id, priority, takes, how);
    }
  }

  // A router's change first removes the tracked destinations whose owner
  // died and that a routing has met since.
  void reap(int side) {
    std::vector<entry>& m = models_[side];
    std::erase_if(m, [](const entry& e) { return e.met; });
  }
  bool has_met(int side) const {
    return std::ranges::any_of(models_[side], [](const entry& e) { return e.met; });
  }

  template <class A>
  void add_to(int side, int id, std::uint32_t priority, bool takes, unsigned how) {
    // A batch that fails publishes nothing, the removal of the met ones
    // included, where a router has made it already: failures are armed
    // only where there are none.
    if (has_met(side)) failing_ = 0;
    reap(side);
    const watcher<A> w(id, takes);
    const bool tracked = how == 3 || how >= 6;
    // A tracked member is called on its owner, which must die with it.
    std::shared_ptr<watcher<A>> owner = tracked ? std::make_shared<watcher<A>>(id, takes) : nullptr;
    // An untracked member's object lives as long as the session.
    watcher<A>* object = nullptr;
    if (how == 4 || how == 5) {
      auto kept = std::make_shared<watcher<A>>(id, takes);
      object = kept.get();
      kept_.push_back(std::move(kept));
    }
    const void* clone = nullptr;
    try {
      const routekit_test::failure_armed armed(std::exchange(failing_, 0));
      switch (how) {
        case 0:
          clone = d_.add_destination(w, priority);
          break;
        case 1:
          clone = d_.template add_destination<A>(w, priority);
          break;
        case 2:
          clone = d_.add_destination([w](const A& record) { return w.note(record); }, priority);
          break;
        case 3:
          clone = d_.add_tracked_destination(owner, w, priority);
          break;
        case 4:
          clone = d_.add_destination(&watcher<A>::note, object, priority);
          break;
        case 5:
          clone = d_.template add_destination<&watcher<A>::note>(object, priority);
          break;
        default:
          clone = d_.add_destination(&watcher<A>::note, owner, priority);
          break;
      }
    } catch (const std::bad_alloc&) {
      return;  // as it was: the model does not change
    }
    std::vector<entry>& m = models_[side];
    entry e{id, priority, takes, clone, owner, tracked};
    // Strict priority, ties in the order added: after every entry of a
    // priority at least as high.
    auto at = m.begin();
    while (at != m.end() && at->priority >= priority) ++at;
    m.insert(at, e);
  }

  // Removes one destination that a routing has not found dead; the change
  // removes those it has, too.
  void remove(std::uint8_t pick) {
    const int side = pick % 2;
    std::vector<entry>& m = models_[side];
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i != m.size(); ++i) {
      if (!m[i].met) live.push_back(i);
    }
    if (live.empty()) return;
    const std::size_t i = live[pick / 2 % live.size()];
    const void* clone = m[i].clone;
    const bool removed = side == 0 ? d_.template router_for<left>().remove_destination(
                                         static_cast<const routekit::destination<left>*>(clone))
                                   : d_.template router_for<right>().remove_destination(
                                         static_cast<const routekit::destination<right>*>(clone));
    FUZZ_CHECK(removed);
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
    reap(side);
  }

  // A tracked owner dies: its destination is offered nothing from now on.
  void kill(std::uint8_t pick) {
    std::vector<entry>& m = models_[pick % 2];
    for (entry& e : m) {
      if (e.tracked && e.owner) {
        e.owner.reset();
        return;
      }
    }
  }

  std::size_t expire() {
    std::size_t gone = 0;
    for (std::vector<entry>& m : models_) {
      for (auto it = m.begin(); it != m.end();) {
        if (it->tracked && !it->owner) {
          it = m.erase(it);
          ++gone;
        } else {
          ++it;
        }
      }
    }
    return gone;
  }

  // What the model says routing a record of `side` does: who is offered
  // it, in order, and who takes it (null when none).
  const void* expect(int side, int value, std::vector<sighting>& offered) {
    for (entry& e : models_[side]) {
      if (e.tracked && !e.owner) {
        e.met = true;
        continue;
      }
      offered.push_back({e.id, value});
      if (e.takes) return e.clone;
    }
    return nullptr;
  }

  void route_one(std::uint8_t how) {
    const int value = next_value_++;
    const int side = how % 2;
    std::vector<sighting> offered;
    const void* taker = expect(side, value, offered);
    sightings.clear();
    switch (how / 2 % 3) {
      case 0: {
        const void* got = side == 0 ? static_cast<const void*>(d_.route(left{value}))
                                    : static_cast<const void*>(d_.route(right{value}));
        FUZZ_CHECK(got == taker);
        break;
      }
      case 1:
        FUZZ_CHECK(d_.route(side == 0 ? event(left{value}) : event(right{value})) ==
                   (taker != nullptr));
        break;
      default: {
        const std::vector<event> one{side == 0 ? event(left{value}) : event(right{value})};
        d_.distribute(one.begin(), one.end());
        break;
      }
    }
    same(offered);
  }

  // Posts up to 7 records of both types, then delivers them through the
  // dispatcher: each is offered as its own routing would be, in the order
  // posted.
  void queue_some(std::uint8_t mix) {
    routekit::record_queue<event> q;
    std::vector<sighting> offered;
    for (int i = 0; i != mix % 8; ++i) {
      const int value = next_value_++;
      const int side = (mix >> (i % 8)) & 1;
      FUZZ_CHECK(side == 0 ? q.post(left{value}) : q.post(right{value}));
      expect(side, value, offered);
    }
    sightings.clear();
    FUZZ_CHECK(q.deliver(d_) == static_cast<std::size_t>(mix % 8));
    same(offered);
  }

  static void same(const std::vector<sighting>& offered) {
    FUZZ_CHECK(sightings.size() == offered.size());
    for (std::size_t i = 0; i != offered.size(); ++i) {
      FUZZ_CHECK(sightings[i].id == offered[i].id && sightings[i].value == offered[i].value);
    }
  }

  void check() const {
    FUZZ_CHECK(d_.template router_for<left>().size() == models_[0].size());
    FUZZ_CHECK(d_.template router_for<right>().size() == models_[1].size());
    FUZZ_CHECK(d_.size() == models_[0].size() + models_[1].size());
  }

  reader& in_;
  // The objects untracked members are bound to; they outlive the routers.
  std::vector<std::shared_ptr<const void>> kept_;
  Dispatcher d_;
  std::vector<entry> models_[2];
  int next_id_ = 0;
  int next_value_ = 0;
  long failing_ = 0;
};

template <class Dispatcher>
void run(reader& in) {
  {
    dispatcher_session<Dispatcher> s(in);
    while (!in.done()) s.step();
    s.finish();
  }
  FUZZ_CHECK(alive == 0);
}

}  // namespace

void fuzz_dispatcher(const std::uint8_t* data, std::size_t size) {
  reader in(data, size);
  // The first byte picks the routers: plain or shared.
  if (in.byte() % 2 == 0) {
    run<routekit::dispatcher<event>>(in);
  } else {
    run<routekit::shared_dispatcher<event>>(in);
  }
}
