// The built program serving a private 1920x1080 Xvfb with nobody connected:
// the share of one core it uses over a window while the screen changes 60
// times a second (a video playing) and while it is still, and how long after
// its Hello a client that connects then gets its first keyframe. Nothing
// should run for nobody, and resting must not make the first client wait.
// Then the same host serving one loopback client while the screen changes:
// how old each frame is when its last byte arrives (from its capture time,
// after the copy) and the host's CPU time per frame sent, at the default
// 1280x720 stream and at the desktop's own 1920x1080.
//
// The program is LUMENRAIL_HOST_BINARY, else the one built beside this
// benchmark; it listens on LUMENRAIL_BENCH_PORT (any free port by default).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchFrameReceiver.hpp"
#include "NoisePainter.hpp"
#include "support/HostProcess.hpp"
#include "support/StreamWatcher.hpp"
#include "support/WireTestClient.hpp"
#include "support/XServerFixture.hpp"

namespace lumenrail {
namespace {

constexpr uint16_t kWidth = 1920;
constexpr uint16_t kHeight = 1080;
constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kWindow = std::chrono::seconds(10);
constexpr int kConnects = 5;
const char* const kResting = "[m2] no client — capture rests and nothing is encoded";

// User and system time of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces, start after its ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

uint16_t servingPort(const std::string& output) {
  const size_t line = output.find("[m2] capturing + serving");
  const size_t at = line == std::string::npos ? line : output.find(" on :", line);
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(output.substr(at + 5)));
}

struct Host {
  test::PrivateXServer x{{.width = kWidth, .height = kHeight}};
  std::unique_ptr<NoisePainter> painter;
  std::unique_ptr<test::HostProcess> process;
  uint16_t port = 0;
  std::string whyNot;

  explicit Host(bool changing, int64_t streamW = kWidth, int64_t streamH = kHeight) {
    if (!x.running()) {
      whyNot = "no X server: " + x.whyNot();
      return;
    }
    if (changing) painter = std::make_unique<NoisePainter>(x.display(), kWidth, kHeight, 60);
    const char* binaryEnv = std::getenv("LUMENRAIL_HOST_BINARY");
    const char* portEnv = std::getenv("LUMENRAIL_BENCH_PORT");
    const std::vector<std::string> args = {"--m2",   "--capture-main", "--port", portEnv ? portEnv : "0",
                                           "--width", std::to_string(streamW), "--height", std::to_string(streamH),
                                           "--fps",   "60"};
    process = std::make_unique<test::HostProcess>(binaryEnv ? binaryEnv : LUMENRAILHOST_BINARY, args,
                                                  std::vector<std::string>{"DISPLAY=" + x.display()});
    if (!process->waitFor("[m2] capturing + serving")) {
      whyNot = "the host did not serve: " + process->output();
      return;
    }
    port = servingPort(process->output());
  }
  ~Host() {
    if (process) process->terminate();
  }
};

// range(0): 1 while the screen changes, 0 while it is still.
void BM_NoClientCpu(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  Host host(changing);
  if (!host.whyNot.empty()) {
    state.SkipWithError(host.whyNot.c_str());
    return;
  }
  double share = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kSettle);  // past the start's own work
    const double before = cpuSeconds(host.process->pid());
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);  // the window the share is taken over
    const double after = cpuSeconds(host.process->pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    share = 100.0 * (after - before) / wall;
  }
  state.counters["cpu_percent_of_a_core"] = share;
  std::printf("built host, no client, %s %dx%d screen, %lld s: %.2f %% of a core\n",
              changing ? "changing (60 Hz)" : "still", kWidth, kHeight, static_cast<long long>(kWindow.count()),
              share);
}
BENCHMARK(BM_NoClientCpu)
    ->ArgName("changing")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0) as above. Each client connects to a host at rest, waits for its
// first keyframe and leaves; the next one connects once the host rests again.
void BM_HelloToFirstKeyframe(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  Host host(changing);
  if (!host.whyNot.empty()) {
    state.SkipWithError(host.whyNot.c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < kConnects; ++i) {
      {
        test::WireTestClient client(host.port);
        if (!client.readUntil(test::Code::hello)) break;
        const uint64_t helloAt = test::StreamWatcher::monotonicNs();
        std::optional<test::RawPacket> frame;
        while ((frame = client.readUntil(test::Code::frame)) && (frame->payload.size() <= 8 || frame->payload[8] != 1)) {
        }
        if (!frame) break;
        ms.push_back(double(test::StreamWatcher::monotonicNs() - helloAt) / 1e6);
      }
      // The next client finds the host at rest again.
      if (!host.process->waitForTimes(kResting, size_t(i + 1))) break;
    }
  }
  if (ms.empty()) {
    state.SkipWithError(("no keyframe reached the client: " + host.process->output()).c_str());
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["first_keyframe_ms_p50"] = ms[ms.size() / 2];
  state.counters["first_keyframe_ms_max"] = ms.back();
  std::printf("built host, %s %dx%d screen: Hello to first keyframe p50 %.1f ms, max %.1f ms over %zu clients\n",
              changing ? "changing (60 Hz)" : "still", kWidth, kHeight, ms[ms.size() / 2], ms.back(), ms.size());
}
BENCHMARK(BM_HelloToFirstKeyframe)
    ->ArgName("changing")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0), range(1): the stream's size on the 1920x1080 desktop.
void BM_OneClientServe(benchmark::State& state) {
  const int64_t streamW = state.range(0), streamH = state.range(1);
  Host host(true, streamW, streamH);
  if (!host.whyNot.empty()) {
    state.SkipWithError(host.whyNot.c_str());
    return;
  }
  BenchFrameReceiver client(host.port);
  if (!client.connected()) {
    state.SkipWithError("the client did not connect");
    return;
  }
  std::vector<double> ages;
  double cpuMsPerFrame = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kSettle);  // past the first keyframe and the wake-up
    const size_t first = client.count();
    const double before = cpuSeconds(host.process->pid());
    std::this_thread::sleep_for(kWindow);  // the window the figures are taken over
    const double after = cpuSeconds(host.process->pid());
    const size_t last = client.count();
    for (size_t i = first; i < last; ++i) {
      if (const auto frame = client.nth(i)) ages.push_back(double(frame->ns - frame->ticks) / 1e6);
    }
    cpuMsPerFrame = last > first ? 1000.0 * (after - before) / double(last - first) : 0;
  }
  if (ages.empty()) {
    state.SkipWithError(("no frames reached the client: " + host.process->output()).c_str());
    return;
  }
  state.counters["age_p50_ms"] = benchPercentile(ages, 0.50);
  state.counters["age_p99_ms"] = benchPercentile(ages, 0.99);
  state.counters["cpu_ms_per_frame"] = cpuMsPerFrame;
  std::printf("built host, one client, changing (60 Hz) %dx%d screen as %lldx%lld, %lld s: capture to last byte p50 "
              "%.2f ms, p99 %.2f ms over %zu frames; host CPU %.2f ms a frame\n",
              kWidth, kHeight, static_cast<long long>(streamW), static_cast<long long>(streamH),
              static_cast<long long>(kWindow.count()), benchPercentile(ages, 0.50), benchPercentile(ages, 0.99),
              ages.size(), cpuMsPerFrame);
}
BENCHMARK(BM_OneClientServe)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace lumenrail
