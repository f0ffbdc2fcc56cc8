#pragma once

// How much of one client's stream may wait for its link, counted in the
// time the link takes to carry it rather than in bytes: the kernel holds
// about kKernelNs of it plus two round trips (unsent and in flight together)
// and the client's frame queue about kQueueNs, so a picture reaches even a
// slow client a few frame intervals after capture instead of a kernel
// buffer's depth later.
//
// The rate is the largest delivery rate the kernel measured within the last
// several round trips while the stream filled the link, once a second
// reading bears it out (a first one alone counts up to kFirstReadingCeiling),
// and it rises no faster than kRisePerRoundTrip a round trip, on new
// readings above it.
// A quiet stream's readings (application-limited) open nothing: a burst
// after an idle spell passes a token bucket or an access point's buffer at
// many times its rate, and so do a new link's first segments (readings
// before kFirstSegments were delivered wait); they only keep the rate from
// falling below what they saw, unless no reading in the window filled the
// link: then they are all it shows. A reading taken while this host's own
// bound held the stream back measures the bound over the round trip, not the
// link: it may raise the rate, never lower it, or a round trip that jitter
// stretches would shrink the bound reading by reading.
//
// The round trip is the smoothed one with its variation, not the shortest
// (a jittery link's flight would not fit), yet no more than twice the
// shortest plus kRoundTripSlackNs: a router's standing queue lengthens the
// smoothed round trip too, and a bound that grew with it would fill it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/Clock.hpp"

namespace lumenrail {

class LinkBudget final {
 public:
  static constexpr uint64_t kKernelNs = 60 * kNsPerMs;
  static constexpr uint64_t kQueueNs = 150 * kNsPerMs;
  // The largest reading counts this many round trips, within these bounds.
  static constexpr uint64_t kRoundTrips = 10;
  static constexpr uint64_t kMinWindowNs = kNsPerSecond;
  static constexpr uint64_t kMaxWindowNs = 5 * kNsPerSecond;
  static constexpr size_t kMaxSamples = 1024;
  // How long the rate holds with only bound-limited readings; after that
  // their largest is believed (the link may have slowed behind the bound).
  static constexpr uint64_t kHoldNs = 5 * kNsPerSecond;
  static constexpr uint64_t kRoundTripSlackNs = 20 * kNsPerMs;
  static constexpr uint64_t kGrowthRoundTrips = 4;
  static constexpr double kRisePerRoundTrip = 1.25;
  static constexpr uint32_t kFirstSegments = 32;
  static constexpr uint64_t kFirstReadingCeiling = 1'000'000;  // bytes per second
  // A frame that would reach the client later than this after its capture
  // is not sent, unless it is a keyframe or cheap: a frame the link carries
  // within kCheapNs brings the client nearer the present however old it is
  // (the small frames behind a large keyframe), and dropping it would cost a
  // keyframe.
  static constexpr uint64_t kArrivalNs = 400 * kNsPerMs;
  static constexpr uint64_t kCheapNs = 50 * kNsPerMs;
  // A few segments however slow the link; no more than the kernel's usual
  // ceiling however fast.
  static constexpr int64_t kMinKernelBytes = 4 * 1024;
  static constexpr int64_t kMaxKernelBytes = 4 * 1024 * 1024;

  // One reading of the kernel's view of the link.
  struct Reading {
    uint64_t atNs = 0;
    uint64_t rateBytesPerSecond = 0;  // delivery rate; 0: none yet
    bool appLimited = false;          // the stream left the link idle
    bool boundLimited = false;        // the send buffer (this host's bound) held the stream back
    uint32_t minRttUs = 0;
    uint32_t smoothedRttUs = 0;
    uint32_t rttVarianceUs = 0;
    uint32_t delivered = 0;  // segments so far; 0 where the kernel does not count them
  };

  void note(const Reading& reading);
  // Bytes per second the link carries; 0 while unknown.
  uint64_t rate() const { return rate_; }
  // The round trip the bound covers, in nanoseconds.
  uint64_t roundTripNs() const;
  // What the kernel may hold; nothing while the rate is unknown. It covers
  // two round trips besides, so the bound never starves the link itself.
  std::optional<int64_t> kernelBytes() const;
  // How much one send may hand the kernel, so that it overshoots the bound
  // by little (it checks its room only between its own buffers); 0: no limit.
  int64_t sendPieceBytes() const;
  // A frame `ageNs` after capture, of `bytes`, behind `queuedBytes` the
  // kernel holds (unsent and unacknowledged), would arrive too late to be
  // worth its link time.
  bool arrivesLate(uint64_t ageNs, int64_t queuedBytes, int64_t bytes) const;

 private:
  enum class Kind { full, bounded, quiet };
  struct Sample {
    uint64_t atNs;
    uint64_t rate;
    Kind kind;
  };
  uint64_t risen(const Reading& r, bool counted, uint64_t target);

  std::deque<Sample> samples_;  // oldest first
  uint64_t rate_ = 0;
  uint64_t lastFreeNs_ = 0;  // the newest reading the bound did not hold back
  uint64_t lastRiseNs_ = 0;
  uint32_t lastDelivered_ = 0;
  uint32_t minRttUs_ = 0;
  uint32_t smoothedRttUs_ = 0;
  uint32_t rttVarianceUs_ = 0;
};

// How long a link of `rateBytesPerSecond` takes to carry `bytes`; 0 while the rate is unknown.
inline uint64_t linkNs(int64_t bytes, uint64_t rateBytesPerSecond) {
  if (rateBytesPerSecond == 0 || bytes <= 0) return 0;
  return static_cast<uint64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(rateBytesPerSecond));
}

}  // namespace lumenrail
