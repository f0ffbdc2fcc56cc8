// Extend, mirror and pen high rate over the fake desktop's displays.
#include <gtest/gtest.h>

#include "session/DisplayModeControl.hpp"
#include "support/EventLog.hpp"
#include "support/FakeDesktopEnvironment.hpp"
#include "support/ManualExecutor.hpp"

namespace lumenrail {
namespace {

using Mode = DisplayModeControl::Mode;
// One mode is used for every call, so the label and log checks can name 1280x720@60.
constexpr Mode kMode{1280, 720, 60};

// Drives a DisplayModeControl over the fake desktop's displays and logs into an event log. The
// constructor's flag picks mirror or extend as the starting mode.
struct DisplayRig {
  test::EventLog log;
  std::shared_ptr<test::FakeDesktopEnvironment> desktop = std::make_shared<test::FakeDesktopEnvironment>();
  std::shared_ptr<test::ManualExecutor> queue = std::make_shared<test::ManualExecutor>();
  std::unique_ptr<DisplayModeControl> display;

  explicit DisplayRig(bool mirror) {
    display = std::make_unique<DisplayModeControl>(DisplayModeControl::Config{
        desktop, [this](const std::string& line) { log.add(line); }, queue, mirror, false, std::nullopt, kMode});
  }
  // The live changes, as the session's queue runs them.
  bool changes(bool mirror) {
    bool changing = false;
    // Runs on the queue and waits, so the result is read only after the call has finished.
    queue->postAndWait([&] { changing = display->changes(mirror); });
    return changing;
  }
  void switchTo(bool mirror) {
    queue->postAndWait([&] { display->switchTo(mirror, kMode, false); });
  }
  void setPenHighRate(bool on, bool clientsConnected) {
    queue->postAndWait([&] { display->setPenHighRate(on, kMode, clientsConnected); });
  }
  void promote() {
    queue->postAndWait([&] { display->promote(true, kMode); });
  }
};

TEST(DisplayModeControl, ExtendFallsBackToMirrorWhenTheVirtualDisplayCannotBeMade) {
  DisplayRig rig(false);
  // Every virtual display add fails, so start has to fall back.
  rig.desktop->displays->failAdds = true;
  rig.display->start(kMode);
  EXPECT_TRUE(rig.display->mirroring());
  // In mirror there is no virtual display, so capture is prepared for id 0.
  EXPECT_EQ(rig.display->prepareCapture(), 0u);
  EXPECT_TRUE(rig.log.contains(
      "[m2] WARN: virtual display create failed — falling back to main display capture (mirror)"));
}

TEST(DisplayModeControl, MirrorRemovesTheVirtualDisplayAndExtendMakesANewOne) {
  DisplayRig rig(false);
  rig.display->start(kMode);
  const uint32_t first = rig.display->displayID();
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(rig.log.contains("[m2] virtual display " + std::to_string(first) + " created (1280x720@60)"));
  EXPECT_EQ(rig.display->prepareCapture(), first);

  // Mirror differs from the current extend, so a change is reported.
  EXPECT_TRUE(rig.changes(true));
  rig.switchTo(true);
  EXPECT_TRUE(rig.display->mirroring());
  // Once mirroring, the virtual display no longer exists in the fake.
  EXPECT_FALSE(rig.desktop->displays->bounds(first).has_value());
  EXPECT_FALSE(rig.changes(true));
  EXPECT_TRUE(rig.log.contains("[m2] display mode already mirror — no change"));

  rig.switchTo(false);
  EXPECT_FALSE(rig.display->mirroring());
  EXPECT_NE(rig.display->displayID(), 0u);
  // Going back to extend makes a fresh display rather than reusing the removed id.
  EXPECT_NE(rig.display->displayID(), first);
  // Removes the new virtual display before the rig goes away.
  rig.display->dropVirtualDisplay();
}

TEST(DisplayModeControl, PenHighRateMakesTheVirtualDisplayMainOnlyWithAClient) {
  DisplayRig rig(false);
  rig.display->start(kMode);
  const uint32_t vd = rig.display->displayID();
  // No client is connected, so the mode is switched on and logged but not applied.
  rig.setPenHighRate(true, false);
  EXPECT_FALSE(rig.display->penHighRateApplied());
  EXPECT_TRUE(rig.log.contains("[pen] high-rate pen mode ON"));

  // Promoting with the mode on applies it: the virtual display becomes the main one.
  rig.promote();
  EXPECT_TRUE(rig.display->penHighRateApplied());
  EXPECT_EQ(rig.desktop->displays->mainDisplay(), vd);
  EXPECT_TRUE(rig.log.contains("[pen] high-rate: Lumenrail display is now main at 240 Hz"));
  // The display now runs at 240 Hz while the stream stays at the mode's 60 fps.
  EXPECT_EQ(rig.display->label(kMode), "1280x720@240Hz display, 60 fps stream");

  rig.setPenHighRate(false, true);
  EXPECT_FALSE(rig.display->penHighRateApplied());
  // Turning the mode off hands main back to display 1.
  EXPECT_EQ(rig.desktop->displays->mainDisplay(), 1u);
  rig.display->dropVirtualDisplay();
}

}  // namespace
}  // namespace lumenrail
