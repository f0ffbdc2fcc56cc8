/*
 * Tests how wire key chords become keystrokes and how the injector posts them. The static helpers
 * flags, modifierKeyCodes, vkToKeyCode and expand are checked as pure functions, with and without
 * a layout map, and KeyboardLayoutMap::reverse and the xkb layouts are checked as sources of that
 * map. KeyRig joins an injector to a ManualExecutor and a RecordingSink, so a test submits chords,
 * then runs the queue or advances its clock by hand and reads back posted strokes, log lines,
 * per-client held keys, silence releases and line budgets. The flood and KeyStateSync tests replay
 * every posted event through KeyStateSync to show that no key or modifier is left down.
 */
#include "input/KeyComboInjector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <linux/input-event-codes.h>

#include <thread>

#include "InjectionFakes.hpp"
#include "input/KeyStateSync.hpp"
#include "input/XkbKeyboardLayout.hpp"

namespace lumenrail {
namespace {

using Stroke = KeyComboInjector::Keystroke;
using Wire::KeyComboAction;

// The flag values that flags(1) and flags(2) return, as the first test asserts; the expected
// strokes below carry them.
constexpr uint64_t kCmd = 0x100000;
constexpr uint64_t kShift = 0x20000;

Wire::KeyChord chord(uint16_t mods, KeyComboAction action, std::vector<uint8_t> vks) {
  return Wire::KeyChord{mods, action, std::move(vks)};
}

// Each single modifier bit has its own flag and the bits above the low four add none; vk 0x90 has
// no key code, which is what makes the later chords that contain it unmappable.
TEST(KeyComboExpand, FlagsAndModifierKeysFollowTheTable) {
  EXPECT_EQ(KeyComboInjector::flags(1), 0x100000u);
  EXPECT_EQ(KeyComboInjector::flags(2), 0x20000u);
  EXPECT_EQ(KeyComboInjector::flags(4), 0x80000u);
  EXPECT_EQ(KeyComboInjector::flags(8), 0x40000u);
  EXPECT_EQ(KeyComboInjector::flags(0xFFF0), 0u);
  EXPECT_EQ(KeyComboInjector::modifierKeyCodes(0xF), (std::vector<uint16_t>{55, 56, 58, 59}));
  EXPECT_EQ(KeyComboInjector::vkToKeyCode(0x41), 0);
  EXPECT_EQ(KeyComboInjector::vkToKeyCode(0xBA), 41);
  EXPECT_EQ(KeyComboInjector::vkToKeyCode(0x2E), 117);
  EXPECT_EQ(KeyComboInjector::vkToKeyCode(0x7B), 111);
  EXPECT_EQ(KeyComboInjector::vkToKeyCode(0x90), std::nullopt);
}

TEST(KeyComboExpand, TapsDownsUpsAndModifierOnlyChords) {
  // With a key in the chord, the modifier shows up only as kCmd on the key's own strokes; key 55
  // is never pressed.
  EXPECT_EQ(KeyComboInjector::expand(chord(1, KeyComboAction::tap, {0x43}), std::nullopt),
            (std::vector<Stroke>{{8, true, kCmd}, {8, false, kCmd}}));
  // With no keys, the modifiers are pressed in bit order with growing flags and released in
  // reverse with shrinking flags: 55 down with kCmd, 56 down with kCmd|kShift, 56 up with kCmd, 55
  // up with 0.
  EXPECT_EQ(KeyComboInjector::expand(chord(3, KeyComboAction::tap, {}), std::nullopt),
            (std::vector<Stroke>{{55, true, kCmd}, {56, true, kCmd | kShift}, {56, false, kCmd}, {55, false, 0}}));
  EXPECT_EQ(KeyComboInjector::expand(chord(2, KeyComboAction::up, {}), std::nullopt),
            (std::vector<Stroke>{{56, false, 0}}));
  EXPECT_EQ(KeyComboInjector::expand(chord(0, KeyComboAction::down, {0x41, 0x42}), std::nullopt),
            (std::vector<Stroke>{{0, true, 0}, {11, true, 0}}));
  // An up chord releases its keys in reverse order, so B (11) goes up before A (0).
  EXPECT_EQ(KeyComboInjector::expand(chord(0, KeyComboAction::up, {0x41, 0x42}), std::nullopt),
            (std::vector<Stroke>{{11, false, 0}, {0, false, 0}}));
  EXPECT_EQ(KeyComboInjector::expand(chord(0, KeyComboAction::tap, {}), std::nullopt), std::vector<Stroke>{});
  // One unmappable vk voids the whole chord, even though 0x41 alone maps to 0.
  EXPECT_EQ(KeyComboInjector::expand(chord(0, KeyComboAction::tap, {0x41, 0x90}), std::nullopt), std::nullopt);
}

TEST(KeyComboExpand, LayoutMapIsAskedFirstAndCommandUsesItsOwnMap) {
  // The plain dictionary maps 'a' and '1'; the command dictionary, used when ctrl is set, maps
  // only 'c'.
  KeyboardLayoutMap map({{U'a', 12}, {U'1', 99}}, KeyboardLayoutMap::Dictionary{{U'c', 20}});
  EXPECT_EQ(KeyComboInjector::expand(chord(0, KeyComboAction::down, {0x41}), map), (std::vector<Stroke>{{12, true, 0}}));
  // With ctrl the command map decides; a character missing there takes the fixed table.
  EXPECT_EQ(KeyComboInjector::expand(chord(1, KeyComboAction::down, {0x43, 0x41}), map),
            (std::vector<Stroke>{{20, true, kCmd}, {0, true, kCmd}}));
  // Keys without a character always use the fixed table.
  EXPECT_EQ(KeyComboInjector::expand(chord(0, KeyComboAction::down, {0x0D}), map), (std::vector<Stroke>{{36, true, 0}}));
}

// Code 3's "X" is stored under 'x', so codes 3 and 5 both claim 'x' and the lower one keeps it;
// "ab", the empty string and code 51 add nothing.
TEST(KeyboardLayoutMapReverse, LowestCodeWinsAndOnlySingleCharactersCount) {
  const auto dict = KeyboardLayoutMap::reverse([](uint16_t code) -> std::optional<std::u32string> {
    switch (code) {
      case 3:
        return U"X";
      case 5:
        return U"x";
      case 7:
        return U"ab";
      case 9:
        return U"";
      case 51:
        return U"z";  // beyond the translated range
      default:
        return std::nullopt;
    }
  });
  EXPECT_EQ(dict, (KeyboardLayoutMap::Dictionary{{U'x', 3}}));
}

TEST(KeyboardLayoutXkb, FrenchLayoutTypesAFromTheUsQPosition) {
  const auto us = XkbKeyboardLayout::mapFromNames("us");
  const auto fr = XkbKeyboardLayout::mapFromNames("fr");
  // Both lookups come back empty when the xkb data is absent, so the test skips instead of
  // failing.
  if (!us || !fr) GTEST_SKIP() << "xkeyboard-config layouts are not installed (xkb-data)";
  EXPECT_EQ(us->keyCode(U'a', false), 0);
  EXPECT_EQ(us->keyCode(U'1', false), 18);
  EXPECT_EQ(fr->keyCode(U'a', false), 12);
  EXPECT_EQ(fr->keyCode(U'q', false), 0);
  EXPECT_EQ(fr->keyCode(U'a', true), 12);  // Control keeps the letter
  EXPECT_EQ(fr->keyCode(U'1', false), std::nullopt);  // digits need Shift there

  EXPECT_EQ(KeyComboInjector::expand(chord(0, KeyComboAction::tap, {0x41}), fr),
            (std::vector<Stroke>{{12, true, 0}, {12, false, 0}}));
  // The French map has no unshifted '1', so 0x31 falls back to the fixed table and gives 18, the
  // same code the US map reports.
  EXPECT_EQ(KeyComboInjector::expand(chord(0, KeyComboAction::tap, {0x31}), fr),
            (std::vector<Stroke>{{18, true, 0}, {18, false, 0}}));
}

// Nothing is posted until the test calls queue->runReady; log lines collect in lines and strokes()
// drains the sink into (key code, pressed) pairs.
struct KeyRig {
  std::shared_ptr<test::ManualExecutor> queue = std::make_shared<test::ManualExecutor>();
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  std::vector<std::string> lines;
  std::shared_ptr<KeyComboInjector> keys;

  explicit KeyRig(std::unique_ptr<KeyboardLayoutSource> layout = nullptr) {
    keys = KeyComboInjector::create(sink, std::move(layout), queue);
    keys->onEvent = [this](const std::string& l) { lines.push_back(l); };
  }
  std::vector<std::pair<uint16_t, bool>> strokes() {
    std::vector<std::pair<uint16_t, bool>> out;
    for (const auto& e : sink->take()) out.emplace_back(e.keyCode, e.kind == InputKind::keyDown);
    return out;
  }
};

TEST(KeyComboInjectorQueue, FirstChordsUseTheFixedTableUntilTheLayoutIsBuilt) {
  KeyRig rig(XkbKeyboardLayout::namedSource("fr"));
  // The layout is built as a task on the queue, so before the first runReady the injector has no
  // map and uses the fixed table.
  EXPECT_EQ(rig.keys->layout().map(), std::nullopt);
  rig.queue->runReady();
  if (!rig.keys->layout().map()) GTEST_SKIP() << "no French layout (xkb-data)";
  rig.keys->submit(chord(0, KeyComboAction::tap, {0x41}));
  rig.queue->runReady();
  EXPECT_EQ(rig.strokes(), (std::vector<std::pair<uint16_t, bool>>{{12, true}, {12, false}}));
}

TEST(KeyComboInjectorQueue, LinesAndHeldKeysAcrossChords) {
  KeyRig rig;
  rig.keys->submit(chord(0, KeyComboAction::tap, {}));
  // This chord is dropped whole and logged, since 0x90 is unmappable.
  rig.keys->submit(chord(0x3, KeyComboAction::tap, {0x41, 0x90}));
  // The doubled A posts two key-downs but is held once, so releaseAll reports one key and posts a
  // single A up with no flags; the second releaseAll finds nothing and logs nothing.
  rig.keys->submit(chord(0, KeyComboAction::down, {0x41, 0x41}));
  rig.keys->releaseAll();
  rig.keys->releaseAll();
  rig.queue->runReady();
  EXPECT_EQ(rig.lines, (std::vector<std::string>{
                           "first key inject: mods=0x0 action=tap vks=[]",
                           "dropped unmappable chord: mods=0x3 vks=[\"41\", \"90\"]",
                           "released 1 held key(s) — client gone mid-hold",
                       }));
  const auto events = rig.sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, InputKind::keyUp);
  EXPECT_EQ(events[2].keyCode, 0);
  EXPECT_EQ(events[2].flags, 0u);
}

// Held keys are tracked per client: C pressed by both clients stays down until both have let it
// go.
TEST(KeyComboInjectorQueue, DepartureReleasesOnlyTheDepartedClientsKeys) {
  KeyRig rig;
  rig.keys->submit(chord(2, KeyComboAction::down, {}), 5);        // client 5 holds Shift
  rig.keys->submit(chord(0, KeyComboAction::down, {0x41}), 6);    // client 6 holds A
  rig.keys->submit(chord(0, KeyComboAction::down, {0x42}), 5);    // client 5 holds B
  rig.keys->submit(chord(0, KeyComboAction::down, {0x43}), 5);    // C, held by both
  rig.keys->submit(chord(0, KeyComboAction::down, {0x43}), 6);
  rig.queue->runReady();
  rig.sink->take();
  rig.keys->releaseAll(5);
  rig.queue->runReady();
  // Reverse order of pressing: B, then Shift; A and C stay down for client 6.
  EXPECT_EQ(rig.strokes(), (std::vector<std::pair<uint16_t, bool>>{{11, false}, {56, false}}));
  EXPECT_EQ(rig.lines.back(), "released 2 held key(s) — client gone mid-hold");
  // Client 7 holds nothing, so releasing it posts nothing.
  rig.keys->releaseAll(7);
  rig.queue->runReady();
  EXPECT_TRUE(rig.strokes().empty());
  rig.keys->releaseAll(6);
  rig.queue->runReady();
  // C (8) then A (0), in reverse order of pressing.
  EXPECT_EQ(rig.strokes(), (std::vector<std::pair<uint16_t, bool>>{{8, false}, {0, false}}));
}

// A device that sends chords the host cannot type, without end, logs no
// more than its budget; the count left out comes with its next line, or
// when it leaves.
TEST(KeyComboInjectorQueue, UntypableChordsWithoutEndStayWithinTheClientsLineBudget) {
  KeyRig rig;
  for (int i = 0; i < 100; ++i) rig.keys->submit(chord(0, KeyComboAction::tap, {0x90}), 7);
  rig.keys->submit(chord(0, KeyComboAction::tap, {0x90}), 8);
  rig.queue->runReady();
  // These counts fit only a budget of 20 lines per window: 100 − 20 = 80 left out for client 7,
  // then 1 + 30 = 31 lines in the next window, of which 31 − 20 = 11 are left out.
  EXPECT_EQ(std::count(rig.lines.begin(), rig.lines.end(), "dropped unmappable chord: mods=0x0 vks=[\"90\"]"),
            kInputLinesPerWindow + 1) << "client 8 has a budget of its own";
  rig.queue->advance(kInputLineWindowNs);
  rig.keys->submit(chord(0, KeyComboAction::tap, {0x90}), 7);
  rig.queue->runReady();
  ASSERT_GE(rig.lines.size(), 2u);
  // After the window passes, the left-out count is logged just before client 7's next line.
  EXPECT_EQ(rig.lines[rig.lines.size() - 2], "80 line(s) caused by client (fd 7) not logged");
  for (int i = 0; i < 30; ++i) rig.keys->submit(chord(0, KeyComboAction::tap, {0x90}), 7);
  rig.queue->runReady();
  rig.keys->clientGone(7);
  // clientGone logs the count left out in the current window without waiting for the window to
  // end.
  EXPECT_EQ(rig.lines.back(), "11 line(s) caused by client (fd 7) not logged");
}

// A client that holds keys and then sends nothing at all is taken for gone;
// pen or touch input of its own keeps its keys down.
TEST(KeyComboInjectorQueue, KeysOfAClientThatFallsSilentAreReleased) {
  constexpr uint64_t kMs = 1'000'000;
  KeyRig rig;
  rig.keys->submit(chord(2, KeyComboAction::down, {}), 5);      // client 5 holds Shift
  rig.keys->submit(chord(0, KeyComboAction::down, {0x41}), 6);  // client 6 holds A
  rig.queue->runReady();
  rig.sink->take();
  constexpr uint64_t kLimit = KeyComboInjector::silenceLimitNs;
  // Client 5 sends nothing during these steps while client 6 reports input after each one, so only
  // client 5's Shift is released once silenceLimitNs passes.
  for (uint64_t t = 0; t < kLimit; t += 500 * kMs) {
    rig.queue->advance(500 * kMs);
    rig.keys->noteInput(6);  // client 6 draws with the pen meanwhile
  }
  EXPECT_EQ(rig.strokes(), (std::vector<std::pair<uint16_t, bool>>{{56, false}}));
  EXPECT_EQ(rig.lines.back(), "released 1 held key(s) — client gone quiet");
  // Client 6's silence is counted from its last noteInput, so its A goes up exactly silenceLimitNs
  // later and not one millisecond earlier.
  rig.queue->advance(kLimit - 1 * kMs);
  EXPECT_TRUE(rig.strokes().empty());
  rig.queue->advance(1 * kMs);
  EXPECT_EQ(rig.strokes(), (std::vector<std::pair<uint16_t, bool>>{{0, false}}));
  // Nothing held, nothing armed: silence releases nothing more.
  rig.queue->advance(10'000 * kMs);
  EXPECT_TRUE(rig.strokes().empty());
  // With no key held, no silence timer stays pending on the queue.
  EXPECT_EQ(rig.queue->pending(), 0u);
}

TEST(KeyComboInjectorQueue, ClientGoneReturnsAfterTheKeyUpsOnTheRealQueue) {
  auto sink = std::make_shared<test::RecordingSink>();
  // With no executor passed, the injector runs its own queue: drain waits for the submitted chord
  // to be posted.
  auto keys = KeyComboInjector::create(sink, nullptr);
  keys->submit(chord(1, KeyComboAction::down, {0x53}), 4);
  keys->drain();
  // clientGone returns only after the key-up has been posted, so the events read right after it
  // already include it.
  keys->clientGone(4);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, InputKind::keyUp);
  // 0x53 maps to key 1; the up carries no flags even though the down carried kCmd.
  EXPECT_EQ(events[1].keyCode, 1);
  EXPECT_EQ(events[1].flags, 0u);
}

TEST(KeyComboInjectorQueue, DepartureDropsTheClientsQueuedChordsAndReleasesItsKeys) {
  KeyRig rig;
  rig.keys->submit(chord(2, KeyComboAction::down, {}), 5);  // client 5 holds Shift
  rig.queue->runReady();
  rig.sink->take();
  // The manual queue never runs here, so all these chords sit queued, together with client 6's one
  // below.
  for (size_t i = 0; i < KeyComboInjector::chordLimit; ++i) {
    rig.keys->submit(chord(0, KeyComboAction::tap, {0x41}), 5);
  }
  rig.keys->submit(chord(0, KeyComboAction::tap, {0x42}), 6);
  EXPECT_EQ(rig.keys->queuedChords(), KeyComboInjector::chordLimit + 1);
  // clientGone works through the queue itself: strokes appear without runReady, client 5's queued
  // taps are discarded and its Shift is released after client 6's B.
  rig.keys->clientGone(5);
  // Client 6's B goes through; none of client 5's A taps, and its Shift is let go.
  EXPECT_EQ(rig.strokes(), (std::vector<std::pair<uint16_t, bool>>{{11, true}, {11, false}, {56, false}}));
  EXPECT_EQ(rig.lines.back(), "released 1 held key(s) — client gone mid-hold");
  EXPECT_EQ(rig.keys->queuedChords(), 0u);
}

// A client floods chords on a real queue and never stops sending until it
// leaves: the queue stays bounded (the client waits instead), and once the
// departure returns nothing more reaches the desktop and no key stays down.
TEST(KeyComboInjectorFlood, AClientThatNeverStopsIsHeldBackAndPressesNothingAfterItLeaves) {
  constexpr int32_t kClient = 9;
  auto sink = std::make_shared<test::RecordingSink>();
  auto keys = KeyComboInjector::create(sink, nullptr);
  size_t mostQueued = 0;
  size_t postedAtDeparture = 0;
  std::thread client([&] {
    keys->submit(chord(2, KeyComboAction::down, {}), kClient);  // Shift held throughout
    // Every 64th chord presses A and keeps it held, the rest tap it; the loop ends once the sink
    // has seen 20,000 events.
    for (uint64_t n = 0; sink->count() < 20'000; ++n) {
      keys->submit(chord(0, n % 64 == 0 ? KeyComboAction::down : KeyComboAction::tap, {0x41}), kClient);
      mostQueued = std::max(mostQueued, keys->queuedChords());
    }
    keys->clientGone(kClient);
    // Read right after clientGone returns; the drain and the size check below show that nothing
    // was posted after this point.
    postedAtDeparture = sink->count();
  });
  client.join();
  keys->drain();
  EXPECT_LE(mostQueued, KeyComboInjector::chordLimit);
  const auto events = sink->events();
  EXPECT_EQ(events.size(), postedAtDeparture);
  KeyStateSync sync;
  // Replaying every posted event through KeyStateSync shows whether any key or modifier was left
  // down.
  for (const auto& e : events) sync.apply(e.keyCode, e.kind == InputKind::keyDown, e.flags);
  EXPECT_TRUE(sync.keysDown().empty());
  EXPECT_TRUE(sync.modifiersDown().empty());
}

TEST(KeyStateSyncTest, ModifierFlagsBecomeHeldKeysAndNothingStaysStuck) {
  KeyStateSync sync;
  using A = KeyStateSync::KeyAction;
  // ctrl+C tap: Control pressed around C and released after it.
  auto a = sync.apply(8, true, kCmd);
  EXPECT_EQ(a, (std::vector<A>{{KEY_LEFTCTRL, true}, {KEY_C, true}}));
  a = sync.apply(8, false, kCmd);
  EXPECT_EQ(a, (std::vector<A>{{KEY_C, false}, {KEY_LEFTCTRL, false}}));
  // Modifier-only tap ctrl+shift, in the order the injector posts it.
  std::vector<A> all;
  const auto tap = KeyComboInjector::expand(chord(3, KeyComboAction::tap, {}), std::nullopt);
  ASSERT_TRUE(tap);
  for (const Stroke& s : *tap) {
    for (const A& x : sync.apply(s.keyCode, s.down, s.flags)) all.push_back(x);
  }
  EXPECT_EQ(all, (std::vector<A>{{KEY_LEFTCTRL, true}, {KEY_LEFTSHIFT, true}, {KEY_LEFTSHIFT, false}, {KEY_LEFTCTRL, false}}));
  // A held Shift survives a key tap and is released by its own up.
  sync.apply(56, true, kShift);
  sync.apply(0, true, kShift);
  sync.apply(0, false, kShift);
  EXPECT_EQ(sync.modifiersDown(), (std::set<uint16_t>{KEY_LEFTSHIFT}));
  sync.apply(56, false, 0);
  EXPECT_TRUE(sync.modifiersDown().empty());
  EXPECT_TRUE(sync.keysDown().empty());
  // Super for the wire's win; unknown positions post nothing.
  EXPECT_EQ(sync.apply(59, true, 0x40000), (std::vector<A>{{KEY_LEFTMETA, true}}));
  EXPECT_TRUE(sync.apply(200, true, 0).empty());
  // The key's flags rule while it is down: Super (not in them) goes up.
  EXPECT_EQ(sync.apply(0, true, kCmd), (std::vector<A>{{KEY_LEFTMETA, false}, {KEY_LEFTCTRL, true}, {KEY_A, true}}));
  // releaseEverything lets go of the key before its modifier.
  EXPECT_EQ(sync.releaseEverything(), (std::vector<A>{{KEY_A, false}, {KEY_LEFTCTRL, false}}));
  EXPECT_TRUE(sync.modifiersDown().empty());
}

TEST(KeyStateSyncTest, ChordsThenDepartureLeaveNoKeyDown) {
  // Every chord shape, in many orders, followed by the departure release.
  const std::vector<Wire::KeyChord> chords{
      chord(1, KeyComboAction::down, {0x43}), chord(2, KeyComboAction::down, {}),
      chord(0, KeyComboAction::tap, {0x41}),  chord(5, KeyComboAction::tap, {0x44}),
      chord(8, KeyComboAction::down, {}),     chord(1, KeyComboAction::up, {0x43}),
      chord(0xF, KeyComboAction::tap, {}),    chord(0, KeyComboAction::down, {0x0D, 0x41}),
  };
  // Each pass starts the same list at a different chord, so every chord leads once, before
  // releaseAll and a replay into a fresh KeyStateSync.
  for (size_t start = 0; start < chords.size(); ++start) {
    auto sink = std::make_shared<test::RecordingSink>();
    auto queue = std::make_shared<test::ManualExecutor>();
    auto keys = KeyComboInjector::create(sink, nullptr, queue);
    for (size_t i = 0; i < chords.size(); ++i) keys->submit(chords[(start + i) % chords.size()]);
    keys->releaseAll();
    queue->runReady();
    KeyStateSync sync;
    for (const auto& e : sink->events()) sync.apply(e.keyCode, e.kind == InputKind::keyDown, e.flags);
    EXPECT_TRUE(sync.keysDown().empty()) << "start " << start;
    EXPECT_TRUE(sync.modifiersDown().empty()) << "start " << start;
  }
}

}  // namespace
}  // namespace lumenrail
