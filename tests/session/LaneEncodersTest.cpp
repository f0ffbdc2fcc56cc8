// The session's encoders over the fake desktop: the rebuild's rollback, codec
// negotiation and the small lane, with the rest of a rebuild recorded.
#include <gtest/gtest.h>

#include "session/LaneEncoders.hpp"
#include "support/EventLog.hpp"
#include "support/FakeDesktopEnvironment.hpp"
#include "support/ManualExecutor.hpp"

namespace lumenrail {
namespace {

using Mode = LaneEncoders::Mode;
using Rebuild = LaneEncoders::Rebuild;

// Builds LaneEncoders over the fake desktop with main and small video streams. Each rebuild step
// the encoders call is recorded as a string, so tests can check the order of the steps.
struct LanesRig {
  test::EventLog log;
  std::shared_ptr<test::FakeDesktopEnvironment> desktop = std::make_shared<test::FakeDesktopEnvironment>();
  std::shared_ptr<test::Bank> bank = desktop->bank;
  std::shared_ptr<test::ManualExecutor> queue = std::make_shared<test::ManualExecutor>();
  std::vector<std::string> steps;
  // This is what bringUp returns; a test switches it to captureDown to script a capture that stays
  // down.
  Rebuild captureResult = Rebuild::rebuilt;
  std::unique_ptr<LaneEncoders> lanes;

  LanesRig() {
    LaneEncoders::Config c;
    c.desktop = desktop;
    WireServer::Config server;
    // The hello uses the same mode as c.mode and starts on H.264, 640x480@30.
    server.hello = LaneEncoders::hello({640, 480, 30}, Wire::Codec::h264);
    c.server = WireServer::create(std::move(server));
    c.pump = CaptureServePump::make(30, 10, false, uptimeNs, [] { return false; },
                                    [](const PixelBufferRef&, uint64_t, uint64_t, bool) {});
    c.log = [this](const std::string& line) { log.add(line); };
    c.queue = queue;
    c.mode = {640, 480, 30};
    c.steps.takeDown = [this](const Mode& m) { steps.push_back("down " + LaneEncoders::label(m)); };
    c.steps.bringUp = [this](const Mode& m) {
      steps.push_back("up " + LaneEncoders::label(m));
      return captureResult;
    };
    c.steps.captureDown = [this] { steps.push_back("recover"); };
    c.smallVideo = std::make_shared<VideoStream>(VideoStream::Config{Lane::small, c.server, nullptr, {}, uptimeNs, {}});
    // The main stream is handed the small one as its last config field.
    c.mainVideo =
        std::make_shared<VideoStream>(VideoStream::Config{Lane::main, c.server, nullptr, {}, uptimeNs, c.smallVideo});
    lanes = std::make_unique<LaneEncoders>(std::move(c));
    // The main lane is running before any test step.
    lanes->startMain();
  }
  ~LanesRig() { lanes->stop(); }

  // The changes, as the session's queue runs them.
  Rebuild rebuildOrRestore(const Mode& mode) {
    Rebuild result = Rebuild::rebuilt;
    // "restoring" and "lost" are passed as the two messages, so a test can tell from the log which
    // path ran.
    queue->postAndWait([&] { result = lanes->rebuildOrRestore(mode, Wire::Codec::h264, "restoring", "lost"); });
    return result;
  }
  bool negotiateCodec(bool hevcWanted) {
    bool tried = false;
    queue->postAndWait([&] { tried = lanes->negotiateCodec(hevcWanted); });
    return tried;
  }
  void updateSmallLane(const std::map<int32_t, Mode>& panels) {
    // 7 is passed as the first argument; panels maps each key to its mode.
    queue->postAndWait([&] { lanes->updateSmallLane(7, panels); });
  }
};

TEST(LaneEncoders, ARebuildWhoseEncoderFailsRestoresThePreviousModesEncoder) {
  LanesRig rig;
  // Any encoder 1280 pixels wide is refused.
  rig.bank->failingWidths = {1280};
  EXPECT_EQ(rig.rebuildOrRestore({1280, 720, 30}), Rebuild::encoderFailed);
  EXPECT_EQ(rig.lanes->mode(), (Mode{640, 480, 30}));
  // The new mode is taken down and no bring-up follows its failed encoder. The old mode is then
  // taken down and brought up again.
  EXPECT_EQ(rig.steps, (std::vector<std::string>{"down 1280x720@30", "down 640x480@30", "up 640x480@30"}));
  EXPECT_TRUE(rig.log.contains("[m2] encoder restart failed: fake encoder refused"));
  EXPECT_TRUE(rig.log.contains("restoring"));
  // Only the restore message is logged, since the old mode came back.
  EXPECT_FALSE(rig.log.contains("lost"));
  EXPECT_EQ(rig.bank->startedEncoders.back().width, 640);

  // A rebuild whose capture stays down keeps the new mode and hands over to recovery.
  rig.steps.clear();
  rig.captureResult = Rebuild::captureDown;
  // bringUp reports the capture down while the 800x600 encoder itself works.
  EXPECT_EQ(rig.rebuildOrRestore({800, 600, 30}), Rebuild::captureDown);
  EXPECT_EQ(rig.lanes->mode(), (Mode{800, 600, 30}));
  // The new mode's bring-up runs, then captureDown hands over to recovery; nothing is restored.
  EXPECT_EQ(rig.steps, (std::vector<std::string>{"down 800x600@30", "up 800x600@30", "recover"}));
}

TEST(LaneEncoders, ACodecWithoutAnEncoderRevertsToTheOldOne) {
  LanesRig rig;
  rig.bank->failingCodecs = {Wire::Codec::hevc};
  EXPECT_FALSE(rig.negotiateCodec(false));  // already H.264: nothing is tried
  EXPECT_TRUE(rig.negotiateCodec(true));
  // The HEVC encoder is refused, so the codec stays H.264.
  EXPECT_EQ(rig.lanes->codec(), Wire::Codec::h264);
  EXPECT_TRUE(rig.log.contains("[m2] codec h264 → hevc (client HEVC decoder present)"));
  EXPECT_TRUE(rig.log.contains("[m2] WARN: hevc encoder unavailable — reverting to h264"));
  // No codec change is announced when the attempt reverts.
  EXPECT_FALSE(rig.log.contains("[enc] codec now"));

  rig.bank->failingCodecs.clear();
  // With HEVC allowed again, the same wish now succeeds.
  rig.negotiateCodec(true);
  EXPECT_EQ(rig.lanes->codec(), Wire::Codec::hevc);
  EXPECT_TRUE(rig.log.contains("[enc] codec now hevc"));
}

TEST(LaneEncoders, ASmallerSecondaryGetsASmallLaneThatEndsWhenItLeaves) {
  LanesRig rig;
  rig.updateSmallLane({{7, {640, 480, 30}}, {9, {320, 240, 30}}});
  // Entry 9's mode is smaller than the main 640x480, so a small lane opens at that mode.
  EXPECT_EQ(rig.lanes->smallMode(), (Mode{320, 240, 30}));
  // Entry 7 fits the main lane, so it is not a member.
  EXPECT_EQ(rig.lanes->smallMembers(), (std::set<int32_t>{9}));
  EXPECT_TRUE(rig.log.contains("[m2] small lane 320x240@30 h264 (main 640x480@30) → fd [9], hardware=false"));
  rig.updateSmallLane({{7, {640, 480, 30}}});
  // With only 7 left, every client fits the main lane, so the small lane ends.
  EXPECT_EQ(rig.lanes->smallMode(), std::nullopt);
  EXPECT_TRUE(rig.log.contains("[m2] small lane off — every client fits 640x480@30"));
}

}  // namespace
}  // namespace lumenrail
