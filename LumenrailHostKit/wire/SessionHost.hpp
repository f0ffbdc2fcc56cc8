#pragma once

// What a connection's session asks of the server that runs it, split by role:
// the lines it logs and the owner's hooks (SessionLines), its place among the
// server's connections while it proves its peer (SessionAdmission), its entry
// in the client table and its leaving (SessionRegistry), and the stream state
// a client is greeted with and changes (SessionStream). SessionHost hands a
// session the four. Each call takes the server locks it needs and lets go of
// them before it returns: a session holds none.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/Crypto.hpp"
#include "platform/NamedThread.hpp"
#include "wire/ServerHooks.hpp"
#include "wire/Wire.hpp"

namespace lumenrail {

class ClientConn;
class ClientSession;
class ClientWishes;

class SessionLines {
 public:
  virtual ~SessionLines() = default;
  virtual void event(const std::string& line) const = 0;
  // A line any stranger can cause before a session exists: within the
  // server's budget for them.
  virtual void preSessionEvent(const std::string& line) = 0;
  virtual const ServerHooks& hooks() const = 0;
  // Runs a call into the owner; true when it returned, false (with a line)
  // when it threw.
  bool guarded(const char* what, int fd, const std::function<void()>& call) const;
};

class SessionAdmission {
 public:
  // Where a link stands once its peer has proven itself. A replay began with
  // the first record another live session began with: its lines share the
  // budget of links not yet served.
  enum class Standing { refused, admitted, replay };

  virtual ~SessionAdmission() = default;
  // All the link sent so far has been read: from now it may give way to a newcomer.
  virtual void caughtUp(const ClientSession& session) = 0;
  // A step of its proof is done: it came further than a link that did none.
  virtual void progressed(const ClientSession& session) = 0;
  // While it waits for the owner's answer it never gives way.
  virtual void waitsForOwner(const ClientSession& session, bool waits) = 0;
  // It gave way to a newcomer: the server shut its socket (and said so).
  virtual bool agedOut(const ClientSession& session) = 0;
  // The pairing prologue is done, or (`firstRecord`) a sealed link's first
  // record opened: it leaves the unproven and takes a session's place.
  virtual Standing proven(const ClientSession& session, const std::optional<Crypto::Sha256Digest>& firstRecord) = 0;
  // The session no longer holds its socket itself: `conn` owns it from now,
  // or (none) the session is about to close it. Until then the server may
  // shut it down (stop(), a newcomer).
  virtual void releaseSocket(const ClientSession& session, const std::shared_ptr<ClientConn>& conn) = 0;
};

class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  virtual bool accepting() const = 0;
  // stop() has said goodbye to the clients and takes no more.
  virtual bool stopped() const = 0;
  // Every thread of the server is made here; throws std::system_error.
  virtual NamedThread startThread(std::string name, std::function<void()> body) = 0;
  // False once stop() has taken the clients: the session ends unregistered.
  virtual bool enter(const std::shared_ptr<ClientConn>& conn) = 0;
  // The registered client is greeted as one: the full frame, its version
  // judge, a keyframe, then the owner and the advisory. A hook's throw comes through.
  virtual void welcome(const std::shared_ptr<ClientConn>& conn) = 0;
  // Out of the table; the merges it was part of and the advisory are told again.
  virtual void leave(const std::shared_ptr<ClientConn>& conn) = 0;
};

class SessionStream {
 public:
  // What a new client gets first: the main lane's Hello and the host's
  // version report (none when the host reports no version).
  struct Greeting {
    Bytes hello;
    std::optional<Bytes> version;
  };

  virtual ~SessionStream() = default;
  virtual Greeting greeting() const = 0;
  // Its lane's Hello (unless the same one still waits) and the version report.
  virtual void queueHelloAndVersion(ClientConn& conn) = 0;
  // The last viewport any client asked for wins; true when the one before was the full frame.
  virtual bool storeViewport(const Wire::ViewportRectQ16& viewport) = 0;
  // The version gate, at once on the client's first ClientMode; false: the
  // client is refused and its session ends.
  virtual bool judgeVersion(const std::shared_ptr<ClientConn>& conn) = 0;
  // Merged over the registered clients.
  virtual ClientWishes wishes() const = 0;
  virtual bool forceAacAudio() const = 0;
};

// The server as one session sees it.
struct SessionHost {
  SessionLines& lines;
  SessionAdmission& admission;
  SessionRegistry& registry;
  SessionStream& stream;
};

}  // namespace lumenrail
