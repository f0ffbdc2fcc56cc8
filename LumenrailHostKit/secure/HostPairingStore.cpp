/*
 * Works out where the pairing folder lives and makes sure it stays private. A process-wide
 * override, guarded by a mutex, takes the place of the default path under the data home, and
 * directory() reads it again on each call. ensureDirectory() creates or tightens the folder, turns
 * failures into PairingStoreError, and logs a warning when it had to narrow an open mode.
 */
#include "secure/HostPairingStore.hpp"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/Paths.hpp"
#include "platform/PrivateFile.hpp"
#include "secure/PairingStoreError.hpp"

namespace lumenrail::HostPairingStore {

namespace {

constexpr const char* kFolderName = "LumenrailHost";

// Function-local statics are built on first use, so the override works even when it is set before
// other statics exist.
std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path>& overrideSlot() {
  static std::optional<std::filesystem::path> slot;
  return slot;
}


}  // namespace

// Returns a copy taken under the lock, so a concurrent setDirectoryOverride() cannot change it
// while the caller uses it.
std::optional<std::filesystem::path> directoryOverride() {
  std::lock_guard lock(overrideMutex());
  return overrideSlot();
}

void setDirectoryOverride(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(overrideMutex());
  overrideSlot() = std::move(dir);
}

std::filesystem::path defaultDirectory(const Environment& env) {
  const std::string data = Paths::dataHome(env);
  // An empty data home yields an empty path, which directory() refuses.
  if (data.empty()) return {};
  return std::filesystem::path(data) / kFolderName;
}

std::filesystem::path directory() {
  if (auto dir = directoryOverride()) return *dir;
  auto dir = defaultDirectory(processEnvironment());
  // Never a folder at the root of the file system that every account would share.
  if (dir.empty()) throw PairingStoreError::directoryFailed("no home folder to keep the pairing folder in");
  return dir;
}

void ensureDirectory(const Log::Sink& log) {
  const std::filesystem::path dir = directory();
  std::optional<mode_t> before;
  try {
    before = PrivateFile::ensurePrivateDirectory(dir);
  } catch (const PrivateFile::NotPrivate& e) {
    throw PairingStoreError::notPrivate(e.what());
  } catch (const std::system_error& e) {
    throw PairingStoreError::directoryFailed(e.what(), e.code().value(), dir);
  }
  // A value here means the folder's earlier mode was wider and has just been narrowed to 0700.
  if (!before) return;
  char mode[8];
  // For example, a mode of 0775 prints as "0775".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(*before));
  const std::string text = "[pair] WARN: " + dir.string() + " could be written by other users (mode " + mode +
                           ") — made it 0700, owner only";
  if (log) {
    log(text);
  } else {
    Log::line(text);
  }
}

}  // namespace lumenrail::HostPairingStore
