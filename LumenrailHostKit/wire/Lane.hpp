#pragma once

#include <cstdint>

namespace lumenrail {

// Which encoded stream a client receives: the main one, or the shared reduced
// stream for clients whose panel is smaller than the main stream.
enum class Lane : uint8_t { main, small };

}  // namespace lumenrail
