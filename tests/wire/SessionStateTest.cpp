// Send queue, version report and degradation policy without sockets.
#include <gtest/gtest.h>

#include "wire/ClientConn.hpp"
#include "wire/DegradationPolicy.hpp"
#include "wire/PeerVersion.hpp"

namespace lumenrail {
namespace {

// Wraps a one-byte packet whose only byte is its tag, so what comes out of the queue can be
// compared by tag.
SharedPacket pkt(uint8_t tag) { return sharePacket(Bytes{tag}); }

// Adds up the four queue counters; the closed flag is not part of it.
bool queueEmpty(const ClientConn& c) {
  const auto n = c.counts();
  return n.frames + n.audio + n.control + n.interleave == 0;
}

// Takes work until every queue is empty and flattens each work item's packets in order. The loop
// also stops at the first empty work item, so packets that nextWork will not hand out cannot keep
// it spinning.
std::vector<Bytes> drain(ClientConn& c) {
  std::vector<Bytes> sent;
  if (queueEmpty(c) && !c.counts().closed) return sent;
  while (!queueEmpty(c)) {
    auto w = c.nextWork();
    if (!w) break;
    for (auto& p : w->packets) sent.push_back(*p);
  }
  return sent;
}

std::vector<uint8_t> drainTags(ClientConn& c) {
  std::vector<uint8_t> tags;
  for (const auto& packet : drain(c)) tags.push_back(packet[0]);
  return tags;
}

using Outcome = ClientConn::FrameOutcome;

// A fresh connection has no picture to lose. A dependent frame, or a keyframe on the small lane,
// is discarded with an empty outcome and no loss count. Queueing starts at the first main-lane
// keyframe, so only 3 and 4 are sent.
TEST(ClientConnQueue, NewClientGetsNoFrameBeforeAKeyframe) {
  ClientConn c(7, 4, false);
  EXPECT_EQ(c.enqueueFrame({pkt(1)}, false, 10, Lane::main), Outcome{});  // nothing lost: it never had a picture
  EXPECT_EQ(c.enqueueFrame({pkt(2)}, true, 20, Lane::small), Outcome{});  // wrong lane
  EXPECT_EQ(c.enqueueFrame({pkt(3)}, true, 30, Lane::main), Outcome{});
  EXPECT_EQ(c.enqueueFrame({pkt(4)}, false, 40, Lane::main), Outcome{});
  EXPECT_EQ(drainTags(c), (std::vector<uint8_t>{3, 4}));
}

// Frames are tagged with their number; `true` marks a keyframe.
TEST(ClientConnQueue, AFullQueueKeepsWhatStillDecodesAndCountsEveryFrameTheClientMisses) {
  // The tag is used both as the frame's payload byte and as its number; outcome is what
  // enqueueFrame must return for it.
  struct Step {
    uint8_t tag;
    bool keyframe;
    Outcome outcome;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint8_t> sent;  // 0xC0 is a control packet queued after the first frame
    int64_t dropped;
  };
  // In the first case frames 5 and 6 each count one loss. Keyframe 7 then outdates frames 1 to 4,
  // which are still queued, and counts 4. The total is 6, matching `dropped`. While a keyframe is
  // still queued, the second field of each outcome stays false.
  const std::vector<Case> cases = {
      // The keyframe still queued comes first; another is asked for once it has landed.
      {"a dependent frame without a place is missed, and so is each one until a keyframe, which outdates the rest",
       {{1, true, {}}, {2, false, {}}, {3, false, {}}, {4, false, {}},
        {5, false, {1, false}}, {6, false, {1, false}}, {7, true, {4, false}}, {8, false, {}}},
       {0xC0, 7, 8}, 6},
      {"frames before a queued keyframe go, and the frames after it stay",
       {{1, true, {}}, {2, false, {}}, {3, true, {}}, {4, false, {}}, {5, false, {2, false}}},
       {0xC0, 3, 4, 5}, 2},
      {"keyframes alone: the oldest goes",
       {{1, true, {}}, {2, true, {}}, {3, true, {}}, {4, true, {}}, {5, true, {1, false}}},
       {0xC0, 2, 3, 4, 5}, 1},
  };
  // Control packet 0xC0 is queued right after frame 1 in every case. It leads each expected output
  // because frame 1 is always dropped, while the frames around it come and go.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ClientConn c(7, 4, false);
    for (size_t i = 0; i < k.steps.size(); ++i) {
      const auto& step = k.steps[i];
      EXPECT_EQ(c.enqueueFrame({pkt(step.tag)}, step.keyframe, step.tag, Lane::main), step.outcome) << int(step.tag);
      if (i == 0) c.enqueueControl(pkt(0xC0));
    }
    EXPECT_EQ(drainTags(c), k.sent);  // control kept its place
    EXPECT_EQ(c.counts().dropped, k.dropped);
  }
}

// The three plain reports with value 1 never appear in the output: the final report 2 is the only
// one sent. The second Hello A is queued because Hello B is newer. The last Hello A is ignored
// because it is already the newest waiting. Frame 1 goes out between the first two Hellos.
TEST(ClientConnQueue, ControlOfWhichOnlyTheNewestCountsIsReplacedTheRestMeetsTheBound) {
  ClientConn c(7, 4, false);
  auto control = [](uint8_t type, uint8_t value) { return sharePacket(Bytes{type, value}); };
  const uint8_t viewport = 0x18, advisory = 0x08, foreground = 0x0D, report = 0x20, hello = 0x01, other = 0x1D;
  // Hello A, its report, Hello B, the report again, then A again: the report
  // follows the newest Hello, and A is queued since B is newer.
  c.enqueueControlOnce(control(hello, 0xA));
  c.enqueueControl(control(report, 1));
  c.enqueueFrame({pkt(1)}, true, 1, Lane::main);
  c.enqueueControlOnce(control(hello, 0xB));
  c.enqueueControl(control(report, 1));
  c.enqueueControlOnce(control(hello, 0xA));
  c.enqueueControl(control(report, 1));
  c.enqueueControlOnce(control(hello, 0xA));  // already the newest waiting
  // Each of these three types is kept as a single packet holding its newest value. So 3 ×
  // kMaxControl rounds never reach the bound, and every call succeeds.
  for (int i = 0; i < 3 * ClientConn::kMaxControl; ++i) {
    ASSERT_TRUE(c.enqueueControl(control(viewport, uint8_t(i))));
    ASSERT_TRUE(c.enqueueControl(control(advisory, uint8_t(i))));
    ASSERT_TRUE(c.enqueueControl(control(foreground, uint8_t(i))));
  }
  c.enqueueControl(control(report, 2));
  // Seven control packets are counted: three Hellos, one each of viewport, advisory and
  // foreground, and the final report. The frame is not among them.
  EXPECT_EQ(c.counts().control, 7);
  const std::vector<Bytes> sent = drain(c);
  const uint8_t lastValue = uint8_t(3 * ClientConn::kMaxControl - 1);
  EXPECT_EQ(sent, (std::vector<Bytes>{{hello, 0xA}, {1}, {hello, 0xB}, {hello, 0xA}, {viewport, lastValue},
                                      {advisory, lastValue}, {foreground, lastValue}, {report, 2}}));
  // A type that is not replaced fills the bound: kMaxControl packets fit into the drained queue.
  // The next one is refused, and the overflow flag is set.
  for (int i = 0; i < ClientConn::kMaxControl; ++i) ASSERT_TRUE(c.enqueueControl(control(other, 0)));
  EXPECT_FALSE(c.enqueueControl(control(other, 0)));
  EXPECT_TRUE(c.counts().overflowed);
}

// Seven packets arrive, so the oldest gives way and counts as the one audioDropped.
TEST(ClientConnQueue, AudioKeepsTheNewestSix) {
  ClientConn c(7, 4, false);
  for (uint8_t i = 1; i <= 7; ++i) c.enqueueAudio(pkt(i));
  EXPECT_EQ(drainTags(c), (std::vector<uint8_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c.counts().audioDropped, 1);
}

// The interleave packet comes out first and as a batch. After closeSending, the control queued
// before the close still goes, then the closing packet, then nothing. Frame 1 and the audio are
// never handed out.
TEST(ClientConnQueue, InterleaveGoesFirstAndCloseSendingKeepsControl) {
  ClientConn c(7, 4, false);
  c.enqueueFrame({pkt(1)}, true, 1, Lane::main);
  c.enqueueControl(pkt(0xC1));
  c.enqueueAudio(pkt(0xA1));
  c.enqueueInterleave(pkt(0x11));
  c.closeSending(pkt(0x09));
  c.enqueueControl(pkt(0xC2));  // ignored once closed
  auto first = c.nextWork();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->batch);
  EXPECT_EQ((*first->packets[0])[0], 0x11);
  EXPECT_EQ((*c.nextWork()->packets[0])[0], 0xC1);
  EXPECT_EQ((*c.nextWork()->packets[0])[0], 0x09);
  EXPECT_FALSE(c.nextWork());
}

// The switch drops the queued frame but keeps the audio, and queues the given Hello. The
// connection then waits for a keyframe on the new lane, so dependent frame 2 is discarded with no
// loss counted.
TEST(ClientConnQueue, LaneSwitchDropsFramesQueuesHelloAndWaitsForAKeyframe) {
  ClientConn c(7, 4, false);
  c.enqueueFrame({pkt(1)}, true, 1, Lane::main);
  c.enqueueAudio(pkt(0xA1));
  c.switchLane(Lane::small, pkt(0x01));
  EXPECT_EQ(c.enqueueFrame({pkt(2)}, false, 2, Lane::small), Outcome{});
  c.enqueueFrame({pkt(3)}, true, 3, Lane::small);
  EXPECT_EQ(drainTags(c), (std::vector<uint8_t>{0xA1, 0x01, 3}));
}

// A frame of `kb` kilobytes whose first byte is its tag.
std::vector<SharedPacket> sized(uint8_t tag, int kb) {
  // Each kilobyte is 1000 bytes here, so a 40 kB frame is 40,000 bytes.
  Bytes b(static_cast<size_t>(kb) * 1000, 0);
  b[0] = tag;
  return {sharePacket(std::move(b))};
}

// At 100 kB/s the frames that wait may take 150 ms of link: 15 kB of them.
TEST(ClientConnQueue, OnASlowLinkTheWaitingFramesFitItsTimeAndTheWriterDropsWhatWouldComeLate) {
  {
    // The keyframe's 40 kB does not count against the link's time. Frames 2 and 3 total 14 kB,
    // within the 15 kB. Frame 4's 2 kB would make 16 kB, so it is missed and counts one.
    SCOPED_TRACE("frames past the link's time are missed; keyframes neither count nor are held back");
    ClientConn c(7, 4, false);
    c.setLinkRate(100'000);
    EXPECT_EQ(c.enqueueFrame(sized(1, 40), true, 1, Lane::main), Outcome{});
    EXPECT_EQ(c.enqueueFrame(sized(2, 8), false, 2, Lane::main), Outcome{});
    EXPECT_EQ(c.enqueueFrame(sized(3, 6), false, 3, Lane::main), Outcome{});
    // Missed, but the keyframe still queued comes first: the next one is asked for once it has landed.
    EXPECT_EQ(c.enqueueFrame(sized(4, 2), false, 4, Lane::main), (Outcome{1, false}));
    EXPECT_EQ(drainTags(c), (std::vector<uint8_t>{1, 2, 3}));
  }
  {
    // The keyframe has been handed to the writer, so frames 2 to 5 fill the queue and frame 6 is
    // missed. No keyframe is asked for, because the one sent is still on its way.
    SCOPED_TRACE("losses behind a keyframe on its way ask for another only once the link has carried it");
    uint64_t now = 0;
    ClientConn c(7, 4, false, [&] { return now; });
    c.enqueueFrame({pkt(1)}, true, 1, Lane::main);
    c.nextWork();  // the writer sends the keyframe
    for (uint8_t tag : {2, 3, 4, 5}) c.enqueueFrame({pkt(tag)}, false, tag, Lane::main);
    EXPECT_EQ(c.enqueueFrame({pkt(6)}, false, 6, Lane::main), (Outcome{1, false}));
    c.noteKeyframeSent(600 * kNsPerMs);  // in the kernel; the link needs until then
    now = 599 * kNsPerMs;
    // At 599 ms the link has not yet carried the keyframe, which it needs until 600 ms, so the
    // loss still asks for nothing.
    EXPECT_EQ(c.enqueueFrame({pkt(7)}, false, 7, Lane::main), (Outcome{1, false}));
    // Alone on its stream a client asks all the same: its keyframes cost no one else.
    EXPECT_EQ(c.enqueueFrame({pkt(7)}, false, 7, Lane::main, 0, false), (Outcome{1, true}));
    // A client that keeps losing frames asks less and less often; after a calm spell, at once again.
    const std::vector<std::pair<uint64_t, bool>> asks = {
        {600, true}, {1'100, true}, {1'600, true}, {2'100, true},  // a hiccup; from the third, twice as long
        {2'900, false}, {3'100, true}, {20'000, true}, {20'500, true}};
    // After the ask at 2,100 ms, 2,900 ms is only 800 ms later and gets no ask, while 3,100 ms, a
    // full second later, does.
    for (const auto& [ms, asked] : asks) {
      now = ms * kNsPerMs;
      EXPECT_EQ(c.enqueueFrame({pkt(8)}, false, 0, Lane::main), (Outcome{1, asked})) << ms << " ms";
    }
  }
  {
    // Losses the writer causes are reported by the next enqueueFrame. Frame 4 reports 3: frame 2,
    // frame 3 that needs it, and itself. Frame 8 reports only frame 6 and is queued behind
    // keyframe 7, for 4 in all.
    SCOPED_TRACE("a frame the writer drops takes the frames after it up to the next keyframe, or the rest");
    ClientConn c(7, 4, false);
    for (uint8_t tag : {1, 2, 3}) c.enqueueFrame({pkt(tag)}, tag == 1, tag, Lane::main);
    c.nextWork();
    c.noteKeyframeSent(0);
    c.nextWork();
    c.dropTakenFrame();  // 2; 3 needs it
    EXPECT_EQ(c.enqueueFrame({pkt(4)}, false, 4, Lane::main), (Outcome{3, true}));
    EXPECT_EQ(c.enqueueFrame({pkt(5)}, true, 5, Lane::main), Outcome{});
    c.enqueueFrame({pkt(6)}, false, 6, Lane::main);
    c.enqueueFrame({pkt(7)}, true, 7, Lane::main);
    c.nextWork();
    c.nextWork();
    c.dropTakenFrame();  // 6; keyframe 7 is next
    EXPECT_EQ(c.enqueueFrame({pkt(8)}, false, 8, Lane::main), (Outcome{1, false}));
    EXPECT_EQ(drainTags(c), (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(c.counts().dropped, 4);
  }
}

// The first drain shows the advisory passing frame 2 but not foreground, the last control packet
// queued. In the second, applied sits behind frame 3, so the advisory follows both. In the third,
// the second advisory replaces the first and goes ahead of the frame and the audio.
TEST(ClientConnQueue, AnUrgentControlPacketOvertakesFramesAndAudioButNoControlPacket) {
  constexpr uint8_t hello = 0x01, advisory = 0x08, version = 0x20, applied = 0x1D, foreground = 0x0D;
  ClientConn c(7, 4, false);
  c.enqueueControl(pkt(hello));
  c.enqueueControl(pkt(version));
  c.enqueueFrame({pkt(1)}, true, 1, Lane::main);
  c.enqueueControl(pkt(foreground));  // the greeting goes on behind the first keyframe
  c.enqueueFrame({pkt(2)}, false, 2, Lane::main);
  c.enqueueUrgentControl(pkt(advisory));
  EXPECT_EQ(drainTags(c), (std::vector<uint8_t>{hello, version, 1, foreground, advisory, 2}));
  c.enqueueFrame({pkt(3)}, false, 3, Lane::main);
  c.enqueueControl(pkt(applied));
  c.enqueueUrgentControl(pkt(advisory));
  EXPECT_EQ(drainTags(c), (std::vector<uint8_t>{3, applied, advisory}));
  c.enqueueFrame({pkt(2)}, false, 2, Lane::main);
  c.enqueueAudio(pkt(0xA1));
  c.enqueueUrgentControl(pkt(advisory));
  c.enqueueUrgentControl(pkt(advisory));  // the newer takes the waiting one's place
  EXPECT_EQ(drainTags(c), (std::vector<uint8_t>{advisory, 2, 0xA1}));
}

// Passing true appends the host fields after the version string; passing false stops right after
// the version.
TEST(PeerVersionCodec, EncodesWithAndWithoutTheHostTail) {
  PeerVersion v;
  v.wireLevel = 2;
  v.platform = PeerPlatform::macos;
  v.version = "1.0.9";
  v.minClientLevel = 3;
  v.hostUpdate = HostUpdate::available;
  v.updateVersion = "1.1";
  EXPECT_EQ(v.encode(true), (Bytes{0x20, 16, 0, 0, 0, 2, 0, 4, 5, '1', '.', '0', '.', '9', 3, 0, 1, 3, '1', '.', '1'}));
  EXPECT_EQ(v.encode(false), (Bytes{0x20, 9, 0, 0, 0, 2, 0, 4, 5, '1', '.', '0', '.', '9'}));
  // Fields out of range are clamped, not rejected. The level fills both of its bytes with 0xFF,
  // and the 30-character version is written with length 23.
  v.wireLevel = 70000;
  v.minClientLevel = -1;
  v.version = std::string(30, 'v');
  v.updateVersion = "\xC3\xA9";  // U+00E9 -> 0x69
  const Bytes b = v.encode(true);
  EXPECT_EQ(b[5], 0xFF);
  EXPECT_EQ(b[6], 0xFF);
  EXPECT_EQ(b[8], 23);
  EXPECT_EQ(Bytes(b.end() - 5, b.end()), (Bytes{0, 0, 1, 1, 0x69}));
}

// Decoding yields the level, platform and version, and masks the stray high byte to 'c'. Unknown
// platform or update values fall back to unknown and none. A body too short, or a declared length
// of 24, makes decode return nothing.
TEST(PeerVersionCodec, DecodesLenientlyButBounded) {
  auto v = PeerVersion::decode(Bytes{5, 0, 2, 3, 'a', 'b', 0xE3});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->wireLevel, 5);
  EXPECT_EQ(v->platform, PeerPlatform::ios);
  EXPECT_EQ(v->version, "abc");  // masked to 7 bits
  EXPECT_EQ(v->hostUpdate, HostUpdate::none);
  EXPECT_EQ(PeerVersion::decode(Bytes{5, 0, 9, 0, 1, 2, 3})->platform, PeerPlatform::unknown);  // stray bytes
  EXPECT_FALSE(PeerVersion::decode(Bytes{5, 0, 2}));
  Bytes n24 = {1, 0, 1, 24};
  n24.resize(4 + 24, 'x');
  EXPECT_FALSE(PeerVersion::decode(n24));
  EXPECT_FALSE(PeerVersion::decode(Bytes{1, 0, 1, 0, 0, 0, 2, 24}));  // tail length 24
  auto host = PeerVersion::decode(Bytes{2, 0, 4, 1, 'x', 7, 0, 2, 1, 'y', 0xEE});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->minClientLevel, 7);
  EXPECT_EQ(host->hostUpdate, HostUpdate::required);
  EXPECT_EQ(host->updateVersion, "y");
  EXPECT_EQ(PeerVersion::decode(Bytes{1, 0, 1, 0, 0, 0, 9, 0})->hostUpdate, HostUpdate::none);
}

// Newline and escape each show as '?'. A default PeerVersion prints the unknown platform, no
// version and level 0.
TEST(PeerVersionCodec, SummaryShowsControlBytesSafely) {
  auto v = PeerVersion::decode(Bytes{2, 0, 1, 4, '1', '\n', 0x1B, '2'});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->summary(), "android 1??2 level 2");
  EXPECT_EQ(PeerVersion{}.summary(), "unknown (no version) level 0");
}

// The 7 breaks the first run, so true comes only after 8, 9 and 100 in a row. On the way back the
// 9 breaks the run of zeros, so false needs three more zeros. After a single further tick, reset
// returns false and leaves the policy equal to a fresh one.
TEST(DegradationPolicyTicks, NeedsThreeSecondsInARowEachWay) {
  DegradationPolicy p;
  EXPECT_EQ(p.tick(8), std::nullopt);
  EXPECT_EQ(p.tick(8), std::nullopt);
  EXPECT_EQ(p.tick(7), std::nullopt);
  EXPECT_EQ(p.tick(8), std::nullopt);
  EXPECT_EQ(p.tick(9), std::nullopt);
  EXPECT_EQ(p.tick(100), true);
  EXPECT_EQ(p.tick(0), std::nullopt);
  EXPECT_EQ(p.tick(0), std::nullopt);
  EXPECT_EQ(p.tick(9), std::nullopt);
  EXPECT_EQ(p.tick(0), std::nullopt);
  EXPECT_EQ(p.tick(0), std::nullopt);
  EXPECT_EQ(p.tick(0), false);
  p.tick(8);
  EXPECT_FALSE(p.reset());
  EXPECT_EQ(p, DegradationPolicy{});
}

}  // namespace
}  // namespace lumenrail
