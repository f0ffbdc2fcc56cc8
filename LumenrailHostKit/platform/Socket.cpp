/*
 * Thin wrappers over POSIX sockets. Send and receive loops retry EINTR and turn a short or failed
 * call into false; option setters, the IPv4 peer and its dotted text, and the owner of a listening
 * port (read from the /proc/net tables) round it out. readLink takes one TCP_INFO snapshot and
 * adds the send queue figures from SIOCOUTQ and SO_MEMINFO. Failure shows as false, -1 or an empty
 * optional.
 */
#include "platform/Socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // the whole tcp_info: glibc's copy stops short of the delivery rate
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

namespace lumenrail::Socket {

bool sendAll(int fd, ByteView data) { return sendAll(fd, data, 0); }

bool sendAll(int fd, ByteView data, size_t piece) {
  size_t sent = 0;
  while (sent < data.size()) {
    const size_t left = data.size() - sent;
    // With a piece limit each send gets at most that many bytes: 10000 bytes with piece 4096 go as
    // 4096, 4096, 1808.
    const ssize_t n = ::send(fd, data.data() + sent, piece > 0 ? std::min(left, piece) : left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero return for a nonzero length makes no progress, so it ends the loop as a failure
    // instead of spinning.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<uid_t> listenerOwner(uint16_t port) {
  // Lines: "sl local_address rem_address st queues timer retransmits uid ...",
  // the port in hex after the local address's colon; state 0A is LISTEN.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      unsigned local = 0, state = 0;
      unsigned long uid = 0;
      // The format skips "sl:" and the local address hex, reads the port hex after its colon,
      // skips the remote address, reads the state, skips queues, timer and retransmits, then reads
      // the uid; port 8080 appears as 1F90.
      if (std::sscanf(line.c_str(), " %*s %*[0-9A-Fa-f]:%x %*s %x %*s %*s %*s %lu", &local, &state, &uid) == 3 &&
          state == 0x0A && local == port) {
        return static_cast<uid_t>(uid);
      }
    }
  }
  return std::nullopt;
}

std::optional<LinkReading> readLink(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  LinkReading r;
  // Older kernels fill less of the record: what they leave out reads as unknown.
  const auto has = [&](const auto& field) {
    // A field counts as filled only when its last byte lies within the len bytes the kernel
    // reported writing.
    return reinterpret_cast<const char*>(&field) + sizeof field <= reinterpret_cast<const char*>(&info) + len;
  };
  if (has(info.tcpi_delivery_rate)) {
    r.deliveryRateBytesPerSecond = info.tcpi_delivery_rate;
    r.appLimited = info.tcpi_delivery_rate_app_limited;
  }
  if (has(info.tcpi_min_rtt)) r.minRttUs = info.tcpi_min_rtt;
  // rtt, rttvar and snd_mss sit in the early part of tcp_info and are read without the length
  // check.
  r.smoothedRttUs = info.tcpi_rtt;
  r.rttVarianceUs = info.tcpi_rttvar;
  if (has(info.tcpi_sndbuf_limited)) r.sndbufLimitedUs = info.tcpi_sndbuf_limited;
  if (has(info.tcpi_delivered)) r.deliveredSegments = info.tcpi_delivered;
  if (has(info.tcpi_notsent_bytes)) r.unsentBytes = info.tcpi_notsent_bytes;
  r.segmentBytes = info.tcpi_snd_mss;
  int queued = 0;
  // SIOCOUTQ reports bytes sent but unacknowledged plus bytes not yet sent; on failure queuedBytes
  // stays 0.
  if (::ioctl(fd, SIOCOUTQ, &queued) == 0) r.queuedBytes = queued;
  uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t memoryLen = sizeof memory;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &memoryLen) == 0 &&
      memoryLen > SK_MEMINFO_WMEM_QUEUED * sizeof(uint32_t)) {
    r.bufferedBytes = memory[SK_MEMINFO_WMEM_QUEUED];
  }
  return r;
}

ssize_t recvSome(int fd, uint8_t* buffer, size_t size, int flags) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, flags);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool recvAll(int fd, uint8_t* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = recvSome(fd, buffer + got, size - got);
    // 0 means the peer closed before size bytes arrived; what came so far stays in the buffer but
    // the call reports false.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool setIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool setReceiveTimeoutMs(int fd, int64_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  // Splits milliseconds into the timeval: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

std::optional<uint32_t> peerIpv4(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ntohl(peer.sin_addr.s_addr);
}

std::string ipv4Text(uint32_t address) {
  // Back to network order, which inet_ntop expects.
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace lumenrail::Socket

namespace lumenrail {

std::string fdTag(int fd) { return "(fd " + std::to_string(fd) + ")"; }

}  // namespace lumenrail
