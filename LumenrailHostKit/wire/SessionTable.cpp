/*
 * Keeps one record per session, keyed by its ClientSession address under mutex_. admit() either
 * puts a link that must prove itself into LinkAdmission with a ticket, or gives it a counted slot
 * in the cable or network pool at once. proven() moves a proven link into a network slot and, when
 * the house is full, may end the oldest of the largest group of sessions that began with the same
 * first record. Lines before a session exists are rate-limited under linesMutex_. A session passes
 * through admit(), started(), releaseSocket(), proven() and finally forget().
 */
#include "wire/SessionTable.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "platform/Socket.hpp"
#include "wire/ClientConn.hpp"
#include "wire/ClientSession.hpp"

namespace lumenrail {

namespace {
// How long a newcomer waits for the links still being read, looking again at least this often.
constexpr uint64_t kUnreadWaitNs = 250 * kNsPerMs;
// A waiting newcomer sleeps in pieces of at most 10 ms, so within the 250 ms it looks again about
// 25 times unless woken sooner.
constexpr uint64_t kUnreadLookNs = 10 * kNsPerMs;
}  // namespace

// LinkAdmission gets the total and per-address caps on unauthenticated links; the line budget gets
// its lines per window.
SessionTable::SessionTable(Limits limits, Env env)
    : limits_(limits),
      env_(std::move(env)),
      admission_({limits_.maxUnauthenticated, limits_.maxUnauthenticatedPerAddress}),
      preSessionLines_(limits_.preSessionLinesPerWindow, limits_.preSessionWindowNs) {}

// When the budget is spent, env_.untoldLater() is told instead of logging, and the dropped line
// stays counted in preSessionLines_.
void SessionTable::preSessionEvent(const std::string& line) {
  int64_t untold = 0;
  bool logged;
  {
    std::lock_guard lock(linesMutex_);
    logged = preSessionLines_.take(env_.nowNs(), untold);
  }
  if (!logged) {
    env_.untoldLater();
    return;
  }
  // The count of lines held back since the last logged one goes out just before this line.
  if (untold > 0) env_.say(untoldLine(untold));
  env_.say(line);
}

std::string SessionTable::untoldLine(int64_t lines) {
  return std::to_string(lines) + " line(s) about connections not yet served not logged";
}

// Only the first caller since the last takeUntold() gets true, so one report of dropped lines is
// due at a time.
bool SessionTable::markUntoldDue() {
  std::lock_guard lock(linesMutex_);
  return !std::exchange(untoldDue_, true);
}

int64_t SessionTable::takeUntold() {
  std::lock_guard lock(linesMutex_);
  untoldDue_ = false;
  return preSessionLines_.takeDropped();
}

bool SessionTable::admit(const std::shared_ptr<ClientSession>& session, bool mustProve) {
  const int fd = session->fd();
  Record record;
  record.session = session;
  // While heldFd is set, the session's own thread owns the socket; evict and shutHeldSockets()
  // shut it directly.
  record.heldFd = fd;
  if (mustProve) {
    const uint32_t address = session->address();
    // The callback holds the session weakly, so a session already gone yields -1 and no line.
    std::weak_ptr<ClientSession> weakSession = session;
    // Runs on this thread, inside this call: the server is there.
    auto evict = [this, weakSession]() -> int {
      const auto s = weakSession.lock();
      if (!s) return -1;
      std::shared_ptr<ClientConn> conn;
      {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(s.get());
        if (it == sessions_.end()) return -1;
        if (const int held = it->second.heldFd; held >= 0) {
          it->second.agedOut = true;
          ::shutdown(held, SHUT_RDWR);  // its thread sees the end and closes it
          return held;
        }
        conn = it->second.conn.lock();  // a key-only link waiting for its first record
      }
      if (!conn || !conn->shutdownIfOpen(SHUT_RDWR)) return -1;
      return conn->fd;
    };
    auto admitted = admission_.admit(address, session->arrivedNs(), evict);
    // Links not yet read may not give way, and their threads read them in a
    // moment: the newcomer waits for that (the accept thread's own wait, in
    // real time) rather than being refused, and nothing else is accepted
    // meanwhile, so a crowd cannot churn the house faster than its links are read.
    const uint64_t waitEnd = uptimeNs() + kUnreadWaitNs;
    // Retries only while no ticket was given and admission reports links still unread, bounded by
    // 250 ms of real uptime. The first try uses the session's arrival time, retries use
    // env_.nowNs().
    for (uint64_t now = uptimeNs(); !admitted.ticket && admitted.unread && now < waitEnd; now = uptimeNs()) {
      admission_.awaitLook(std::min(waitEnd - now, kUnreadLookNs));
      admitted = admission_.admit(address, env_.nowNs(), evict);
    }
    if (!admitted.ticket) {
      using Refusal = LinkAdmission::Refusal;
      switch (admitted.refusal) {
        case Refusal::addressTooFast:
          preSessionEvent("connections from " + Socket::ipv4Text(address) +
                          " come faster than they prove themselves — refused " + fdTag(fd));
          break;
        case Refusal::houseTooFast:
          preSessionEvent("connections not yet authenticated come faster than they prove themselves — refused " +
                          fdTag(fd));
          break;
        default:
          preSessionEvent(std::to_string(admission_.unproven()) +
                          " connection(s) not yet authenticated hold every place — refused " + fdTag(fd));
          break;
      }
      return false;
    }
    // The victim is shut only after this newcomer holds a ticket. For example, an idle time of
    // 1500000000 ns is logged as 1500 ms.
    if (admitted.victim) {
      const int gone = admitted.victim();
      if (gone >= 0) {
        preSessionEvent("connection " + fdTag(gone) + " made no progress for " +
                        std::to_string(admitted.victimIdleNs / kNsPerMs) + " ms — closed for a newcomer " +
                        fdTag(fd));
      }
    }
    // The record enters the table only once admitted, so a refused link never appears in
    // sessions_.
    record.ticket = admitted.ticket;
    record.unproven = true;
    std::lock_guard lock(mutex_);
    sessions_.emplace(session.get(), std::move(record));
    return true;
  }
  // A session that needn't prove itself counts against maxCableSessions or maxSessions by its
  // link; running keeps the count before the increment for the refusal line.
  int64_t running;
  {
    std::lock_guard lock(mutex_);
    int64_t& count = session->cable() ? cableSessions_ : networkSessions_;
    running = count;
    if (count < (session->cable() ? limits_.maxCableSessions : limits_.maxSessions)) {
      ++count;
      record.counted = true;
      sessions_.emplace(session.get(), std::move(record));
      return true;
    }
  }
  // Every session holds two threads and a socket: their number is bounded
  // whatever the link, adopted ones too.
  preSessionEvent(std::to_string(running) + " session(s) running — refused " + fdTag(fd));
  return false;
}

// A session not in the table gets an empty Ticket.
LinkAdmission::Ticket SessionTable::ticketOf(const ClientSession& session) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(&session);
  return it == sessions_.end() ? LinkAdmission::Ticket{} : it->second.ticket;
}

void SessionTable::caughtUp(const ClientSession& session) { admission_.looked(ticketOf(session)); }

void SessionTable::progressed(const ClientSession& session) { admission_.progress(ticketOf(session), env_.nowNs()); }

void SessionTable::waitsForOwner(const ClientSession& session, bool waits) {
  admission_.hold(ticketOf(session), waits);
}

// True only when evict shut this session's held socket for a newcomer.
bool SessionTable::agedOut(const ClientSession& session) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(&session);
  return it != sessions_.end() && it->second.agedOut;
}

// From here neither evict nor shutHeldSockets() shuts the descriptor directly; evict reaches it
// only through the weak conn, and a null conn leaves nothing to shut.
void SessionTable::releaseSocket(const ClientSession& session, const std::shared_ptr<ClientConn>& conn) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(&session);
  if (it == sessions_.end()) return;
  it->second.heldFd = -1;
  it->second.conn = conn;
}

// The unproven flag makes this run once: later calls return early. A proven link reports its proof
// to admission before its ticket is released.
void SessionTable::leaveUnproven(const ClientSession& session, bool proven) {
  LinkAdmission::Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(&session);
    if (it == sessions_.end() || !it->second.unproven) return;
    it->second.unproven = false;
    ticket = it->second.ticket;
  }
  if (proven) admission_.proven(ticket, env_.nowNs());
  admission_.release(ticket);
}

SessionAdmission::Standing SessionTable::proven(const ClientSession& session,
                                         const std::optional<Crypto::Sha256Digest>& firstRecord) {
  const int fd = session.fd();
  leaveUnproven(session, true);
  std::shared_ptr<ClientConn> victimConn;
  int victimFd = -1;
  int64_t running;
  bool taken = false;
  bool replay = false;
  {
    std::lock_guard lock(mutex_);
    const auto self = sessions_.find(&session);
    if (self == sessions_.end()) return Standing::refused;
    // A session counted at admit() already holds its slot.
    if (self->second.counted) return Standing::admitted;
    running = networkSessions_;
    // Example with maxSessions 3: counted sessions began with A, A and B, and the newcomer with A,
    // so A counts 3. The older A session loses its slot and its socket, the newcomer takes the
    // slot, and since another A is still counted it stands as a replay. If every count stays below
    // 2, nobody is ended and the newcomer is refused. Sessions with no first record are never
    // counted in alike.
    if (networkSessions_ >= limits_.maxSessions) {
      // A recorded first record replayed opens like the genuine one, so a
      // full house gives way where many sessions began alike: the oldest of
      // the largest such group ends for the newcomer.
      std::map<Crypto::Sha256Digest, int64_t> alike;
      if (firstRecord) alike[*firstRecord] = 1;
      for (const auto& [key, s] : sessions_) {
        if (s.counted && s.firstRecord) ++alike[*s.firstRecord];
      }
      const auto largest =
          std::max_element(alike.begin(), alike.end(), [](auto& a, auto& b) { return a.second < b.second; });
      Record* victim = nullptr;
      if (largest != alike.end() && largest->second >= 2) {
        for (auto& [key, s] : sessions_) {
          if (s.counted && s.firstRecord == largest->first &&
              (!victim || s.session->arrivedNs() < victim->session->arrivedNs())) {
            victim = &s;
          }
        }
      }
      if (victim) {
        // Dropping counted here keeps forget() from giving the same slot back twice.
        victim->counted = false;
        --networkSessions_;
        victimConn = victim->conn.lock();
        if (!victimConn && victim->heldFd >= 0) {
          victimFd = victim->heldFd;
          ::shutdown(victimFd, SHUT_RDWR);
        }
      }
    }
    if (networkSessions_ < limits_.maxSessions) {
      ++networkSessions_;
      self->second.counted = true;
      self->second.firstRecord = firstRecord;
      taken = true;
      // Checked after this session took its slot, comparing only the other counted sessions.
      replay = firstRecord && std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& s) {
                 return s.first != &session && s.second.counted && s.second.firstRecord == firstRecord;
               });
    }
  }
  // The victim's ClientConn is shut after mutex_ is let go; a socket the victim still held was
  // shut under the lock.
  if (victimConn) {
    victimFd = victimConn->fd;
    victimConn->shutdownIfOpen(SHUT_RDWR);
  }
  if (victimFd >= 0) {
    preSessionEvent("session " + fdTag(victimFd) + " began with the same sealed record as others — ended for a newcomer");
  }
  if (taken) return replay ? Standing::replay : Standing::admitted;
  // running is the count seen before any eviction.
  preSessionEvent(std::to_string(running) + " session(s) running — refused " + fdTag(fd));
  return Standing::refused;
}

// Records the session's thread, so shutHeldSockets() and othersRunning() skip the session whose
// thread is calling.
void SessionTable::started(const ClientSession& session) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(&session); it != sessions_.end()) it->second.thread = std::this_thread::get_id();
}

// Shuts only sockets still held by their sessions; those handed to a ClientConn are not reached
// here.
void SessionTable::shutHeldSockets() {
  std::lock_guard lock(mutex_);
  for (auto& [key, s] : sessions_) {
    if (s.heldFd >= 0 && s.thread != std::this_thread::get_id()) ::shutdown(s.heldFd, SHUT_RDWR);
  }
}

std::vector<std::shared_ptr<ClientSession>> SessionTable::othersRunning() {
  std::vector<std::shared_ptr<ClientSession>> running;
  std::lock_guard lock(mutex_);
  for (auto& [key, s] : sessions_) {
    // A callback of a session may itself stop the server; it cannot wait for itself.
    if (s.thread != std::this_thread::get_id()) running.push_back(s.session);
  }
  return running;
}

std::shared_ptr<ClientConn> SessionTable::connOf(const ClientSession& session) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(&session);
  return it == sessions_.end() ? nullptr : it->second.conn.lock();
}

// Releases any admission ticket first, then removes the record, giving back a pool slot only if
// the record still counts one.
void SessionTable::forget(const std::shared_ptr<ClientSession>& session) {
  leaveUnproven(*session);
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session.get());
  if (it == sessions_.end()) return;
  if (it->second.counted) --(session->cable() ? cableSessions_ : networkSessions_);
  sessions_.erase(it);
}

}  // namespace lumenrail
