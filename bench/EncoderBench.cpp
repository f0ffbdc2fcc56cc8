// Encode time per frame at the two stream sizes: our encoder (H.264 Main and
// HEVC Main, zero latency, everything from the frame to the access unit the
// sink gets), and beside it raw libx264 on the same frames with the same
// settings, which is the machine's limit for that work: the target is ours
// within 1.05 times raw. For reference, raw libx264's fastest preset as it
// comes, which differs on purpose: Baseline without CABAC (our streams are
// Main, and CABAC is the cheapest tool that makes them so) and no VBV cap
// (ours caps the rate at 1.2 times the average over one second, the wire's
// data-rate limit). Each iteration encodes one frame of a moving pattern;
// mean and p95 are reported. Last, raw libx264 with our settings at several
// thread counts, fed at the stream's 60 frames a second as the session feeds
// it: how the thread count our encoder opens with was chosen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "RawX264Picture.hpp"
#include "media/H264Parameters.hpp"
#include "media/PixelBuffer.hpp"
#include "media/VideoToolboxEncoder.hpp"

namespace lumenrail {
namespace {

PixelBufferRef pattern(int w, int h, int index) {
  auto b = PixelBuffer::make(PixelFormat::nv12FullRange, w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->planeData(0) + y * b->bytesPerRow(0);
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(((x + 4 * index) ^ (y + index)) & 0xff);
  }
  for (int y = 0; y < (h + 1) / 2; ++y) {
    uint8_t* row = b->planeData(1) + y * b->bytesPerRow(1);
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(128 + ((x + y + index) & 31));
  }
  return b;
}

// Eight frames of the pattern, taken in turn.
std::vector<PixelBufferRef> patterns(int w, int h) {
  std::vector<PixelBufferRef> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(pattern(w, h, i));
  return frames;
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

void report(benchmark::State& state, const std::vector<double>& ms) {
  double sum = 0;
  for (double m : ms) sum += m;
  state.counters["mean_ms"] = ms.empty() ? 0 : sum / double(ms.size());
  state.counters["p95_ms"] = p95(ms);
}

void BM_Encoder(benchmark::State& state, Wire::Codec codec) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  VideoToolboxEncoder encoder({w, h, 60, 20'000'000, codec, 1.0});
  uint64_t bytes = 0;
  encoder.sink = [&](const EncodedFrame& f) { bytes += f.data.size(); };
  encoder.start();
  const std::vector<PixelBufferRef> frames = patterns(w, h);
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    encoder.encode(frames[n % frames.size()], static_cast<uint64_t>(n), false);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ++n;
  }
  encoder.stop();
  report(state, ms);
  state.counters["kB_per_frame"] = n ? double(bytes) / 1000.0 / n : 0;
}

// What the encoder opens libx264 with for BM_Encoder's configuration: 20 Mbit/s
// at 60 fps and the default quality, so a cap of 1.2 times the rate over one second.
bool ourSettings(x264_param_t& param, int w, int h) {
  return h264Parameters(param, w, h, 60, CodecRate{VideoToolboxEncoder::kDefaultQuality, 24'000, 24'000});
}

// The library's fastest preset as it comes: Baseline, no CABAC, no VBV.
bool fastestPreset(x264_param_t& param, int w, int h) {
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return false;
  param.i_width = w;
  param.i_height = h;
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = 60;
  param.i_fps_den = 1;
  param.i_log_level = X264_LOG_NONE;
  param.rc.i_rc_method = X264_RC_CRF;
  param.rc.f_rf_constant = 23.5f;
  return true;
}

using Settings = bool (*)(x264_param_t&, int, int);

// The raw library opened with `settings`; nothing, and the benchmark marked, when it refuses them.
x264_t* openRaw(benchmark::State& state, Settings settings, int w, int h) {
  x264_param_t param;
  x264_t* encoder = settings(param, w, h) ? x264_encoder_open(&param) : nullptr;
  if (encoder == nullptr) state.SkipWithError("x264_encoder_open refused the settings");
  return encoder;
}

void BM_RawX264(benchmark::State& state, Settings settings) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  x264_t* encoder = openRaw(state, settings, w, h);
  if (encoder == nullptr) return;
  const std::vector<PixelBufferRef> frames = patterns(w, h);
  std::vector<double> ms;
  uint64_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    x264_picture_t in = rawX264Picture(frames[n % frames.size()], n, false);
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (size > 0) bytes += static_cast<uint64_t>(size);
    ++n;
  }
  x264_encoder_close(encoder);
  report(state, ms);
  state.counters["kB_per_frame"] = n ? double(bytes) / 1000.0 / n : 0;
}

// Ours and raw libx264 with the same settings, frame by frame in turn on the
// same frames, so a busy machine slows both alike: the ratio is the figure.
void BM_H264OursOverRaw(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  VideoToolboxEncoder ours({w, h, 60, 20'000'000, Wire::Codec::h264, 1000.0});
  uint64_t oursBytes = 0;
  ours.sink = [&](const EncodedFrame& f) { oursBytes += f.data.size(); };
  ours.start();
  x264_t* raw = openRaw(state, ourSettings, w, h);
  if (raw == nullptr) return;
  const std::vector<PixelBufferRef> frames = patterns(w, h);
  std::vector<double> oursMs;
  std::vector<double> rawMs;
  uint64_t rawBytes = 0;
  int n = 0;
  for (auto _ : state) {
    const auto& f = frames[n % frames.size()];
    // Both code their first frame as a keyframe and decide nothing else.
    const auto t0 = std::chrono::steady_clock::now();
    ours.encode(f, static_cast<uint64_t>(n), n == 0);
    const auto t1 = std::chrono::steady_clock::now();
    x264_picture_t in = rawX264Picture(f, n, n == 0);
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(raw, &nals, &count, &in, &out);
    const auto t2 = std::chrono::steady_clock::now();
    if (size > 0) rawBytes += static_cast<uint64_t>(size);
    oursMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    rawMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ++n;
  }
  x264_encoder_close(raw);
  ours.stop();
  double oursSum = 0;
  double rawSum = 0;
  for (double m : oursMs) oursSum += m;
  for (double m : rawMs) rawSum += m;
  state.counters["ours_ms"] = n ? oursSum / n : 0;
  state.counters["raw_ms"] = n ? rawSum / n : 0;
  state.counters["ours_over_raw"] = rawSum > 0 ? oursSum / rawSum : 0;
  state.counters["ours_kB"] = n ? double(oursBytes) / 1000.0 / n : 0;
  state.counters["raw_kB"] = n ? double(rawBytes) / 1000.0 / n : 0;
}

double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// range(2) threads (0: the library's automatic count), one frame every
// 16.7 ms: threads that sleep between frames pay their wake-up, as in the
// session. p50 and p99 of the encode call, and the CPU time per frame.
void BM_RawX264Threads(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  x264_param_t param;
  if (!ourSettings(param, w, h)) {
    state.SkipWithError("the library refused the settings");
    return;
  }
  param.i_threads = threads;
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) {
    state.SkipWithError("x264_encoder_open refused the settings");
    return;
  }
  const std::vector<PixelBufferRef> frames = patterns(w, h);
  std::vector<double> ms;
  int n = 0;
  double cpu = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    x264_picture_t in = rawX264Picture(frames[n % frames.size()], n, n == 0);
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const double c0 = processCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    x264_encoder_encode(encoder, &nals, &count, &in, &out);
    if (n > 0) {
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      cpu += processCpuMs() - c0;
    }
    ++n;
    next += std::chrono::microseconds(1'000'000 / 60);
    std::this_thread::sleep_until(next);  // the stream's rate, not a synchronisation
  }
  x264_encoder_parameters(encoder, &param);
  x264_encoder_close(encoder);
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["cpu_ms"] = ms.empty() ? 0 : cpu / double(ms.size());
  state.counters["ours"] = param.i_threads == h264Threads(w, h) ? 1 : 0;
  state.SetLabel(std::to_string(param.i_threads) + " threads" +
                 (threads == 0 ? " (automatic)" : (param.i_threads == h264Threads(w, h) ? " (ours)" : "")));
}

#define SIZES Args({1920, 1080})->Args({2732, 2048})->Unit(benchmark::kMillisecond)->Iterations(240)
BENCHMARK_CAPTURE(BM_Encoder, h264, Wire::Codec::h264)->SIZES;
BENCHMARK_CAPTURE(BM_RawX264, same_settings, ourSettings)->SIZES;
BENCHMARK_CAPTURE(BM_RawX264, fastest_preset_baseline_no_vbv, fastestPreset)->SIZES;
BENCHMARK_CAPTURE(BM_Encoder, hevc, Wire::Codec::hevc)->SIZES;
BENCHMARK(BM_H264OursOverRaw)->SIZES;
BENCHMARK(BM_RawX264Threads)
    ->ArgsProduct({{1280}, {720}, {0, 1, 2, 3, 4, 6}})
    ->ArgsProduct({{1920}, {1080}, {0, 2, 3, 4, 6}})
    ->ArgsProduct({{2732}, {2048}, {0, 2, 3, 4, 6}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300)
    ->UseRealTime();

}  // namespace
}  // namespace lumenrail
