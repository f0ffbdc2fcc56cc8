// Live reconfiguration of the serving session over fake capture, encoders and
// displays: real clients on loopback drive it, and each check reads the
// session's state on its reconfiguration queue after the work queued before.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <future>
#include <stdexcept>

#include "SessionTestRig.hpp"
#include "platform/OneShotEvent.hpp"
#include "session/M2Pipeline.hpp"
#include "support/EventLog.hpp"
#include "support/Waiting.hpp"
#include "support/WireTestClient.hpp"

namespace lumenrail {
namespace {

using Mode = M2Pipeline::Mode;
using test::Rig;
using test::WireTestClient;

struct HelloSeen {
  uint8_t codec;
  uint32_t width, height, fps;
};

std::optional<HelloSeen> nextHello(WireTestClient& client) {
  const auto h = client.readUntil(test::Code::hello);
  if (!h || h->payload.size() < 16) return std::nullopt;
  return HelloSeen{h->payload[1], test::le32(h->payload, 4), test::le32(h->payload, 8), test::le32(h->payload, 12)};
}

struct Applied {
  uint8_t fields, fps;
  uint32_t kbps;
};

std::optional<Applied> nextApplied(WireTestClient& client) {
  const auto a = client.readUntil(test::Code::encoderConfigApplied);
  if (!a || a->payload.size() < 8) return std::nullopt;
  return Applied{a->payload[0], a->payload[2], test::le32(a->payload, 4)};
}

// ---- display-mode ownership and the small lane ---------------------------------------

TEST(LiveReconfigurationIntegration, ASecondarysModeIsIgnoredButPlannedIntoTheSmallLane) {
  // Rig defaults serve 640x480@30, the mode that the log lines and equality checks in this file
  // compare against.
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(1280, 720, 30)));
  // The first ClientMode makes this client primary and rebuilds the stream at its mode.
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.mode == Mode{1280, 720, 30}; }));
  // The primary's fd is kept so the secondary connected below can be told apart from it.
  const int32_t fdA = *rig.state().primary;
  EXPECT_TRUE(rig.log.contains("[m2] reconfiguring 640x480@30 → 1280x720@30"));
  EXPECT_TRUE(rig.log.contains("[m2] now capturing + serving 1280x720@30"));

  auto b = rig.connect();
  // A mode smaller than the primary's does not change the main stream; it starts a small lane for
  // this client instead.
  ASSERT_TRUE(b.send(test::Code::clientMode, WireTestClient::clientMode(640, 360, 24)));
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.smallMode.has_value(); }));
  auto s = rig.state();
  EXPECT_EQ(s.mode, (Mode{1280, 720, 30}));  // the primary still owns the mode
  EXPECT_EQ(s.primary, fdA);
  // 640x368 fits the 1280x720 stream scaled by 0.5, rounded down to 16s.
  EXPECT_EQ(*s.smallMode, (Mode{640, 352, 24}));
  // Only b asked for less than the main stream, so the lane has exactly one member.
  ASSERT_EQ(s.smallMembers.size(), 1u);
  const int32_t fdB = *s.smallMembers.begin();
  EXPECT_NE(fdB, fdA);
  // The log shows the request as 640x368, the next multiple of 16 above the 360 sent, while the
  // lane is 720 × 0.5 = 360 rounded down to 352.
  EXPECT_TRUE(rig.log.contains("[m2] ClientMode 640x368@24 from secondary client (fd " + std::to_string(fdB) +
                               ") — primary (fd " + std::to_string(fdA) + ") owns 1280x720@30"));
  EXPECT_TRUE(rig.log.contains("[m2] small lane 640x352@24 h264 (main 1280x720@30) → fd [" + std::to_string(fdB) +
                               "], hardware=false"));
  // The member is told the small stream's size.
  std::optional<HelloSeen> small;
  // The member may get the main stream's 1280-wide Hello first, so up to four Hellos are read
  // until one names another width, which is the small lane's.
  for (int i = 0; i < 4 && !(small && small->width != 1280); ++i) small = nextHello(b);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->width, static_cast<uint32_t>(s.smallMode->width));
  EXPECT_EQ(small->height, static_cast<uint32_t>(s.smallMode->height));

  // The secondary leaves: the lane goes with it.
  b.close();
  // Closing b removes the lane's only member, so the lane is torn down.
  ASSERT_TRUE(rig.waitState([](const auto& st) { return !st.smallMode.has_value(); }));
  EXPECT_TRUE(rig.log.contains("[m2] small lane off — every client fits 1280x720@30"));
  // Once b's entry is dropped, only the primary's told mode is left.
  EXPECT_EQ(rig.state().lastModes.size(), 1u);
}

TEST(LiveReconfigurationIntegration, ThePrimaryLeavingPromotesTheClientThatToldItsModeThenTheLowestLive) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  // 640x480@30 is already being served, so a becomes primary without a rebuild, as the log line
  // below shows.
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(640, 480, 30)));
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.primary.has_value(); }));
  const int32_t fdA = *rig.state().primary;
  EXPECT_TRUE(rig.log.contains("[m2] ClientMode matches current 640x480@30 — no change"));

  // b never sends ClientMode, so it has no entry in lastModes but still counts as a live client
  // when the lock is handed on.
  auto b = rig.connect();  // tells no mode
  auto c = rig.connect();
  ASSERT_TRUE(c.send(test::Code::clientMode, WireTestClient::clientMode(800, 608, 30)));
  // The two entries are a's and c's; the loop picks c's fd as the one that is not a's.
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.lastModes.size() == 2; }));
  int32_t fdC = -1;
  for (auto& [fd, mode] : rig.state().lastModes) {
    if (fd != fdA) fdC = fd;
  }
  EXPECT_EQ(rig.state().mode, (Mode{640, 480, 30}));

  // Closing the primary hands the lock to c, which told a mode, ahead of b, which told none.
  a.close();
  ASSERT_TRUE(rig.waitState([&](const auto& s) { return s.primary == fdC; }));
  EXPECT_TRUE(rig.log.contains("[m2] primary client (fd " + std::to_string(fdA) +
                               ") disconnected — display-mode lock → fd " + std::to_string(fdC)));
  EXPECT_EQ(rig.state().mode, (Mode{800, 608, 30}));  // the heir's mode is applied
  const auto hello = nextHello(c);  // its first Hello, then the rebuilt one
  ASSERT_TRUE(hello.has_value());

  // The heir leaves: the lowest live client inherits, though it never told a
  // mode, and the heir's mode does not stay: the stream is the host's again.
  c.close();
  // Only b is left, so the new primary can only be b's fd.
  ASSERT_TRUE(rig.waitState([&](const auto& s) { return s.primary.has_value() && *s.primary != fdC; }));
  EXPECT_EQ(rig.state().mode, (Mode{640, 480, 30}));
  b.close();
  // With the last client gone, nobody holds the display-mode lock.
  ASSERT_TRUE(rig.waitState([](const auto& s) { return !s.primary.has_value(); }));
  EXPECT_TRUE(rig.log.contains("disconnected — display-mode lock released"));
}

TEST(LiveReconfigurationIntegration, AModeEqualToTheCurrentOneRebuildsNothingAndAnUnusableOneIsRejected) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  // Taken before any client connects, so the end of the test can show that no encoder or capture
  // was created.
  const size_t encoders = rig.bank->encoderCount();
  const size_t captures = rig.bank->captures().size();
  auto a = rig.connect();
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(0, 1080, 60)));
  // A zero width is refused outright, not clamped.
  ASSERT_TRUE(rig.log.waitFor("[m2] ClientMode 0x1080@60 rejected (no usable resolution)"));
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(640, 480, 30)));
  ASSERT_TRUE(rig.log.waitFor("[m2] ClientMode matches current 640x480@30 — no change"));
  // Reading the state waits for the work queued before it, so the counts below see every effect of
  // both requests.
  rig.state();
  EXPECT_EQ(rig.bank->encoderCount(), encoders);
  EXPECT_EQ(rig.bank->captures().size(), captures);
  EXPECT_FALSE(rig.log.contains("[m2] reconfiguring"));
}

TEST(LiveReconfigurationIntegration, AnEncoderThatCannotStartTheNewModeRollsBackToTheOldOne) {
  Rig rig;
  {
    // The fake bank's failure lists are set under its mutex before start, so every 1280-wide
    // encoder start fails, including the rebuild's.
    std::lock_guard lock(rig.bank->mutex);
    rig.bank->failingWidths.insert(1280);
  }
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(1280, 720, 30)));
  // The rebuild's encoder fails, and the session restarts the encoder in the old mode, as the log
  // lines below confirm.
  ASSERT_TRUE(rig.log.waitFor("[m2] WARN: reconfigure failed — restoring 640x480@30"));
  auto s = rig.state();
  EXPECT_EQ(s.mode, (Mode{640, 480, 30}));
  EXPECT_TRUE(rig.log.contains("[m2] encoder restart failed: fake encoder refused"));
  EXPECT_TRUE(rig.log.contains("[enc] restarted 640x480@30 h264, hardware=false"));
  // The rollback is handled without asking for capture recovery.
  EXPECT_EQ(s.captureRecoveryRequests, 0);
}

// ---- codec ---------------------------------------------------------------------------

TEST(LiveReconfigurationIntegration, AnHevcEncoderThatCannotStartRevertsToH264) {
  Rig rig;
  {
    std::lock_guard lock(rig.bank->mutex);
    // Every HEVC encoder start in the fake bank fails.
    rig.bank->failingCodecs.insert(Wire::Codec::hevc);
  }
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  // Reporting an HEVC decoder makes the session try to switch codecs; the log below shows the
  // attempt.
  ASSERT_TRUE(a.send(test::Code::clientCaps, WireTestClient::clientCaps(Wire::ClientFeature::hevc)));
  ASSERT_TRUE(rig.log.waitFor("[m2] WARN: hevc encoder unavailable — reverting to h264"));
  const auto s = rig.state();
  EXPECT_EQ(s.codec, Wire::Codec::h264);
  EXPECT_TRUE(rig.log.contains("[m2] codec h264 → hevc (client HEVC decoder present)"));
  // The encoder never reported running HEVC.
  EXPECT_FALSE(rig.log.contains("[enc] codec now hevc"));
  // The stream the client is told about stays H.264.
  const auto hello = nextHello(a);
  ASSERT_TRUE(hello.has_value());
  // Codec byte 0 is H.264, the same value the codec assertions elsewhere expect.
  EXPECT_EQ(hello->codec, 0);
}

TEST(LiveReconfigurationIntegration, AnHevcCapableClientGetsAnHevcStreamAndItsSmallLaneFollows) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  auto b = rig.connect();
  // a becomes primary at 640x480, then b's 320x240 opens a small lane.
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(640, 480, 30)));
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.primary.has_value(); }));
  ASSERT_TRUE(b.send(test::Code::clientMode, WireTestClient::clientMode(320, 240, 30)));
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.smallMode.has_value(); }));
  ASSERT_TRUE(a.send(test::Code::clientCaps, WireTestClient::clientCaps(Wire::ClientFeature::hevc)));
  ASSERT_TRUE(b.send(test::Code::clientCaps, WireTestClient::clientCaps(Wire::ClientFeature::hevc)));
  // After both clients report HEVC, the main encoder switches and the small lane is rebuilt on
  // HEVC as well.
  ASSERT_TRUE(rig.log.waitFor("[enc] codec now hevc"));
  ASSERT_TRUE(rig.log.waitFor("[m2] small lane 320x240@30 hevc"));
  EXPECT_EQ(rig.state().codec, Wire::Codec::hevc);
}

TEST(LiveReconfigurationIntegration, AModeBeyondH264Level52IsServedWithinItAndOnHevcAsAsked) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(4096, 4096, 24)));
  // 4096/16 × 4096/16 = 65536 macroblocks a frame is over the 36864 limit, while 3072/16 × 3072/16
  // = 36864 exactly, and at 24 fps that is 884736 a second, under 2073600.
  ASSERT_TRUE(rig.log.waitFor("[m2] now capturing + serving 3072x3072@24"));
  // The line is counted, not just found, so the HEVC and H.264 steps below can show when the
  // warning is logged again.
  EXPECT_EQ(rig.log.count("[m2] 4096x4096@24 is beyond H.264 level 5.2 (36864 macroblocks a frame, 2073600 a "
                          "second) — serving 3072x3072@24"),
            1);
  auto hello = nextHello(a);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->width, 3072u);
  EXPECT_EQ(hello->height, 3072u);

  // The same wish again changes nothing.
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(4096, 4096, 24)));
  // The fitted request compares equal to the 3072x3072 mode being served, so nothing is rebuilt.
  ASSERT_TRUE(rig.log.waitFor("[m2] ClientMode matches current 3072x3072@24 — no change"));

  // HEVC decoders are not held to the H.264 level; a client that asks again gets its mode.
  ASSERT_TRUE(a.send(test::Code::clientCaps, WireTestClient::clientCaps(Wire::ClientFeature::hevc)));
  ASSERT_TRUE(rig.log.waitFor("[enc] codec now hevc"));
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(4096, 4096, 24)));
  // On HEVC the full 4096x4096 is served, and the count below shows that no level warning was
  // added.
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.mode == Mode{4096, 4096, 24}; }));
  EXPECT_EQ(rig.log.count("is beyond H.264 level 5.2"), 1);

  // Back on H.264 it is fitted again.
  ASSERT_TRUE(a.send(test::Code::clientCaps, WireTestClient::clientCaps(0)));
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.codec == Wire::Codec::h264; }));
  EXPECT_EQ(rig.state().mode, (Mode{3072, 3072, 24}));
  EXPECT_EQ(rig.log.count("is beyond H.264 level 5.2"), 2);
}

// ---- encoder settings -----------------------------------------------------------------

TEST(LiveReconfigurationIntegration, ABitrateAbove60000KbpsIsClampedAndEchoed) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  // Only the bitrate bit is set in the field mask, with 80000 kbps as the requested rate.
  ASSERT_TRUE(
      a.send(test::Code::encoderConfig, WireTestClient::encoderConfig(Wire::EncoderField::bitrate, 0, 0, 80000)));
  const auto applied = nextApplied(a);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->fields, Wire::EncoderField::bitrate);
  EXPECT_EQ(applied->kbps, 60000u);
  EXPECT_TRUE(rig.log.contains("[enc] bitrate request 80000 kbps clamped to 60000 — beyond the validated range"));
  EXPECT_TRUE(rig.log.contains("[enc] config applied: 60000 kbps"));
  const auto live = rig.bank->live();
  ASSERT_FALSE(live.empty());
  // 60000 kbps reaches the encoder as 60,000,000 bits a second; no fps cap was asked, so the live
  // config carries no fps.
  EXPECT_EQ(live.back().bitrateBps, 60'000'000);
  EXPECT_FALSE(live.back().fps.has_value());
}

TEST(LiveReconfigurationIntegration, AnFpsCapAboveTheStreamGivesTheStreamsRate) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  // A cap of 120 is requested while the stream runs at the default 30 fps.
  ASSERT_TRUE(a.send(test::Code::encoderConfig, WireTestClient::encoderConfig(Wire::EncoderField::fpsCap, 0, 120, 0)));
  const auto applied = nextApplied(a);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->fields, Wire::EncoderField::fpsCap);
  // The echo reports the cap actually applied, min(120, 30) = 30, not the value asked for.
  EXPECT_EQ(applied->fps, 30);
  EXPECT_TRUE(rig.log.contains("[enc] config applied: fps≤30"));
}

TEST(LiveReconfigurationIntegration, CapsOfZeroAreRefusedNotApplied) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  // Both field bits are set, but both values are zero.
  ASSERT_TRUE(a.send(test::Code::encoderConfig,
                     WireTestClient::encoderConfig(Wire::EncoderField::fpsCap | Wire::EncoderField::bitrate, 0, 0, 0)));
  const auto applied = nextApplied(a);
  ASSERT_TRUE(applied.has_value());
  // The echoed mask is empty because neither field was accepted.
  EXPECT_EQ(applied->fields, 0);
  EXPECT_TRUE(rig.log.contains("[enc] bitrate request 0 kbps refused — keeping the current rate"));
  EXPECT_TRUE(rig.log.contains("[enc] fps cap 0 refused — keeping 30 fps"));
  EXPECT_TRUE(rig.log.contains("[enc] config applied: nothing (no knob accepted)"));
  // No encoder config was pushed to the fake bank.
  EXPECT_TRUE(rig.bank->live().empty());
}

TEST(LiveReconfigurationIntegration, SettingsReappliedByARebuildAreCappedByTheNewModesRate) {
  // Starting at 60 fps lets a 50 fps cap fit within the stream's rate.
  Rig rig({640, 480, 60});
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  const uint8_t both = Wire::EncoderField::fpsCap | Wire::EncoderField::bitrate;
  // A 50 fps cap and 8000 kbps, both accepted under the 60 fps mode.
  ASSERT_TRUE(a.send(test::Code::encoderConfig, WireTestClient::encoderConfig(both, 0, 50, 8000)));
  auto applied = nextApplied(a);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->fps, 50);

  // Dropping to 30 fps rebuilds the stream, and the rebuild re-applies the stored settings, which
  // produces a second echo.
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(640, 480, 30)));
  applied = nextApplied(a);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->fps, 30);  // not the 50 the old 60 fps mode allowed
  EXPECT_EQ(applied->kbps, 8000u);
  const auto live = rig.bank->live();
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back().encoder.fps, 30);
  // The encoder's own rate and the applied cap are both 30.
  EXPECT_EQ(live.back().fps, 30);
  EXPECT_EQ(rig.state().desiredEncoderConfig.fpsCap, 50);  // the wish itself is kept
}

// ---- extend or mirror, pen high rate ------------------------------------------------------

TEST(LiveReconfigurationIntegration, MirrorDestroysThePromotedDisplayAndExtendRecreatesIt) {
  // With these arguments the rig starts in extend on a virtual display, and a connecting client
  // applies pen high rate without any call to setPenHighRate.
  Rig rig({640, 480, 30}, false, true);
  ASSERT_TRUE(rig.start());
  const uint32_t first = rig.pipeline->virtualDisplayID();
  ASSERT_NE(first, 0u);
  auto a = rig.connect();
  // Pen high rate makes the virtual display the main display while a client is connected.
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.penHighRateApplied; }));
  EXPECT_EQ(rig.displays->mainDisplay(), first);

  // Switching to mirror destroys the virtual display (vdId becomes 0) and drops pen high rate
  // along with it.
  rig.pipeline->setCaptureMain(true);
  auto s = rig.state();
  EXPECT_TRUE(s.captureMain);
  EXPECT_FALSE(s.penHighRateApplied);
  EXPECT_EQ(s.vdId, 0u);
  EXPECT_EQ(rig.displays->mainDisplay(), 1u);  // the old main display is back
  EXPECT_EQ(rig.displays->activeDisplays(), std::vector<uint32_t>{1});
  EXPECT_TRUE(rig.log.contains("[m2] display mode extend → mirror"));
  EXPECT_TRUE(rig.log.contains("[m2] now capturing main display (mirror) 640x480@30"));
  // In mirror, the newest capture is made with displayID 0.
  EXPECT_EQ(rig.bank->captures().back().displayID, 0u);

  // Switching back to extend creates a virtual display with a new id; a client is still connected,
  // so pen high rate makes it main again.
  rig.pipeline->setCaptureMain(false);
  s = rig.state();
  EXPECT_FALSE(s.captureMain);
  ASSERT_NE(s.vdId, 0u);
  EXPECT_NE(s.vdId, first);
  EXPECT_EQ(rig.pipeline->virtualDisplayID(), s.vdId);
  EXPECT_TRUE(s.penHighRateApplied);  // a client is still there
  EXPECT_EQ(rig.displays->mainDisplay(), s.vdId);
  EXPECT_EQ(rig.bank->captures().back().displayID, s.vdId);
  EXPECT_TRUE(rig.log.contains("[m2] now capturing virtual display (extend) 640x480@30"));

  // A second extend request while already in extend changes nothing.
  rig.pipeline->setCaptureMain(false);
  rig.state();
  EXPECT_TRUE(rig.log.contains("[m2] display mode already extend — no change"));

  // The last client leaving gives the main display back.
  a.close();
  // Closing the only client removes pen high rate, and display 1 becomes main again.
  ASSERT_TRUE(rig.waitState([](const auto& st) { return !st.penHighRateApplied; }));
  EXPECT_EQ(rig.displays->mainDisplay(), 1u);
}

TEST(LiveReconfigurationIntegration, ASwitchToExtendThatCannotCreateTheDisplayStaysOnMirror) {
  // The default rig serves in mirror, so switching to extend must create a virtual display.
  Rig rig;
  ASSERT_TRUE(rig.start());
  {
    std::lock_guard lock(rig.displays->mutex);
    // From here on, every display add on the fake displays fails.
    rig.displays->failAdds = true;
  }
  rig.pipeline->setCaptureMain(false);
  const auto s = rig.state();
  EXPECT_TRUE(s.captureMain);
  // The pipeline's own getter agrees with the state: it is still in mirror.
  EXPECT_TRUE(rig.pipeline->captureMain());
  EXPECT_EQ(s.vdId, 0u);
  EXPECT_TRUE(rig.log.contains("[m2] WARN: virtual display create failed — staying on mirror"));
  EXPECT_TRUE(rig.log.contains("[m2] now capturing main display (mirror) 640x480@30"));
}

TEST(LiveReconfigurationIntegration, AFailedCaptureRestartAfterASwitchArmsRecovery) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  {
    std::lock_guard lock(rig.bank->mutex);
    // Capture starts in the fake bank are set to fail three times, so the restart after the switch
    // fails.
    rig.bank->failingCaptureStarts = 3;
  }
  rig.pipeline->setCaptureMain(false);
  const auto s = rig.state();
  EXPECT_TRUE(rig.log.contains("[m2] WARN: capture restart after mode switch failed"));
  // The failed restart arms exactly one recovery request.
  EXPECT_EQ(s.captureRecoveryRequests, 1);
  EXPECT_FALSE(s.captureMain);  // the virtual display exists; capture recovery will capture it
  EXPECT_NE(s.vdId, 0u);
}

TEST(LiveReconfigurationIntegration, PenHighRateFollowsTheSwitchAndTheClients) {
  // With these arguments, pen high rate stays off until setPenHighRate turns it on.
  Rig rig({640, 480, 30}, false, false);
  ASSERT_TRUE(rig.start());
  const uint32_t vd = rig.pipeline->virtualDisplayID();
  // Turning it on with no client connected records the wish but applies nothing until a client
  // connects.
  rig.pipeline->setPenHighRate(true);
  EXPECT_FALSE(rig.state().penHighRateApplied);  // nobody is connected
  EXPECT_TRUE(rig.log.contains("[pen] high-rate pen mode ON"));
  auto a = rig.connect();
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.penHighRateApplied; }));
  EXPECT_EQ(rig.displays->mainDisplay(), vd);
  EXPECT_TRUE(rig.log.contains("[pen] high-rate: Lumenrail display is now main at 240 Hz"));
  // Turning it off restores display 1 as main at once, even though the client is still connected.
  rig.pipeline->setPenHighRate(false);
  EXPECT_FALSE(rig.state().penHighRateApplied);
  EXPECT_EQ(rig.displays->mainDisplay(), 1u);
  EXPECT_TRUE(rig.log.contains("[pen] high-rate: main display restored"));
}

// The owner's main queue, run by the test thread when it chooses.
struct FakeMainQueue final : Executor {
  // Guards posted, because the session posts from its own threads while the test thread drains.
  std::mutex mutex;
  std::vector<std::function<void()>> posted;
  // Counts posts so the test can wait for one without draining it.
  test::EventCounter count;
  // Any timed post or timer fails the test.
  void postAfter(uint64_t, Task) override { ADD_FAILURE() << "the session only posts to the main queue"; }
  Timer startTimer(uint64_t, uint64_t, Task) override {
    ADD_FAILURE() << "the session only posts to the main queue";
    return {};
  }
  uint64_t nowNs() const override { return 0; }
  // Reports that no caller runs on this queue.
  bool isCurrent() const override { return false; }
  // The work is appended under the mutex, and count is signalled after the lock is released.
  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(work));
    }
    count.add();
  }
  // The list is swapped out under the lock and run unlocked, so work that posts again lands in the
  // next drain instead of blocking on the mutex.
  void drain() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex);
      work.swap(posted);
    }
    for (auto& w : work) w();
  }
};

TEST(LiveReconfigurationIntegration, DuringTheStartTheOwnersHooksArePostedAtOnceAndAModeIsAppliedOnceItIsDone) {
  auto main = std::make_shared<FakeMainQueue>();
  // Routes the session's owner hooks to the fake main queue, so the test decides when they run.
  Rig rig({640, 480, 30}, true, false, [main](M2Pipeline::Config& c) {
    c.mainQueue = main;
  });
  std::vector<std::pair<std::string, bool>> named;
  rig.pipeline->onClientNamed = [&](const std::string& name, bool overNetwork) { named.emplace_back(name, overNetwork); };
  // The armed gate holds the start inside its capture start.
  rig.gate->armed = true;
  // start() runs on another thread because it blocks on the gate.
  auto started = std::async(std::launch::async, [&] { return rig.start(); });
  ASSERT_TRUE(rig.gate->entered.waitFor(test::kDeadlineNs));  // the server listens, capture is starting
  rig.gate->armed = false;
  WireTestClient a(rig.pipeline->boundPort());
  // ClientInfo carries the bare name bytes "Pad".
  ASSERT_TRUE(a.send(test::Code::clientInfo, test::RawBytes{'P', 'a', 'd'}));
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(800, 608, 30)));
  // The ClientMode is posted only after its wire line; a client's packets are
  // handled in order, so the TimeSync reply shows the post has been made.
  test::RawBytes echo;
  test::putLE64(echo, 42);
  // The TimeSync payload is a 64-bit little-endian value, 42; its reply is awaited below.
  ASSERT_TRUE(a.send(test::Code::timeSync, echo));
  ASSERT_TRUE(a.readUntil(test::Code::timeSync).has_value());
  ASSERT_TRUE(rig.log.contains("[wire] ClientMode ← client"));
  // The hook is on the owner's queue while the start still runs; only the
  // owner's queue calls it.
  ASSERT_TRUE(main->count.waitFor(1));
  EXPECT_TRUE(named.empty());
  // Draining on the test thread runs the hook here, with the name and overNetwork false.
  main->drain();
  EXPECT_EQ(named, (std::vector<std::pair<std::string, bool>>{{"Pad", false}}));  // 127.0.0.1 is no network
  // The mode is held back: the start's capture is not pulled from under it.
  EXPECT_FALSE(rig.log.contains("[m2] reconfiguring"));
  // Releasing the gate lets the start finish; only then is the held ClientMode applied.
  rig.gate->release.signal();
  ASSERT_TRUE(started.get());
  ASSERT_TRUE(rig.waitState([](const auto& s) { return s.mode == Mode{800, 608, 30}; }));
  EXPECT_TRUE(rig.log.contains("[m2] reconfiguring 640x480@30 → 800x608@30"));
}

TEST(LiveReconfigurationIntegration, StopDuringARebuildsCaptureStartEndsItPromptly) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  // Armed after the start, so the gate catches the capture start of the rebuild that this
  // ClientMode triggers.
  rig.gate->armed = true;
  ASSERT_TRUE(a.send(test::Code::clientMode, WireTestClient::clientMode(800, 608, 30)));
  ASSERT_TRUE(rig.gate->entered.waitFor(test::kDeadlineNs));  // the rebuild waits on its capture
  // stopServing runs on its own thread; the Bye below arrives while the rebuild is still held, so
  // the stop does not wait for that capture start.
  auto stopped = std::async(std::launch::async, [&] { rig.pipeline->stopServing(); });
  EXPECT_TRUE(a.readUntil(test::Code::bye).has_value());
  // Once released, the late capture comes up after its wait was abandoned and is stopped again.
  rig.gate->release.signal();
  stopped.get();
  EXPECT_TRUE(rig.log.contains("[m2] capture started after its wait gave up — stopped it again"));
  EXPECT_EQ(rig.state().captureRecoveryRequests, 0);  // a stopped session recovers nothing
}

TEST(LiveReconfigurationIntegration, NothingIsReconfiguredOnceServingHasStopped) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  // After stopServing, both the display switch and the mode request below are dropped.
  rig.pipeline->stopServing();
  rig.pipeline->setCaptureMain(false);
  rig.pipeline->requestClientMode({1280, 720, 30}, 5);
  const auto s = rig.state();
  EXPECT_TRUE(s.captureMain);
  EXPECT_EQ(s.mode, (Mode{640, 480, 30}));
  // No display-mode line of any kind was logged.
  EXPECT_FALSE(rig.log.contains("[m2] display mode"));
}

TEST(LiveReconfigurationIntegration, GettersListTheConnectedClients) {
  Rig rig;
  ASSERT_TRUE(rig.start());
  auto a = rig.connect();
  const std::string name = "Tablet";
  // ClientInfo carries the name as raw bytes.
  ASSERT_TRUE(a.send(test::Code::clientInfo, test::RawBytes(name.begin(), name.end())));
  // The name arrives asynchronously, so the check is repeated until it holds.
  ASSERT_TRUE(test::eventually([&] { return rig.pipeline->connectedClientNames() == std::vector<std::string>{name}; }));
  EXPECT_FALSE(rig.pipeline->hasNetworkClient());  // a loopback peer is this machine, not the network
  // No pairing took place, so no fingerprint is listed.
  EXPECT_TRUE(rig.pipeline->connectedFingerprints().empty());
  rig.pipeline->setMainDevice("AAAAAAAAAAA");
  // Waits for the queued set-main to be handled before the log is read.
  rig.state();
  EXPECT_TRUE(rig.log.contains("[m2] set-main ignored — AAAAAAAAAAA has no live connection"));
  EXPECT_FALSE(rig.pipeline->mainFingerprint().has_value());
}

}  // namespace
}  // namespace lumenrail
