/*
 * Moves a number towards a target along a damped spring, computed from the time since the start
 * instead of stepped frame by frame. animate takes the present value and velocity as the new
 * starting point, and offsetAt gives the distance left at a given time. Once settled says the
 * motion is over, value returns the exact target and velocity returns 0.
 */
#include "helper/island/SpringValue.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ovra {

namespace {
// A spring this far past its start is taken as settled whatever its state.
constexpr double kMaxSeconds = 4;
}  // namespace

void SpringValue::animate(double target, IslandTokens::SpringSpec spec, Clock::time_point now) {
    if (!std::isfinite(target)) return;
    if (target == target_) return;  // already heading there
    // Both readings depend on the old start, target and spec, so they must be taken before those
    // fields are overwritten.
    const double current = value(now);
    const double v = velocity(now);
    from_ = current;
    velocity0_ = v;
    target_ = target;
    spec_ = spec;
    start_ = now;
    moving_ = current != target || v != 0;
}

void SpringValue::jump(double value) {
    from_ = target_ = value;
    velocity0_ = 0;
    moving_ = false;
}

double SpringValue::seconds(Clock::time_point now) const {
    // A time before the start counts as the start.
    return std::max(0.0, std::chrono::duration<double>(now - start_).count());
}

double SpringValue::offsetAt(double t) const {
    const double a = from_ - target_;
    const double omega = 2 * std::numbers::pi / std::max(spec_.response, 1e-3);
    const double zeta = std::clamp(spec_.dampingFraction, 0.0, 1.0);
    // Critical damping needs its own formula, because omegaD would be 0 here and the division
    // below would fail.
    if (zeta >= 1) return (a + (velocity0_ + omega * a) * t) * std::exp(-omega * t);
    const double omegaD = omega * std::sqrt(1 - zeta * zeta);
    const double b = (velocity0_ + zeta * omega * a) / omegaD;
    return std::exp(-zeta * omega * t) * (a * std::cos(omegaD * t) + b * std::sin(omegaD * t));
}

double SpringValue::value(Clock::time_point now) const {
    if (!moving_ || settled(now)) return target_;
    return target_ + offsetAt(seconds(now));
}

double SpringValue::velocity(Clock::time_point now) const {
    if (!moving_ || settled(now)) return 0;
    const double t = seconds(now);
    const double h = 1e-4;
    // A difference across both sides of t, divided by its real width, since at the start the left
    // side is cut off at 0.
    return (offsetAt(t + h) - offsetAt(std::max(0.0, t - h))) / (t + h - std::max(0.0, t - h));
}

bool SpringValue::settled(Clock::time_point now) const {
    if (!moving_) return true;
    const double t = seconds(now);
    if (t >= kMaxSeconds) return true;
    // Tolerances grow with the distance: a move of 200 settles within 0.2 of the target and below
    // a speed of 2. Speed is tested too, because a bouncing spring crosses its target while still
    // moving fast.
    const double scale = std::max(1.0, std::abs(from_ - target_));
    const double h = 1e-4;
    const double v = (offsetAt(t + h) - offsetAt(t)) / h;
    return std::abs(offsetAt(t)) < 1e-3 * scale && std::abs(v) < 1e-2 * scale;
}

}  // namespace ovra
