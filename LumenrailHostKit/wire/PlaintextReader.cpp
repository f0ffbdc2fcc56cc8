/*
 * Serves exact-length reads of a session's input. On a plain link they come straight from the
 * socket; on a sealed link they come from plain_, a buffer of opened plaintext that receive()
 * fills one recv at a time through the opener. Reads advance pos_ rather than erasing, and
 * receive() drops consumed bytes only just before it appends. awaitFirstRecord() drives receive()
 * under poll until a record opens, and keeps a digest of it for the server's replay check.
 */
#include "wire/PlaintextReader.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/Socket.hpp"
#include "secure/WifiRecordOpener.hpp"
#include "wire/ClientSession.hpp"

namespace lumenrail {

PlaintextReader::PlaintextReader(int fd, WifiRecordOpener* opener, Rejected rejected)
    : fd_(fd), opener_(opener), rejected_(std::move(rejected)) {
  // Only a sealed link reads into raw_, so only then is it sized, once, to one session receive
  // buffer.
  if (opener_) raw_.resize(ClientSession::kReceiveBytes);
}

bool PlaintextReader::readFully(uint8_t* out, size_t n) {
  if (!opener_) return n == 0 || Socket::recvAll(fd_, out, n);
  while (plain_.size() - pos_ < n) {
    if (!receive()) return false;
  }
  std::copy_n(plain_.begin() + static_cast<ptrdiff_t>(pos_), n, out);
  pos_ += n;
  if (pos_ == plain_.size()) {
    plain_.clear();
    pos_ = 0;
  }
  return true;
}

bool PlaintextReader::awaitFirstRecord(uint64_t deadlineNs, const NowNs& clock, uint64_t sliceNs,
                                       const std::function<bool()>& stopped, bool& timedOut) {
  while (opener_->recordsOpened() == 0) {
    const uint64_t now = clock();
    if (now >= deadlineNs) {
      timedOut = true;
      return false;
    }
    if (stopped()) return false;
    pollfd p{fd_, POLLIN, 0};
    const uint64_t slice = std::min<uint64_t>(deadlineNs - now, sliceNs);
    // Rounds up to whole milliseconds: 1 ns left still polls 1 ms rather than 0, which would spin.
    const int ready = ::poll(&p, 1, static_cast<int>((slice + kNsPerMs - 1) / kNsPerMs));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && !receive()) return false;
  }
  // If the recv that opened the first record also opened a second, no digest is kept, because the
  // bytes from pos_ would span both.
  if (opener_->recordsOpened() == 1) firstRecord_ = Crypto::sha256(ByteView(plain_).subspan(pos_));
  return true;
}

bool PlaintextReader::receive() {
  const ssize_t got = Socket::recvSome(fd_, raw_.data(), raw_.size());
  if (got <= 0) return false;
  Bytes opened;
  try {
    opened = opener_->push(ByteView(raw_.data(), static_cast<size_t>(got)));
  } catch (const std::exception& e) {
    rejected_("encrypted record rejected (" + std::string(e.what()) + ") — dropping client " +
                  fdTag(fd_),
              opener_->recordsOpened() == 0);
    return false;
  }
  if (pos_ > 0) {
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  plain_.insert(plain_.end(), opened.begin(), opened.end());
  return true;
}

}  // namespace lumenrail
