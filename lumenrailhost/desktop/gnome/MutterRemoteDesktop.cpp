#include "desktop/gnome/MutterRemoteDesktop.hpp"

#include <linux/input-event-codes.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "desktop/gnome/MutterCalls.hpp"
#include "platform/DBusConnection.hpp"
#include "platform/OneShotEvent.hpp"

namespace lumenrail {

using namespace MutterCalls;

namespace {

constexpr uint32_t kCursorHidden = 0;
constexpr uint32_t kCursorEmbedded = 1;

}  // namespace

struct MutterRemoteDesktop::State : std::enable_shared_from_this<MutterRemoteDesktop::State> {
  Config config;
  std::shared_ptr<DBusConnection> bus;
  std::string mutterName;  // the unique name that owns the services
  std::string sessionPath;
  std::string streamPath;
  std::string connector;
  uint32_t node = 0;
  std::atomic<bool> probing{false};
  // Mutter left a call unanswered; cleared by any answer.
  std::atomic<bool> hung{false};
  std::atomic<bool> inputProbing{false};
  std::mutex inputMutex;  // keeps input in order while Mutter does not answer
  std::optional<DBusValue> heldMove;

  std::mutex mutex;
  ClosedHandler onClosed;  // cleared once told or stopped

  void tellClosed(const std::string& why) {
    ClosedHandler handler;
    {
      std::lock_guard guard(mutex);
      handler = std::move(onClosed);
      onClosed = nullptr;
    }
    if (handler) handler(why);
  }

  DBusValue callSession(const MutterMember& method, DBusValue args) {
    return MutterCalls::call(*bus, mutterName, sessionPath, method, args, config.callTimeoutNs);
  }

  // Input never waits behind a compositor that stopped answering, and never
  // loses a release either. A call Mutter left unanswered still reaches it
  // when it goes on (the bus keeps it), so from then on, until Mutter answers
  // again, input is sent without waiting, in order: every press and release
  // lands, and a lift made during the hang is the state after it. Moves are
  // held instead, the newest only: one goes ahead of each press or release
  // (where it happened), and the last when Mutter answers, so the pointer
  // does not replay the hang's path.
  void input(const MutterMember& method, DBusValue args) {
    MutterCalls::checkArguments(method, args);
    std::unique_lock guard(inputMutex);
    if (!hung.load() && !heldMove) {
      guard.unlock();
      try {
        MutterCalls::call(*bus, mutterName, sessionPath, method, args, config.inputTimeoutNs);
        return;
      } catch (const DBusError& e) {
        if (!e.timedOut) throw;
        hung.store(true);
        guard.lock();
      }
    } else if (std::string_view(method.name) == kPointerMotionAbsolute.name) {
      heldMove = std::move(args);
    } else {
      if (heldMove) sendWithoutWaiting(kPointerMotionAbsolute, *std::exchange(heldMove, std::nullopt));
      sendWithoutWaiting(method, args);
    }
    askWhetherAnswering();
  }

  void sendWithoutWaiting(const MutterMember& method, const DBusValue& args) {
    std::weak_ptr<State> weak = weak_from_this();
    bus->callAsync(mutterName, sessionPath, method.interface, method.name, args, config.callTimeoutNs,
                   [weak](DBusConnection::AsyncReply reply) {
                     auto s = weak.lock();
                     if (s && reply.answered) s->answered();
                   });
  }

  // One question at a time; its answer comes after everything sent before it.
  void askWhetherAnswering() {
    if (inputProbing.exchange(true)) return;
    std::weak_ptr<State> weak = weak_from_this();
    bus->callAsync(mutterName, sessionPath, "org.freedesktop.DBus.Properties", "Get",
                   DBusValue::tuple({DBusValue::string(kSessionId.interface), DBusValue::string(kSessionId.name)}),
                   config.callTimeoutNs, [weak](DBusConnection::AsyncReply reply) {
                     auto s = weak.lock();
                     if (!s) return;
                     s->inputProbing.store(false);
                     // An error is an answer too: asked again at once, it would come back at once, and again.
                     if (reply.answered) {
                       s->answered();
                     } else if (s->hung.load() && !s->bus->isClosed()) {
                       s->askWhetherAnswering();  // still hung: ask again
                     }
                   });
  }

  // Mutter answered: the last position held goes, and input waits for it again.
  void answered() {
    std::lock_guard guard(inputMutex);
    hung.store(false);
    if (heldMove) sendWithoutWaiting(kPointerMotionAbsolute, *std::exchange(heldMove, std::nullopt));
  }

  // Mutter makes each virtual input device with the first event for it and
  // loses that event: events that change nothing make the pointer and the
  // keyboard now, so the user's first tap and first chord land.
  void primeDevices() {
    try {
      callSession(kPointerMotionRelative, DBusValue::tuple({DBusValue::real(0), DBusValue::real(0)}));
      // A lone Shift tap: a release alone (of a key not held) makes no keyboard in Mutter 43.
      for (const bool pressed : {true, false}) {
        callSession(kKeyboardKeycode,
                    DBusValue::tuple({DBusValue::uint32(KEY_LEFTSHIFT), DBusValue::boolean(pressed)}));
      }
    } catch (const DBusError&) {
      // Unprimed, the first event is lost as before; the session still serves.
    }
  }
};

std::string MutterRemoteDesktop::primaryConnector(DBusConnection& bus, uint64_t timeoutNs) {
  // (serial, monitors a((ssss)a(...)a{sv}), logical monitors a(iiduba(ssss)a{sv}), properties)
  const DBusValue state = MutterCalls::call(bus, kDisplayConfig, kDisplayConfigPath, kGetCurrentState, {}, timeoutNs);
  const auto& logical = state.at(2).items();
  for (const auto& lm : logical) {
    if (lm.at(4).asBool() && !lm.at(5).items().empty()) return lm.at(5).at(0).at(0).asString();
  }
  // No primary: the first monitor Mutter lists.
  const auto& monitors = state.at(1).items();
  if (!monitors.empty()) return monitors.front().at(0).at(0).asString();
  throw MutterSessionError("Mutter reports no monitor");
}

std::shared_ptr<MutterRemoteDesktop> MutterRemoteDesktop::start(const Config& config, ClosedHandler onClosed) {
  auto state = std::make_shared<State>();
  state->config = config;
  state->onClosed = std::move(onClosed);
  state->bus = DBusConnection::connect(config.busAddress, config.callTimeoutNs);
  DBusConnection& bus = *state->bus;
  const uint64_t t = config.callTimeoutNs;
  try {
    // Calls go to the unique name: a Mutter that restarts is another peer, not this session's.
    state->mutterName = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetNameOwner", DBusValue::tuple({DBusValue::string(kRemoteDesktop)}), t)
                            .at(0)
                            .asString();
    std::weak_ptr<State> weak = state;
    const auto closer = [weak](std::string why) {
      return [weak, why] {
        if (auto s = weak.lock()) s->tellClosed(why);
      };
    };
    bus.watchNameVanished(state->mutterName, closer("Mutter left the bus"));
    bus.setOnClosed(closer("the session bus closed the connection"));

    state->sessionPath =
        MutterCalls::call(bus, state->mutterName, kRemoteDesktopPath, kCreateRemoteDesktop, {}, t).at(0).asString();
    const std::string sessionId =
        bus.property(state->mutterName, state->sessionPath, kSessionId.interface, kSessionId.name, t).asString();
    bus.subscribe(state->mutterName, kRemoteDesktopClosed.interface, kRemoteDesktopClosed.name, state->sessionPath,
                  [c = closer("Mutter closed the remote-desktop session")](auto&, auto&, auto&) { c(); });
    const std::string castPath =
        MutterCalls::call(
            bus, state->mutterName, kScreenCastPath, kCreateScreenCast,
            DBusValue::tuple({DBusValue::vardict({{"remote-desktop-session-id", DBusValue::string(sessionId)}})}), t)
            .at(0)
            .asString();
    bus.subscribe(state->mutterName, kScreenCastClosed.interface, kScreenCastClosed.name, castPath,
                  [c = closer("Mutter closed the screen cast")](auto&, auto&, auto&) { c(); });

    DBusValue::Entries options{
        {"cursor-mode", DBusValue::uint32(config.embedCursor ? kCursorEmbedded : kCursorHidden)}};
    if (config.virtualMonitor) {
      options.emplace_back("is-platform", DBusValue::boolean(true));
      state->streamPath = MutterCalls::call(bus, state->mutterName, castPath, kRecordVirtual,
                                            DBusValue::tuple({DBusValue::vardict(options)}), t)
                              .at(0)
                              .asString();
    } else {
      state->connector = config.connector.empty() ? primaryConnector(bus, t) : config.connector;
      state->streamPath =
          MutterCalls::call(bus, state->mutterName, castPath, kRecordMonitor,
                            DBusValue::tuple({DBusValue::string(state->connector), DBusValue::vardict(options)}), t)
              .at(0)
              .asString();
    }

    // Subscribed before Start: the node is announced once, right after it.
    auto nodeSeen = std::make_shared<OneShotEvent>();
    auto node = std::make_shared<uint32_t>(0);
    const unsigned added = bus.subscribe(state->mutterName, kPipeWireStreamAdded.interface, kPipeWireStreamAdded.name,
                                         state->streamPath, [nodeSeen, node](auto&, auto&, const DBusValue& args) {
                                           *node = uint32_t(args.at(0).asUint());
                                           nodeSeen->signal();
                                         });
    state->callSession(kStart, {});
    const bool seen = nodeSeen->waitFor(config.streamTimeoutNs);
    bus.unsubscribe(added);
    if (!seen) throw MutterSessionError("Mutter announced no PipeWire stream before the deadline");
    state->node = *node;
    state->primeDevices();
  } catch (...) {
    // Closing the connection is what makes Mutter drop the half-made session.
    {
      std::lock_guard guard(state->mutex);
      state->onClosed = nullptr;
    }
    state->bus->close();
    throw;
  }
  return std::shared_ptr<MutterRemoteDesktop>(new MutterRemoteDesktop(state));
}

MutterRemoteDesktop::MutterRemoteDesktop(std::shared_ptr<State> state) : state_(std::move(state)) {}

MutterRemoteDesktop::~MutterRemoteDesktop() { stop(); }

uint32_t MutterRemoteDesktop::pipeWireNode() const { return state_->node; }
const std::string& MutterRemoteDesktop::streamPath() const { return state_->streamPath; }
const std::string& MutterRemoteDesktop::connector() const { return state_->connector; }

void MutterRemoteDesktop::pointerMotionAbsolute(double x, double y) {
  state_->input(kPointerMotionAbsolute,
                DBusValue::tuple({DBusValue::string(state_->streamPath), DBusValue::real(x), DBusValue::real(y)}));
}

void MutterRemoteDesktop::pointerButton(int32_t evdevButton, bool pressed) {
  state_->input(kPointerButton,
                DBusValue::tuple({DBusValue::int32(evdevButton), DBusValue::boolean(pressed)}));
}

void MutterRemoteDesktop::pointerAxis(double dx, double dy, uint32_t flags) {
  state_->input(kPointerAxis,
                DBusValue::tuple({DBusValue::real(dx), DBusValue::real(dy), DBusValue::uint32(flags)}));
}

void MutterRemoteDesktop::pointerAxisDiscrete(uint32_t axis, int32_t steps) {
  state_->input(kPointerAxisDiscrete, DBusValue::tuple({DBusValue::uint32(axis), DBusValue::int32(steps)}));
}

void MutterRemoteDesktop::keyboardKeycode(uint32_t evdevCode, bool pressed) {
  state_->input(kKeyboardKeycode,
                DBusValue::tuple({DBusValue::uint32(evdevCode), DBusValue::boolean(pressed)}));
}

void MutterRemoteDesktop::touchDown(uint32_t slot, double x, double y) {
  state_->input(kTouchDown, DBusValue::tuple({DBusValue::string(state_->streamPath),
                                                     DBusValue::uint32(slot), DBusValue::real(x),
                                                     DBusValue::real(y)}));
}

void MutterRemoteDesktop::touchUp(uint32_t slot) {
  state_->input(kTouchUp, DBusValue::tuple({DBusValue::uint32(slot)}));
}

void MutterRemoteDesktop::probeAlive(std::function<void()> answered) {
  if (state_->probing.exchange(true)) return;
  std::weak_ptr<State> weak = state_;
  state_->bus->callAsync(state_->mutterName, state_->sessionPath, "org.freedesktop.DBus.Properties", "Get",
                         DBusValue::tuple({DBusValue::string(kSessionId.interface),
                                           DBusValue::string(kSessionId.name)}),
                         state_->config.callTimeoutNs,
                         [weak, answered = std::move(answered)](DBusConnection::AsyncReply reply) {
                           auto s = weak.lock();
                           if (!s) return;
                           s->probing.store(false);
                           if (!reply.answered) return;
                           s->hung.store(false);
                           if (answered) answered();
                         });
}

bool MutterRemoteDesktop::answers(uint64_t timeoutNs) {
  try {
    state_->bus->property(state_->mutterName, state_->sessionPath, kSessionId.interface, kSessionId.name, timeoutNs);
    state_->hung.store(false);
    return true;
  } catch (const DBusError& e) {
    if (e.timedOut) state_->hung.store(true);
    return false;
  }
}

bool MutterRemoteDesktop::answering() const { return !state_->hung.load(); }

void MutterRemoteDesktop::stop() {
  {
    std::lock_guard guard(state_->mutex);
    state_->onClosed = nullptr;
  }
  // A hung Mutter would hold Stop for its whole deadline; the close ends the session all the same.
  if (state_->bus->isClosed() || state_->hung.load()) {
    state_->bus->close();
    return;
  }
  try {
    state_->callSession(kStop, {});
  } catch (const DBusError&) {
    // Closing the connection below ends the session all the same.
  }
  state_->bus->close();
}

}  // namespace lumenrail
