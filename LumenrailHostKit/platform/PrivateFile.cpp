#include "platform/PrivateFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumenrail::PrivateFile {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close() reports deferred write errors on some file systems, so it is checked.
  int release() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void fsyncFolder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Durability of the rename only; the new file itself is already complete.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

namespace {

Bytes readAll(int fd, const std::filesystem::path& path, size_t maxBytes) {
  Bytes out;
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "read " + path.string());
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) fail(EFBIG, "read " + path.string());
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void requireOwner(const struct stat& st, const std::filesystem::path& path) {
  if (st.st_uid != ::geteuid()) {
    throw NotPrivate(path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
}

}  // namespace

std::optional<Bytes> read(const std::filesystem::path& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "open " + path.string());
  }
  return readAll(fd.get(), path, maxBytes);
}

std::optional<Bytes> readOwn(const std::filesystem::path& path, size_t maxBytes) {
  int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A link is followed for reading only: the owner put it there, and what it
  // points at keeps its mode.
  const bool throughLink = opened < 0 && errno == ELOOP;
  if (throughLink) opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Fd fd(opened);
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "open " + path.string());
  }
  // Judged on what was opened, so a file swapped in after the check is never read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "stat " + path.string());
  requireOwner(st, path);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    throw NotPrivate(path.string() + " may be written by other users (mode " + octal(st.st_mode) +
                     "); only its owner may write it");
  }
  if (!throughLink && S_ISREG(st.st_mode) && (st.st_mode & 0077) && ::fchmod(fd.get(), 0600) != 0) {
    fail(errno, "chmod " + path.string());
  }
  return readAll(fd.get(), path, maxBytes);
}

void requireOwnFolder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail(errno, "stat " + dir.string());
  }
  requireOwner(st, dir);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    throw NotPrivate(dir.string() + " may be written by other users (mode " + octal(st.st_mode) +
                     "); what lies in it may be theirs");
  }
}

namespace {

std::string temporaryPrefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

// A temporary file is locked by its writer from creation to rename, so a
// start can tell one whose writer died (unlocked) from one being written.
// Returns the descriptor and the name; the file may have been removed as
// stale between creation and lock, and is then made again.
int lockedTemporary(const std::filesystem::path& dir, const std::filesystem::path& path, std::string& tmp) {
  for (;;) {
    std::string pattern = (dir / (temporaryPrefix(path) + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates the file 0600 and never reuses an existing name.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail(errno, "create a temporary file in " + dir.string());
    tmp.assign(name.data());
    struct stat st {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail(err, "lock " + tmp);
    }
    if (st.st_nlink > 0) return fd;
    ::close(fd);
  }
}

}  // namespace

void writeAtomically(const std::filesystem::path& path, ByteView data) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmp;
  Fd fd(lockedTemporary(dir, path, tmp));
  auto abandon = [&](int err, const std::string& what) {
    ::unlink(tmp.c_str());
    fail(err, what);
  };
  if (::fchmod(fd.get(), 0600) != 0) abandon(errno, "chmod " + tmp);
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + at, data.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno, "write " + tmp);
    }
    at += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) abandon(errno, "fsync " + tmp);
  // The lock lives as long as any descriptor of the file: this one keeps it
  // until the rename is done.
  Fd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));  // a child started meanwhile must not keep the lock
  if (lock.get() < 0) abandon(errno, "dup " + tmp);
  if (fd.release() != 0) abandon(errno, "close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) abandon(errno, "rename " + tmp + " to " + path.string());
  fsyncFolder(dir);
}

int64_t removeStaleTemporaries(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = temporaryPrefix(path);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return 0;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // mkostemp's six characters, nothing more: another file that merely starts alike stays.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) candidates.emplace_back(name);
  }
  ::closedir(listing);
  int64_t removed = 0;
  for (const std::string& name : candidates) {
    const std::filesystem::path file = dir / name;
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A writer at work holds the lock; one that died let go of it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file under that name: a writer may have renamed it into place meanwhile.
    struct stat now {};
    if (::lstat(file.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    if (::unlink(file.c_str()) == 0) ++removed;
  }
  return removed;
}

void ensureDirectory(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "mkdir " + p.string());
      break;
    }
    if (errno != ENOENT) fail(errno, "stat " + p.string());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      const int err = errno;
      // Another thread or process may have made it in the meantime.
      struct stat st {};
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      fail(err, "mkdir " + it->string());
    }
    // The umask may have narrowed the mode; 0700 is what we promise, no more.
    if (::chmod(it->c_str(), 0700) != 0) fail(errno, "chmod " + it->string());
  }
}

std::optional<mode_t> ensurePrivateDirectory(const std::filesystem::path& dir) {
  ensureDirectory(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail(errno, "stat " + dir.string());
  requireOwner(st, dir);
  if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return std::nullopt;
  if (::chmod(dir.c_str(), 0700) != 0) fail(errno, "chmod " + dir.string());
  return st.st_mode & 07777;
}

std::optional<std::filesystem::path> setAside(const std::filesystem::path& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string stem = path.string() + ".corrupt-" + stamp;
  std::string aside = stem;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
    aside = stem + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
  return std::filesystem::path(aside);
}

}  // namespace lumenrail::PrivateFile
