#include "wire/ClientConn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "wire/LinkBudget.hpp"

namespace lumenrail {

ClientConn::ClientConn(int fd_, int64_t maxFrames_, bool overNetwork_, NowNs clock,
                       std::optional<std::string> fingerprint_, bool cable_)
    : fd(fd_),
      maxFrames(maxFrames_),
      overNetwork(overNetwork_),
      fingerprint(std::move(fingerprint_)),
      cable(cable_),
      clock_(std::move(clock)) {}

bool ClientConn::enqueueControl(SharedPacket packet) {
  std::unique_lock lock(mutex_);
  return enqueueControlLocked(std::move(packet), false, lock);
}

bool ClientConn::enqueueControlOnce(SharedPacket packet) {
  std::unique_lock lock(mutex_);
  return enqueueControlLocked(std::move(packet), true, lock);
}

bool ClientConn::replacesWaiting(const Bytes& packet) {
  if (packet.empty()) return false;
  switch (static_cast<Wire::PacketType>(packet[0])) {
    case Wire::PacketType::viewportApplied:
    case Wire::PacketType::advisory:
    case Wire::PacketType::foregroundApp:
    case Wire::PacketType::peerVersion:
      return true;
    default:
      return false;
  }
}

std::optional<uint8_t> ClientConn::controlKind(const Entry& e) {
  if (e.droppable || e.audio || e.packets.size() != 1 || e.packets[0]->empty()) return std::nullopt;
  return (*e.packets[0])[0];
}

bool ClientConn::enqueueControlLocked(SharedPacket packet, bool once, std::unique_lock<std::mutex>& lock) {
  if (closed_) return !overflowed_;
  const bool replaces = replacesWaiting(*packet);
  if (!packet->empty() && (once || replaces)) {
    const uint8_t kind = (*packet)[0];
    const auto newest =
        std::find_if(pending_.rbegin(), pending_.rend(), [&](const Entry& e) { return controlKind(e) == kind; });
    if (newest != pending_.rend()) {
      if (once && *newest->packets[0] == *packet) return true;
      if (replaces) {
        // The newer one goes to the end, not into the older one's place: it
        // stays behind what was queued before it (a version report behind the
        // Hello it answers, a ViewportApplied ahead of the frames cut to it).
        pending_.erase(std::next(newest).base());
        --controlCount_;
      }
    }
  }
  if (controlCount_ >= kMaxControl) {
    overflowed_ = true;
    closed_ = true;
    pending_.clear();
    interleave_.clear();
    frameCount_ = audioCount_ = controlCount_ = 0;
    if (fdOpen_) ::shutdown(fd, SHUT_RDWR);  // the read loop ends and tears the session down
    lock.unlock();
    cond_.notify_all();
    return false;
  }
  pending_.push_back(Entry{{std::move(packet)}});
  ++controlCount_;
  lock.unlock();
  cond_.notify_all();
  return true;
}

void ClientConn::enqueueAudio(SharedPacket packet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    while (audioCount_ >= kMaxAudio) {
      auto it = std::find_if(pending_.begin(), pending_.end(), [](const Entry& e) { return e.audio; });
      if (it == pending_.end()) break;
      pending_.erase(it);
      --audioCount_;
      ++audioDropped_;
    }
    Entry e{{std::move(packet)}};
    e.audio = true;
    pending_.push_back(std::move(e));
    ++audioCount_;
  }
  cond_.notify_all();
}

void ClientConn::enqueueInterleave(SharedPacket packet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (static_cast<int64_t>(interleave_.size()) >= kMaxInterleave) {
      interleave_.erase(interleave_.begin());
      ++interleaveDropped_;
    }
    interleave_.push_back(std::move(packet));
  }
  cond_.notify_all();
}

void ClientConn::enqueueUrgentControl(SharedPacket packet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || packet->empty()) return;
    const uint8_t kind = (*packet)[0];
    const auto waiting =
        std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return controlKind(e) == kind; });
    if (waiting != pending_.end()) {
      pending_.erase(waiting);
      --controlCount_;
    }
    std::erase_if(interleave_, [&](const SharedPacket& p) { return !p->empty() && (*p)[0] == kind; });
    // Control packets keep their order (a greeting is Hello, version report,
    // foreground app, then the Advisory that counts its client): only the
    // frames and audio behind the last of them are overtaken.
    const auto lastControl =
        std::find_if(pending_.rbegin(), pending_.rend(), [](const Entry& e) { return controlKind(e).has_value(); });
    if (lastControl == pending_.rend()) {
      interleave_.push_back(std::move(packet));
    } else {
      pending_.insert(lastControl.base(), Entry{{std::move(packet)}});
      ++controlCount_;
    }
  }
  cond_.notify_all();
}

void ClientConn::setLinkRate(uint64_t bytesPerSecond) {
  std::lock_guard lock(mutex_);
  linkRate_ = bytesPerSecond;
}

bool ClientConn::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Keyframes are never held back by time, nor counted in it: a large keyframe
// on a link with room for the stream must not cost the frames that follow it.
bool ClientConn::queueFull(bool keyframe, int64_t bytes) const {
  if (frameCount_ >= maxFrames) return true;
  if (linkRate_ == 0) return false;
  int64_t waiting = 0;
  bool anyWaiting = false;
  for (const auto& e : pending_) {
    if (!e.droppable || e.keyframe) continue;
    waiting += e.bytes;
    anyWaiting = true;
  }
  if (!anyWaiting) return false;  // one frame may always wait behind the one being sent
  return linkNs(waiting + (keyframe ? 0 : bytes), linkRate_) > LinkBudget::kQueueNs;
}

bool ClientConn::keyframeOnItsWay() const {
  if (keyframeInWriter_ || clock_() < keyframeLandsNs_) return true;
  return std::any_of(pending_.begin(), pending_.end(), [](const Entry& e) { return e.droppable && e.keyframe; });
}

ClientConn::FrameOutcome ClientConn::refuseFrame(int64_t lostBefore, bool shared) {
  awaitingKeyframe_ = true;
  recovering_ = true;
  ++dropped_;
  // Alone on its stream, a client's keyframes cost no one else: the sooner
  // the next one is on its way, the more of the stream it shows.
  const bool ask = askForKeyframe();
  return FrameOutcome{lostBefore + 1, ask || !shared};
}

bool ClientConn::askForKeyframe() {
  if (keyframeOnItsWay()) return false;
  const uint64_t now = clock_();
  if (lossAskedNs_ != 0) {
    const uint64_t since = now - lossAskedNs_;
    if (since < lossAskNs_) return false;
    // Losing again and again soon after its keyframes: wait twice as long
    // next time; after a calm spell, ask at once again. A few losses in a
    // row are a link's hiccup, not its pace.
    if (since < 2 * lossAskNs_) {
      if (++quickAsks_ >= kQuickAsksBeforeBackoff) lossAskNs_ = std::min(2 * lossAskNs_, kMaxLossAskNs);
    } else {
      quickAsks_ = 0;
      lossAskNs_ = kMinLossAskNs;
    }
  }
  lossAskedNs_ = now;
  return true;
}

void ClientConn::noteKeyframeSent(uint64_t landsNs) {
  std::lock_guard lock(mutex_);
  keyframeInWriter_ = false;
  keyframeLandsNs_ = landsNs;
}

ClientConn::FrameOutcome ClientConn::enqueueFrame(const std::vector<SharedPacket>& packets, bool keyframe,
                                                  uint64_t captureNs, Lane frameLane, uint32_t frameId, bool shared) {
  const auto isFrame = [](const Entry& e) { return e.droppable; };
  const auto isKeyframe = [](const Entry& e) { return e.droppable && e.keyframe; };
  int64_t evicted = 0;
  int64_t bytes = 0;
  for (const auto& p : packets) bytes += static_cast<int64_t>(p->size());
  {
    std::lock_guard lock(mutex_);
    if (closed_ || packets.empty() || frameLane != wishes_.lane) return {};
    evicted = std::exchange(lostUntold_, 0);
    if (awaitingKeyframe_) {
      // A new client or lane has lost nothing yet; one that lost frames
      // misses each one until the keyframe.
      if (!keyframe) return recovering_ ? refuseFrame(evicted, shared) : FrameOutcome{evicted, false};
      awaitingKeyframe_ = false;
      recovering_ = false;
    }
    while (queueFull(keyframe, bytes)) {
      const auto oldest = std::find_if(pending_.begin(), pending_.end(), isFrame);
      if (oldest == pending_.end()) break;
      // Older frames may go only where a later keyframe makes them needless:
      // every frame up to a keyframe refers to the ones before it.
      const auto nextKey = std::find_if(std::next(oldest), pending_.end(), isKeyframe);
      if (nextKey == pending_.end() && !keyframe) return refuseFrame(evicted, shared);  // the queued ones still decode
      const auto kept = std::remove_if(oldest, nextKey, isFrame);  // control and audio keep their order
      const auto n = static_cast<int64_t>(std::distance(kept, nextKey));
      pending_.erase(kept, nextKey);
      frameCount_ -= n;
      dropped_ += n;
      evicted += n;
    }
    Entry e{packets};
    e.droppable = true;
    e.keyframe = keyframe;
    e.captureNs = captureNs;
    e.enqueuedNs = clock_();
    e.bytes = bytes;
    e.frameId = frameId;
    pending_.push_back(std::move(e));
    ++frameCount_;
  }
  cond_.notify_all();
  return FrameOutcome{evicted, false};  // lost ones the writer dropped ask for no keyframe: one is on its way or queued
}

std::optional<ClientConn::Work> ClientConn::nextWork() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!interleave_.empty()) {
      Work w;
      w.batch = true;
      w.packets.swap(interleave_);
      return w;
    }
    if (!pending_.empty()) {
      Entry e = std::move(pending_.front());
      pending_.pop_front();
      if (e.droppable) --frameCount_;
      if (e.audio) --audioCount_;
      if (!e.droppable && !e.audio) --controlCount_;
      if (e.keyframe) keyframeInWriter_ = true;
      return Work{std::move(e.packets), false, e.captureNs, e.enqueuedNs, e.droppable, e.keyframe, e.bytes, e.frameId};
    }
    if (closed_) return std::nullopt;
    cond_.wait(lock);
  }
}

void ClientConn::dropTakenFrame() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    int64_t n = 1;
    const auto isKeyframe = [](const Entry& e) { return e.droppable && e.keyframe; };
    const auto nextKey = std::find_if(pending_.begin(), pending_.end(), isKeyframe);
    const bool keyframeQueued = nextKey != pending_.end();
    const auto kept = std::remove_if(pending_.begin(), nextKey, [](const Entry& e) { return e.droppable; });
    const auto gone = static_cast<int64_t>(std::distance(kept, nextKey));
    pending_.erase(kept, nextKey);
    n += gone;
    frameCount_ -= gone;
    if (!keyframeQueued) {
      awaitingKeyframe_ = true;
      recovering_ = true;
    }
    dropped_ += n;
    lostUntold_ += n;
  }
  cond_.notify_all();
}

std::vector<SharedPacket> ClientConn::takeInterleave() {
  std::lock_guard lock(mutex_);
  std::vector<SharedPacket> out;
  out.swap(interleave_);
  return out;
}

void ClientConn::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    pending_.clear();
    interleave_.clear();
    frameCount_ = 0;
    audioCount_ = 0;
    controlCount_ = 0;
  }
  cond_.notify_all();
}

void ClientConn::closeSending(SharedPacket last) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::erase_if(pending_, [](const Entry& e) { return e.droppable || e.audio; });
    frameCount_ = 0;
    audioCount_ = 0;
    pending_.push_back(Entry{{std::move(last)}});
    controlCount_ = static_cast<int64_t>(pending_.size());
    closed_ = true;
    byeQueued_ = true;
    // The writer may be inside a packet on a slow link, waiting for room the
    // link's bound keeps small: the rest of it and the last packet go into
    // the kernel at once, so the stream ends behind a whole packet and the
    // link carries it in its own time, not cut at the stop's deadline.
    if (fdOpen_) {
      const int room = static_cast<int>(LinkBudget::kMaxKernelBytes);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &room, sizeof room);
    }
  }
  cond_.notify_all();
}

void ClientConn::switchLane(Lane newLane, SharedPacket hello) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || wishes_.lane == newLane) return;
    wishes_.lane = newLane;
    std::erase_if(pending_, [](const Entry& e) { return e.droppable; });
    frameCount_ = 0;
    awaitingKeyframe_ = true;
    recovering_ = false;  // a fresh start on the other stream, nothing lost
    pending_.push_back(Entry{{std::move(hello)}});
    ++controlCount_;
  }
  cond_.notify_all();
}

bool ClientConn::shutdownIfOpen(int how) {
  std::lock_guard lock(mutex_);
  if (fdOpen_) ::shutdown(fd, how);
  return fdOpen_;
}

void ClientConn::closeSocket() {
  std::lock_guard lock(mutex_);
  if (!fdOpen_) return;
  fdOpen_ = false;
  ::close(fd);
}

ClientConn::Snapshot ClientConn::snapshot() const {
  std::lock_guard lock(mutex_);
  return wishes_;
}

std::string ClientConn::deviceName() const {
  std::lock_guard lock(mutex_);
  return deviceName_;
}

std::optional<PeerVersion> ClientConn::peerVersion() const {
  std::lock_guard lock(mutex_);
  return peerVersion_;
}

void ClientConn::setJoined(uint64_t order) {
  std::lock_guard lock(mutex_);
  joined_ = order;
}

uint64_t ClientConn::joined() const {
  std::lock_guard lock(mutex_);
  return joined_;
}

ClientConn::QueueCounts ClientConn::counts() const {
  std::lock_guard lock(mutex_);
  return {frameCount_, audioCount_,   controlCount_, static_cast<int64_t>(interleave_.size()),
          dropped_,    audioDropped_, overflowed_,   closed_};
}

bool ClientConn::declareCaps(bool audio, bool audioPcm, bool hevc, bool frameChunk) {
  std::lock_guard lock(mutex_);
  const bool hevcChanged = hevc != wishes_.wantsHevc || !wishes_.capsDeclared;
  wishes_.wantsAudio = audio;
  wishes_.wantsAudioPcm = audioPcm;
  wishes_.wantsHevc = hevc;
  wishes_.wantsFrameChunk = frameChunk;
  wishes_.capsDeclared = true;
  return hevcChanged;
}

bool ClientConn::setEncoderConfig(const Wire::EncoderConfigRequest& request) {
  std::lock_guard lock(mutex_);
  if (wishes_.encoderConfig == request) return false;
  wishes_.encoderConfig = request;
  return true;
}

void ClientConn::setDeviceName(std::string name) {
  std::lock_guard lock(mutex_);
  deviceName_ = std::move(name);
}

void ClientConn::setPeerVersion(PeerVersion version) {
  std::lock_guard lock(mutex_);
  peerVersion_ = std::move(version);
}

ClientConn::VersionJudgement ClientConn::judgeVersionOnce(
    const std::function<bool(const std::optional<PeerVersion>& version, const std::string& deviceName)>& refuses) {
  std::lock_guard lock(mutex_);
  if (versionJudged_) return {false, versionRefused_};
  versionJudged_ = true;
  versionRefused_ = refuses(peerVersion_, deviceName_);
  return {true, versionRefused_};
}

void ClientConn::noteSendFailed() {
  std::lock_guard lock(mutex_);
  sendFailed_ = true;
}

bool ClientConn::sendFailed() const {
  std::lock_guard lock(mutex_);
  return sendFailed_;
}

bool ClientConn::byeQueued() const {
  std::lock_guard lock(mutex_);
  return byeQueued_;
}

}  // namespace lumenrail
