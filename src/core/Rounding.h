#pragma once

namespace ovra::Rounding {

// `value` to `decimals` places: scaled by 10^decimals, rounded half away from zero, scaled back.
// A value that is not finite, or whose scaled form is not, comes back unchanged.
double round(double value, int decimals);

}  // namespace ovra::Rounding
