/*
 * Exercises PenInjector by feeding it wire packets and checking the InputEvents that reach a
 * recording sink, the lines it logs and its shared pointer-ownership state. Most tests build a
 * Rig, which wires one injector to a manual executor whose fake clock moves only when a test
 * advances it or the injector sleeps. The clock drives silence release, click-run timing and rate
 * retuning. The last test covers PenInjectors, which makes one injector per client through a
 * factory and tears it down on clientGone.
 */
#include "input/PenInjector.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "InjectionFakes.hpp"
#include "support/EventLog.hpp"
#include "support/Waiting.hpp"

namespace lumenrail {
namespace {

using test::kHover;
using test::kTouch;
using test::kindsOf;
using test::packet;
using test::pointer;
using Wire::PenTool;

// Nanoseconds per millisecond; the queue clock and sleepNs both count in nanoseconds.
constexpr uint64_t kMs = 1'000'000;

// One client's injector on a manual queue and a fake clock; positions map
// 1:1 onto a 65536-point square unless a test changes the rectangle.
struct Rig {
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  std::shared_ptr<test::FakeWindows> windows = std::make_shared<test::FakeWindows>();
  std::shared_ptr<PointerOwnership> ownership = std::make_shared<PointerOwnership>();
  // A rate of "0" gives a zero pacing interval (see the pacing test), so by default no sample is
  // held back by pacing.
  std::optional<std::string> penRateHz = "0";
  bool trace = false;
  // Read through a lambda on each call, so a test can change it after make() to provoke a retune.
  double refreshHz = 60;
  Rect rect{0, 0, 65536, 65536};
  std::vector<std::string> lines;
  std::vector<uint64_t> sleeps;

  std::shared_ptr<test::ManualExecutor> newQueue() { return std::make_shared<test::ManualExecutor>(); }

  PenInjector::Platform platform(const std::shared_ptr<test::ManualExecutor>& queue) {
    PenInjector::Platform p;
    p.sink = sink;
    p.windows = windows;
    p.queue = queue;
    // Records each requested wait and jumps the fake clock by the same amount, so activation polls
    // take fake time and no real time.
    p.sleepNs = [this, queue = queue.get()](uint64_t ns) {
      sleeps.push_back(ns);
      queue->clockJump(ns);
    };
    p.penRateHz = penRateHz;
    p.trace = trace;
    p.mainDisplayRefreshHz = [this] { return refreshHz; };
    p.doubleClickIntervalSeconds = [] { return 0.5; };
    // The injector compares window owners against this pid; the own-window test puts its window
    // under pid 1000 for that reason.
    p.selfPid = 1000;
    return p;
  }

  std::shared_ptr<PenInjector> make(int32_t clientId, const std::shared_ptr<test::ManualExecutor>& queue) {
    // The rectangle lambda also reads the Rig on each call, so a test that changes rect must do so
    // before the first packet it cares about.
    auto injector = PenInjector::create([this] { return rect; }, [] { return std::optional<Size>(); }, ownership,
                                        clientId, platform(queue));
    injector->onEvent = [this](const std::string& line) { lines.push_back(line); };
    return injector;
  }

  // Counts matching lines, not matches: a line holding the needle twice still adds one.
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Declares pressure and tilt; the capability-mask test expects the same 0x5C7 for axes value 3
// that this produces in the first test.
Wire::InputCaps pressureAndTilt() { return Wire::InputCaps{Wire::InputAxis::pressure | Wire::InputAxis::tilt, 0, 0}; }

TEST(PenInjectorSequence, HoverTouchLiftHoverOutPostsTheFramedStroke) {
  Rig rig;
  auto queue = rig.newQueue();
  auto pen = rig.make(7, queue);
  pen->updateCaps(pressureAndTilt());
  // Seven packets 20 ms apart: two hovers, two touches, two hovers, then flags 0, which takes the
  // pen out of range.
  for (auto [flags, x] : std::vector<std::pair<uint8_t, uint16_t>>{
           {kHover, 100}, {kHover, 110}, {kTouch, 120}, {kTouch, 130}, {kHover, 140}, {kHover, 150}, {0, 160}}) {
    pen->submit(packet({pointer(1, PenTool::pen, flags, x, 200, 32768)}));
    queue->advance(20 * kMs);
  }
  const auto events = rig.sink->events();
  // Entered again before the press, left after the hover exit.
  ASSERT_EQ(kindsOf(events), (std::vector<std::string>{"enter", "move", "move", "enter", "down", "drag", "up", "move",
                                                       "move", "leave"}));
  for (const InputEvent& e : events) ASSERT_TRUE(e.isPen()) << test::kindOf(e);

  const InputEvent& enter = events[0];
  EXPECT_EQ(enter.location, (Point{100, 200}));
  EXPECT_EQ(enter.pen->pointerId, 1);
  EXPECT_EQ(enter.pen->pointerType, PointerType::pen);
  EXPECT_EQ(enter.pen->capabilities, 0x5C7u);
  EXPECT_EQ(events[9].pen->pointerType, PointerType::pen);

  const InputEvent& down = events[4];
  EXPECT_EQ(down.button, MouseButton::left);
  EXPECT_EQ(down.location, (Point{120, 200}));
  EXPECT_EQ(down.clickState, 1);
  EXPECT_TRUE(down.pen->tip);
  EXPECT_FALSE(down.pen->barrel);
  // The wire pressure 32768 is divided by 65535, giving about 0.50, which the first log line
  // prints to two places.
  EXPECT_DOUBLE_EQ(down.pen->pressure, 32768.0 / 65535.0);
  EXPECT_EQ(events[1].clickState, 0);  // moves carry no click state
  EXPECT_FALSE(events[1].pen->tip);
  EXPECT_EQ(events[6].clickState, 1);

  EXPECT_EQ(rig.lines.front(), "first pen inject: hoverMove at (100, 200) pressure 0.50");
  // Only the two touch packets count as stroke samples, and both carry the same pressure.
  EXPECT_EQ(rig.count("pen stroke: 2 samples, pressure 0.500..0.500"), 1);
  // Runs what is still queued before ownership is checked.
  queue->runReady();
  EXPECT_EQ(rig.ownership->current(), std::nullopt);  // the last packet left nothing live
}

// A device that strokes without end logs no more than its budget of lines.
TEST(PenInjectorSequence, StrokesWithoutEndStayWithinTheClientsLineBudget) {
  Rig rig;
  auto queue = rig.newQueue();
  auto pen = rig.make(7, queue);
  // Pattern touch, touch, hover repeats, so every third packet ends a stroke: 150 packets make 50
  // strokes over 150 × 20 ms = 3 s.
  for (int i = 0; i < 150; ++i) {  // 50 strokes in 3 s
    pen->submit(packet({pointer(1, PenTool::pen, i % 3 == 2 ? kHover : kTouch, 100, 100, 32768)}));
    queue->advance(20 * kMs);
  }
  // With 50 stroke lines possible, the test expects the count to stop exactly at the per-window
  // budget.
  EXPECT_EQ(rig.lines.size(), static_cast<size_t>(kInputLinesPerWindow)) << "of 50 strokes";
}

TEST(PenInjectorSequence, CapabilityMaskFollowsTheDeclaredAxes) {
  for (auto [axes, mask] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 0x47}, {1, 0x447}, {2, 0x1C7}, {3, 0x5C7}, {7, 0x25C7}}) {
    Rig rig;
    auto queue = rig.newQueue();
    auto pen = rig.make(1, queue);
    pen->updateCaps(Wire::InputCaps{axes, 0, 0});
    pen->submit(packet({pointer(1, PenTool::pen, kHover, 10, 10)}));
    queue->runReady();
    ASSERT_FALSE(rig.sink->events().empty());
    EXPECT_EQ(rig.sink->events()[0].pen->capabilities, mask) << "axes " << axes;
  }
}

TEST(PenInjectorSequence, PenToEraserLeavesAsPenAndEntersAsEraser) {
  Rig rig;
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  pen->submit(packet({pointer(1, PenTool::pen, kHover, 10, 10)}));
  queue->advance(20 * kMs);
  // Drops the first hover's events so that only the tool change is checked.
  rig.sink->take();
  pen->submit(packet({pointer(1, PenTool::eraser, kHover, 12, 10)}));
  queue->advance(20 * kMs);
  const auto events = rig.sink->events();
  ASSERT_EQ(kindsOf(events), (std::vector<std::string>{"leave", "enter", "move"}));
  EXPECT_EQ(events[0].pen->pointerType, PointerType::pen);
  EXPECT_EQ(events[1].pen->pointerType, PointerType::eraser);
  // Proximity is tracked per pointer id, and pointer 1 is now recorded as an eraser.
  EXPECT_EQ(pen->proximityType().at(1), PointerType::eraser);
}

TEST(PenInjectorSequence, ClickStatesCountRunsAndARightPressRestarts) {
  Rig rig;
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  // One click: two touch samples 3 by 2 units apart, then a hover that lifts the tip, each step 30
  // ms apart, well inside the 0.5 s double-click interval.
  auto press = [&](uint8_t extra) {
    pen->submit(packet({pointer(1, PenTool::pen, kTouch | extra, 100, 100)}));
    queue->advance(30 * kMs);
    pen->submit(packet({pointer(1, PenTool::pen, kTouch | extra, 103, 102)}));
    queue->advance(30 * kMs);
    pen->submit(packet({pointer(1, PenTool::pen, kHover, 103, 102)}));
    queue->advance(30 * kMs);
  };
  // Keeps only button events with their click state, and take() empties the sink so each call sees
  // only new events.
  auto clicks = [&] {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& e : rig.sink->take()) {
      const std::string kind = test::kindOf(e);
      if (kind != "move" && kind != "enter" && kind != "leave") out.emplace_back(kind, e.clickState);
    }
    return out;
  };
  press(0);
  press(0);
  press(0);
  // Three quick presses at nearly the same point count up 1, 2, 3, and the drag and up of each
  // press repeat that press's count.
  EXPECT_EQ(clicks(), (std::vector<std::pair<std::string, int64_t>>{{"down", 1},
                                                                    {"drag", 1},
                                                                    {"up", 1},
                                                                    {"down", 2},
                                                                    {"drag", 2},
                                                                    {"up", 2},
                                                                    {"down", 3},
                                                                    {"drag", 3},
                                                                    {"up", 3}}));
  // The barrel flag makes the press a right button, and its count starts at 1; the following plain
  // press also starts again at 1.
  press(Wire::PenFlag::barrel);
  press(0);
  EXPECT_EQ(clicks(), (std::vector<std::pair<std::string, int64_t>>{
                          {"right down", 1}, {"right drag", 1}, {"right up", 1}, {"down", 1}, {"drag", 1}, {"up", 1}}));
  // Far apart or too late: a new run.
  pen->submit(packet({pointer(1, PenTool::pen, kTouch, 200, 100)}));
  queue->advance(600 * kMs);
  pen->submit(packet({pointer(1, PenTool::pen, kHover, 200, 100)}));
  // The lift and the next press are 1200 ms apart, past the 0.5 s interval, so the second down
  // also gets 1.
  queue->advance(600 * kMs);
  pen->submit(packet({pointer(1, PenTool::pen, kTouch, 200, 100)}));
  queue->advance(30 * kMs);
  const auto last = clicks();
  EXPECT_EQ(last.front(), (std::pair<std::string, int64_t>{"down", 1}));
  EXPECT_EQ(last.back(), (std::pair<std::string, int64_t>{"down", 1}));
}

TEST(PenInjectorGesture, PanCarriesFractionalScrollAndActivatesTheAppUnderIt) {
  Rig rig;
  // 26215 points over 65536 wire units makes one unit 0.4 points, so the 40-unit move from 1000 to
  // 1040 is 16 points.
  rig.rect = Rect{0, 0, 26215, 26215};  // one unit of the wire is 0.4 points
  rig.windows->under = WindowActivator::AppWindow{77, 4242, "Krita"};
  // The active pid differs from the app's 4242, so the gesture must activate window 77.
  rig.windows->activePid = 1;
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  auto two = [&](uint16_t y) {
    // Both fingers move together by the same y, which the injector reads as a two-finger pan.
    pen->submit(packet({pointer(1, PenTool::finger, kTouch, 1000, y), pointer(2, PenTool::finger, kTouch, 2000, y)}));
    queue->runReady();
  };
  two(1000);
  two(1040);  // 16 points: decided as a pan
  auto began = rig.sink->take();
  std::vector<InputEvent> scrolls;
  for (const auto& e : began) {
    if (e.kind == InputKind::scroll) scrolls.push_back(e);
  }
  ASSERT_EQ(scrolls.size(), 1u);
  EXPECT_EQ(scrolls[0].phase, GesturePhase::began);
  // The began phase carries no scroll distance; the distance shows up in later changed events.
  EXPECT_EQ(scrolls[0].scrollY, 0);
  ASSERT_GE(began.size(), 2u);
  EXPECT_EQ(began[0].kind, InputKind::move);  // the pointer goes to the gesture first
  EXPECT_EQ(rig.windows->activated, (std::vector<uint32_t>{77}));
  EXPECT_EQ(rig.count("gesture: brought Krita to the front (ok)"), 1);

  // Each one-unit step is 0.4 points: after two steps the carry is 0.8, too little for a whole
  // point, so nothing is posted.
  two(1041);
  two(1042);
  EXPECT_TRUE(rig.sink->take().empty());
  // The third step brings the carry to 1.2, which yields a single scroll of 1 point with the phase
  // changed.
  two(1043);
  const auto third = rig.sink->take();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].kind, InputKind::scroll);
  EXPECT_EQ(third[0].scrollY, 1);
  EXPECT_EQ(third[0].scrollX, 0);
  EXPECT_EQ(third[0].phase, GesturePhase::changed);
}

TEST(PenInjectorGesture, PenPressOverOwnWindowActivatesNothingAndDoesNotWait) {
  Rig rig;
  // The owner pid 1000 equals the Rig's selfPid, so the window counts as the injector's own.
  rig.windows->under = WindowActivator::AppWindow{5, 1000, "Lumenrail"};
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  pen->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
  queue->runReady();
  EXPECT_TRUE(rig.windows->activated.empty());
  // No activation also means no polling sleeps.
  EXPECT_TRUE(rig.sleeps.empty());
}

TEST(PenInjectorGesture, PenPressWaitsUpToTenPollsForTheActivatedApp) {
  Rig rig;
  rig.windows->under = WindowActivator::AppWindow{5, 4242, ""};
  // The fake never reports pid 4242 in front, so the injector polls until it gives up.
  rig.windows->frontOwners = {std::nullopt};
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  pen->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
  queue->runReady();
  // Ten waits of 10 ms each make the 100 ms named in the warning line.
  EXPECT_EQ(rig.sleeps, std::vector<uint64_t>(10, 10 * kMs));
  EXPECT_EQ(rig.count("pen press: brought pid 4242 to the front (ok)"), 1);
  EXPECT_EQ(rig.count("pen press: app not in front after 100 ms — first stroke may lack pressure"), 1);
  EXPECT_EQ(rig.sink->kinds().back(), "down");  // pressed anyway

  Rig quick;
  quick.windows->under = WindowActivator::AppWindow{5, 4242, "Gimp"};
  // The front owner is missing on the first poll and is 4242 on the next, so one 10 ms sleep is
  // enough and no warning is logged.
  quick.windows->frontOwners = {std::nullopt, 4242};
  auto q2 = quick.newQueue();
  auto pen2 = quick.make(1, q2);
  pen2->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
  q2->runReady();
  EXPECT_EQ(quick.sleeps.size(), 1u);
  EXPECT_EQ(quick.count("app not in front"), 0);
}

// Both clients share the Rig's ownership object, each on its own queue, so each queue must be run
// for its client's packet to be handled.
TEST(PenInjectorOwnership, SecondClientIsRefusedUntilTheFirstLetsGo) {
  Rig rig;
  auto qa = rig.newQueue();
  auto qb = rig.newQueue();
  auto a = rig.make(11, qa);
  auto b = rig.make(12, qb);
  a->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
  qa->runReady();
  EXPECT_EQ(rig.ownership->current(), 11);
  const size_t before = rig.sink->events().size();
  // Three refused presses post nothing, and the test expects only one line for the run of
  // refusals.
  for (int i = 0; i < 3; ++i) {
    b->submit(packet({pointer(1, PenTool::pen, kTouch, 500, 500)}));
    qb->runReady();
  }
  EXPECT_EQ(rig.sink->events().size(), before);
  EXPECT_EQ(rig.count("input from client 12 ignored — another client is using the pointer"), 1);

  // Flags 0 takes the pen out of range, which frees the pointer for client 12.
  a->submit(packet({pointer(1, PenTool::pen, 0, 10, 10)}));
  qa->runReady();
  EXPECT_EQ(rig.ownership->current(), std::nullopt);
  b->submit(packet({pointer(1, PenTool::pen, kTouch, 500, 500)}));
  qb->runReady();
  EXPECT_EQ(rig.ownership->current(), 12);
  EXPECT_EQ(rig.sink->kinds().back(), "down");

  // A new run of refusals is logged again.
  a->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
  qa->runReady();
  EXPECT_EQ(rig.count("input from client 11 ignored"), 1);
}

TEST(PenInjectorSilence, QuietPenIsReleasedAfterHalfASecondAndAFingerAfterOne) {
  {
    Rig rig;
    auto queue = rig.newQueue();
    auto pen = rig.make(3, queue);
    int quiet = 0;
    pen->onWentQuiet = [&] { ++quiet; };
    pen->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
    queue->runReady();
    rig.sink->take();
    // The pen's silence limit is 500 ms: at 499 ms it still holds the pointer.
    queue->advance(499 * kMs);
    EXPECT_TRUE(rig.sink->events().empty());
    EXPECT_EQ(quiet, 0);
    queue->advance(1 * kMs);
    // The release fires onWentQuiet once and posts up then leave, and clears both the owner and
    // the proximity map.
    EXPECT_EQ(quiet, 1) << "what else the client holds is not told to go";
    EXPECT_EQ(rig.sink->kinds(), (std::vector<std::string>{"up", "leave"}));
    EXPECT_EQ(rig.count("input silent with the pen still in range or down — released (client gone quiet)"), 1);
    EXPECT_EQ(rig.ownership->current(), std::nullopt);
    EXPECT_TRUE(pen->proximityType().empty());
    queue->advance(5000 * kMs);
    // With nothing live after the release, the silence timer is not armed again.
    EXPECT_EQ(queue->pending(), 0u);  // nothing live: no timer re-armed
  }
  {
    Rig rig;
    auto queue = rig.newQueue();
    auto pen = rig.make(3, queue);
    pen->submit(packet({pointer(4, PenTool::finger, kTouch, 300, 300)}));
    queue->runReady();
    // A finger held 200 ms turns into the left button, so the later move is a drag.
    queue->advance(200 * kMs);  // held: the finger becomes the left button
    pen->submit(packet({pointer(4, PenTool::finger, kTouch, 320, 300)}));
    queue->runReady();
    rig.sink->take();
    // A finger gets 1000 ms of silence instead of 500, and its release is a lone up at the last
    // point, with no leave.
    queue->advance(999 * kMs);
    EXPECT_TRUE(rig.sink->events().empty());
    queue->advance(1 * kMs);
    const auto events = rig.sink->events();
    ASSERT_EQ(kindsOf(events), (std::vector<std::string>{"up"}));
    EXPECT_EQ(events[0].location, (Point{320, 300}));
    EXPECT_EQ(rig.count("input silent with a finger still in range or down"), 1);
  }
}

TEST(PenInjectorSilence, PacketsInTimeKeepThePenAndEmptyPacketsCount) {
  Rig rig;
  auto queue = rig.newQueue();
  auto pen = rig.make(3, queue);
  pen->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
  queue->runReady();
  // Five 400 ms gaps make 2 s in all, yet each gap stays under the 500 ms limit because even an
  // empty submit counts as input.
  for (int i = 0; i < 5; ++i) {
    queue->advance(400 * kMs);
    pen->submit({});  // no samples still notes input
    queue->runReady();
  }
  EXPECT_EQ(rig.count("input silent"), 0);
  EXPECT_EQ(rig.ownership->current(), 3);
}

TEST(PenInjectorCaps, CapsMidStrokeReleaseTheStrokeFirst) {
  Rig rig;
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  pen->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
  queue->advance(20 * kMs);
  rig.sink->take();
  // New caps while the tip is down end the stroke first: up and leave post with the old 0x47 mask,
  // then the stroke statistics empty.
  pen->updateCaps(pressureAndTilt());
  queue->runReady();
  const auto events = rig.sink->events();
  ASSERT_EQ(kindsOf(events), (std::vector<std::string>{"up", "leave"}));
  EXPECT_EQ(events[1].pen->capabilities, 0x47u);  // the leave still carries the old caps
  EXPECT_EQ(pen->caps(), pressureAndTilt());
  EXPECT_TRUE(pen->strokeStat().empty());
  // The next touch starts fresh with the new caps.
  pen->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10, 65535)}));
  queue->runReady();
  EXPECT_EQ(rig.sink->kinds().back(), "down");
  // Index 2 is the event after the up and leave, so it comes from the fresh touch and carries the
  // new mask.
  EXPECT_EQ(rig.sink->events()[2].pen->capabilities, 0x5C7u);
}

TEST(PenInjectorTrace, TraceWritesALinePerPacket) {
  Rig rig;
  rig.trace = true;
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  EXPECT_TRUE(pen->trace());
  // Each sample's time delta is in wire units; the expected lines show them divided by 1000 and
  // truncated, with 4200 giving 4 and 16999 giving 16, not 17.
  std::vector<Wire::InputSample> samples{{4200, {}}, {16999, {}}};
  pen->submit(samples);
  queue->runReady();
  // 12'340'000 ns is 12.34 ms, printed with one decimal as +12.3ms since the previous packet.
  queue->advance(12'340'000);
  pen->submit(samples);
  queue->runReady();
  EXPECT_EQ(rig.lines.at(0), "pkt +0.0ms n=2 tDeltaMs=[4,16]");
  EXPECT_EQ(rig.lines.at(1), "pkt +12.3ms n=2 tDeltaMs=[4,16]");

  Rig quiet;
  auto q2 = quiet.newQueue();
  EXPECT_FALSE(quiet.make(1, q2)->trace());
}

TEST(PenInjectorPacing, RateVariableChoosesTheIntervalAndStopsRetuning) {
  auto rateFor = [](std::optional<std::string> value) {
    Rig rig;
    rig.refreshHz = 120;
    rig.penRateHz = value;
    auto queue = rig.newQueue();
    // Interval in ns: 200 Hz gives 1e9 / 200 = 5'000'000; a rate that is negative, non-numeric or
    // unset falls back to the 120 Hz refresh, 8'333'333 after truncation.
    return rig.make(1, queue)->pacer().intervalNs();
  };
  EXPECT_EQ(rateFor("0"), 0u);
  EXPECT_EQ(rateFor("200"), 5'000'000u);
  EXPECT_EQ(rateFor("-5"), 8'333'333u);
  EXPECT_EQ(rateFor("fast"), 8'333'333u);
  EXPECT_EQ(rateFor(std::nullopt), 8'333'333u);

  // A set but unusable rate uses the refresh at creation (60 Hz) and is not retuned later, even
  // after the refresh changes to 144.
  Rig rig;
  rig.penRateHz = "junk";
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  rig.refreshHz = 144;
  pen->submit(packet({pointer(1, PenTool::pen, kHover, 10, 10)}));
  queue->runReady();
  EXPECT_EQ(pen->pacerHz(), 60);
  EXPECT_EQ(rig.count("retuned"), 0);
}

TEST(PenInjectorPacing, RetuneWaitsForTheOpenStrokeToEnd) {
  Rig rig;
  // An unset rate follows the display refresh and may be retuned.
  rig.penRateHz.reset();
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  pen->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
  queue->runReady();
  rig.refreshHz = 120;
  // Four steps of 400 ms each keep the pen under the 500 ms silence limit, while the total 1.6 s
  // lets the rate check come due with the stroke still open.
  for (uint16_t x = 11; x < 15; ++x) {  // in time for the silence limit
    queue->advance(400 * kMs);
    pen->submit(packet({pointer(1, PenTool::pen, kTouch, x, 10)}));
    queue->runReady();
  }
  EXPECT_EQ(pen->pacerHz(), 60);
  // This hover lifts the tip, but the rate check runs before the packet's samples, so the stroke
  // still counts as open.
  pen->submit(packet({pointer(1, PenTool::pen, kHover, 20, 10)}));
  queue->runReady();
  EXPECT_EQ(pen->pacerHz(), 60);  // the up came in this packet, after the check
  pen->submit(packet({pointer(1, PenTool::pen, kHover, 30, 10)}));
  queue->runReady();
  EXPECT_EQ(pen->pacerHz(), 120);
  EXPECT_EQ(rig.count("pen pacing retuned to 120 Hz (main display refresh)"), 1);
}

TEST(PenInjectorPacing, RetuneKeepsAPendingFingerMove) {
  Rig rig;
  rig.penRateHz.reset();
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  pen->submit(packet({pointer(4, PenTool::finger, kTouch, 300, 300)}));
  // The 200 ms advance plus the 800 ms jump puts the clock 1000 ms after the first packet, per the
  // test's own count.
  queue->runReady();
  queue->advance(200 * kMs);  // the finger holds the left button now
  queue->clockJump(800 * kMs);  // one rate check interval after the first packet
  pen->submit(packet({pointer(4, PenTool::finger, kTouch, 310, 300)}));
  queue->runReady();
  rig.sink->take();
  // At 60 Hz and with no time gone by, this drag waits in the pacer.
  pen->submit(packet({pointer(4, PenTool::finger, kTouch, 340, 300)}));  // held back by pacing
  queue->runReady();
  ASSERT_FALSE(pen->pacer().pending().empty());
  ASSERT_TRUE(rig.sink->events().empty());
  rig.refreshHz = 90;
  queue->clockJump(1 * kMs);
  // An empty packet after 1 ms triggers the retune to 90 Hz; the drag held at 340 must come out,
  // not be lost.
  pen->submit({});
  queue->runReady();
  EXPECT_EQ(pen->pacerHz(), 90);
  const auto events = rig.sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(test::kindOf(events.back()), "drag");
  EXPECT_EQ(events.back().location, (Point{340, 300}));
  queue->advance(100 * kMs);
  // Another 100 ms of pacing ticks post nothing more, so the held move was sent exactly once.
  EXPECT_EQ(rig.sink->events().size(), events.size());  // and only once
}

TEST(PenInjectorFailures, StrokeWhoseLastEventFailsStillCloses) {
  Rig rig;
  rig.penRateHz.reset();
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  pen->submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}));
  queue->runReady();
  ASSERT_EQ(pen->strokeStat().size(), 1u);
  // The sink now rejects every button-up, so the lift's up fails.
  rig.sink->refuse = [](const InputEvent& e) { return e.kind == InputKind::buttonUp; };
  pen->submit(packet({pointer(1, PenTool::pen, 0, 10, 10)}));
  queue->runReady();
  EXPECT_TRUE(pen->strokeStat().empty());
  EXPECT_TRUE(pen->proximityType().empty());
  EXPECT_EQ(rig.sink->kinds().back(), "leave");  // it still left proximity
  rig.refreshHz = 120;
  // 1.5 s later with a new refresh, a hover retunes to 120 Hz, which shows the failed up did not
  // leave the stroke open.
  queue->advance(1500 * kMs);
  pen->submit(packet({pointer(1, PenTool::pen, kHover, 10, 10)}));
  queue->runReady();
  EXPECT_EQ(pen->pacerHz(), 120);  // retuning is not blocked forever
}

TEST(PenInjectorArbiter, PenPressReleasesTheFingerAtTheFingersOwnPoint) {
  Rig rig;
  auto queue = rig.newQueue();
  auto pen = rig.make(1, queue);
  pen->submit(packet({pointer(4, PenTool::finger, kTouch, 300, 300)}));
  queue->runReady();
  queue->advance(200 * kMs);
  pen->submit(packet({pointer(4, PenTool::finger, kTouch, 305, 300)}));
  queue->runReady();
  rig.sink->take();
  // One packet carries both the held finger and a pen touch: the finger gets a plain up at its own
  // point 305,300 with click state 0, and then the pen goes down at 900,900.
  pen->submit(packet({pointer(4, PenTool::finger, kTouch, 305, 300), pointer(1, PenTool::pen, kTouch, 900, 900)}));
  queue->runReady();
  const auto events = rig.sink->events();
  std::vector<InputEvent> ups;
  for (const auto& e : events) {
    if (test::kindOf(e) == "up") ups.push_back(e);
  }
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].location, (Point{305, 300}));
  EXPECT_FALSE(ups[0].isPen());  // a plain release, nothing else
  EXPECT_EQ(ups[0].clickState, 0);
  EXPECT_EQ(rig.count("pen pressed while a finger held the button — finger released"), 1);
  EXPECT_EQ(test::kindOf(events.back()), "down");
  EXPECT_EQ(events.back().location, (Point{900, 900}));
}

TEST(PenInjectorsMap, CapsCreateInjectorsAndClientGoneReleasesBeforeReturning) {
  auto sink = std::make_shared<test::RecordingSink>();
  test::EventLog log;
  // The factory gets the client id and the map's shared ownership object, and builds each injector
  // with a sink and a fixed clock; no queue is set, so the test waits with eventually() instead of
  // running one.
  PenInjectors injectors([&](int32_t id, std::shared_ptr<PointerOwnership> ownership) {
    PenInjector::Platform platform;
    platform.sink = sink;
    // A clock that stands still: a slow machine's pause is no silence that
    // releases the pen before the test looks at its owner.
    platform.now = [] { return uint64_t{1'000'000'000}; };
    platform.penRateHz = "0";
    auto injector = PenInjector::create([] { return Rect{0, 0, 65536, 65536}; }, [] { return std::optional<Size>(); },
                                        std::move(ownership), id, std::move(platform));
    injector->onEvent = [&log](const std::string& line) { log.add(line); };
    return injector;
  });
  // updateCaps alone is enough to create the injector for client 9.
  injectors.updateCaps(pressureAndTilt(), 9);
  EXPECT_EQ(injectors.count(), 1);
  injectors.submit(packet({pointer(1, PenTool::pen, kTouch, 10, 10)}), 9);
  ASSERT_TRUE(test::eventually([&] { return injectors.ownership()->current() == 9; }));

  // clientGone returns only after the departed client's up and leave are posted, so the checks
  // below need no waiting.
  injectors.clientGone(9);
  // Everything of the departed client has been posted by now.
  EXPECT_EQ(injectors.count(), 0);
  EXPECT_EQ(injectors.ownership()->current(), std::nullopt);
  const auto kinds = sink->kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ((std::vector<std::string>(kinds.end() - 2, kinds.end())), (std::vector<std::string>{"up", "leave"}));

  // A new client on the same descriptor starts clean and owns the pointer.
  const size_t before = sink->events().size();
  // The same id after clientGone gets a new injector, which enters and moves on hover and owns the
  // pointer again.
  injectors.submit(packet({pointer(1, PenTool::pen, kHover, 20, 20)}), 9);
  ASSERT_TRUE(test::eventually([&] { return sink->events().size() >= before + 2; }));
  EXPECT_EQ(injectors.ownership()->current(), 9);
  injectors.clientGone(9);
  injectors.clientGone(9);  // unknown by now: nothing
  // Each of the two injectors logs its own first-inject line, which makes two in all.
  EXPECT_EQ(log.count("first pen inject"), 2);
}

}  // namespace
}  // namespace lumenrail
