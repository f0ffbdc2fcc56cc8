#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Clock.hpp"
#include "platform/OneShotEvent.hpp"
#include "wire/Lane.hpp"
#include "wire/PeerVersion.hpp"
#include "wire/SharedPacket.hpp"
#include "wire/Wire.hpp"

namespace lumenrail {

// One registered connection: its bounded send queue, drained by the session's
// write thread, and what the client has asked for. It owns its state behind
// one lock; what others need of it they read as a copy (snapshot()).
class ClientConn final {
 public:
  // The whole interleave list (`batch`), or one pending entry.
  struct Work {
    std::vector<SharedPacket> packets;
    bool batch = false;
    uint64_t captureNs = 0;
    uint64_t enqueuedNs = 0;
    bool frame = false;
    bool keyframe = false;
    int64_t bytes = 0;
    uint32_t frameId = 0;  // the server's number for the frame, for its chunks
  };

  // What the fan-out and the wishes read of a client, per frame: plain values.
  struct Snapshot {
    Lane lane = Lane::main;
    bool wantsAudio = false;
    bool wantsAudioPcm = false;
    bool wantsHevc = false;
    bool capsDeclared = false;
    bool wantsFrameChunk = false;
    Wire::EncoderConfigRequest encoderConfig = Wire::EncoderConfigRequest::none();
  };

  // What waits in the queue and what it has lost, for the session's last
  // lines (and the tests).
  struct QueueCounts {
    int64_t frames = 0;
    int64_t audio = 0;
    int64_t control = 0;
    int64_t interleave = 0;
    int64_t dropped = 0;  // frames lost under backpressure, refused ones included
    int64_t audioDropped = 0;
    bool overflowed = false;  // closed because its control packets passed the bound
    bool closed = false;
  };

  static constexpr int64_t kMaxAudio = 6;
  // Urgent packets (time-sync replies, ink notices) waiting: beyond, the
  // oldest goes; a newer reply serves the client's clock better anyway.
  static constexpr int64_t kMaxInterleave = 32;
  // Control packets waiting: a client that lets this many pile up does not
  // read, and its session ends rather than hold the host's memory.
  static constexpr int64_t kMaxControl = 256;
  static constexpr uint64_t kMinLossAskNs = 500 * kNsPerMs;
  static constexpr uint64_t kMaxLossAskNs = 2 * kNsPerSecond;
  static constexpr int64_t kQuickAsksBeforeBackoff = 3;

  // A control packet of a kind where a newer one makes the waiting one
  // worthless: ViewportApplied, Advisory, ForegroundApp, the version report.
  static bool replacesWaiting(const Bytes& packet);

  ClientConn(int fd, int64_t maxFrames, bool overNetwork, NowNs clock = uptimeNs,
             std::optional<std::string> fingerprint = std::nullopt, bool cable = false);
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  const int fd;
  const int64_t maxFrames;
  const bool overNetwork;
  // The paired device's fingerprint (network links that paired) and whether
  // the link is a cable: fixed before registration.
  const std::optional<std::string> fingerprint;
  const bool cable;

  // What one frame cost this client.
  struct FrameOutcome {
    int64_t lost = 0;            // frames it will never get: evicted ones, and this one when refused
    bool needsKeyframe = false;  // it lost frames and waits for a keyframe to go on
    bool operator==(const FrameOutcome&) const = default;
  };

  // False, and the connection closed, when the control bound is passed.
  // Messages of which only the newest value counts (see replacesWaiting)
  // take the place of the one of their kind still waiting, so they never
  // pile up however often they are sent.
  bool enqueueControl(SharedPacket packet);
  // The same, but nothing is queued while the newest waiting packet of its
  // kind is equal (a Hello asked for again before the last one went out).
  bool enqueueControlOnce(SharedPacket packet);
  void enqueueAudio(SharedPacket packet);
  void enqueueInterleave(SharedPacket packet);
  // A control packet that overtakes the frames and audio queued, never a
  // control packet: among the urgent ones, or right behind the last control
  // packet still waiting. It takes the place of a waiting one of its kind.
  void enqueueUrgentControl(SharedPacket packet);
  // The client always gets a decodable sequence: a frame whose reference is
  // gone is not sent, and every frame it does not get counts as lost. Beside
  // the frame budget, the frames that wait may take the link at most
  // LinkBudget::kQueueNs to carry, once its rate is known (setLinkRate).
  // `shared`: other clients take the same stream, so a keyframe this one
  // forces costs them too, and its losses ask with restraint (noteKeyframeSent).
  FrameOutcome enqueueFrame(const std::vector<SharedPacket>& packets, bool keyframe, uint64_t captureNs, Lane lane,
                            uint32_t frameId = 0, bool shared = true);
  // Blocks until there is work; nothing once closed and empty.
  std::optional<Work> nextWork();
  // The writer has handed a keyframe to the kernel; the link carries the
  // last of it by `landsNs`. Until then the losses of a client that shares
  // its stream ask for no other: a slow link that cannot carry one keyframe
  // before the next is forced would turn every client's stream into keyframes.
  void noteKeyframeSent(uint64_t landsNs);
  // The writer gives up a frame it has taken that would reach the client too
  // late: it and every frame queued after it up to a keyframe are lost, the
  // client waits for a keyframe, and the next frame's outcome tells of it.
  void dropTakenFrame();
  std::vector<SharedPacket> takeInterleave();
  void close();
  // Drops queued frames and audio, keeps control and interleave packets, appends `last` and closes.
  void closeSending(SharedPacket last);
  void switchLane(Lane lane, SharedPacket hello);
  // What the client's link carries, bytes per second (0: unknown), as its
  // writer last read it from the kernel.
  void setLinkRate(uint64_t bytesPerSecond);
  // The writer gives up the rest of a frame's chunks once the session is
  // closed: a Bye waits behind at most one chunk.
  bool isClosed() const;

  // Shuts the socket down unless teardown has already closed it.
  bool shutdownIfOpen(int how);  // false: the socket was closed already
  // Clears fdOpen and closes the socket, once.
  void closeSocket();

  Snapshot snapshot() const;
  QueueCounts counts() const;
  std::string deviceName() const;
  std::optional<PeerVersion> peerVersion() const;
  // The server's count of registrations when this one entered: who came
  // first, where socket numbers cannot tell (Linux reuses them at once).
  void setJoined(uint64_t order);
  uint64_t joined() const;
  // The client's declared features; true when its HEVC wish is new or changed.
  bool declareCaps(bool audio, bool audioPcm, bool hevc, bool frameChunk);
  // False when the client asked for exactly this already.
  bool setEncoderConfig(const Wire::EncoderConfigRequest& request);
  void setDeviceName(std::string name);
  void setPeerVersion(PeerVersion version);
  // The version gate judges a client once: the first call runs `refuses` on
  // its report and name under the queue's lock and keeps the verdict; the
  // later ones get the kept verdict. Returns {first, refused}.
  struct VersionJudgement {
    bool first = false;
    bool refused = false;
  };
  VersionJudgement judgeVersionOnce(
      const std::function<bool(const std::optional<PeerVersion>& version, const std::string& deviceName)>& refuses);
  // The writer's end: a failed send, and whether the last packet queued was a Bye.
  void noteSendFailed();
  bool sendFailed() const;
  bool byeQueued() const;

  OneShotEvent& finished() { return finished_; }  // the write thread has ended
  OneShotEvent& drained() { return drained_; }    // the write thread has sent its last packet (or failed)

 private:
  struct Entry {
    std::vector<SharedPacket> packets;
    bool droppable = false;  // a video frame
    bool audio = false;
    bool keyframe = false;
    uint64_t captureNs = 0;
    uint64_t enqueuedNs = 0;
    int64_t bytes = 0;  // of a frame
    uint32_t frameId = 0;
  };
  // The type byte of a waiting control packet, none for frames and audio.
  static std::optional<uint8_t> controlKind(const Entry& e);

  // The frame budget, or the link time of the frames that would wait, is spent.
  bool queueFull(bool keyframe, int64_t bytes) const;
  bool enqueueControlLocked(SharedPacket packet, bool once, std::unique_lock<std::mutex>& lock);
  // The frame is lost to this client, and so is every frame after it up to the next keyframe.
  FrameOutcome refuseFrame(int64_t lostBefore, bool shared);
  bool keyframeOnItsWay() const;
  // Whether this loss asks for a keyframe now (and notes that it did).
  bool askForKeyframe();
  NowNs clock_;

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  OneShotEvent finished_;
  OneShotEvent drained_;

  // Guarded by mutex_.
  std::deque<Entry> pending_;
  std::vector<SharedPacket> interleave_;
  int64_t frameCount_ = 0;
  int64_t audioCount_ = 0;
  int64_t audioDropped_ = 0;
  int64_t controlCount_ = 0;
  int64_t interleaveDropped_ = 0;
  bool overflowed_ = false;
  bool closed_ = false;
  bool byeQueued_ = false;  // closed by closeSending: the last packet is a Bye
  bool sendFailed_ = false;
  bool awaitingKeyframe_ = true;
  bool recovering_ = false;  // awaiting a keyframe because frames were lost: refusals count
  int64_t dropped_ = 0;
  bool fdOpen_ = true;
  bool versionJudged_ = false;
  bool versionRefused_ = false;
  Snapshot wishes_;  // what the client asked for, and its lane
  std::string deviceName_;
  std::optional<PeerVersion> peerVersion_;
  uint64_t joined_ = 0;
  uint64_t linkRate_ = 0;
  int64_t lostUntold_ = 0;        // dropped by the writer, not yet in a FrameOutcome
  bool keyframeInWriter_ = false;  // taken by the writer, not yet sent
  uint64_t keyframeLandsNs_ = 0;
  // A client that keeps losing frames asks for keyframes less and less
  // often, down to one each kMaxLossAskNs: its own link is too slow for the
  // stream, and each keyframe it forces costs every other client too.
  uint64_t lossAskedNs_ = 0;
  uint64_t lossAskNs_ = kMinLossAskNs;
  int64_t quickAsks_ = 0;  // asks in a row, each soon after the one before
};

}  // namespace lumenrail
