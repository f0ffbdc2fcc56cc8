#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "wire/ClientModePolicy.hpp"
#include "wire/Wire.hpp"

namespace lumenrail {

// What the reconfiguration queue holds, read on the queue after the work
// queued before it.
struct ReconfigState {
  using Mode = ClientModePolicy::Mode;
  Mode mode;
  Wire::Codec codec = Wire::Codec::h264;
  bool captureMain = false;
  std::optional<int32_t> primary;
  std::map<int32_t, Mode> lastModes;
  std::optional<Mode> smallMode;
  std::set<int32_t> smallMembers;
  bool penHighRate = false;
  bool penHighRateApplied = false;
  uint32_t vdId = 0;
  Wire::EncoderConfigRequest desiredEncoderConfig;
  int64_t captureRecoveryRequests = 0;
};

}  // namespace lumenrail
