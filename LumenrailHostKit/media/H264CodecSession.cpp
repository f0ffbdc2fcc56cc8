#include <algorithm>
#include <cstring>
#include <mutex>

#include "media/H264Parameters.hpp"

namespace lumenrail {

double h264RateFactor(float quality) { return 40.0 - 22.0 * std::clamp(quality, 0.0f, 1.0f); }

namespace {

class H264CodecSession final : public CodecSession {
 public:
  explicit H264CodecSession(x264_t* encoder) : encoder_(encoder) {}
  ~H264CodecSession() override { x264_encoder_close(encoder_); }

  bool acceptsNv12() const override { return true; }

  int encode(const CodecPicture& picture, int64_t pts, bool forceIdr, Output& out) override {
    std::lock_guard lock(mutex_);
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = picture.nv12 ? X264_CSP_NV12 : X264_CSP_I420;
    in.img.i_plane = picture.nv12 ? 2 : 3;
    for (int i = 0; i < in.img.i_plane; ++i) {
      in.img.plane[i] = const_cast<uint8_t*>(picture.plane[i]);
      in.img.i_stride[i] = picture.stride[i];
    }
    in.i_pts = pts;
    in.i_type = forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_picture_t pictureOut;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &pictureOut);
    if (bytes < 0) return bytes;
    out.lengthPrefixed = {};
    out.keyframe = false;
    if (bytes == 0 || count <= 0) return 0;
    // Payloads are contiguous; without Annex B each begins with its 4-byte length.
    out.lengthPrefixed = ByteView(nals[0].p_payload, static_cast<size_t>(bytes));
    out.keyframe = pictureOut.b_keyframe != 0;
    return bytes;
  }

  // Quick: x264 changes its rate control in place, between two pictures.
  bool reconfigure(const CodecRate& rate) override {
    std::lock_guard lock(mutex_);
    x264_param_t param;
    x264_encoder_parameters(encoder_, &param);
    param.rc.f_rf_constant = static_cast<float>(h264RateFactor(rate.quality));
    param.rc.i_vbv_max_bitrate = static_cast<int>(rate.vbvMaxKbps);
    param.rc.i_vbv_buffer_size = static_cast<int>(rate.vbvBufferKbit);
    return x264_encoder_reconfig(encoder_, &param) == 0;
  }

 private:
  std::mutex mutex_;
  x264_t* encoder_;
};

}  // namespace

// The library's automatic count is one slice thread per core and as many
// lookahead threads: 16 threads on 8 cores for a stream that codes one
// picture at a time and looks ahead at nothing. Each picture then wakes
// every one of them for a sliver of work; the wake-ups and the worst
// thread's wait for a core make the slow frames, and cost CPU of their own.
// So: as few slice threads as keep each one's slice within a third of a
// 1080p picture (2 at 720p, 3 at 1080p), and half the cores at most, which
// leaves the others to the capture's conversion bands and the sending.
// Measured on 8 cores, the serving session (LatencyBench) and the built host
// (NoClientServeBench) at 2, 3, 4 and the automatic count, on a machine
// other work kept at load 24 to 29: 3 at 1080p had the lowest CPU per frame
// and p99 of both (10.1-10.2 ms and 15.9-17.4 ms against 11.3-12.3 and
// 18.0-19.0 for 4 and 11.9-13.6 and 21.8-24.0 automatic, in the session),
// 2 at 720p likewise in the session (p99 9.7-11.5 ms, CPU 6.7-7.4 ms; 4:
// 14.5-15.3 and 7.8-7.9; automatic: 16.4-20.0 and 8.2-9.2), while on the
// built host's screen of noise 2 to 4 came out within each other's spread.
int h264Threads(int width, int height, unsigned cores) {
  constexpr int64_t kPixelsPerThread = 1920 * 1080 / 3;
  const int64_t pixels = int64_t(std::max(width, 0)) * int64_t(std::max(height, 0));
  const int64_t wanted = (pixels + kPixelsPerThread - 1) / kPixelsPerThread;
  return int(std::clamp<int64_t>(wanted, 1, std::max(1u, cores / 2)));
}

bool h264Parameters(x264_param_t& param, int width, int height, int fps, const CodecRate& rate) {
  // Zero latency: no B-frames, no lookahead, sliced threads, one access unit per picture.
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return false;
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_NV12;  // what the capture delivers; I420 pictures are taken too
  param.i_fps_num = static_cast<uint32_t>(fps);
  param.i_fps_den = 1;
  param.i_log_level = X264_LOG_NONE;
  // The fastest preset codes Baseline; CABAC is the cheapest tool that makes it Main.
  param.b_cabac = 1;
  // The wrapper decides every keyframe, so a live frame-rate change keeps the interval right.
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.i_keyint_min = 1;
  param.i_scenecut_threshold = 0;
  param.b_intra_refresh = 0;
  param.b_repeat_headers = 1;
  param.b_annexb = 0;
  param.rc.i_rc_method = X264_RC_CRF;
  param.rc.f_rf_constant = static_cast<float>(h264RateFactor(rate.quality));
  // VBV must be on from the start, or a live bit-rate change is ignored.
  param.rc.i_vbv_max_bitrate = static_cast<int>(rate.vbvMaxKbps);
  param.rc.i_vbv_buffer_size = static_cast<int>(rate.vbvBufferKbit);
  param.vui.i_vidformat = 5;  // unspecified
  param.vui.b_fullrange = 1;
  param.vui.i_colorprim = 1;  // BT.709
  param.vui.i_transfer = 1;
  param.vui.i_colmatrix = 1;
  // Not the library's automatic count: see h264Threads.
  param.i_threads = h264Threads(width, height);
  return x264_param_apply_profile(&param, "main") >= 0;
}

std::unique_ptr<CodecSession> CodecSession::makeH264(int width, int height, int fps, const CodecRate& rate) {
  x264_param_t param;
  if (!h264Parameters(param, width, height, fps, rate)) return nullptr;
  // Opened with h264Threads' slice threads (2 at 720p, 3 at 1080p on 8
  // cores), not the library's 16: fewer wake-ups a picture, a shorter tail.
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) return nullptr;
  return std::make_unique<H264CodecSession>(encoder);
}

}  // namespace lumenrail
