#pragma once

// The server's sessions, from the moment a connection is counted until its
// thread ends: which connections it takes on and what a stranger's connection
// may cost. Links that must prove their peer hold a place among the unproven
// (LinkAdmission) until they do; proven, cable and plain ones hold a session
// place, network and cable ones apart. It keeps each session's socket while
// no ClientConn owns it, so stop() or a newcomer never shuts down a closed or
// reused number, and the budget of lines about connections not yet served.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/Crypto.hpp"
#include "wire/LineBudget.hpp"
#include "wire/LinkAdmission.hpp"
#include "wire/SessionHost.hpp"

namespace lumenrail {

class SessionTable final : public SessionAdmission {
 public:
  struct Limits {
    int64_t maxUnauthenticated = 16;
    int64_t maxUnauthenticatedPerAddress = 4;
    int64_t maxSessions = 64;
    int64_t maxCableSessions = 16;
    int64_t preSessionLinesPerWindow = 32;
    uint64_t preSessionWindowNs = 10 * kNsPerSecond;
  };
  struct Env {
    NowNs nowNs = uptimeNs;
    std::function<void(const std::string&)> say;
    // Lines were left out: their count is to be told once the window has passed.
    std::function<void()> untoldLater;
  };

  SessionTable(Limits limits, Env env);
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // A line about a connection not yet served, within the budget.
  void preSessionEvent(const std::string& line);
  // Marks the count of lines left out as due; false when it was already.
  bool markUntoldDue();
  // The lines left out since the last call; the count is no longer due.
  int64_t takeUntold();
  // The line that tells that count.
  static std::string untoldLine(int64_t lines);

  // Counts a new connection: among the unproven when it must prove its peer,
  // else among the sessions. False: refused (the caller closes it).
  bool admit(const std::shared_ptr<ClientSession>& session, bool mustProve);
  // The session's thread runs it: stop() does not wait for it from that thread.
  void started(const ClientSession& session);
  // The session thread has ended: it holds no place any more.
  void forget(const std::shared_ptr<ClientSession>& session);

  // For stop(): the sockets of the sessions still choosing their link are
  // shut down, and the sessions running on other threads than this one.
  void shutHeldSockets();
  std::vector<std::shared_ptr<ClientSession>> othersRunning();
  // The connection record of a registered session, if it has one.
  std::shared_ptr<ClientConn> connOf(const ClientSession& session);

  // SessionAdmission.
  void caughtUp(const ClientSession& session) override;
  void progressed(const ClientSession& session) override;
  void waitsForOwner(const ClientSession& session, bool waits) override;
  bool agedOut(const ClientSession& session) override;
  Standing proven(const ClientSession& session, const std::optional<Crypto::Sha256Digest>& firstRecord) override;
  void releaseSocket(const ClientSession& session, const std::shared_ptr<ClientConn>& conn) override;

 private:
  // What the table keeps of each session; under mutex_.
  struct Record {
    std::shared_ptr<ClientSession> session;
    std::thread::id thread;
    // The socket while the session owns it without a ClientConn (security
    // choice, pairing prologue, paired greeting): released before the
    // session closes it or hands it to the ClientConn.
    int heldFd = -1;
    std::weak_ptr<ClientConn> conn;
    bool counted = false;  // holds one of the session places (network or cable)
    // A key-only link's first record opened alone: replays of it look alike.
    std::optional<Crypto::Sha256Digest> firstRecord;
    // Counted by the admission until the link proves itself, ends or gives way.
    LinkAdmission::Ticket ticket;
    bool unproven = false;
    bool agedOut = false;  // shut for a newcomer
  };

  // Its place among the unproven is given back (any number of times), the
  // address trusted for a while when the link has `proven` its peer.
  void leaveUnproven(const ClientSession& session, bool proven = false);
  LinkAdmission::Ticket ticketOf(const ClientSession& session);

  const Limits limits_;
  const Env env_;
  LinkAdmission admission_;

  std::mutex mutex_;
  std::map<const ClientSession*, Record> sessions_;
  // Sessions holding a place, by kind.
  int64_t networkSessions_ = 0;
  int64_t cableSessions_ = 0;

  std::mutex linesMutex_;
  LineBudget preSessionLines_;
  bool untoldDue_ = false;  // under linesMutex_

  friend class WireServerTestPeer;
};

}  // namespace lumenrail
