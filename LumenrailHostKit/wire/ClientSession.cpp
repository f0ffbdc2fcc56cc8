#include "wire/ClientSession.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "platform/AwdlStatus.hpp"
#include "platform/Socket.hpp"
#include "secure/WifiKeySchedule.hpp"
#include "secure/WifiRecordOpener.hpp"
#include "secure/WifiRecordSealer.hpp"
#include "wire/ClientWishes.hpp"
#include "wire/PlaintextReader.hpp"

namespace lumenrail {

namespace {
bool isRetry(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }
}  // namespace

ClientSession::ClientSession(SessionHost host, Setup setup)
    : host_(host),
      fd_(setup.fd),
      address_(setup.address),
      psk_(std::move(setup.psk)),
      prologue_(setup.prologue),
      cable_(setup.cable),
      onClose_(std::move(setup.onClose)),
      nowNs_(std::move(setup.nowNs)),
      firstRecordTimeoutNs_(setup.firstRecordTimeoutNs),
      stallProbe_(std::move(setup.stallProbe)),
      arrivedNs_(nowNs_()) {}

ClientSession::~ClientSession() = default;

void ClientSession::end() {
  if (onClose_) {
    try {
      onClose_();
    } catch (...) {
      // The owner's close hook failed; the session is over either way.
    }
  }
  done_.signal();
}

void ClientSession::closeUnregistered() {
  host_.admission.releaseSocket(*this, nullptr);
  ::close(fd_);
}

void ClientSession::reach(Stage next) {
  assert(next > stage_.load() && "a session's stages only go forward");
  stage_ = next;
}

void ClientSession::run() {
  // A link that is not sniffed is read from now on: it may give way.
  if (!prologue_) host_.admission.caughtUp(*this);
  if (!sniff()) return;
  if (security_ == Security::paired) {
    if (!provePaired()) return;
  } else if (security_ == Security::sealed) {
    sealWithKey();
  } else {
    reach(Stage::proven);  // a plain link needs no proof: its place was taken at admission
  }
  // A client never sends more than its largest packet, sealed: that is all
  // the room a link gets, before its first record and after.
  if (opener_) opener_->limitRecordLength(kMaxClientRecordLength);
  serve();
}

// ---- admitted → sniffed ------------------------------------------------------

bool ClientSession::sniff() {
  security_ = psk_ ? Security::sealed : Security::plain;
  if (prologue_) {
    using Sniff = PairingPrologue::Sniff;
    // A link gives way only once its thread has read all that had come: a
    // device that sent its handshake at once is not closed before it is read.
    const auto caughtUp = [this] { host_.admission.caughtUp(*this); };
    const Sniff sniff = PairingPrologue::sniff(fd_, arrivedNs_, nowNs_, caughtUp);
    if (sniff != Sniff::prelude) caughtUp();  // what follows reads it at once
    if (!host_.registry.accepting()) {
      closeUnregistered();  // stop() shut the socket: nothing was served
      return false;
    }
    if (sniff == Sniff::prelude) {
      security_ = Security::paired;
    } else if (sniff == Sniff::closed) {
      // Refused whatever else is configured: a peer that is gone needs no link.
      // One shut for a newcomer was told as that.
      if (!host_.admission.agedOut(*this)) {
        host_.lines.preSessionEvent("probe connection closed without sending " + fdTag(fd_) +
                              " — reachability check, nothing served");
      }
      closeUnregistered();
      return false;
    } else if (!psk_) {
      host_.lines.preSessionEvent("unpaired client refused " + fdTag(fd_) +
                            (sniff == Sniff::otherBytes
                                 ? " — --pair requires the pairing handshake"
                                 : " — connected but sent no pairing handshake; --pair requires it"));
      closeUnregistered();
      return false;
    } else if (sniff == Sniff::otherBytes) {
      // A link that has sent its first bytes came further than a silent one.
      host_.admission.progressed(*this);
    }
  }
  reach(Stage::sniffed);
  return true;
}

// ---- sniffed → proven ----------------------------------------------------------

bool ClientSession::provePaired() {
  PairingPrologue::Link link;
  link.address = address_;
  link.arrivedNs = arrivedNs_;
  link.progressed = [this] { host_.admission.progressed(*this); };
  link.waitsForOwner = [this](bool waits) { host_.admission.waitsForOwner(*this, waits); };
  link.caughtUp = [this] { host_.admission.caughtUp(*this); };
  auto paired = prologue_->run(fd_, link);
  if (!paired) {
    host_.lines.preSessionEvent("pairing prologue failed — dropping client " + fdTag(fd_));
    closeUnregistered();
    return false;
  }
  if (host_.admission.proven(*this, std::nullopt) == SessionAdmission::Standing::refused) {
    closeUnregistered();
    return false;
  }
  reach(Stage::proven);
  const auto keys =
      WifiKeySchedule::derive(paired->root, WifiKeySchedule::Role::host, WifiKeySchedule::Flavor::paired);
  sealer_ = std::make_unique<WifiRecordSealer>(keys.sendKey);
  opener_ = std::make_unique<WifiRecordOpener>(keys.recvKey);
  tag_ = " [paired]";
  fingerprint_ = std::move(paired->fingerprint);
  SessionStream::Greeting sent;
  if (!greetPaired(sent)) {
    host_.lines.preSessionEvent("pairing check closed " + fdTag(fd_) + " — no session, nothing served");
    closeUnregistered();
    return false;
  }
  greeted_ = std::move(sent);
  return true;
}

bool ClientSession::greetPaired(SessionStream::Greeting& sent) {
  sent = host_.stream.greeting();
  if (!sendPacket(sent.hello, sealer_.get())) return false;
  if (sent.version && !sendPacket(*sent.version, sealer_.get())) return false;

  // A client that only wanted to pair leaves now; one that stays sends soon
  // or is served after 2 s anyway.
  Socket::setReceiveTimeoutMs(fd_, kGreetingCheckMs);
  bool stays = true;
  for (int tries = 0; tries < kGreetingChecks && host_.registry.accepting(); ++tries) {
    uint8_t byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
    if (n > 0) break;
    if (n < 0 && isRetry(errno)) continue;
    stays = false;  // closed, or another error
    break;
  }
  Socket::setReceiveTimeoutMs(fd_, 0);
  return stays && host_.registry.accepting();
}

void ClientSession::sealWithKey() {
  const auto keys = WifiKeySchedule::derive(*psk_, WifiKeySchedule::Role::host, WifiKeySchedule::Flavor::qrPsk);
  sealer_ = std::make_unique<WifiRecordSealer>(keys.sendKey);
  opener_ = std::make_unique<WifiRecordOpener>(keys.recvKey);
  tag_ = " [encrypted]";
}

// ---- (proven) → serving → closing ------------------------------------------------

void ClientSession::serve() {
  // A key-only link is announced once its first record opens: before, it may
  // be anyone, and anyone's links must not fill the log.
  const bool announceLater = opener_ && !greeted_;
  if (!announceLater) host_.lines.event("client connected " + fdTag(fd_) + tag_);

  // One rule for "over the network" everywhere (panel, notice, log, AWDL):
  // a network peer address on a link that is not a cable. A loopback peer is
  // this machine (a local client or a USB forward), never Wi-Fi.
  const bool overNetwork = !cable_ && AwdlStatus::isNetworkPeer(fd_);
  auto conn = std::make_shared<ClientConn>(fd_, kMaxFrames, overNetwork, nowNs_, fingerprint_, cable_);
  host_.admission.releaseSocket(*this, conn);  // from here the ClientConn owns the socket
  if (conn->overNetwork && AwdlStatus::isActive(std::string("awdl0"))) {
    host_.lines.event("AWDL (AirDrop/Handoff) is on — this Wi-Fi client may stutter " + fdTag(fd_));
  }

  NamedThread writer;
  if (!startWriter(conn, writer)) return;
  // The writer reaches the host: it ends before this thread lets go of the
  // host, however serving ends.
  struct WriterEnds {
    ClientConn& conn;
    NamedThread& writer;
    ~WriterEnds() {
      if (!writer.joinable()) return;
      conn.close();
      endWriter(conn, writer);
    }
  } writerEnds{*conn, writer};

  queueGreeting(*conn);
  PlaintextReader reader(fd_, opener_.get(), [this](const std::string& line, bool beforeFirstRecord) {
    // Before a record has opened, anyone can send junk.
    beforeFirstRecord ? host_.lines.preSessionEvent(line) : host_.lines.event(line);
  });
  // stop() has already said goodbye to every registered client; a session
  // that got this far too late ends without registering or calling back.
  if (!admitSealed(reader) || !host_.registry.enter(conn)) {
    conn->close();
    endWriter(*conn, writer);
    conn->closeSocket();
    return;
  }
  reach(Stage::serving);
  if (announceLater) clientEvent(*conn, "client connected " + fdTag(fd_) + tag_);
  // A callback that throws ends this session only: the teardown below runs
  // as for a client that left.
  host_.lines.guarded("session", fd_, [&] {
    host_.registry.welcome(conn);
    readLoop(conn, reader);
  });
  close(conn, writer);
}

bool ClientSession::startWriter(const std::shared_ptr<ClientConn>& conn, NamedThread& writer) {
  try {
    // The writer holds the session (its sealer).
    writer = host_.registry.startThread("lumenrail-wire-write",
                                        [self = shared_from_this(), conn] { self->writeLoop(conn); });
    return true;
  } catch (const std::exception& e) {
    // Not registered yet: no callback has fired, so none is owed.
    host_.lines.event("could not start the write thread (" + std::string(e.what()) + ") — connection closed " +
                      fdTag(fd_));
    conn->closeSocket();
    return false;
  }
}

void ClientSession::queueGreeting(ClientConn& conn) {
  if (!greeted_) {
    host_.stream.queueHelloAndVersion(conn);
    return;
  }
  // The paired greeting sent them already: again only what changed since.
  auto now = host_.stream.greeting();
  const bool helloQueued = now.hello != greeted_->hello;
  if (helloQueued) conn.enqueueControl(sharePacket(std::move(now.hello)));
  if (now.version && (helloQueued || now.version != greeted_->version)) {
    conn.enqueueControl(sharePacket(std::move(*now.version)));
  }
}

// A key-only link is a client once its first record opens: before that it
// may be anyone, and anyone must not count, reset zoom or cost keyframes.
// It has its Hello (sealed, useless without the key) so a client that waits
// for it before sending can start.
bool ClientSession::admitSealed(PlaintextReader& reader) {
  if (stage() == Stage::proven) return true;
  std::optional<Crypto::Sha256Digest> firstRecord;
  if (!awaitFirstRecord(reader, firstRecord)) return false;
  const auto standing = host_.admission.proven(*this, firstRecord);
  if (standing == SessionAdmission::Standing::refused) return false;
  replayed_ = standing == SessionAdmission::Standing::replay;
  reach(Stage::proven);
  return true;
}

void ClientSession::endWriter(ClientConn& conn, NamedThread& writer) {
  if (!conn.finished().waitFor(kWriterGraceNs)) {
    conn.shutdownIfOpen(SHUT_RDWR);  // the writer is stuck in a send
    conn.finished().wait();
  }
  writer.join();
}

void ClientSession::close(const std::shared_ptr<ClientConn>& conn, NamedThread& writer) {
  reach(Stage::closing);
  host_.registry.leave(conn);
  if (host_.registry.stopped()) {
    conn->closeSending(sharePacket(Wire::bye()));  // no-op when stop() queued it first
  } else {
    conn->close();
  }
  endWriter(*conn, writer);
  const auto counts = conn->counts();
  if (clientLines_.dropped() > 0) {
    host_.lines.event(std::to_string(clientLines_.dropped()) + " line(s) caused by client " + fdTag(fd_) +
                      " not logged");
  }
  if (counts.overflowed) {
    host_.lines.event("client " + fdTag(fd_) + " read nothing while " + std::to_string(ClientConn::kMaxControl) +
                " control packets waited — session ended");
  }
  if (counts.dropped >= 1) {
    host_.lines.event("client " + fdTag(fd_) + " dropped " + std::to_string(counts.dropped) +
                " frame(s) under backpressure");
  }
  const std::string gone = "client disconnected " + fdTag(fd_);
  if (replayed_) {
    host_.lines.preSessionEvent(gone);
  } else {
    host_.lines.event(gone);
  }
  // The owner hears of the departure while the descriptor is still ours, so a
  // new client cannot arrive on the same number before it has been handled.
  conn->shutdownIfOpen(SHUT_RDWR);
  if (const auto& disconnected = host_.lines.hooks().onClientDisconnected) {
    host_.lines.guarded("onClientDisconnected", fd_, [&] { disconnected(fd_); });
  }
  conn->closeSocket();
}

void ClientSession::clientEvent(ClientConn& conn, const std::string& line) {
  if (replayed_) {
    host_.lines.preSessionEvent(line);
    return;
  }
  int64_t untold = 0;
  if (!clientLines_.take(nowNs_(), untold)) return;
  if (untold > 0) {
    host_.lines.event(std::to_string(untold) + " line(s) caused by client " + fdTag(conn.fd) + " not logged");
  }
  host_.lines.event(line);
}

}  // namespace lumenrail
