/*
 * Chooses which desktop backend serves this process's session, from its environment variables and
 * a Mutter probe, and builds it. decide checks LUMENRAIL_DESKTOP first, then WAYLAND_DISPLAY, then
 * DISPLAY, refusing whatever remains. make throws on refusal. forTray builds without refusing.
 * whyNotServable also checks that an X11 display can be reached.
 */
#include "desktop/DesktopChoice.hpp"

#include "desktop/gnome/GnomeDesktopEnvironment.hpp"
#include "desktop/gnome/MutterCalls.hpp"
#include "desktop/x11/X11DesktopEnvironment.hpp"
#include "desktop/x11/XEmbedTrayWatch.hpp"

namespace lumenrail::DesktopChoice {

namespace {

// A missing key and an empty value both come back as "", so an empty LUMENRAIL_DESKTOP counts as
// unset.
std::string valueOf(const Environment& environment, const std::string& key) {
  const auto it = environment.find(key);
  return it == environment.end() ? std::string() : it->second;
}

const char* const kSupported =
    "the host serves any X11 session and GNOME on Wayland; log in to \"GNOME\" or to an X11 session "
    "(\"GNOME on Xorg\", or any X11 desktop) and start it again";

}  // namespace

Verdict decide(const Environment& environment, const MutterProbe& probe) {
  const std::string forced = valueOf(environment, "LUMENRAIL_DESKTOP");
  const std::string wayland = valueOf(environment, "WAYLAND_DISPLAY");
  const std::string x = valueOf(environment, "DISPLAY");
  // Exact, case-sensitive match: "X11" falls through to the refusal below.
  if (forced == "x11") return {Kind::x11, "X11 (forced by LUMENRAIL_DESKTOP)"};
  if (forced == "gnome") return {Kind::gnome, "GNOME on Wayland (forced by LUMENRAIL_DESKTOP)"};
  if (!forced.empty()) {
    return {Kind::refused, "LUMENRAIL_DESKTOP=" + forced + " is not a desktop this host knows (x11 or gnome)"};
  }
  // Wayland is checked before DISPLAY, so a non-GNOME Wayland session that also sets DISPLAY is
  // refused. The probe runs only on this path.
  if (!wayland.empty()) {
    if (probe(environment)) return {Kind::gnome, "GNOME on Wayland (" + wayland + ")"};
    return {Kind::refused, "this Wayland session is not GNOME (no org.gnome.Mutter.RemoteDesktop and "
                           "org.gnome.Mutter.ScreenCast on its session bus) — " + std::string(kSupported)};
  }
  if (!x.empty()) return {Kind::x11, "X11 (" + x + ")"};
  return {Kind::refused, "no desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set) — " +
                             std::string(kSupported) + ", or run scripts/run, which starts a headless X server"};
}

bool mutterServicesPresent(const Environment& environment) { return MutterCalls::servicesPresent(environment); }

std::shared_ptr<DesktopEnvironment> make(const Log::Sink& log) {
  const Verdict verdict = decide(processEnvironment(), mutterServicesPresent);
  // A refusal throws before anything is logged; only an accepted desktop gets the "[m2] desktop:"
  // line.
  if (verdict.kind == Kind::refused) throw Refused(verdict.text);
  log("[m2] desktop: " + verdict.text);
  return environmentFor(verdict.kind);
}

std::shared_ptr<DesktopEnvironment> environmentFor(Kind kind) {
  if (kind == Kind::gnome) return std::make_shared<GnomeDesktopEnvironment>(GnomeDesktopEnvironment::Config{});
  // Every kind other than gnome, refused included, gets the X11 environment.
  return std::make_shared<X11DesktopEnvironment>("");  // the X display of $DISPLAY
}

std::shared_ptr<DesktopEnvironment> forTray() {
  // A refused verdict still yields an environment here, the X11 one.
  return environmentFor(decide(processEnvironment(), mutterServicesPresent).kind);
}

std::unique_ptr<TrayWatch> trayWatch(xcb_connection_t* windowsConnection) {
  if (!windowsConnection) return nullptr;
  return std::make_unique<XEmbedTrayWatch>(windowsConnection);
}

std::optional<std::string> whyNoXDisplay() { return X11DesktopEnvironment::whyUnreachable(""); }

std::optional<std::string> whyNotServable() {
  const Verdict verdict = decide(processEnvironment(), mutterServicesPresent);
  if (verdict.kind == Kind::refused) return verdict.text;
  // A GNOME verdict needs no further check; only X11 tries to reach its display.
  if (verdict.kind != Kind::x11) return std::nullopt;
  const auto why = whyNoXDisplay();
  return why ? std::optional<std::string>("cannot reach the X display: " + *why) : std::nullopt;
}

}  // namespace lumenrail::DesktopChoice
