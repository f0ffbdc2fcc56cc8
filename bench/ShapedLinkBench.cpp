// The stream on a congested link: a token bucket below the stream's rate
// between two network namespaces, the host on one end and a decoding client
// on the other. Prints the frames the client could show, its worst freeze
// (the longest time without a new clean picture), how old the frames were
// when they arrived (capture to arrival), how long after the host's line the
// client saw the degraded advisory, and how long after the stop began the
// client had its Bye or the end of the stream. Needs root for the namespaces.
//
// BM_BuiltHostOnShapedLink does the same to the built program from outside:
// `lumenrailhost --m2` serves a private Xvfb that a painter keeps changing,
// in the host's namespace, and the client asks it for 4 Mbit/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "NoisePainter.hpp"
#include "support/HostProcess.hpp"
#include "support/NoiseStreamHost.hpp"
#include "support/ShapedLink.hpp"
#include "support/StreamWatcher.hpp"
#include "support/Waiting.hpp"
#include "support/WireTestClient.hpp"
#include "support/XServerFixture.hpp"

namespace lumenrail {
namespace {

constexpr int32_t kStreamBps = 4'000'000;
constexpr auto kRun = std::chrono::seconds(20);

double msAfter(uint64_t later, uint64_t earlier) {
  return later == 0 || earlier == 0 ? -1 : (double(later) - double(earlier)) / 1e6;
}

// One line of figures for a run whose stop began at `stopAtNs`.
void report(benchmark::State& state, const std::string& what, const test::StreamWatcher::Figures& f, int64_t shown,
            int64_t sent, uint64_t advisedAtNs, uint64_t stopAtNs) {
  state.counters["frames_shown"] = static_cast<double>(shown);
  state.counters["shown_pct"] = sent > 0 ? 100.0 * double(shown) / double(sent) : 0;
  state.counters["age_p50_ms"] = f.ageP50Ns / 1e6;
  state.counters["age_p90_ms"] = f.ageP90Ns / 1e6;
  state.counters["worst_freeze_ms"] = f.worstFreezeNs / 1e6;
  const uint64_t byeOrEnd = f.byeAtNs != 0 ? f.byeAtNs : f.endAtNs;
  const char* ending = f.byeSeen ? "Bye" : f.cleanEnd ? "clean end" : f.endAtNs ? "cut mid-packet" : "nothing";
  const std::string of = sent > 0 ? " of " + std::to_string(sent) + " (" +
                                         std::to_string(int(100.0 * double(shown) / double(sent) + 0.5)) + " %)"
                                   : std::string();
  std::printf("%s, %lld s: %lld%s frames shown, %lld keyframes received in all, %lld undecodable, %lld losses, "
              "worst freeze %.0f ms; "
              "age p50 %.0f p90 %.0f max %.0f ms; advisory %s, %.0f ms after the host's line; stop: %s %.0f ms "
              "after it began\n",
              what.c_str(), static_cast<long long>(kRun.count()), static_cast<long long>(shown), of.c_str(),
              static_cast<long long>(f.keyframes),
              static_cast<long long>(f.undecodable), static_cast<long long>(f.losses),
              f.worstFreezeNs / 1e6, f.ageP50Ns / 1e6, f.ageP90Ns / 1e6, f.ageMaxNs / 1e6,
              f.degradedSeen ? "degraded" : "never degraded", msAfter(f.degradedAtNs, advisedAtNs), ending,
              msAfter(byeOrEnd, stopAtNs));
}

// range(first) .. range(first + 2): one-way delay and jitter in ms and loss in
// per mille, made by a forwarder in a middle namespace (a radio link).
test::ShapedLink::Shape shapeOf(benchmark::State& state, int first) {
  test::ShapedLink::Shape shape;
  shape.rateBitsPerSecond = state.range(0) * 1000;
  shape.delayMs = state.range(first);
  shape.jitterMs = state.range(first + 1);
  shape.lossPercent = double(state.range(first + 2)) / 10.0;
  return shape;
}

std::string shapeText(const test::ShapedLink::Shape& shape) {
  char text[96];
  std::snprintf(text, sizeof text, "link %.1f Mbit/s", shape.rateBitsPerSecond / 1e6);
  std::string out = text;
  if (shape.delayMs || shape.jitterMs || shape.lossPercent) {
    std::snprintf(text, sizeof text, ", %lld±%lld ms each way, %.1f %% loss", static_cast<long long>(shape.delayMs),
                  static_cast<long long>(shape.jitterMs), shape.lossPercent);
    out += text;
  }
  return out;
}

// range(0): the link's rate in kbit/s; range(1): 1 when the client takes
// frames in chunks (as tablet clients do), so urgent packets pass between
// them; range(2): 1 for CUBIC on the host's end instead of the machine's
// congestion control; range(3) .. range(5): delay, jitter and loss
// (shapeOf). A fast client beside it is not slowed by the bucket.
void BM_StreamOnShapedLink(benchmark::State& state) {
  const bool chunked = state.range(1) != 0;
  const std::string congestion = state.range(2) != 0 ? "cubic" : "";
  std::string whyNot;
  test::ShapedLink::Shape shape = shapeOf(state, 3);
  shape.congestion = congestion;
  auto link = test::ShapedLink::make(shape, whyNot);
  if (!link) {
    state.SkipWithError(("no shaped link here: " + whyNot).c_str());
    return;
  }
  test::StreamWatcher::Figures figures, fastFigures;
  int64_t encoded = 0, shown = 0;
  std::atomic<uint64_t> advisedAtNs{0};
  uint64_t stopAtNs = 0;
  for (auto _ : state) {
    test::NoiseStreamHost host({.bitrateBps = kStreamBps}, [&](const std::string& line) {
      uint64_t none = 0;
      if (line.find("ADVISORY: encode/latency degradation detected") != std::string::npos) {
        advisedAtNs.compare_exchange_strong(none, test::StreamWatcher::monotonicNs());
      }
    });
    link->onHostSide([&] { host.start(); });
    test::StreamWatcher client(link->connectClient(host.port()), chunked);
    test::StreamWatcher fast(link->connectFast(host.port()), chunked);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the first keyframe's wait is not the congestion's
    client.restartAges();
    fast.restartAges();
    const int64_t encodedBefore = host.framesEncoded();
    const int64_t shownBefore = client.figures().decoded;
    std::this_thread::sleep_for(kRun);  // the stream runs for the length of the figure
    encoded = host.framesEncoded() - encodedBefore;
    shown = client.figures().decoded - shownBefore;
    stopAtNs = test::StreamWatcher::monotonicNs();
    host.stop();
    test::eventually([&] {
      const auto f = client.figures();
      return f.byeSeen || f.endAtNs != 0;
    }, 5 * kNsPerSecond);
    figures = client.figures();
    fastFigures = fast.figures();
  }
  char what[128];
  std::snprintf(what, sizeof what, "%s%s, stream %.1f Mbit/s 640x360@30, %s", shapeText(shape).c_str(),
                congestion.empty() ? "" : (", " + congestion).c_str(), kStreamBps / 1e6,
                chunked ? "chunked" : "whole frames");
  report(state, what, figures, shown, encoded, advisedAtNs.load(), stopAtNs);
  std::printf("  the fast client beside it: %lld frames shown, %lld keyframes, %lld undecodable, worst freeze %.0f ms, "
              "age p50 %.0f p90 %.0f max %.0f ms\n",
              static_cast<long long>(fastFigures.decoded), static_cast<long long>(fastFigures.keyframes),
              static_cast<long long>(fastFigures.undecodable),
              fastFigures.worstFreezeNs / 1e6, fastFigures.ageP50Ns / 1e6, fastFigures.ageP90Ns / 1e6,
              fastFigures.ageMaxNs / 1e6);
}
BENCHMARK(BM_StreamOnShapedLink)
    ->ArgNames({"link_kbps", "chunked", "cubic", "delay_ms", "jitter_ms", "loss_permille"})
    ->Args({2000, 1, 0, 0, 0, 0})
    ->Args({1000, 1, 0, 0, 0, 0})
    ->Args({500, 1, 0, 0, 0, 0})
    ->Args({500, 0, 0, 0, 0, 0})
    ->Args({2000, 1, 1, 0, 0, 0})
    ->Args({500, 1, 1, 0, 0, 0})
    ->Args({10000, 1, 0, 20, 10, 5})
    ->Args({10000, 1, 0, 60, 30, 5})
    ->Args({3000, 1, 0, 20, 10, 5})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): the link's rate in kbit/s; range(1) .. range(3): delay, jitter
// and loss (shapeOf); range(4): the frame rate; range(5): the bit rate the
// client asks in kbit/s, 0 for the host's own; range(6): 1 when the client
// follows the advisory, asking 70 % of what it received in the last second
// once it sees the degraded flag (its figures then start 5 s after that
// request). Frames sent are the ones the
// host numbered in its chunks. The program is LUMENRAIL_HOST_BINARY, else the
// one built beside this benchmark; its port is LUMENRAIL_BENCH_PORT (27400 by
// default) inside the host's own namespace.
void BM_BuiltHostOnShapedLink(benchmark::State& state) {
  const int64_t fps = state.range(4);
  const int64_t askedKbps = state.range(5);
  const bool adapts = state.range(6) != 0;
  int64_t adaptedKbps = 0;
  const char* binaryEnv = std::getenv("LUMENRAIL_HOST_BINARY");
  const std::string binary = binaryEnv ? binaryEnv : LUMENRAILHOST_BINARY;
  const char* portEnv = std::getenv("LUMENRAIL_BENCH_PORT");
  const uint16_t port = static_cast<uint16_t>(portEnv ? std::atoi(portEnv) : 27400);
  std::string whyNot;
  const test::ShapedLink::Shape shape = shapeOf(state, 1);
  auto link = test::ShapedLink::make(shape, whyNot);
  if (!link) {
    state.SkipWithError(("no shaped link here: " + whyNot).c_str());
    return;
  }
  test::PrivateXServer x({.width = 1280, .height = 720});
  if (!x.running()) {
    state.SkipWithError(("no X server: " + x.whyNot()).c_str());
    return;
  }
  test::StreamWatcher::Figures figures;
  int64_t shown = 0, sent = 0;
  uint64_t advisedAtNs = 0;
  uint64_t stopAtNs = 0;
  for (auto _ : state) {
    NoisePainter painter(x.display(), 1280, 720, static_cast<int>(fps));
    const std::vector<std::string> args = {"--m2",     "--capture-main", "--port", std::to_string(port),
                                           "--width",  "1280",           "--height", "720",
                                           "--fps",    std::to_string(fps)};
    const std::vector<std::string> env = {"DISPLAY=" + x.display()};
    auto host = std::make_unique<test::HostProcess>(binary, args, env, link->hostNamespace());
    if (!host->waitFor("[m2] capturing + serving")) {
      state.SkipWithError(("the host did not serve: " + host->output()).c_str());
      return;
    }
    test::StreamWatcher client(link->connectClient(port), true);
    if (askedKbps > 0) {
      client.send(test::Code::encoderConfig,
                  test::WireTestClient::encoderConfig(4, 0, 0, static_cast<int32_t>(askedKbps)));
    }
    std::thread advisoryLine([&] {
      if (host->waitFor("ADVISORY: encode/latency degradation detected", 10 * kNsPerSecond)) {
        advisedAtNs = test::StreamWatcher::monotonicNs();
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the first keyframe's wait is not the link's
    if (adapts && test::eventually([&] { return client.figures().degradedSeen; }, 10 * kNsPerSecond)) {
      const int64_t bytesBefore = client.figures().bytes;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      adaptedKbps = (client.figures().bytes - bytesBefore) * 8 * 7 / 10 / 1000;
      client.send(test::Code::encoderConfig,
                  test::WireTestClient::encoderConfig(
                      4, 0, 0, static_cast<int32_t>(std::max<int64_t>(adaptedKbps, 1))));
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    client.restartAges();
    const auto before = client.figures();
    std::this_thread::sleep_for(kRun);  // the stream runs for the length of the figure
    const auto after = client.figures();
    shown = after.decoded - before.decoded;
    sent = (after.frames + after.missed) - (before.frames + before.missed);
    advisoryLine.join();  // within 10 s or never
    stopAtNs = test::StreamWatcher::monotonicNs();
    host->terminate();
    test::eventually([&] {
      const auto f = client.figures();
      return f.byeSeen || f.endAtNs != 0;
    }, 5 * kNsPerSecond);
    figures = client.figures();
  }
  std::string rate = askedKbps > 0 ? std::to_string(askedKbps) + " kbit/s asked" : "the host's own rate";
  if (adapts) rate += ", then " + std::to_string(adaptedKbps) + " kbit/s on the advisory";
  char what[200];
  std::snprintf(what, sizeof what, "built host, %s, a changing 1280x720@%lld screen at %s", shapeText(shape).c_str(),
                static_cast<long long>(fps), rate.c_str());
  report(state, what, figures, shown, sent, advisedAtNs, stopAtNs);
}
BENCHMARK(BM_BuiltHostOnShapedLink)
    ->ArgNames({"link_kbps", "delay_ms", "jitter_ms", "loss_permille", "fps", "asks_kbps", "adapts"})
    ->Args({2000, 0, 0, 0, 30, 4000, 0})
    ->Args({1000, 0, 0, 0, 30, 4000, 0})
    ->Args({500, 0, 0, 0, 30, 4000, 0})
    ->Args({300, 0, 0, 0, 30, 4000, 0})
    ->Args({500, 0, 0, 0, 60, 4300, 1})
    ->Args({500, 0, 0, 0, 60, 4300, 0})
    ->Args({10000, 60, 30, 0, 60, 4300, 0})
    ->Args({10000, 60, 30, 20, 60, 4300, 0})
    ->Args({10000, 20, 10, 5, 60, 4300, 0})
    ->Args({3000, 20, 10, 5, 60, 4300, 0})
    ->Args({3000, 60, 30, 20, 60, 4300, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace lumenrail
