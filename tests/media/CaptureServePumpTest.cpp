/*
 * Tests for the pump between capture and encoder. submit leaves only the newest frame pending.
 * Each tick encodes it once the pace interval has passed since the previous encode, or re-emits
 * the last frame at the idle rate on a still screen. Keyframes are forced on the first frame,
 * after a reset or resume, and when the keyframe callback asks. Presentation times given to the
 * encoder only increase, while capture times stay the frame's own. Timing tests drive tick by hand
 * on PumpRig's clock; pacer tests start the pump's own thread on the real uptime clock and end it
 * with stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>
#include <vector>

#include "media/CaptureServePump.hpp"
#include "platform/NamedThread.hpp"
#include "platform/OneShotEvent.hpp"
#include "support/Waiting.hpp"

namespace lumenrail {
namespace {

// One encoder call as recorded: the buffer's address, both times and the force flag. The defaulted
// equality lets a whole call sequence be compared at once.
struct Encoded {
  const PixelBuffer* buffer;
  uint64_t captureNs;
  uint64_t presentationNs;
  bool force;
  bool operator==(const Encoded&) const = default;
};

// A pump on a hand-driven clock whose encodes and keyframe requests are recorded.
struct PumpRig {
  // make takes the frame rate, idle rate, bypass flag, clock, keyframe query and encoder. The
  // query counts each call and consumes idrWanted with exchange, so one request is served once.
  explicit PumpRig(int64_t fps = 60, int64_t idleHz = 10, bool bypass = false) {
    pump = CaptureServePump::make(
        fps, idleHz, bypass, [this] { return now.load(); },
        [this] {
          ++idrAsks;
          return idrWanted.exchange(false);
        },
        [this](const PixelBufferRef& b, uint64_t captureNs, uint64_t pts, bool force) {
          std::lock_guard guard(mutex);
          encodes.push_back({b.get(), captureNs, pts, force});
        });
  }
  // Returns the calls so far and leaves the record empty, under the same mutex the encoder
  // callback takes.
  std::vector<Encoded> take() {
    std::lock_guard guard(mutex);
    return std::exchange(encodes, {});
  }
  // The clock starts at 5 s, so earlier capture times such as 4990 ms are still valid.
  std::atomic<uint64_t> now{5 * kNsPerSecond};
  std::atomic<bool> idrWanted{false};
  std::atomic<int> idrAsks{0};
  std::mutex mutex;
  std::vector<Encoded> encodes;
  std::shared_ptr<CaptureServePump> pump;
};

PixelBufferRef frame(int64_t w = 16, int64_t h = 16) { return PixelBuffer::make(PixelFormat::bgra, w, h); }

constexpr uint64_t kMs = kNsPerMs;

// Counts this process's threads by reading each thread's comm name under /proc/self/task, which
// exists on Linux.
int threadsNamed(const std::string& osName) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == osName;
  }
  return n;
}

TEST(CaptureServePumpIntervals, FollowTheRatesAndNeverTickAtZero) {
  PumpRig sixty(60, 10);
  // 60 fps gives 1e9 / 60 = 16'666'666 ns, and 10 Hz gives 100 ms. The pacer ticks every third of
  // the pace interval: 16'666'666 / 3 ns is 5555 microseconds.
  EXPECT_EQ(sixty.pump->paceIntervalNs(), 16'666'666u);
  EXPECT_EQ(sixty.pump->idleIntervalNs(), 100'000'000u);
  EXPECT_EQ(sixty.pump->tickUs(), 5555u);

  // Rates of 1 or below are held at 1 Hz, giving 1 s intervals and a 333'333 microsecond tick.
  for (int64_t slow : {-5, 0, 1}) {
    PumpRig rig(slow, slow);
    EXPECT_EQ(rig.pump->paceIntervalNs(), 1'000'000'000u) << slow;
    EXPECT_EQ(rig.pump->idleIntervalNs(), 1'000'000'000u) << slow;
    EXPECT_EQ(rig.pump->tickUs(), 333'333u) << slow;
  }

  // Absurd rates keep the pacer sleeping at least a microsecond.
  PumpRig fast(1'000'000'000, 10);
  // At a billion fps the interval is 1 ns, whose third rounds to zero microseconds, so the tick is
  // held at 1; INT64_MAX must land there too.
  EXPECT_EQ(fast.pump->tickUs(), 1u);
  fast.pump->setPaceHz(INT64_MAX);
  EXPECT_EQ(fast.pump->tickUs(), 1u);

  // Changing the pace rate moves the tick with it and leaves the idle interval alone.
  sixty.pump->setPaceHz(30);
  EXPECT_EQ(sixty.pump->paceIntervalNs(), 33'333'333u);
  EXPECT_EQ(sixty.pump->tickUs(), 11'111u);
  EXPECT_EQ(sixty.pump->idleIntervalNs(), 100'000'000u);
}

TEST(CaptureServePumpTiming, FirstFrameIsAKeyframeAndTheNewestWins) {
  PumpRig rig;
  rig.pump->tick();  // nothing yet
  EXPECT_TRUE(rig.take().empty());

  auto a = frame(), b = frame();
  rig.pump->submit(a, 4'990 * kMs);
  // Two submits before one tick: the older frame is replaced and never encoded. The first encode
  // is forced, and its presentation time equals its capture time.
  rig.pump->submit(b, 4'995 * kMs);
  rig.pump->tick();
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{b.get(), 4'995 * kMs, 4'995 * kMs, true}}));
  // Asked even though the first frame is forced anyway.
  EXPECT_EQ(rig.idrAsks.load(), 1);
}

TEST(CaptureServePumpTiming, FramesEveryFiveMsAreEncodedOncePerSixtiethOfASecond) {
  PumpRig rig;
  std::vector<PixelBufferRef> frames;
  const uint64_t base = 5 * kNsPerSecond;
  for (int k = 0; k <= 13; ++k) {
    const uint64_t t = base + uint64_t(k) * 5 * kMs;
    frames.push_back(frame());
    rig.now = t;
    rig.pump->submit(frames.back(), t);
    rig.pump->tick();
  }
  // 0 ms, then the first capture at least 16.67 ms after the previous encoded one: 20, 40, 60 ms.
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{frames[0].get(), base, base, true},
                                              {frames[4].get(), base + 20 * kMs, base + 20 * kMs, false},
                                              {frames[8].get(), base + 40 * kMs, base + 40 * kMs, false},
                                              {frames[12].get(), base + 60 * kMs, base + 60 * kMs, false}}));
}

TEST(CaptureServePumpTiming, StillScreenReemitsAtTheIdleRateAndServesKeyframeRequests) {
  PumpRig rig;
  auto a = frame();
  const uint64_t t0 = 5 * kNsPerSecond;
  rig.pump->submit(a, t0);
  rig.pump->tick();
  rig.take();

  // 50 and 99 ms are under the 100 ms idle interval after the encode at t0, so nothing is
  // re-emitted. At 100 ms it re-emits; the next interval counts from that re-emit, so 150 ms is
  // skipped and 200 ms re-emits again.
  for (uint64_t ms : {50, 99}) {
    rig.now = t0 + ms * kMs;
    rig.pump->tick();
  }
  EXPECT_TRUE(rig.take().empty());
  rig.now = t0 + 100 * kMs;
  rig.pump->tick();
  rig.now = t0 + 150 * kMs;
  rig.pump->tick();
  rig.now = t0 + 200 * kMs;
  rig.pump->tick();
  // A re-emit carries the time of the re-emit.
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{a.get(), t0 + 100 * kMs, t0 + 100 * kMs, false},
                                              {a.get(), t0 + 200 * kMs, t0 + 200 * kMs, false}}));

  // A keyframe request does not wait for the idle interval.
  rig.idrWanted = true;
  rig.now = t0 + 210 * kMs;
  // The forced re-emit comes 10 ms after the last one, well inside the idle interval.
  rig.pump->tick();
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{a.get(), t0 + 210 * kMs, t0 + 210 * kMs, true}}));

  // Nor for the frame interval when a new frame waits.
  auto b = frame();
  // The pending frame goes out 3 ms after the previous encode, under the 16.67 ms pace interval,
  // because the request overrides pacing. Its capture time of 212 ms also becomes its presentation
  // time.
  rig.pump->submit(b, t0 + 212 * kMs);
  rig.idrWanted = true;
  rig.now = t0 + 213 * kMs;
  rig.pump->tick();
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{b.get(), t0 + 212 * kMs, t0 + 212 * kMs, true}}));
  EXPECT_FALSE(rig.idrWanted.load());
}

TEST(CaptureServePumpTiming, PresentationTimesOnlyIncreaseWhileCaptureTimesStayTheFramesOwn) {
  PumpRig rig;
  auto a = frame(), late = frame(), same = frame();
  const uint64_t t0 = 5 * kNsPerSecond;
  rig.pump->submit(a, t0);
  rig.pump->tick();
  rig.now = t0 + 100 * kMs;
  rig.pump->tick();  // re-emit at 100 ms
  // Captured at 90 ms but submitted only now.
  rig.pump->submit(late, t0 + 90 * kMs);
  rig.now = t0 + 120 * kMs;
  rig.idrWanted = true;
  rig.pump->tick();
  // Same capture time as the last presentation.
  rig.pump->submit(same, t0 + 100 * kMs + 1);
  rig.idrWanted = true;
  rig.pump->tick();
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{a.get(), t0, t0, true},
                                              {a.get(), t0 + 100 * kMs, t0 + 100 * kMs, false},
                                              {late.get(), t0 + 90 * kMs, t0 + 100 * kMs + 1, true},
                                              {same.get(), t0 + 100 * kMs + 1, t0 + 100 * kMs + 2, true}}));
}

TEST(CaptureServePumpTiming, ResetKeepsOnlyAFrameOfTheGivenSizeAndForcesTheNextKeyframe) {
  PumpRig rig;
  auto a = frame(32, 16);
  const uint64_t t0 = 5 * kNsPerSecond;
  rig.pump->submit(a, t0);
  rig.pump->tick();
  rig.take();

  // A reset naming the kept frame's size keeps that frame and forces it out as a keyframe at the
  // next tick, without waiting for the idle interval.
  rig.pump->reset(std::make_pair(int64_t(32), int64_t(16)));
  rig.now = t0 + 1 * kMs;
  rig.pump->tick();
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{a.get(), t0 + 1 * kMs, t0 + 1 * kMs, true}}));

  // A different size discards the kept frame, so nothing is re-emitted even 5 s later.
  rig.pump->reset(std::make_pair(int64_t(64), int64_t(16)));
  for (uint64_t ms : {2, 500, 5000}) {
    rig.now = t0 + ms * kMs;
    rig.pump->tick();
  }
  EXPECT_TRUE(rig.take().empty());

  auto b = frame(64, 16);
  rig.pump->submit(b, t0 + 5001 * kMs);
  rig.pump->reset(std::nullopt);  // drops the pending frame too
  rig.pump->tick();
  EXPECT_TRUE(rig.take().empty());
  // The first frame after the reset is forced.
  rig.pump->submit(b, t0 + 5002 * kMs);
  rig.pump->tick();
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{b.get(), t0 + 5002 * kMs, t0 + 5002 * kMs, true}}));
}

TEST(CaptureServePumpTiming, BypassEncodesEachSubmitAtOnceAndThePacerOnlyReemits) {
  // With bypass on, submit calls the encoder directly instead of leaving the frame for a tick.
  PumpRig rig(60, 10, true);
  auto a = frame(), b = frame();
  const uint64_t t0 = 5 * kNsPerSecond;
  rig.pump->submit(a, t0);
  EXPECT_EQ(rig.idrAsks.load(), 0);  // not asked for the first frame
  rig.idrWanted = true;
  // The second submit asks the keyframe query, finds the request set and is forced.
  rig.pump->submit(b, t0 + 1 * kMs);
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{a.get(), t0, t0, true}, {b.get(), t0 + 1 * kMs, t0 + 1 * kMs, true}}));
  rig.now = t0 + 50 * kMs;
  rig.pump->tick();
  EXPECT_TRUE(rig.take().empty());
  // The pacer only re-emits here: 101 ms is 100 ms after b, while 50 ms was too soon.
  rig.now = t0 + 101 * kMs;
  rig.pump->tick();
  EXPECT_EQ(rig.take(), (std::vector<Encoded>{{b.get(), t0 + 101 * kMs, t0 + 101 * kMs, false}}));
}

TEST(CaptureServePumpTiming, PausedItEncodesAndKeepsNothingAndResumedItStartsWithAKeyframe) {
  for (const bool bypass : {false, true}) {
    SCOPED_TRACE(bypass ? "bypass" : "paced");
    // Both modes must treat pause and resume alike.
    PumpRig rig(60, 10, bypass);
    auto a = frame(), b = frame(), c = frame();
    const uint64_t t0 = 5 * kNsPerSecond;
    rig.pump->submit(a, t0);
    rig.pump->tick();
    ASSERT_EQ(rig.take().size(), 1u);

    rig.pump->pause();
    rig.idrWanted = true;
    // While paused, a submit is dropped and ticks neither encode nor consume the keyframe request,
    // so idrWanted stays set.
    rig.pump->submit(b, t0 + 10 * kMs);
    for (uint64_t ms : {20, 150, 400}) {
      rig.now = t0 + ms * kMs;
      rig.pump->tick();
    }
    // Neither the frame submitted meanwhile nor a re-emit of the last, and the request waits.
    EXPECT_TRUE(rig.take().empty());
    EXPECT_TRUE(rig.idrWanted.load());
    rig.idrWanted = false;  // the first frame after the resume is a keyframe anyway

    rig.pump->resume();
    // Nor is a re-emitted, though 500 ms exceeds the idle interval: resuming starts from nothing
    // kept.
    rig.now = t0 + 500 * kMs;
    rig.pump->tick();
    EXPECT_TRUE(rig.take().empty());  // `b` was dropped, not kept for later
    rig.now = t0 + 510 * kMs;
    rig.pump->submit(c, t0 + 510 * kMs);
    rig.pump->tick();
    EXPECT_EQ(rig.take(), (std::vector<Encoded>{{c.get(), t0 + 510 * kMs, t0 + 510 * kMs, true}}));
  }
}

TEST(CaptureServePumpPacer, APausedPacerSleepsUntilResumedAndThenEncodesAtOnce) {
  test::EventCounter encodes;
  auto pump = CaptureServePump::make(60, 10, false, uptimeNs, [] { return false; },
                                     [&](const PixelBufferRef&, uint64_t, uint64_t, bool) { encodes.add(); });
  // Paused before the pacer starts, so the first submit is dropped. The submit after resume must
  // reach the encoder from the pacer thread with no tick from the test.
  pump->pause();
  pump->startPacer();
  pump->submit(frame(), uptimeNs());
  pump->resume();
  pump->submit(frame(), uptimeNs());
  EXPECT_TRUE(encodes.waitFor(1));
  pump->stop();
}

TEST(CaptureServePumpPacer, EncodesOnItsNamedThreadAndNothingAfterStop) {
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::string threadName;
  test::EventCounter encodes;
  auto pump = CaptureServePump::make(
      60, 10, false, uptimeNs, [] { return false; },
      [&](const PixelBufferRef&, uint64_t, uint64_t, bool) {
        // Any encode after stop has returned fails the test.
        if (stopped) ADD_FAILURE() << "encode after stop";
        {
          std::lock_guard guard(mutex);
          threadName = NamedThread::currentName();
        }
        encodes.add();
      });
  pump->startPacer();
  pump->submit(frame(), uptimeNs());
  ASSERT_TRUE(encodes.waitFor(1));
  pump->stop();
  stopped = true;
  // Neither this submit nor the restart below may reach the encoder once the pump is stopped.
  pump->submit(frame(), uptimeNs());
  pump->startPacer();  // a stopped pump stays stopped
  std::lock_guard guard(mutex);
  EXPECT_EQ(threadName, "lumenrail-m2-pacer");
}

TEST(CaptureServePumpPacer, ASlowEncodeNeitherBlocksSubmitNorOverlapsTheNextAndTheNewestFollows) {
  OneShotEvent encoding, release;
  std::mutex mutex;
  std::vector<const PixelBuffer*> encoded;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto pump = CaptureServePump::make(
      60, 10, false, uptimeNs, [] { return false; },
      [&](const PixelBufferRef& b, uint64_t, uint64_t, bool) {
        // inside counts encoder calls in progress; a second entry while one runs flags an overlap.
        if (inside.fetch_add(1) != 0) overlapped = true;
        bool first;
        {
          std::lock_guard guard(mutex);
          first = encoded.empty();
          encoded.push_back(b.get());
        }
        // Only the first encode blocks, holding the pacer inside the encoder until release is
        // signalled.
        if (first) {
          encoding.signal();
          release.waitFor(test::kDeadlineNs);
        }
        inside.fetch_sub(1);
      });
  pump->startPacer();
  auto slow = frame(), dropped = frame(), newest = frame();
  pump->submit(slow, uptimeNs());
  ASSERT_TRUE(encoding.waitFor(test::kDeadlineNs));

  // The capture thread's submits return while the encoder is stuck.
  OneShotEvent submitted;
  // Submitted from another thread while the encoder is stuck. newest replaces dropped before the
  // pacer can take it, so the second encode must be newest.
  NamedThread capture("capture", [&] {
    pump->submit(dropped, uptimeNs());
    pump->submit(newest, uptimeNs());
    submitted.signal();
  });
  EXPECT_TRUE(submitted.waitFor(test::kDeadlineNs));
  release.signal();
  capture.join();
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard guard(mutex);
    return encoded.size() >= 2;
  }));
  pump->stop();
  std::lock_guard guard(mutex);
  EXPECT_EQ(encoded[0], slow.get());
  EXPECT_EQ(encoded[1], newest.get());
  EXPECT_FALSE(overlapped.load());
}

TEST(CaptureServePumpPacer, ReleasedOnItsOwnPacerThreadDoesNotJoinItself) {
  // Owned with the pump: the detached pacer still touches them after the test looked.
  struct Events {
    OneShotEvent encoding, released, destroyed;
  };
  // Events is shared with the callback, so the detached pacer's signals land on objects that still
  // exist.
  auto events = std::make_shared<Events>();
  struct Sentinel {
    std::shared_ptr<Events> events;
    ~Sentinel() { events->destroyed.signal(); }
  };
  // After reset the sentinel is owned only by the encoder callback, so its destructor runs when
  // the pump holding that callback is destroyed.
  auto sentinel = std::make_shared<Sentinel>(Sentinel{events});
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto pump = CaptureServePump::make(
      60, 10, false, uptimeNs, [] { return false; },
      [events, first, sentinel](const PixelBufferRef&, uint64_t, uint64_t, bool) {
        // Only the first encode blocks; later ones return at once.
        if (!first->exchange(false)) return;
        events->encoding.signal();
        events->released.waitFor(test::kDeadlineNs);
      });
  sentinel.reset();
  pump->startPacer();
  pump->submit(frame(), uptimeNs());
  ASSERT_TRUE(events->encoding.waitFor(test::kDeadlineNs));
  pump.reset();  // the pacer's tick now holds the last reference
  events->released.signal();
  // The pump is destroyed on the pacer thread as its tick drops the last reference. A join there
  // would wait on itself, so reaching destroyed shows the destructor did not join.
  EXPECT_TRUE(events->destroyed.waitFor(test::kDeadlineNs));
  // Detached, the pacer then ends by itself.
  EXPECT_TRUE(test::eventually([] { return threadsNamed("m2-pacer") == 0; }));
}

}  // namespace
}  // namespace lumenrail
