// The link's rate from the kernel's readings, and what that allows to wait.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "wire/LinkBudget.hpp"

namespace lumenrail {
namespace {

using Reading = LinkBudget::Reading;

enum class Kind { full, appLimited, boundLimited };

Reading at(uint64_t ms, uint64_t rate, Kind kind = Kind::full) {
  return {.atNs = ms * kNsPerMs, .rateBytesPerSecond = rate, .appLimited = kind == Kind::appLimited,
          .boundLimited = kind == Kind::boundLimited};
}
Reading rtt(uint32_t minUs, uint32_t smoothedUs = 0, uint32_t varianceUs = 0) {
  Reading r = at(0, 1'000'000);
  r.minRttUs = minUs;
  r.smoothedRttUs = smoothedUs;
  r.rttVarianceUs = varianceUs;
  return r;
}

TEST(LinkBudgetRate, TheLargestRecentFullReadingBoundsTheKernelInTime) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    uint64_t rate;
    std::optional<int64_t> kernelBytes;
  };
  Reading early = at(0, 900'000'000);
  early.delivered = 12;
  Reading settled = at(30, 60'000);
  settled.delivered = LinkBudget::kFirstSegments;
  const std::vector<Case> cases = {
      {"no reading yet", {}, 0, std::nullopt},
      {"a quiet stream's readings tell nothing", {at(0, 90'000'000, Kind::appLimited)}, 0, std::nullopt},
      {"60 ms of a 250 kB/s link, from its first reading", {at(0, 250'000)}, 250'000, 15'000},
      {"a first reading alone opens nothing for a burst", {at(0, 900'000'000)}, LinkBudget::kFirstReadingCeiling,
       60'000},
      {"the largest but one of recent readings: a burst among them moves nothing",
       {at(0, 240'000), at(5, 90'000'000), at(10, 250'000), at(15, 200'000)}, 250'000, 15'000},
      // A new link's first packets pass a token bucket at line rate, and the
      // kernel repeats that sample until the slow link acknowledges more.
      {"a new link's first segments tell no rate", {early, early, settled}, 60'000, LinkBudget::kMinKernelBytes},
      {"two round trips on top", {rtt(20'000)}, 1'000'000, 100'000},
      // A jittery link: 30 ms at the shortest, 45 ms smoothed, 5 ms of variation.
      {"the smoothed round trip and its variation", {rtt(30'000, 45'000, 5'000)}, 1'000'000, 220'000},
      // A standing queue lengthens the smoothed round trip as jitter does: the bound does not grow with it.
      {"no more than twice the shortest and a slack", {rtt(2'000, 400'000, 3'000)}, 1'000'000, 108'000},
      {"a few segments however slow", {at(0, 10'000)}, 10'000, LinkBudget::kMinKernelBytes},
      {"a slower link is believed once the faster readings are old",
       {at(0, 1'000'000), at(1, 1'000'000), at(1'500, 100'000), at(1'501, 100'000)}, 100'000, 6'000},
      // A loss's recovery: the only readings that fill the link, and slow.
      {"a stream with room keeps the rate its quiet readings saw through a loss",
       {at(0, 1'000'000), at(1, 1'000'000), at(1'100, 800'000, Kind::appLimited),
        at(1'200, 800'000, Kind::appLimited), at(1'300, 800'000, Kind::appLimited), at(1'400, 200'000),
        at(1'500, 200'000)}, 800'000, 48'000},
      // A new link's slow start measured less than it carries; the stream,
      // judged late at that rate, leaves the link idle ever after.
      {"quiet readings raise a rate no full reading bears out any more",
       {at(0, 200'000), at(1, 200'000), at(1'100, 300'000, Kind::appLimited), at(1'200, 300'000, Kind::appLimited),
        at(1'300, 300'000, Kind::appLimited)}, 300'000, 18'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkBudget budget;
    for (const auto& r : c.readings) budget.note(r);
    EXPECT_EQ(budget.rate(), c.rate);
    EXPECT_EQ(budget.kernelBytes(), c.kernelBytes);
  }
}

// The kernel as a jittery link shows it once the bound holds the stream
// back: each reading is the bound's payload over a round trip longer than
// the last, lower and lower. They never lower the rate; those above it raise
// it; and only after a long spell of nothing else does the rate follow them.
TEST(LinkBudgetRate, ReadingsTheBoundHeldBackMayRaiseTheRateButNotLowerIt) {
  LinkBudget budget;
  budget.note(at(0, 1'000'000));
  budget.note(at(1, 1'000'000));
  for (uint64_t ms = 100, rate = 900'000; ms <= 4'000; ms += 100, rate = rate * 9 / 10) {
    budget.note(at(ms, rate, Kind::boundLimited));
    budget.note(at(ms + 50, 10'000, Kind::appLimited));  // idle between small frames: no room shown
  }
  EXPECT_EQ(budget.rate(), 1'000'000u);
  for (const uint64_t ms : {4'100, 4'150}) budget.note(at(ms, 1'200'000, Kind::boundLimited));
  EXPECT_EQ(budget.rate(), 1'200'000u) << "a link that grew is followed";
  budget.note(at(4'200, 50'000, Kind::boundLimited));
  EXPECT_EQ(budget.rate(), 1'200'000u);
  const uint64_t held = LinkBudget::kHoldNs / kNsPerMs;
  for (const uint64_t ms : {held + 1'000, held + 1'001}) budget.note(at(ms, 300'000, Kind::boundLimited));
  EXPECT_EQ(budget.rate(), 300'000u) << "a link that slowed behind the bound is believed at last";
}

// A 500 kbit/s link behind a token bucket: the bucket, full after an idle
// spell, lets two readings through at eighteen times the link's rate, and
// the kernel shows the last of them again until news comes. A bound opened
// for them would queue a second of stream in the router.
TEST(LinkBudgetRate, TheRateRisesARoundTripAtATimeOnNewReadings) {
  uint32_t delivered = LinkBudget::kFirstSegments;
  auto fresh = [&](uint64_t ms, uint64_t rate, bool again = false) {
    Reading r = at(ms, rate);
    r.minRttUs = 20'000;
    r.delivered = again ? delivered : ++delivered;
    return r;
  };
  LinkBudget budget;
  for (const uint64_t ms : {0, 16}) budget.note(fresh(ms, 62'500));
  budget.note(fresh(100, 1'150'000));
  budget.note(fresh(116, 1'150'000));
  for (uint64_t ms = 132; ms < 300; ms += 16) budget.note(fresh(ms, 1'150'000, true));
  EXPECT_LE(budget.rate(), 62'500u * 5 / 4);
  for (uint64_t ms = 300; ms <= 1'200; ms += 100) budget.note(fresh(ms, 62'500));
  EXPECT_EQ(budget.rate(), 62'500u) << "the burst's readings are old";

  // A link that got faster shows it reading after reading: followed within
  // a few round trips, up to the kernel's ceiling.
  for (uint64_t ms = 1'300; ms < 1'300 + 30 * 20; ms += 20) budget.note(fresh(ms, 1'250'000));
  EXPECT_EQ(budget.rate(), 1'250'000u);
  for (uint64_t ms = 2'000; ms < 2'000 + 60 * 20; ms += 20) budget.note(fresh(ms, 1'000'000'000));
  EXPECT_EQ(budget.rate(), 1'000'000'000u);
  EXPECT_EQ(budget.kernelBytes(), LinkBudget::kMaxKernelBytes);
}

TEST(LinkBudgetRate, OnlyAFrameThatIsDearAndWouldComeLateIsLate) {
  LinkBudget budget;
  EXPECT_FALSE(budget.arrivesLate(10 * kNsPerSecond, 0, 1'000'000)) << "an unknown link drops nothing";
  budget.note(at(0, 100'000));  // 100 kB/s
  struct Case {
    const char* name;
    uint64_t ageMs;
    int64_t queued, bytes;
    bool late;
  };
  const std::vector<Case> cases = {
      {"cheap, however old", 5'000, 0, 4'000, false},
      {"dear but in time", 100, 4'000, 20'000, false},
      {"dear and late through its age", 250, 0, 20'000, true},
      {"dear and late through what the kernel holds ahead", 10, 25'000, 20'000, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(budget.arrivesLate(c.ageMs * kNsPerMs, c.queued, c.bytes), c.late) << c.name;
  }
}

}  // namespace
}  // namespace lumenrail
