// The capture health's back-off decisions against a scripted clock, apart from
// any capture: a capture that keeps ending as soon as it is made, and recovery
// ticks that keep failing.
#include <gtest/gtest.h>

#include "session/CaptureHealth.hpp"
#include "support/EventLog.hpp"

namespace lumenrail {
namespace {

TEST(CaptureHealth, RestartsAndRecoveryBackOffToTenSecondsAndRecoverySpeaksWhenItsNewsChanges) {
  uint64_t now = 1'000 * kNsPerSecond;
  test::EventLog log;
  CaptureHealth health({[&] { return now; }, [&](const std::string& line) { log.add(line); }, [] { return false; },
                        nullptr});

  // Captures that end young: the first is restarted at once, the next ones
  // after 1, 2, 4, 8, then 10 s; one that served 2 s is restarted at once again.
  std::vector<double> pauses;
  for (int i = 0; i < 7; ++i) {
    health.started();
    now += 300 * kNsPerMs;
    const auto pause = health.unexpectedStop();
    pauses.push_back(pause ? pause->seconds : 0);
    EXPECT_EQ(pause ? pause->livedNs : 300 * kNsPerMs, 300 * kNsPerMs);
  }
  EXPECT_EQ(pauses, (std::vector<double>{0, 1, 2, 4, 8, 10, 10}));
  health.started();
  now += CaptureHealth::kYoungCaptureNs;
  EXPECT_FALSE(health.unexpectedStop().has_value());
  health.started();
  EXPECT_FALSE(health.unexpectedStop().has_value()) << "the young count starts over";

  // One chain of ticks at a time; its delays and the attempts it speaks on:
  // the first, every tenth, and each whose reason differs from the last one's.
  EXPECT_TRUE(health.recoveryRequested());
  EXPECT_FALSE(health.recoveryRequested());
  EXPECT_EQ(health.health().captureRecoveryRequests, 2);
  std::vector<double> delays;
  for (int64_t i = 1; i <= 12; ++i) {
    const int64_t attempt = health.nextRecoveryAttempt();
    ASSERT_EQ(attempt, i);
    delays.push_back(health.recoveryFailed(attempt, attempt == 6 || attempt == 7 ? "refused" : "", "the X server"));
  }
  EXPECT_EQ(delays, (std::vector<double>{2, 4, 8, 10, 10, 10, 10, 10, 10, 10, 10, 10}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[m2] capture not ready (attempt 1) — waiting for the X server; retrying every ≤2 s",
                             "[m2] capture start failed (attempt 6): refused — retrying every ≤10 s",
                             "[m2] capture not ready (attempt 8) — waiting for the X server; retrying every ≤10 s",
                             "[m2] capture not ready (attempt 10) — waiting for the X server; retrying every ≤10 s",
                         }));
  EXPECT_TRUE(health.health().captureRecoveryArmed);
  health.recoveryEnded();
  EXPECT_FALSE(health.health().captureRecoveryArmed);
  EXPECT_TRUE(health.recoveryRequested()) << "a new chain after the last one ended";
  EXPECT_EQ(health.nextRecoveryAttempt(), 1);
}

}  // namespace
}  // namespace lumenrail
