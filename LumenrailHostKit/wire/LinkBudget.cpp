#include "wire/LinkBudget.hpp"

#include <algorithm>
#include <cmath>

namespace lumenrail {

void LinkBudget::note(const Reading& r) {
  if (r.minRttUs > 0) minRttUs_ = r.minRttUs;
  if (r.smoothedRttUs > 0) {
    smoothedRttUs_ = r.smoothedRttUs;
    rttVarianceUs_ = r.rttVarianceUs;
  }
  const uint64_t window = std::clamp<uint64_t>(kRoundTrips * roundTripNs(), kMinWindowNs, kMaxWindowNs);
  while (!samples_.empty() && samples_.front().atNs + window < r.atNs) samples_.pop_front();
  const bool early = r.delivered != 0 && r.delivered < kFirstSegments;
  // The kernel keeps its last sample until an acknowledgement brings news:
  // read again, it is no second reading.
  const bool stale = r.delivered != 0 && r.delivered == lastDelivered_;
  lastDelivered_ = r.delivered;
  const bool counted = r.rateBytesPerSecond > 0 && !early && !stale && !(r.appLimited && r.boundLimited);
  if (counted) {
    // What the kernel flags as application-limited while the bound held the
    // stream back is a burst the bound let through, not a rate.
    const Kind kind = r.boundLimited ? Kind::bounded : r.appLimited ? Kind::quiet : Kind::full;
    samples_.push_back({r.atNs, r.rateBytesPerSecond, kind});
    if (samples_.size() > kMaxSamples) samples_.pop_front();  // a reading per chunk on a fast link
    if (kind == Kind::full) lastFreeNs_ = r.atNs;
  }
  // The second largest of each kind: one reading alone, however large, is
  // no rate (a burst that found the bucket full of tokens).
  struct Seen {
    uint64_t top[2] = {0, 0};
    size_t count = 0;
  } seen[3];
  for (const auto& s : samples_) {
    Seen& k = seen[static_cast<int>(s.kind)];
    ++k.count;
    if (s.rate > k.top[0]) {
      k.top[1] = k.top[0];
      k.top[0] = s.rate;
    } else if (s.rate > k.top[1]) {
      k.top[1] = s.rate;
    }
  }
  const Seen& full = seen[static_cast<int>(Kind::full)];
  const Seen& quiet = seen[static_cast<int>(Kind::quiet)];
  const uint64_t bounded = seen[static_cast<int>(Kind::bounded)].top[1];
  // A quiet reading shows room only where it is no lower than what the bound
  // let through: a stream idle between small frames says nothing of a link
  // that slowed behind the bound.
  if (samples_.size() > 0 && samples_.back().atNs == r.atNs && samples_.back().kind == Kind::quiet &&
      r.rateBytesPerSecond >= bounded) {
    lastFreeNs_ = r.atNs;
  }
  uint64_t next;
  if (full.top[1] > 0) {
    // A stream that mostly leaves the link room fills it only while a loss
    // is recovered, slowly: those few readings do not lower the rate below
    // what its quiet readings saw (which never raise it).
    const uint64_t floor = quiet.count > full.count ? std::min(quiet.top[1], rate_) : 0;
    next = std::max({full.top[1], bounded, floor});
  } else if (full.top[0] > 0 && rate_ == 0) {
    // A first reading alone is believed as far as a slow link goes: it
    // tightens the bound for one at once, and cannot open it for a burst.
    next = std::min(full.top[0], kFirstReadingCeiling);
  } else if (rate_ > 0 && r.atNs < lastFreeNs_ + kHoldNs) {
    // No reading in the window filled the link: the quiet ones are all it
    // shows, and a rate that stayed below them (a new link's slow start
    // measured it) would judge every frame late and keep the stream quiet.
    next = std::max({rate_, bounded, full.count == 0 ? quiet.top[1] : 0});
  } else {
    next = bounded;
  }
  if (rate_ > 0 && next > rate_) next = risen(r, counted, next);
  rate_ = next;
}

// A link that got faster shows it reading after reading while the stream
// fills it; a token bucket full after an idle spell passes a few readings
// at many times its rate, and a bound opened for them fills the router's
// queue for seconds. So the rate grows only on a new reading above it, by
// at most kRisePerRoundTrip a round trip.
uint64_t LinkBudget::risen(const Reading& r, bool counted, uint64_t target) {
  if (!counted || r.rateBytesPerSecond <= rate_) return rate_;
  const double rt = static_cast<double>(std::max<uint64_t>(roundTripNs(), kNsPerMs));
  const double rounds = std::min(1.0, static_cast<double>(r.atNs - std::min(r.atNs, lastRiseNs_)) / rt);
  const auto cap = static_cast<uint64_t>(static_cast<double>(rate_) * std::pow(kRisePerRoundTrip, rounds));
  lastRiseNs_ = r.atNs;
  return std::max(rate_ + 1, std::min({target, cap, r.rateBytesPerSecond}));
}

uint64_t LinkBudget::roundTripNs() const {
  const uint64_t shortest = uint64_t{minRttUs_} * 1000;
  if (smoothedRttUs_ == 0) return shortest;
  const uint64_t smoothed = (uint64_t{smoothedRttUs_} + 2 * uint64_t{rttVarianceUs_}) * 1000;
  return std::max(shortest, std::min(smoothed, 2 * shortest + kRoundTripSlackNs));
}

std::optional<int64_t> LinkBudget::kernelBytes() const {
  const uint64_t r = rate();
  if (r == 0) return std::nullopt;
  const uint64_t rt = roundTripNs();
  // Room for the congestion control to find a faster link: its start grows
  // the flight nearly threefold each round trip, and a bound that stops it
  // short ends that start at the bound's rate.
  const double seconds = static_cast<double>(std::max(kKernelNs + 2 * rt, kGrowthRoundTrips * rt)) / 1e9;
  const double bytes = static_cast<double>(r) * seconds;
  return static_cast<int64_t>(std::clamp(bytes, double(kMinKernelBytes), double(kMaxKernelBytes)));
}

}  // namespace lumenrail

namespace lumenrail {

int64_t LinkBudget::sendPieceBytes() const {
  const auto bytes = kernelBytes();
  if (!bytes) return 0;
  return std::clamp<int64_t>(*bytes / 4, 1024, 64 * 1024);
}

bool LinkBudget::arrivesLate(uint64_t ageNs, int64_t queuedBytes, int64_t bytes) const {
  const uint64_t r = rate();
  if (r == 0 || linkNs(bytes, r) <= kCheapNs) return false;
  return ageNs + linkNs(queuedBytes + bytes, r) > kArrivalNs;
}

}  // namespace lumenrail
