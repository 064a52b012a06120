#pragma once

#include <cstdint>
#include <vector>

namespace ovra {

using Bytes = std::vector<uint8_t>;

}  // namespace ovra
