/*
 * Builds the pairing store's error values. Each factory fixes a Kind, the constructor composes the
 * developer text that what() returns, and reason() turns the error number and path into a sentence
 * for the owner, falling back to the detail.
 */
#include "secure/PairingStoreError.hpp"

#include <cstring>
#include <utility>

namespace lumenrail {

PairingStoreError::PairingStoreError(Kind k, std::string d, int e, std::filesystem::path p)
    : kind(k), detail(std::move(d)), err(e), path(std::move(p)) {
  const char* name = "";
  switch (kind) {
    case Kind::directoryFailed: name = "directoryFailed"; break;
    case Kind::readFailed: name = "readFailed"; break;
    case Kind::writeFailed: name = "writeFailed"; break;
    case Kind::unreadableFileInPlace: name = "unreadableFileInPlace"; break;
    case Kind::notPrivate: name = "notPrivate"; break;
  }
  // Built once here so what() can return a pointer that lives as long as the error; detail "x"
  // under writeFailed gives writeFailed("x").
  text_ = std::string(name) + "(\"" + detail + "\")";
}

PairingStoreError PairingStoreError::directoryFailed(std::string d, int e, std::filesystem::path p) {
  return {Kind::directoryFailed, std::move(d), e, std::move(p)};
}
PairingStoreError PairingStoreError::readFailed(std::string d, int e, std::filesystem::path p) {
  return {Kind::readFailed, std::move(d), e, std::move(p)};
}
PairingStoreError PairingStoreError::writeFailed(std::string d, int e, std::filesystem::path p) {
  return {Kind::writeFailed, std::move(d), e, std::move(p)};
}
PairingStoreError PairingStoreError::unreadableFileInPlace(std::string d) {
  return {Kind::unreadableFileInPlace, std::move(d)};
}

PairingStoreError PairingStoreError::notPrivate(std::string d) { return {Kind::notPrivate, std::move(d)}; }

std::string PairingStoreError::reason() const {
  // Without the system's reason or the file, the detail is already in words.
  if (err == 0 || path.empty()) return detail;
  const char* verb = "";
  switch (kind) {
    case Kind::directoryFailed: verb = "could not make the folder "; break;
    case Kind::readFailed: verb = "could not read "; break;
    case Kind::writeFailed: verb = "could not save "; break;
    case Kind::unreadableFileInPlace:
    // These kinds carry no verb: their detail is already the whole sentence, even when err and
    // path are set.
    case Kind::notPrivate: return detail;
  }
  // writeFailed with ENOSPC and path /tmp/p.json gives "could not save /tmp/p.json (No space left
  // on device)".
  return verb + path.string() + " (" + std::strerror(err) + ")";
}

std::string PairingStoreError::reasonOf(const std::exception& error) {
  // Accepts any exception, so callers can catch std::exception once and still get the owner's
  // wording.
  const auto* store = dynamic_cast<const PairingStoreError*>(&error);
  return store ? store->reason() : error.what();
}

}  // namespace lumenrail
