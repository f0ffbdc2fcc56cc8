#include "desktop/gnome/MutterCaptureSource.hpp"

#include <atomic>
#include <vector>

#include "desktop/gnome/MutterRemoteDesktop.hpp"
#include "media/CaptureFrameCopier.hpp"
#include "platform/PipeWireVideoStream.hpp"

namespace lumenrail {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Set while a handler of this source runs on a stream or bus thread: a stop
// from there must not join the thread it runs on.
thread_local bool inHandler = false;

struct HandlerScope {
  HandlerScope() { inHandler = true; }
  ~HandlerScope() { inHandler = false; }
};

}  // namespace

struct MutterCaptureSource::Shared {
  std::mutex lock;  // guards the fields below
  uint64_t lastNs = 0;
  uint64_t count = 0;
  PixelBufferRef lastFrame;
  std::vector<uint8_t> thumbnail;  // kProbeSide² BGRA, empty before the first picture
  std::atomic<uint64_t> drops{0};
  // The size frames are handed on at (a virtual monitor's may change).
  std::atomic<int64_t> width{0};
  std::atomic<int64_t> height{0};
  std::atomic<bool> resting{false};

  void note(uint64_t now) {
    std::lock_guard guard(lock);
    lastNs = now;
    ++count;
  }
};

// One start's session and stream. Held while a handler runs so that a stop
// waits for the delivery in progress.
struct MutterCaptureSource::Running {
  std::mutex gate;
  bool open = true;  // under gate
  std::atomic<bool> failed{false};
  std::shared_ptr<MutterRemoteDesktop> session;
  std::unique_ptr<PipeWireVideoStream> stream;
  FrameHandler frameHandler;
  // Held to pause or resume the stream, and to end it, so neither meets the other.
  std::mutex control;
  bool ended = false;  // under control

  void end() {
    {
      std::lock_guard guard(control);
      ended = true;
    }
    if (stream) stream->stop();
    if (session) session->stop();
  }

  void fail(const StopHandler& handler, const std::string& why) {
    if (failed.exchange(true)) return;
    HandlerScope scope;
    std::lock_guard guard(gate);
    if (open && handler) handler(std::make_exception_ptr(CaptureError(why)));
  }
};

MutterCaptureSource::MutterCaptureSource(Config config, NowNs nowNs)
    : config_(std::move(config)), nowNs_(std::move(nowNs)), shared_(std::make_shared<Shared>()) {
  shared_->width = config_.width;
  shared_->height = config_.height;
}

MutterCaptureSource::~MutterCaptureSource() {
  stop();
  endRunning();
}

void MutterCaptureSource::endRunning() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard guard(mutex_);
    running = std::move(running_);
  }
  // A stop from a handler left the threads running; they end here.
  if (running) running->end();
}

namespace {

void checkSize(int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width > PixelBuffer::kMaxDimension || height > PixelBuffer::kMaxDimension) {
    throw MutterCaptureSource::CaptureError("badSize(" + std::to_string(width) + ", " + std::to_string(height) + ")");
  }
}

// A point-sampled thumbnail: what the content probe hashes, for a few microseconds a frame.
std::vector<uint8_t> thumbnailOf(const VideoFrameView& view) {
  constexpr int64_t side = MutterCaptureSource::kProbeSide;
  std::vector<uint8_t> thumb(size_t(side * side * 4));
  for (int64_t ty = 0; ty < side; ++ty) {
    const uint8_t* row = view.bgrx + (ty * view.height / side) * view.bytesPerRow;
    for (int64_t tx = 0; tx < side; ++tx) {
      const uint8_t* p = row + (tx * view.width / side) * 4;
      uint8_t* d = &thumb[size_t((ty * side + tx) * 4)];
      d[0] = p[0];
      d[1] = p[1];
      d[2] = p[2];
      d[3] = 0xff;
    }
  }
  return thumb;
}

}  // namespace

void MutterCaptureSource::start() {
  const int64_t width = shared_->width.load();
  const int64_t height = shared_->height.load();
  checkSize(width, height);
  stop();
  endRunning();

  auto running = std::make_shared<Running>();
  running->frameHandler = onFrame;
  startSession(running);
  openStream(*running, width, height);
  try {
    running->stream->start();
  } catch (...) {
    running->session->stop();
    throw;
  }
  {
    std::lock_guard guard(shared_->lock);
    shared_->lastNs = nowNs_();
  }
  std::lock_guard guard(mutex_);
  running_ = running;
}

void MutterCaptureSource::startSession(const std::shared_ptr<Running>& running) const {
  const std::weak_ptr<Running> weakRunning = running;
  MutterRemoteDesktop::Config sessionConfig;
  sessionConfig.busAddress = config_.busAddress;
  sessionConfig.virtualMonitor = config_.virtualMonitor;
  sessionConfig.connector = config_.connector;
  sessionConfig.embedCursor = config_.showsCursor;
  sessionConfig.callTimeoutNs = config_.callTimeoutNs;
  running->session =
      MutterRemoteDesktop::start(sessionConfig, [weakRunning, stopHandler = onStop](const std::string& why) {
        if (auto r = weakRunning.lock()) r->fail(stopHandler, why);
      });
}

void MutterCaptureSource::openStream(Running& running, int64_t width, int64_t height) const {
  PipeWireVideoStream::Config streamConfig;
  streamConfig.nodeId = running.session->pipeWireNode();
  streamConfig.remote = config_.pipewireRemote;
  streamConfig.width = width;
  streamConfig.height = height;
  // The virtual monitor takes the offered size; a real one keeps its own and is fitted by the copier.
  streamConfig.fixedSize = config_.virtualMonitor;
  streamConfig.fps = config_.fps;
  streamConfig.aliveCheckNs = config_.aliveCheckNs;
  running.stream = std::make_unique<PipeWireVideoStream>(streamConfig);

  const auto shared = shared_;
  const NowNs nowNs = nowNs_;
  const StopHandler stopHandler = onStop;
  // Used on the stream's thread only; a resize makes a new one.
  auto copier = std::make_shared<CaptureFrameCopier>(width, height, config_.pixelFormat, nowNs_, log);
  Running* raw = &running;
  running.stream->onBuffer = [shared, nowNs] { shared->note(nowNs()); };
  // A still screen is alive while both PipeWire and Mutter's main loop answer.
  running.stream->onRoundTrip = [shared, nowNs, session = std::weak_ptr<MutterRemoteDesktop>(running.session)] {
    if (auto s = session.lock()) s->probeAlive([shared, nowNs] { shared->note(nowNs()); });
  };
  running.stream->onEnd = [raw, stopHandler](const std::string& why) { raw->fail(stopHandler, why); };
  running.stream->onFrame = [raw, shared, nowNs, copier, frameHandler = onFrame, format = config_.pixelFormat,
                             fixedSize = config_.virtualMonitor, copierLog = log, copierW = width,
                             copierH = height](const VideoFrameView& view) mutable {
    std::vector<uint8_t> thumb = thumbnailOf(view);
    const int64_t wantW = shared->width.load();
    const int64_t wantH = shared->height.load();
    // A picture of the monitor's old size, still in flight while the stream renegotiates, is not the monitor now.
    const bool stale = fixedSize && (view.width != wantW || view.height != wantH);
    PixelBufferRef frame;
    if (!stale) {
      if (wantW != copierW || wantH != copierH) {
        copier = std::make_shared<CaptureFrameCopier>(wantW, wantH, format, nowNs, copierLog);
        copierW = wantW;
        copierH = wantH;
      }
      frame = copier->copy(view.bgrx, view.bytesPerRow, view.width, view.height);
      shared->drops.store(copier->dropCount());
    }
    {
      std::lock_guard guard(shared->lock);
      shared->thumbnail = std::move(thumb);
      if (frame) shared->lastFrame = frame;
    }
    if (!frame) return;
    if (shared->resting.load()) {
      // Nobody watches: the first picture is kept for the wake, and the stream rests.
      raw->stream->setActive(false);
      return;
    }
    const uint64_t captured = nowNs();
    HandlerScope scope;
    std::lock_guard gate(raw->gate);
    if (raw->open && frameHandler) frameHandler(frame, captured);
  };
}

void MutterCaptureSource::resize(int64_t width, int64_t height) {
  if (!config_.virtualMonitor) throw CaptureError("only a virtual monitor can be resized");
  checkSize(width, height);
  {
    std::lock_guard guard(shared_->lock);
    shared_->width = width;
    shared_->height = height;
    shared_->lastFrame.reset();  // of the old size
  }
  std::shared_ptr<Running> running;
  {
    std::lock_guard guard(mutex_);
    running = running_;
  }
  if (running && running->stream) running->stream->requestFormat(width, height, config_.fps);
}

void MutterCaptureSource::stop() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard guard(mutex_);
    running = running_;
  }
  if (!running) return;
  if (inHandler) {
    // The gate is ours already; the threads are ended by the next start or the destructor.
    running->open = false;
    return;
  }
  {
    std::lock_guard gate(running->gate);
    running->open = false;
  }
  running->end();
  std::lock_guard guard(mutex_);
  if (running_ == running) running_.reset();
}

void MutterCaptureSource::setResting(bool resting) {
  // Told to wake, it hands on its newest picture whether it rested or not:
  // a consumer that attached while it ran has none of the picture yet.
  if (shared_->resting.exchange(resting) && resting) return;
  std::shared_ptr<Running> running;
  {
    std::lock_guard guard(mutex_);
    running = running_;
  }
  if (!running) return;
  PixelBufferRef picture;
  {
    std::lock_guard guard(shared_->lock);
    picture = shared_->lastFrame;
  }
  std::lock_guard control(running->control);
  if (running->ended) return;
  // Without a picture yet the stream runs on until its first one.
  if (resting) {
    if (picture) running->stream->setActive(false);
    return;
  }
  running->stream->setActive(true);
  if (!picture) return;
  // Mutter sends the next picture only when the screen changes: the newest is the screen as it stands.
  HandlerScope scope;
  std::lock_guard gate(running->gate);
  if (running->open && running->frameHandler) running->frameHandler(picture, nowNs_());
}

PixelBufferRef MutterCaptureSource::captureOneShot() {
  std::lock_guard guard(shared_->lock);
  return shared_->lastFrame;
}

std::optional<uint64_t> MutterCaptureSource::probeContentHash() {
  const auto s = session();
  if (!s || !s->answers(config_.probeAnswerNs)) return std::nullopt;
  std::lock_guard guard(shared_->lock);
  if (shared_->thumbnail.empty()) return std::nullopt;
  uint64_t hash = kFnvOffset;
  for (uint8_t b : shared_->thumbnail) {
    hash ^= b;
    hash *= kFnvPrime;
  }
  return hash;
}

uint64_t MutterCaptureSource::lastDeliveryNs() const {
  std::lock_guard guard(shared_->lock);
  return shared_->lastNs;
}

uint64_t MutterCaptureSource::deliveryCount() const {
  std::lock_guard guard(shared_->lock);
  return shared_->count;
}

bool MutterCaptureSource::holdsSessionWhileSilent() const {
  std::lock_guard guard(mutex_);
  return running_ && !running_->failed.load();
}

bool MutterCaptureSource::unresponsive() const {
  const auto s = session();
  return s && !s->answering();
}

uint64_t MutterCaptureSource::copyDropCount() const { return shared_->drops.load(); }

std::shared_ptr<MutterRemoteDesktop> MutterCaptureSource::session() const {
  std::lock_guard guard(mutex_);
  return running_ ? running_->session : nullptr;
}

}  // namespace lumenrail
