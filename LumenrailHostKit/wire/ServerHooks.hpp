#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wire/Wire.hpp"

namespace lumenrail {

// The owner's callbacks of a wire server (WireServer::Hooks), set once before
// start() or adopt(). They run on the server's threads (connection, timer)
// with no server lock held; one that throws ends only the session it runs for.
struct ServerHooks {
  std::function<void(const std::string&)> onEvent;
  std::function<void()> onClientConnected;
  // Runs while the descriptor is still the client's.
  std::function<void(int32_t)> onClientDisconnected;
  std::function<void(const std::string&)> onClientInfo;
  std::function<void(const std::string&, bool)> onClientNamed;  // once per session: name, over the network
  std::function<void(const std::optional<std::string>&)> onClientMustUpdate;
  std::function<void(const Wire::ClientMode&, int32_t)> onClientMode;
  std::function<void(const std::vector<Wire::InputSample>&, int32_t)> onInput;
  std::function<void(const Wire::InputCaps&, int32_t)> onInputCaps;
  std::function<void(const Wire::KeyChord&, int32_t)> onKeyCombo;
  std::function<void(bool)> onAudioWantedChanged;
  std::function<void(bool)> onHevcWantedChanged;
  std::function<void(const Wire::EncoderConfigRequest&)> onEncoderConfigChanged;
  // What the clients ask of the video, pushed as it happens; the encoding
  // side records it and acts on its next frame (VideoStream, or
  // WireServer::recordKeyframes() for an owner that feeds an encoder itself).
  // A keyframe for the server's own reasons: a new client, a new Hello, a
  // lane change, frames lost on a lane (at most once an interval per lane).
  std::function<void()> onKeyframeNeeded;
  // A client's RequestIdr or RequestHello; its requests are forgotten in
  // onClientDisconnected.
  std::function<void(int32_t)> onKeyframeAsked;
  // The zoom viewport now wanted: the last any client asked for, the full
  // frame for a new client or a reset. Runs under the server's viewport
  // lock, so changes arrive in the order they were made: it only records.
  std::function<void(const Wire::ViewportRectQ16&)> onViewportChanged;
};

}  // namespace lumenrail
