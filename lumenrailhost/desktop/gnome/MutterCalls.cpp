/*
 * Sends Mutter methods only after their argument signature matches the member table, and probes
 * the session bus for Mutter's two services.
 */
#include "desktop/gnome/MutterCalls.hpp"

#include "platform/Clock.hpp"
#include "platform/DBusConnection.hpp"

namespace lumenrail::MutterCalls {

namespace {

// Bounds the probe's connect and each name query to two seconds.
constexpr uint64_t kProbeTimeoutNs = 2 * kNsPerSecond;

}  // namespace

void checkArguments(const MutterMember& method, const DBusValue& args) {
  const std::string sent = DBusConnection::signature(args);
  // A signal or property entry is refused just like a wrong signature, so only methods get sent.
  if (method.kind != MutterMember::Kind::method || sent != method.type) {
    throw DBusError("org.freedesktop.DBus.Error.InvalidArgs", std::string(method.interface) + "." + method.name +
                                                                  " takes (" + method.type + "), not (" + sent + ")");
  }
}

DBusValue call(DBusConnection& bus, const std::string& destination, const std::string& path,
               const MutterMember& method, const DBusValue& args, uint64_t timeoutNs) {
  checkArguments(method, args);
  return bus.call(destination, path, method.interface, method.name, args, timeoutNs);
}

bool servicesPresent(const Environment& environment) {
  // A missing address becomes an empty string; any DBusError from connecting or asking for the
  // names yields false.
  const auto address = environment.find("DBUS_SESSION_BUS_ADDRESS");
  try {
    auto bus = DBusConnection::connect(address == environment.end() ? std::string() : address->second,
                                       kProbeTimeoutNs);
    return bus->nameHasOwner(kRemoteDesktop, kProbeTimeoutNs) && bus->nameHasOwner(kScreenCast, kProbeTimeoutNs);
  } catch (const DBusError&) {
    return false;
  }
}

}  // namespace lumenrail::MutterCalls
