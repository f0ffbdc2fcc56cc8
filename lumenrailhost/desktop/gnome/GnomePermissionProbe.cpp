/*
 * Both checks give the same answer: true only when the process's session bus has both probed
 * Mutter services.
 */
#include "desktop/gnome/GnomePermissionProbe.hpp"

#include "desktop/gnome/MutterCalls.hpp"

namespace lumenrail {

bool GnomePermissionProbe::screenCapture() { return MutterCalls::servicesPresent(processEnvironment()); }

bool GnomePermissionProbe::mayPostInput() { return MutterCalls::servicesPresent(processEnvironment()); }

}  // namespace lumenrail
