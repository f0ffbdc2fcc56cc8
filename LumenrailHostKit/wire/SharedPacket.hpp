#pragma once

#include <memory>

#include "platform/Bytes.hpp"

namespace lumenrail {

// A packet built once and shared by every queue it goes to.
using SharedPacket = std::shared_ptr<const Bytes>;

inline SharedPacket sharePacket(Bytes packet) { return std::make_shared<const Bytes>(std::move(packet)); }

}  // namespace lumenrail
