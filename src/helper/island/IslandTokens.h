#pragma once

#include <chrono>

#include "platform/DisplayList.h"

namespace ovra {

// The island's colours and springs (the dark appearance: the island is always dark).
namespace IslandTokens {

inline constexpr Color background = Color::black();
inline constexpr Color card = Color::rgb255(24, 24, 24);
inline constexpr Color recording = Color::rgb255(245, 90, 90);
inline constexpr Color brand = Color::rgb255(127, 191, 128);
inline constexpr Color textPrimary = Color::white();
inline constexpr Color textSecondary = Color{0.69, 0.70, 0.72, 1};
inline constexpr Color textTertiary = Color{0.43, 0.44, 0.47, 1};
inline constexpr Color surface = Color::white(0.06);
inline constexpr Color highlight = Color::rgb255(255, 214, 10);  // the system yellow, dark
inline constexpr Color orange = Color::rgb255(255, 159, 10);     // the system orange, dark

struct SpringSpec {
    double response;         // seconds
    double dampingFraction;  // 1 settles without overshoot
};
inline constexpr SpringSpec openAnimation{0.42, 0.8};
inline constexpr SpringSpec closeAnimation{0.45, 1.0};

}  // namespace IslandTokens

}  // namespace ovra
