/*
 * Forwards Ethernet frames between two packet sockets on one background thread, shaping each
 * direction on its own. The constructor starts run(), which sleeps in ppoll until a socket is
 * readable, the earliest held frame falls due, or the destructor writes the eventfd. It then
 * drains every readable socket into that way's deque, stamping each frame with a due time, and
 * sends every frame whose time has passed. Before a frame is held, fillChecksum completes its
 * transport checksum so the far end accepts it.
 */
#include "support/DelayLine.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace lumenrail::test {

namespace {

uint64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ULL + uint64_t(ts.tv_nsec);
}

// The ends hand their frames over with the TCP or UDP checksum left for a
// NIC to fill in (veth offloads it); a frame that leaves through a raw socket
// must carry it whole, or the far end drops it.
void fillChecksum(uint8_t* frame, size_t size) {
  constexpr size_t kEth = 14;
  if (size < kEth + 20 || frame[12] != 0x08 || frame[13] != 0x00) return;  // IPv4 only
  uint8_t* ip = frame + kEth;
  // The low nibble counts 32-bit words, so a first byte of 0x45 gives a 20-byte header.
  const size_t ipHeader = size_t(ip[0] & 0x0f) * 4;
  const size_t total = (size_t(ip[2]) << 8) | ip[3];
  const uint8_t protocol = ip[9];
  // This skips both first fragments (more-fragments bit set) and later ones (nonzero offset),
  // because a fragment's checksum covers bytes that are not in this frame; the mask leaves out the
  // don't-fragment bit.
  const bool fragment = ((ip[6] & 0x3f) | ip[7]) != 0;
  // Rejecting a total length larger than the frame keeps the sum from reading past the buffer.
  if (fragment || ipHeader < 20 || total > size - kEth || total < ipHeader) return;
  const size_t length = total - ipHeader;
  size_t at;
  if (protocol == 6 && length >= 20) {
    at = 16;
  } else if (protocol == 17 && length >= 8) {
    at = 6;
  } else {
    return;
  }
  uint8_t* segment = ip + ipHeader;
  // The field must be zero while summing, or its old contents would count in the new sum.
  segment[at] = segment[at + 1] = 0;
  uint64_t sum = 0;
  const auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  };
  add(ip + 12, 8);  // the pseudo-header: addresses, protocol, length
  sum += protocol + length;
  add(segment, length);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t folded = static_cast<uint16_t>(~sum);
  // In UDP an all-zero field means no checksum was sent, so a computed zero goes out as its
  // ones'-complement equal, 0xffff.
  if (protocol == 17 && folded == 0) folded = 0xffff;
  segment[at] = static_cast<uint8_t>(folded >> 8);
  segment[at + 1] = static_cast<uint8_t>(folded);
}

}  // namespace

DelayLine::DelayLine(int socketA, int socketB, const Shape& shape)
    : ways_{{socketA, socketB, {}}, {socketB, socketA, {}}}, shape_(shape) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

DelayLine::~DelayLine() {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
  for (const Way& way : ways_) ::close(way.from);
}

void DelayLine::run() {
  std::mt19937_64 random(0x6c756d656eULL);  // the same shape every run
  std::uniform_int_distribution<int64_t> jitter(-shape_.jitterUs, shape_.jitterUs);
  std::uniform_real_distribution<double> chance(0.0, 100.0);
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    // Sleep until a frame is due, or one comes, or the end.
    const uint64_t now = nowNs();
    // -1 means nothing is held, which makes ppoll wait with no timeout.
    int64_t waitNs = -1;
    for (const Way& way : ways_) {
      if (way.held.empty()) continue;
      // Only each way's front needs checking, since no frame is due before the one ahead of it.
      const int64_t left = way.held.front().dueNs > now ? int64_t(way.held.front().dueNs - now) : 0;
      if (waitNs < 0 || left < waitNs) waitNs = left;
    }
    pollfd fds[3] = {{ways_[0].from, POLLIN, 0}, {ways_[1].from, POLLIN, 0}, {wake_, POLLIN, 0}};
    timespec timeout{waitNs / 1'000'000'000, waitNs % 1'000'000'000};
    if (::ppoll(fds, 3, waitNs < 0 ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) return;
    if (fds[2].revents & POLLIN) return;
    for (int i = 0; i < 2; ++i) {
      Way& way = ways_[i];
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = ::recv(way.from, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        if (shape_.lossPercent > 0 && chance(random) < shape_.lossPercent) continue;
        fillChecksum(buffer.data(), size_t(n));
        // Jitter can push the delay below zero, which is clamped: 1000 us with jitter of 3000 us
        // sends some frames at once.
        const int64_t delay = std::max<int64_t>(0, shape_.delayUs + jitter(random)) * 1000;
        // A frame due 25 ms from now, followed 1 ms later by one that draws 15 ms, makes the
        // second wait the same 25 ms instead of overtaking.
        const uint64_t due = std::max(way.lastDueNs, nowNs() + uint64_t(delay));
        way.lastDueNs = due;
        way.held.push_back({due, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
      }
    }
    // Time is read again because draining may take a while; frames that fell due meanwhile go out
    // in this pass.
    const uint64_t sendAt = nowNs();
    for (Way& way : ways_) {
      while (!way.held.empty() && way.held.front().dueNs <= sendAt) {
        const auto& frame = way.held.front().frame;
        (void)::send(way.to, frame.data(), frame.size(), MSG_DONTWAIT);  // a full device drops it, as a radio would
        way.held.pop_front();
      }
    }
  }
}

}  // namespace lumenrail::test
