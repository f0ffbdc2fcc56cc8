/*
 * Runs one call into the owner's code, turns any exception into a logged line naming the session's
 * descriptor, and reports whether the call returned.
 */
#include "wire/SessionHost.hpp"

#include <exception>

#include "platform/Socket.hpp"

namespace lumenrail {

bool SessionLines::guarded(const char* what, int fd, const std::function<void()>& call) const {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    event(std::string(what) + " failed (" + e.what() + ") — ending the session " + fdTag(fd));
  } catch (...) {
    event(std::string(what) + " failed — ending the session " + fdTag(fd));
  }
  return false;
}

}  // namespace lumenrail
