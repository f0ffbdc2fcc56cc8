#pragma once

#include <cstdint>

namespace lumenrail {

// A mode line by the VESA coordinated video timings (normal blanking).
struct ModeTiming {
  uint32_t width = 0, hSyncStart = 0, hSyncEnd = 0, hTotal = 0;
  uint32_t height = 0, vSyncStart = 0, vSyncEnd = 0, vTotal = 0;
  uint32_t dotClockHz = 0;
  bool operator==(const ModeTiming&) const = default;
};

ModeTiming cvtMode(uint32_t width, uint32_t height, double refreshHz);

}  // namespace lumenrail
