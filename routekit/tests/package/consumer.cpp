// SPDX-License-Identifier: MIT
// A user's program: its own record type, its own destinations and a default,
// built against routekit from outside its source tree.
#include <iostream>
#include <routekit/router.hpp>
#include <string>
#include <vector>

namespace {

struct reading {
  std::string sensor;
  double value;
};

// Takes the readings its rule accepts and files their sensor names.
class desk : public routekit::destination<reading> {
 public:
  desk(bool (*rule)(const reading&), std::vector<std::string>& filed)
      : rule_(rule), filed_(&filed) {}
  bool distribute(const reading& r) override {
    if (!rule_(r)) return false;
    filed_->push_back(r.sensor);
    return true;
  }

 private:
  bool (*rule_)(const reading&);
  std::vector<std::string>* filed_;
};

bool too_hot(const reading& r) { return r.value > 100.0; }
bool a_door(const reading& r) { return r.sensor.rfind("door", 0) == 0; }
bool anything(const reading&) { return true; }

}  // namespace

int main() {
  std::vector<std::string> alarms;
  std::vector<std::string> doors;
  std::vector<std::string> dropped;
  int cold = 0;
  routekit::router<reading> desks;
  desks.add_destination(desk(a_door, doors), 1);
  desks.add_destination(desk(too_hot, alarms), 2);
  desks.set_default_destination(desk(anything, dropped));
  // A lambda that would take every reading, removed before it sees one.
  const auto* greedy = desks.add_destination([](const reading&) { return true; }, 3);
  desks.add_destination([&cold](const reading& r) { return r.value < 0.0 && ++cold > 0; }, 0);
  if (!desks.remove_destination(greedy)) return 1;
  // A one-shot desk that counts the first reading offered to it, then
  // removes itself from inside the routing and installs a new default.
  int first_seen = 0;
  const routekit::destination<reading>* once = nullptr;
  once = desks.add_destination(
      [&](const reading&) {
        ++first_seen;
        desks.remove_destination(once);
        desks.set_default_destination(desk(anything, dropped));
        return false;
      },
      4);

  const reading readings[] = {{"boiler", 180.0},
                              {"door-east", 1.0},
                              {"attic", 20.0},
                              {"door-hot", 300.0},
                              {"freezer", -18.0}};
  for (const reading* r = readings; r != std::end(readings); ++r) desks.distribute(r);

  using names = std::vector<std::string>;
  if (alarms != names{"boiler", "door-hot"} || doors != names{"door-east"} ||
      dropped != names{"attic"} || cold != 1 || first_seen != 1 || desks.size() != 3) {
    std::cerr << "consumer: readings went to the wrong desks\n";
    return 1;
  }
  std::cout << "consumer: all readings routed as expected\n";
  return 0;
}
