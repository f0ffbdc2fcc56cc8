#pragma once

// The log lines one client's input may cause: a paired device that strokes,
// taps or sends chords without end must not fill the log (the log keeps the
// pairing records beside it). Lines past the budget are counted, and the
// count is told before the next line logged.

#include <cstdint>
#include <string>

#include "platform/Clock.hpp"
#include "platform/Socket.hpp"
#include "wire/LineBudget.hpp"

namespace lumenrail {

inline constexpr int64_t kInputLinesPerWindow = 20;
inline constexpr uint64_t kInputLineWindowNs = 10 * kNsPerSecond;

inline LineBudget inputLineBudget() { return LineBudget(kInputLinesPerWindow, kInputLineWindowNs); }

// As the session tells a client's lines left out.
inline std::string untoldLine(int64_t untold, int32_t clientId) {
  return std::to_string(untold) + " line(s) caused by client " + fdTag(clientId) + " not logged";
}

}  // namespace lumenrail
