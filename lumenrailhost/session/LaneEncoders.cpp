/*
 * Owns the video encoders behind the two lanes: the main lane always has one at the stream mode
 * and codec, the small lane has one only while SmallLanePolicy plans a smaller mode for some
 * clients. The constructor builds and attaches the main encoder; rebuild and rebuildOrRestore
 * replace it on mode or codec changes, framed by config_.steps' takeDown and bringUp, and return
 * to the old mode and codec when the new encoder cannot be made. updateSmallLane makes, keeps or
 * retires the small encoder and tells the wire server which clients it serves. Client encoder
 * settings are merged into desired_, applied by applySettings and broadcast back as what the
 * encoder accepted.
 */
#include "session/LaneEncoders.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include "media/VideoToolboxEncoder.hpp"
#include "wire/SmallLanePolicy.hpp"

namespace lumenrail {

namespace {

// Any codec other than hevc is named h264.
const char* codecName(Wire::Codec codec) { return codec == Wire::Codec::hevc ? "hevc" : "h264"; }

// Separators go only after the opening bracket has something after it: {3, 7} gives "[3, 7]", an
// empty set "[]".
std::string fdList(const std::set<int32_t>& fds) {
  std::string text = "[";
  for (int32_t fd : fds) text += (text.size() > 1 ? ", " : "") + std::to_string(fd);
  return text + "]";
}

std::string hardwareWord(const VideoEncoder& encoder) { return encoder.usingHardware() ? "true" : "false"; }

// Runs on the moved config before main_ and small_ bind to its streams: a missing stream or queue
// throws invalid_argument instead of being dereferenced.
const LaneEncoders::Config& checked(const LaneEncoders::Config& config) {
  if (!config.mainVideo || !config.smallVideo || !config.queue) {
    throw std::invalid_argument("the lane encoders need both lanes' streams and the session's queue");
  }
  return config;
}

}  // namespace

Wire::HelloParams LaneEncoders::hello(const Mode& mode, Wire::Codec codec) {
  Wire::HelloParams h;
  h.codec = codec;
  h.width = static_cast<uint32_t>(mode.width);
  h.height = static_cast<uint32_t>(mode.height);
  // The frame rate is sent as a fraction fps/1, and a qpcFrequency of kNsPerSecond makes
  // timestamps count nanoseconds.
  h.frameRateNum = static_cast<uint32_t>(mode.fps);
  h.frameRateDen = 1;
  h.bitrateBps = kBitrateBps;
  h.qpcFrequency = kNsPerSecond;
  return h;
}

std::string LaneEncoders::label(const Mode& mode) {
  return std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" + std::to_string(mode.fps);
}

LaneEncoders::Mode LaneEncoders::withinLevel(const Mode& mode, Wire::Codec codec, const Log::Sink& log) {
  const Mode fitted = ClientModePolicy::withinCodecLevel(mode, codec);
  sayFitted(mode, fitted, log);
  return fitted;
}

void LaneEncoders::sayFitted(const Mode& asked, const Mode& served, const Log::Sink& log) {
  // Nothing is said when the mode already fit or there is no log sink.
  if (asked == served || !log) return;
  log("[m2] " + label(asked) + " is beyond H.264 level 5.2 (" +
      std::to_string(ClientModePolicy::h264MaxFrameMacroblocks) + " macroblocks a frame, " +
      std::to_string(ClientModePolicy::h264MaxMacroblocksPerSecond) + " a second) — serving " + label(served));
}

LaneEncoders::LaneEncoders(Config config)
    : config_(std::move(config)), main_(*checked(config_).mainVideo), small_(*config_.smallVideo) {
  auto encoder = makeEncoder(config_.mode, codec_);
  // The encoder is attached to the lane's stream and set with the start mode, but only started by
  // startMain.
  main_.attach(*encoder);
  main_.setEncoder(std::move(encoder), config_.mode);
}

std::shared_ptr<VideoEncoder> LaneEncoders::makeEncoder(const Mode& mode, Wire::Codec codec) const {
  const VideoEncoder::Config c{static_cast<int32_t>(mode.width), static_cast<int32_t>(mode.height),
                               static_cast<int32_t>(mode.fps), kBitrateBps, codec, 1.0};
  return config_.desktop->makeEncoder(c);
}

// The main lane always has its encoder and mode; only the small lane goes off.
LaneEncoders::Mode LaneEncoders::mode() const { return main_.mode().value_or(config_.mode); }

Wire::Codec LaneEncoders::codec() const {
  // codec_ is read under lock_ because rebuildOrRestore writes it there.
  std::lock_guard lock(lock_);
  return codec_;
}

std::optional<LaneEncoders::Mode> LaneEncoders::smallMode() const { return small_.mode(); }

void LaneEncoders::startMain() {
  const std::shared_ptr<VideoEncoder> encoder = main_.encoder();
  encoder->start();
  say("[enc] started, hardware=" + hardwareWord(*encoder));
}

void LaneEncoders::stop() {
  const std::shared_ptr<VideoEncoder> main = main_.encoder();
  const std::shared_ptr<VideoEncoder> small = small_.encoder();
  // The small lane is emptied first, then each encoder is flushed with finish before stop; the
  // local shared_ptrs keep both alive meanwhile.
  small_.setEncoder(nullptr, std::nullopt);
  main->finish();
  main->stop();
  if (small) {
    small->finish();
    small->stop();
  }
}

// ---- rebuilds ---------------------------------------------------------------------

LaneEncoders::Rebuild LaneEncoders::rebuild(const Mode& m) {
  // Steps: take down, flush and stop the old encoder, make and start the new one, then bring up.
  // At most one main encoder runs at a time. When making or starting the new one throws, the lane
  // keeps the stopped old one and encoderFailed returns without bringUp. The codec is read from
  // codec_, which rebuildOrRestore sets beforehand.
  config_.steps.takeDown(m);
  const std::shared_ptr<VideoEncoder> old = main_.encoder();
  const Wire::Codec codec = this->codec();
  old->finish();
  old->stop();
  std::shared_ptr<VideoEncoder> fresh;
  try {
    fresh = makeEncoder(m, codec);
    main_.attach(*fresh);
    fresh->start();
  } catch (const std::exception& e) {
    say("[m2] encoder restart failed: " + std::string(e.what()));
    return Rebuild::encoderFailed;
  }
  // Frames keep the mode they had until the caller takes the new one on.
  main_.setEncoder(fresh, main_.mode());
  say("[enc] restarted " + label(m) + " " + codecName(codec) + ", hardware=" + hardwareWord(*fresh));
  // The client's settings survive the rebuild, capped by the mode being built.
  if (desired_.fields & Wire::EncoderField::all) broadcastApplied(applySettings(desired_, m));
  // bringUp decides between rebuilt and captureDown.
  return config_.steps.bringUp(m);
}

LaneEncoders::Rebuild LaneEncoders::rebuildOrRestore(const Mode& mode, Wire::Codec codec,
                                                     const std::string& restoring, const std::string& lost) {
  // The codec is swapped before rebuild reads it. On success the lane takes the new mode; on
  // failure the old codec and mode are rebuilt. The first result is returned either way, so
  // encoderFailed tells the caller the new mode was not taken even when the restore worked.
  expectOn(*config_.queue, "LaneEncoders::rebuildOrRestore");
  const Mode oldMode = this->mode();
  Wire::Codec oldCodec;
  {
    std::lock_guard lock(lock_);
    oldCodec = codec_;
    codec_ = codec;
  }
  const Rebuild result = rebuild(mode);
  if (result != Rebuild::encoderFailed) {
    main_.setMode(mode);
    if (result == Rebuild::captureDown) config_.steps.captureDown();
    return result;
  }
  say(restoring);
  {
    std::lock_guard lock(lock_);
    codec_ = oldCodec;
  }
  switch (rebuild(oldMode)) {
    case Rebuild::rebuilt:
      break;
    case Rebuild::encoderFailed:
      say(lost);
      break;
    case Rebuild::captureDown:
      config_.steps.captureDown();
      break;
  }
  return result;
}

// True whenever the codec differed, even when it fell back. A client losing its HEVC decoder gives
// wanted h264, old hevc, and a rebuild at the mode withinLevel fits to h264, which may be smaller
// than the current one.
bool LaneEncoders::negotiateCodec(bool hevcWanted) {
  expectOn(*config_.queue, "LaneEncoders::negotiateCodec");
  const Wire::Codec wanted = hevcWanted ? Wire::Codec::hevc : Wire::Codec::h264;
  const Wire::Codec old = codec();
  if (wanted == old) return false;
  say(std::string("[m2] codec ") + codecName(old) + " → " + codecName(wanted) + " (client HEVC decoder " +
      (hevcWanted ? "present" : "gone") + ")");
  // Said before the recovery is armed, as the capture may still be starting.
  const std::string now = std::string("[enc] codec now ") + codecName(wanted);
  const Rebuild result = rebuildOrRestore(
      withinLevel(mode(), wanted, config_.log), wanted,
      std::string("[m2] WARN: ") + codecName(wanted) + " encoder unavailable — reverting to " + codecName(old),
      std::string("[m2] ERROR: could not restore ") + codecName(old) +
          " encoder either — serving nothing until the next reconfigure");
  // After encoderFailed only the warning or error from rebuildOrRestore is said.
  if (result == Rebuild::rebuilt) say(now);
  if (result == Rebuild::captureDown) say(now + " (capture still starting)");
  return true;
}

// ---- the small lane ----------------------------------------------------------------

void LaneEncoders::updateSmallLane(std::optional<int32_t> primary, const std::map<int32_t, Mode>& panels) {
  // No plan turns the lane off; the same mode and codec only refresh the members on the server;
  // anything else makes and starts a new encoder before the old one is retired. A failed new
  // encoder turns the lane off, so its clients fall back to the main stream.
  expectOn(*config_.queue, "LaneEncoders::updateSmallLane");
  const Mode stream = mode();
  const Wire::Codec codec = this->codec();
  const auto plan = SmallLanePolicy::plan(stream, primary, panels);
  const std::shared_ptr<VideoEncoder> current = small_.encoder();
  const std::optional<Mode> currentMode = small_.mode();
  WireServer& server = *config_.server;
  // The server is told first, so no client expects small frames from an encoder about to be
  // retired.
  const auto laneOff = [&] {
    server.setSmallLane(std::nullopt, {});
    smallMembers_.clear();
    if (current) retireSmall(current);
  };
  if (!plan) {
    if (current) {
      laneOff();
      say("[m2] small lane off — every client fits " + label(stream));
    }
    return;
  }
  // Comparing smallCodec_ makes a codec change force a new encoder even at the same mode.
  if (current && currentMode == plan->mode && smallCodec_ == codec) {
    server.setSmallLane(hello(plan->mode, codec), plan->members);
    smallMembers_ = plan->members;
    return;
  }
  std::shared_ptr<VideoEncoder> fresh;
  try {
    fresh = makeEncoder(plan->mode, codec);
    small_.attach(*fresh);
    fresh->start();
  } catch (const std::exception& e) {
    say("[m2] WARN: small-lane encoder " + label(plan->mode) + " " + codecName(codec) + " failed: " + e.what() +
        " — secondaries stay on " + label(stream));
    laneOff();
    return;
  }
  // The old encoder is retired only once the fresh one has started.
  if (current) retireSmall(current);
  smallCodec_ = codec;
  server.setSmallLane(hello(plan->mode, codec), plan->members);
  smallMembers_ = plan->members;
  small_.setEncoder(fresh, plan->mode);
  // A new small encoder takes the clients' quality and fps cap at once, as the stream's fps bounds
  // its cap.
  if (desired_.fields & Wire::EncoderField::all) applySmallSettings(desired_, stream.fps);
  say("[m2] small lane " + label(plan->mode) + " " + codecName(codec) + " (main " + label(stream) + ") → fd " +
      fdList(plan->members) + ", hardware=" + hardwareWord(*fresh));
}

void LaneEncoders::retireSmall(const std::shared_ptr<VideoEncoder>& old) {
  // Detached from the lane before it is flushed and stopped.
  small_.dropEncoder(old);
  old->finish();
  old->stop();
}

// ---- encoder settings ---------------------------------------------------------------

void LaneEncoders::settingsChanged() {
  // Knobs dropped by every client are sent back at the stream's defaults: when desired_ had
  // quality and the new merge has none, released holds quality and effective asks for the default
  // quality; a released fps cap returns to the stream's fps, a released bitrate to kBitrateBps.
  expectOn(*config_.queue, "LaneEncoders::settingsChanged");
  // The merge is read again here: changes reported by two clients' threads
  // can reach the queue in either order, and only the latest merge is true.
  const Wire::EncoderConfigRequest request = config_.server->resolvedEncoderConfig();
  const Mode stream = mode();
  // Knobs no remaining client asks for (its client left, or changed its
  // mind) go back to the stream's own, so nobody inherits them.
  const uint8_t released = desired_.fields & ~request.fields & Wire::EncoderField::all;
  desired_ = request;
  Wire::EncoderConfigRequest effective = request;
  effective.fields |= released;
  if (released & Wire::EncoderField::quality) effective.quality = VideoToolboxEncoder::kDefaultQuality;
  if (released & Wire::EncoderField::fpsCap) effective.fpsCap = stream.fps;
  if (released & Wire::EncoderField::bitrate) effective.bitrateKbps = kBitrateBps / 1000;
  broadcastApplied(applySettings(effective, stream));
}

// Only fields within EncoderField::all count. A bitrate of 0 or less, or an fps cap of 0 or less,
// is refused and dropped from tried. A bitrate is clamped to kMaxBitrateKbps and converted to bps
// within INT32_MAX; an fps cap is bounded by the stream, so 30 on a 60 fps stream gives 30 and 120
// gives 60. Only what the encoder accepted is reported back.
Wire::EncoderConfigRequest LaneEncoders::applySettings(const Wire::EncoderConfigRequest& request, const Mode& stream) {
  Wire::EncoderConfigRequest applied = Wire::EncoderConfigRequest::none();
  if ((request.fields & Wire::EncoderField::all) == 0) return applied;
  // What is actually tried: a cap of 0 would stop the stream, so it is refused.
  Wire::EncoderConfigRequest tried = request;
  tried.fields &= Wire::EncoderField::all;
  std::optional<float> quality;
  std::optional<int32_t> bitrateBps;
  std::optional<int32_t> fps;
  int64_t kbps = 0;
  int64_t cappedFps = stream.fps;
  if (request.hasQuality()) quality = request.quality;
  if (request.hasBitrate()) {
    if (request.bitrateKbps <= 0) {
      say("[enc] bitrate request " + std::to_string(request.bitrateKbps) + " kbps refused — keeping the current rate");
      tried.fields &= ~Wire::EncoderField::bitrate;
    } else {
      kbps = std::min(request.bitrateKbps, kMaxBitrateKbps);
      if (request.bitrateKbps > kMaxBitrateKbps) {
        say("[enc] bitrate request " + std::to_string(request.bitrateKbps) + " kbps clamped to " +
            std::to_string(kbps) + " — beyond the validated range");
      }
      bitrateBps = static_cast<int32_t>(std::min<int64_t>(kbps * 1000, INT32_MAX));
    }
  }
  if (request.hasFpsCap()) {
    if (request.fpsCap <= 0) {
      say("[enc] fps cap " + std::to_string(request.fpsCap) + " refused — keeping " + std::to_string(stream.fps) +
          " fps");
      tried.fields &= ~Wire::EncoderField::fpsCap;
    } else {
      cappedFps = std::min(stream.fps, request.fpsCap);
      fps = static_cast<int32_t>(cappedFps);
    }
  }
  const std::shared_ptr<VideoEncoder> encoder = main_.encoder();
  VideoEncoder::LiveConfigResult accepted;
  if (quality || bitrateBps || fps) accepted = encoder->applyLiveConfig(quality, bitrateBps, fps);
  // The pump's pace follows the fps cap only when the encoder accepted the new frame rate.
  if (accepted.frameRate) config_.pump->setPaceHz(cappedFps);
  // tried, with refused fields removed, goes to the small lane with the capped main fps.
  applySmallSettings(tried, cappedFps);

  if (accepted.quality) {
    applied.fields |= Wire::EncoderField::quality;
    applied.quality = request.quality;
  }
  if (accepted.frameRate) {
    applied.fields |= Wire::EncoderField::fpsCap;
    applied.fpsCap = cappedFps;
  }
  if (accepted.bitrate) {
    applied.fields |= Wire::EncoderField::bitrate;
    applied.bitrateKbps = kbps;
  }
  return applied;
}

void LaneEncoders::applySmallSettings(const Wire::EncoderConfigRequest& request, int64_t mainFps) {
  const std::shared_ptr<VideoEncoder> small = small_.encoder();
  const std::optional<Mode> smallMode = small_.mode();
  // The bit rate is the main stream's; the small lane keeps its own.
  if (!small || !smallMode || !(request.hasQuality() || request.hasFpsCap())) return;
  std::optional<float> quality;
  std::optional<int32_t> fps;
  if (request.hasQuality()) quality = request.quality;
  if (request.hasFpsCap()) fps = static_cast<int32_t>(std::min(smallMode->fps, mainFps));
  small->applyLiveConfig(quality, std::nullopt, fps);
}

// Builds a line such as "quality 0.80, fps≤30, 8000 kbps" and broadcasts the result to clients
// even when no knob was accepted.
void LaneEncoders::broadcastApplied(const Wire::EncoderConfigRequest& applied) {
  std::string text;
  const auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (applied.hasQuality()) {
    char q[32];
    std::snprintf(q, sizeof q, "quality %.2f", static_cast<double>(applied.quality));
    add(q);
  }
  if (applied.hasFpsCap()) add("fps≤" + std::to_string(applied.fpsCap));
  if (applied.hasBitrate()) add(std::to_string(applied.bitrateKbps) + " kbps");
  say("[enc] config applied: " + (text.empty() ? std::string("nothing (no knob accepted)") : text));
  config_.server->broadcastEncoderConfigApplied(applied);
}

}  // namespace lumenrail
