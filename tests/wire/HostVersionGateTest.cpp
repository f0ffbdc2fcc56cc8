// The client-version rules: verdicts, the host's report, one judgement per client.
#include <gtest/gtest.h>

#include "wire/ClientConn.hpp"
#include "wire/HostVersionGate.hpp"

namespace lumenrail {
namespace {

using Verdict = HostVersionGate::ClientVerdict;
using Kind = HostVersionGate::Decision::Kind;

// Builds a reported version with only its wire level set, so the rows below differ from one
// another only in that level.
std::optional<PeerVersion> level(int64_t n) {
  PeerVersion v;
  v.wireLevel = n;
  return v;
}

// Each row pairs what a client reported (nothing, or a level) and the host's floor with the
// verdict judge must give. A floor of zero or below serves everyone, whatever they sent. The
// closing checks show that floor clamps a negative value to 0 and passes a positive one through.
TEST(HostVersionGate, VerdictsAndFloor) {
  struct Row {
    std::optional<PeerVersion> reported;
    int64_t floor;
    Verdict verdict;
  };
  const Row rows[] = {
      {std::nullopt, 0, Verdict::ok},                 // no floor: everyone is served
      {std::nullopt, -3, Verdict::ok},
      {std::nullopt, 2, Verdict::hostEndsSession},    // silent below a floor: the host ends it
      {level(1), 2, Verdict::clientBlocksItself},     // reported, too old: the client shows its own screen
      {level(0), 1, Verdict::clientBlocksItself},
      {level(2), 2, Verdict::ok},
      {level(3), 2, Verdict::ok},
  };
  for (const auto& r : rows) {
    // A client that reported nothing is printed as level -1, so a failing row can still be told
    // apart.
    EXPECT_EQ(HostVersionGate::judge(r.reported, r.floor), r.verdict)
        << "floor " << r.floor << ", level " << (r.reported ? r.reported->wireLevel : -1);
  }
  EXPECT_EQ(HostVersionGate::floor(-4), 0);
  EXPECT_EQ(HostVersionGate::floor(3), 3);
}

// A gate built without a host version has no report at all. setVerdict returns whether anything
// changed, so repeating the same verdict returns false. The floor it set is then read back through
// clientFloor.
TEST(HostVersionGate, ReportCarriesTheVerdictAndOnlyRealChangesCount) {
  EXPECT_FALSE(HostVersionGate(std::nullopt).reportPacket());

  HostVersionGate gate("1.0.9");
  EXPECT_EQ(*gate.reportPacket(), (Bytes{0x20, 13, 0, 0, 0, 2, 0, 4, 5, '1', '.', '0', '.', '9', 0, 0, 0, 0}));
  EXPECT_FALSE(gate.setVerdict(0, HostUpdate::none, "ignored")) << "a name without an update is no change";
  EXPECT_TRUE(gate.setVerdict(1, HostUpdate::required, "2.0"));
  EXPECT_FALSE(gate.setVerdict(1, HostUpdate::required, "2.0"));
  EXPECT_EQ(gate.clientFloor(), 1);
  EXPECT_EQ(*gate.reportPacket(),
            (Bytes{0x20, 16, 0, 0, 0, 2, 0, 4, 5, '1', '.', '0', '.', '9', 1, 0, 2, 3, '2', '.', '0'}));
}

// The gate remembers its first judgement of each connection, and `first` is true only on that
// call. A report that arrives later does not turn a refusal into an admission. A client below the
// floor gets belowFloor, with its level, once and is admitted on every later judgement.
TEST(HostVersionGate, EachClientIsJudgedOnceAndTheVerdictSticks) {
  HostVersionGate gate("1.0.9");
  gate.setVerdict(2, HostUpdate::none, "");

  ClientConn silent(-1, 4, true);
  silent.setDeviceName("Tab");
  // With a floor of 2, a client that has sent no version is refused outright rather than left to
  // block itself.
  const auto first = gate.judgeClient(silent);
  EXPECT_TRUE(first.first);
  EXPECT_EQ(first.kind, Kind::refused);
  EXPECT_EQ(first.deviceName, "Tab");
  // A report that arrives after the verdict changes nothing.
  silent.setPeerVersion(*level(2));
  const auto again = gate.judgeClient(silent);
  EXPECT_FALSE(again.first);
  EXPECT_EQ(again.kind, Kind::refused);

  ClientConn old(-1, 4, true);
  old.setPeerVersion(*level(1));
  const auto below = gate.judgeClient(old);
  EXPECT_EQ(below.kind, Kind::belowFloor);
  EXPECT_EQ(below.level, 1);
  EXPECT_EQ(gate.judgeClient(old).kind, Kind::admitted) << "served on: it blocks itself";
}

}  // namespace
}  // namespace lumenrail
