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

struct outcome {
  std::vector<std::string> alarms, doors, dropped;
};

class alarm_desk : public routekit::destination<reading> {
 public:
  explicit alarm_desk(outcome& o) : out_(&o) {}
  bool distribute(const reading& r) override {
    if (r.value <= 100.0) return false;
    out_->alarms.push_back(r.sensor);
    return true;
  }

 private:
  outcome* out_;
};

class door_desk : public routekit::destination<reading> {
 public:
  explicit door_desk(outcome& o) : out_(&o) {}
  bool distribute(const reading& r) override {
    if (r.sensor.rfind("door", 0) != 0) return false;
    out_->doors.push_back(r.sensor);
    return true;
  }

 private:
  outcome* out_;
};

class drop_desk : public routekit::destination<reading> {
 public:
  explicit drop_desk(outcome& o) : out_(&o) {}
  bool distribute(const reading& r) override {
    out_->dropped.push_back(r.sensor);
    return false;
  }

 private:
  outcome* out_;
};

}  // namespace

int main() {
  outcome got;
  routekit::router<reading> desks;
  desks.add_destination(door_desk(got), 1);
  desks.add_destination(alarm_desk(got), 2);
  desks.set_default_destination(drop_desk(got));

  const reading readings[] = {
      {"boiler", 180.0}, {"door-east", 1.0}, {"attic", 20.0}, {"door-hot", 300.0}};
  for (const reading* r = readings; r != std::end(readings); ++r) desks.distribute(r);

  const outcome want{{"boiler", "door-hot"}, {"door-east"}, {"attic"}};
  if (got.alarms != want.alarms || got.doors != want.doors || got.dropped != want.dropped) {
    std::cerr << "consumer: readings went to the wrong desks\n";
    return 1;
  }
  std::cout << "consumer: all readings routed as expected\n";
  return 0;
}
