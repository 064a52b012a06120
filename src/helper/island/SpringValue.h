#pragma once

#include "helper/island/IslandTokens.h"
#include "runtime/Scheduler.h"

namespace ovra {

// One number moved by a damped spring (unit mass), evaluated in closed form at any time so that
// frames may come late without changing the motion. A new target keeps the current velocity.
class SpringValue {
public:
    explicit SpringValue(double value = 0) : from_(value), target_(value) {}

    void animate(double target, IslandTokens::SpringSpec spec, Clock::time_point now);
    void jump(double value);

    double value(Clock::time_point now) const;
    double velocity(Clock::time_point now) const;
    double target() const { return target_; }
    bool settled(Clock::time_point now) const;

private:
    double offsetAt(double seconds) const;  // value - target
    double seconds(Clock::time_point now) const;

    double from_;
    double target_;
    double velocity0_ = 0;
    IslandTokens::SpringSpec spec_{1, 1};
    Clock::time_point start_{};
    bool moving_ = false;
};

}  // namespace ovra
