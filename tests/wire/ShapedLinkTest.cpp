// The stream over a link that the kernel slows down (a token bucket on a veth
// pair between two network namespaces), to a client that decodes every frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "support/EventLog.hpp"
#include "support/NoiseStreamHost.hpp"
#include "support/ShapedLink.hpp"
#include "support/StreamWatcher.hpp"
#include "support/Waiting.hpp"

namespace lumenrail {
namespace {

namespace Code = test::Code;

void print(const char* when, const test::StreamWatcher::Figures& f) {
  std::printf("  %s: %lld frames, %lld clean, %lld undecodable, %lld losses, worst freeze %.0f ms, "
              "age p50 %.0f p90 %.0f max %.0f ms, advisory %s\n",
              when, static_cast<long long>(f.frames), static_cast<long long>(f.decoded),
              static_cast<long long>(f.undecodable), static_cast<long long>(f.losses), f.worstFreezeNs / 1e6,
              f.ageP50Ns / 1e6, f.ageP90Ns / 1e6, f.ageMaxNs / 1e6, f.degradedSeen ? "degraded" : "never degraded");
}

// The noise stream at 4 Mbit/s over a link of `shape`, to a client that
// takes frames in chunks, as tablets do.
struct StreamOverLink {
  StreamOverLink(const test::ShapedLink::Shape& shape, int32_t fps) : link(test::ShapedLink::make(shape, whyNot)) {
    if (!link) return;
    host.emplace(test::NoiseStreamHost::Settings{.fps = fps, .bitrateBps = 4'000'000},
                 [this](const std::string& line) { log.add(line); });
    link->onHostSide([&] { host->start(); });
    if (const int fd = link->connectClient(host->port()); fd >= 0) client.emplace(fd, true);
  }
  std::string whyNot;
  std::unique_ptr<test::ShapedLink> link;
  test::EventLog log;
  std::optional<test::NoiseStreamHost> host;
  std::optional<test::StreamWatcher> client;
};

// The client takes frames in chunks, as tablets do, so the advisory and the
// Bye pass between them. How old the frames are, how soon the advisory and
// the Bye come: figures, printed here and measured in ShapedLinkBench.
TEST(ShapedLinkIntegration, AStreamAboveTheLinkRateDegradesRecoversOnKeyframesHealsAtALowerBitRateAndEndsWithABye) {
  test::ShapedLink::Shape shape;
  shape.rateBitsPerSecond = 2'000'000;
  StreamOverLink over(shape, 30);
  if (!over.link) GTEST_SKIP() << "no shaped link here: " << over.whyNot;
  ASSERT_TRUE(over.client.has_value());
  test::NoiseStreamHost& host = *over.host;
  test::StreamWatcher& client = *over.client;
  test::EventLog& log = over.log;

  // Twice what the link carries: frames are lost, and the client still shows
  // every frame it gets, since a keyframe follows each loss.
  const bool lost = test::eventually([&] {
    const auto f = client.figures();
    return f.losses >= 3 && f.decoded >= 30;
  }, 40 * kNsPerSecond);
  if (!lost) {
    print("no loss", client.figures());
    for (const auto& line : log.lines()) std::printf("  event: %s\n", line.c_str());
  }
  ASSERT_TRUE(lost) << "no loss on a link at half the stream's rate";
  EXPECT_TRUE(test::eventually([&] { return client.figures().degradedSeen; }, 20 * kNsPerSecond))
      << "the Advisory never carried the degraded flag under sustained loss";
  const auto congested = client.figures();
  print("at 4 Mbit/s on 2 Mbit/s", congested);
  EXPECT_EQ(congested.undecodable, 0);
  client.restartAges();

  // The client asks for a bit rate the link carries; once what was queued
  // under the old rate has drained, nothing is lost any more.
  ASSERT_TRUE(client.send(Code::encoderConfig, test::WireTestClient::encoderConfig(4, 0, 0, 800)));
  ASSERT_TRUE(test::eventually([&] { return host.bitrateBps() == 800'000; }));
  EXPECT_TRUE(test::eventually([&] { return client.figures().runSinceLoss >= 150; }, 40 * kNsPerSecond))
      << "frames are still lost at 0.8 Mbit/s on a 2 Mbit/s link";
  const auto healed = client.figures();
  print("after asking for 0.8 Mbit/s", healed);
  EXPECT_EQ(healed.undecodable, 0);

  // Stopped at the stream's own rate again, the link full: the client still
  // hears the Bye, not a stream cut off or gone silent.
  ASSERT_TRUE(client.send(Code::encoderConfig, test::WireTestClient::encoderConfig(4, 0, 0, 4000)));
  ASSERT_TRUE(test::eventually([&] { return client.figures().losses > healed.losses; }, 20 * kNsPerSecond));
  const uint64_t stopped = test::StreamWatcher::monotonicNs();
  host.stop();
  ASSERT_TRUE(test::eventually([&] { return client.figures().endAtNs != 0; }));
  const auto ended = client.figures();
  std::printf("  stop on a full link: %s %.0f ms after it began, the stream's end %.0f ms after\n",
              ended.byeSeen ? "Bye" : "no Bye", (double(ended.byeAtNs) - double(stopped)) / 1e6,
              (double(ended.endAtNs) - double(stopped)) / 1e6);
  EXPECT_TRUE(ended.byeSeen);
  EXPECT_TRUE(ended.cleanEnd) << "the stream ended inside a packet";
  if (HasFailure()) {
    for (const auto& line : log.lines()) std::printf("  event: %s\n", line.c_str());
  }
}

// A radio link with room for the stream, whose delay jitters and which loses
// a packet now and then: what the host holds back for the link must follow
// what the link carries, not shrink with each round trip the jitter
// stretches, so the client is shown nearly every frame.
TEST(ShapedLinkIntegration, AJitteryLossyLinkWithRoomForTheStreamShowsNearlyEveryFrame) {
  test::ShapedLink::Shape shape;
  shape.rateBitsPerSecond = 10'000'000;
  shape.delayMs = 60;
  shape.jitterMs = 30;
  shape.lossPercent = 0.5;
  StreamOverLink over(shape, 60);
  if (!over.link) GTEST_SKIP() << "no shaped link here: " << over.whyNot;
  ASSERT_TRUE(over.client.has_value());
  test::NoiseStreamHost& host = *over.host;
  test::StreamWatcher& client = *over.client;
  ASSERT_TRUE(test::eventually([&] { return client.figures().decoded >= 60; }, 20 * kNsPerSecond));
  client.restartAges();
  const int64_t shownBefore = client.figures().decoded;
  const int64_t madeBefore = host.framesEncoded();
  ASSERT_TRUE(test::eventually([&] { return host.framesEncoded() - madeBefore >= 480; }, 30 * kNsPerSecond));
  const auto f = client.figures();
  const int64_t made = host.framesEncoded() - madeBefore;
  const int64_t shown = f.decoded - shownBefore;
  std::printf("  10 Mbit/s, 60±30 ms, 0.5 %% loss: %lld of %lld frames shown, ", static_cast<long long>(shown),
              static_cast<long long>(made));
  print("4 Mbit/s 640x360@60", f);
  // Nearly all in the bench; starved, it was one in twenty.
  EXPECT_GE(shown * 10, made * 8) << "the stream starved on a link with room for it";
  EXPECT_EQ(f.undecodable, 0);
}

}  // namespace
}  // namespace lumenrail
