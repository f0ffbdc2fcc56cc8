#include "desktop/x11/CvtMode.hpp"

#include <algorithm>

namespace lumenrail {

ModeTiming cvtMode(uint32_t width, uint32_t height, double refreshHz) {
  // The formula's constants: cell granularity, minimum front porch (lines),
  // minimum vertical back porch, the 550 us minimum of vsync plus back porch,
  // hsync at 8 % of the line, the blanking formula's C' = 30 and M' = 300,
  // and a clock in 250 kHz steps.
  constexpr uint32_t kCell = 8;
  constexpr uint32_t kMinVPorch = 3;
  constexpr uint32_t kMinVBackPorch = 6;
  constexpr double kMinVSyncBackPorchUs = 550.0;
  constexpr uint32_t kHSyncPercent = 8;
  constexpr double kCPrime = 30.0;
  constexpr double kMPrime = 300.0;
  constexpr uint32_t kClockStepKHz = 250;

  ModeTiming t;
  const double hz = refreshHz > 0 ? refreshHz : 60.0;
  t.width = width - width % kCell;
  t.height = height;
  // The vsync width names the aspect ratio to a monitor.
  uint32_t vSync = 10;
  const auto is = [&](uint32_t a, uint32_t b) { return t.height % b == 0 && t.height * a / b == t.width; };
  if (is(4, 3)) vSync = 4;
  else if (is(16, 9)) vSync = 5;
  else if (is(16, 10)) vSync = 6;
  else if (is(5, 4) || is(15, 9)) vSync = 7;
  const double hPeriodUs = (1'000'000.0 / hz - kMinVSyncBackPorchUs) / (t.height + kMinVPorch);
  uint32_t vSyncBackPorch = uint32_t(kMinVSyncBackPorchUs / hPeriodUs) + 1;
  vSyncBackPorch = std::max(vSyncBackPorch, vSync + kMinVBackPorch);
  t.vSyncStart = t.height + kMinVPorch;
  t.vSyncEnd = t.vSyncStart + vSync;
  t.vTotal = t.height + vSyncBackPorch + kMinVPorch;
  const double blankPercent = std::max(20.0, kCPrime - kMPrime * hPeriodUs / 1000.0);
  uint32_t hBlank = uint32_t(t.width * blankPercent / (100.0 - blankPercent));
  hBlank -= hBlank % (2 * kCell);
  t.hTotal = t.width + hBlank;
  t.hSyncEnd = t.width + hBlank / 2;
  t.hSyncStart = t.hSyncEnd - t.hTotal * kHSyncPercent / 100;
  t.hSyncStart += kCell - t.hSyncStart % kCell;
  uint32_t clockKHz = uint32_t(t.hTotal * 1000.0 / hPeriodUs);
  clockKHz -= clockKHz % kClockStepKHz;
  t.dotClockHz = clockKHz * 1000;
  return t;
}

}  // namespace lumenrail
