/*
 * Tests for the host's identity key file and the paired-devices JSON store, each run against a
 * fresh temporary folder. The PairingFiles fixture points HostPairingStore's directory override at
 * that folder and collects the store's log lines; the small helpers read, write and inspect files
 * there. The tests check file and folder modes, refusal of files other users could write,
 * unreadable files being set aside rather than overwritten, failed writes leaving memory and disk
 * unchanged, start-up cleanup of temporary files, symbolic links, concurrent changes, and the
 * rules pin, touch, rename and revoke follow.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "secure/HostIdentity.hpp"
#include "secure/HostPairingStore.hpp"
#include "secure/PairedDevicesStore.hpp"
#include "secure/PairingStoreError.hpp"
#include "support/HexBytes.hpp"

namespace lumenrail {
namespace {

namespace fs = std::filesystem;
namespace P = PairingProtocol;
using P::DeviceKind;
using test::fromHex;

// RFC 8032 test 1 public key, its standard Base64 and fingerprint
// (computed with Python's base64 and hashlib).
const char* kKeyA = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kKeyABase64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const char* kKeyAFingerprint = "If4x36FUomE";
const char* kKeyB = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// Builds a 32-byte key with every byte equal to n, so different n give different keys without
// needing real key material.
Bytes key(uint8_t n) { return Bytes(32, n); }

// Reads in binary mode so bytes come back unchanged; a missing or unopenable file yields an empty
// string rather than an error, since nothing is inserted into the stream.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any existing file but creates no folders, so callers make the folder first.
void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Masking with 07777 drops the file-type bits and keeps permissions plus the setuid, setgid and
// sticky bits. A failed stat is reported as a test failure and then yields 0 from the zeroed
// struct.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every test works in a private temporary folder; the pairing folder is
// pointed there, so the real home directory is never touched.
class PairingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so pattern holds the created
    // folder's real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "lumenrail-pairing-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "data" / "LumenrailHost";
    // Every HostPairingStore and HostIdentity path used by the tests now resolves under root_, as
    // the first identity test checks through directory().
    HostPairingStore::setDirectoryOverride(folder_);
  }
  void TearDown() override {
    // Cleared before removal so tests outside this fixture see the default directory again.
    HostPairingStore::setDirectoryOverride(std::nullopt);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside TearDown.
    fs::remove_all(root_, ec);
  }

  fs::path devicesFile() const { return folder_ / "paired-devices.json"; }

  std::unique_ptr<PairedDevicesStore> open() {
    // The log callback may run on any thread that changes the store, as in the concurrency test,
    // so lines are appended under logMutex_.
    return std::make_unique<PairedDevicesStore>(devicesFile(), [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    });
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  // Set-aside copies are recognised only by their name prefix; the folder must exist, because
  // directory_iterator throws otherwise.
  std::vector<fs::path> corruptCopies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.path().filename().string().starts_with("paired-devices.json.corrupt-")) out.push_back(e.path());
    }
    return out;
  }

  // Throws if the file is missing or not valid JSON, since readText then returns an empty or
  // unparsable string.
  nlohmann::json fileJson() const { return nlohmann::json::parse(readText(devicesFile())); }

  fs::path root_;
  fs::path folder_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

using HostIdentityFile = PairingFiles;
using PairedDevicesFile = PairingFiles;
using PairedDevicesRules = PairingFiles;

TEST(HostPairingFolder, FollowsTheXdgDataHome) {
  // An absolute XDG_DATA_HOME is used as given; a relative or empty one is ignored and
  // HOME/.local/share is used instead.
  EXPECT_EQ(HostPairingStore::defaultDirectory({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}), "/d/LumenrailHost");
  EXPECT_EQ(HostPairingStore::defaultDirectory({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}),
            "/h/.local/share/LumenrailHost");
  EXPECT_EQ(HostPairingStore::defaultDirectory({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}),
            "/h/.local/share/LumenrailHost");
  // With neither variable set the result still ends in .local/share/LumenrailHost, so a home is
  // found some other way; the root-only test below checks the case where none exists.
  EXPECT_TRUE(HostPairingStore::defaultDirectory({}).string().ends_with("/.local/share/LumenrailHost"));
}

TEST_F(HostIdentityFile, CreatesPrivateFolderAndKeyOnceThenKeepsIt) {
  EXPECT_EQ(HostPairingStore::directory(), folder_);
  // With a zero umask nothing narrows the created modes, so the 0700 and 0600 checks below show
  // the modes are set on purpose rather than inherited.
  const mode_t old = ::umask(0);  // the promised modes hold whatever the umask
  const Ed25519PrivateKey first = HostIdentity::loadOrCreate();
  ::umask(old);
  EXPECT_EQ(modeOf(folder_), 0700u);
  // The intermediate data folder is created private as well, not only the final LumenrailHost
  // folder.
  EXPECT_EQ(modeOf(folder_.parent_path()), 0700u);
  EXPECT_EQ(HostIdentity::fileURL(), folder_ / "identity.key");
  EXPECT_EQ(modeOf(HostIdentity::fileURL()), 0600u);
  const std::string raw = readText(HostIdentity::fileURL());
  ASSERT_EQ(raw.size(), 32u);
  const SymmetricKey seed = first.rawRepresentation();
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), Bytes(seed.bytes().begin(), seed.bytes().end()));
  // A second call reads the stored key rather than generating a new one, so the public key
  // matches.
  EXPECT_EQ(HostIdentity::loadOrCreate().publicKey(), first.publicKey());
  // Only the key is left behind: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(HostIdentityFile, ExistingFolderKeepsItsMode) {
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0750);
  // A umask of 0777 would strip every permission from a new file; the key still ending up 0600
  // shows its mode is set explicitly, while the existing folder's 0750 is left alone.
  const mode_t old = ::umask(0777);
  HostIdentity::loadOrCreate();
  ::umask(old);
  EXPECT_EQ(modeOf(folder_), 0750u);
  EXPECT_EQ(modeOf(HostIdentity::fileURL()), 0600u);
}

// Another local user must not be able to plant a key or a "paired" device:
// an open folder is closed, files that others own or may write are refused
// and left as they are.
TEST_F(PairingFiles, WhatOtherUsersCouldWriteIsClosedOrRefused) {
  auto log = [this](const std::string& line) { log_.push_back(line); };
  // Returns true only for a notPrivate refusal; other PairingStoreError kinds count as not
  // refused, and other exception types propagate and fail the test.
  auto refused = [&](auto&& load) {
    try {
      load();
    } catch (const PairingStoreError& e) {
      return e.kind == PairingStoreError::Kind::notPrivate;
    }
    return false;
  };
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0777);
  // The folder is group- and world-writable here, so this load is expected to narrow it to 0700
  // and log exactly one warning naming the old mode.
  const Ed25519PrivateKey first = HostIdentity::loadOrCreate(log);
  EXPECT_EQ(modeOf(folder_), 0700u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "[pair] WARN: " + folder_.string() +
                         " could be written by other users (mode 0777) — made it 0700, owner only");

  // Readable by others only: narrowed, and the same key.
  ::chmod(HostIdentity::fileURL().c_str(), 0644);
  EXPECT_EQ(HostIdentity::loadOrCreate(log).publicKey(), first.publicKey());
  EXPECT_EQ(modeOf(HostIdentity::fileURL()), 0600u);

  const std::string key = readText(HostIdentity::fileURL());
  ::chmod(HostIdentity::fileURL().c_str(), 0666);
  EXPECT_TRUE(refused([&] { HostIdentity::loadOrCreate(log); }));
  EXPECT_EQ(readText(HostIdentity::fileURL()), key);
  EXPECT_EQ(modeOf(HostIdentity::fileURL()), 0666u);
  ::chmod(HostIdentity::fileURL().c_str(), 0600);

  writeText(devicesFile(), "[]");
  ::chmod(devicesFile().c_str(), 0620);
  EXPECT_TRUE(refused([&] { open(); }));
  EXPECT_EQ(modeOf(devicesFile()), 0620u);
  EXPECT_TRUE(corruptCopies().empty());
  ::chmod(devicesFile().c_str(), 0600);
  EXPECT_NO_THROW(open());

  if (::geteuid() != 0) return;  // handing files to another user needs root
  constexpr uid_t kNobody = 65534;
  // The chowns accumulate: first the list, then the key, then the folder belong to another
  // account, and each step must be refused on its own while the key bytes stay unchanged.
  ASSERT_EQ(::chown(devicesFile().c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(refused([&] { open(); }));
  ASSERT_EQ(::chown(HostIdentity::fileURL().c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(refused([&] { HostIdentity::loadOrCreate(log); }));
  ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(refused([&] { HostIdentity::loadOrCreate(log); }));
  EXPECT_EQ(readText(HostIdentity::fileURL()), key);
}

TEST_F(HostIdentityFile, WrongLengthIsSetAsideNeverOverwritten) {
  fs::create_directories(folder_);
  std::vector<std::string> kept;
  for (size_t length : {size_t{0}, size_t{5}, size_t{31}, size_t{33}, size_t{5000}}) {
    // Each round fills with a different letter ('a', 'b', ...), so every set-aside copy has
    // distinct content for the byte-for-byte comparison at the end; the zero-length round is
    // simply empty.
    const std::string text(length, static_cast<char>('a' + kept.size()));
    writeText(HostIdentity::fileURL(), text);
    std::vector<std::string> lines;
    const Ed25519PrivateKey key = HostIdentity::loadOrCreate([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(readText(HostIdentity::fileURL()).size(), 32u) << length;
    EXPECT_EQ(HostIdentity::loadOrCreate().publicKey(), key.publicKey());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[pair] WARN: ")) << lines[0];
    // For 5000 bytes the message must contain "holds over "; for shorter lengths, e.g. 31, it must
    // contain "holds 31 bytes,".
    const std::string size = length > 4096 ? "holds over " : "holds " + std::to_string(length) + " bytes,";
    EXPECT_NE(lines[0].find(size), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" — kept as " + HostIdentity::fileURL().string() + ".corrupt-"), std::string::npos)
        << lines[0];
    kept.push_back(text);
  }
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(folder_)) {
    if (e.path().filename().string().starts_with("identity.key.corrupt-")) copies.push_back(readText(e.path()));
  }
  std::ranges::sort(copies);
  std::ranges::sort(kept);
  // Both lists are sorted because the copies' directory order is unspecified.
  EXPECT_EQ(copies, kept) << "every rejected key kept byte for byte";
}

TEST(HostPairingFolder, WithoutAHomeThereIsNoFolderRatherThanOneAtTheRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an account without a password entry";
  // The setuid happens in a forked child so the test process keeps its own identity; the child
  // reports only through exit codes, 0 meaning directory() threw directoryFailed and 3 to 6
  // marking which step went wrong.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An account the password database does not know, and no HOME or XDG variables.
    if (::setuid(54321) != 0) ::_exit(3);
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    HostPairingStore::setDirectoryOverride(std::nullopt);
    // An account without a home must yield an empty default path rather than a relative or
    // root-based one.
    if (!HostPairingStore::defaultDirectory(processEnvironment()).empty()) ::_exit(4);
    try {
      HostPairingStore::directory();
    } catch (const PairingStoreError& e) {
      ::_exit(e.kind == PairingStoreError::Kind::directoryFailed ? 0 : 5);
    }
    ::_exit(6);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // An empty home joined with the folder name would land at /LumenrailHost; its absence shows no
  // folder was created there.
  EXPECT_FALSE(fs::exists("/LumenrailHost"));
}

TEST_F(HostIdentityFile, OtherReadErrorsKeepTheIdentityAndAreReported) {
  // A key that cannot be read (here: a folder in its place) must never be
  // replaced: a passing I/O error would otherwise unpair every device.
  fs::create_directories(HostIdentity::fileURL());
  writeText(HostIdentity::fileURL() / "keep", "x");
  try {
    HostIdentity::loadOrCreate();
    ADD_FAILURE() << "no error";
  } catch (const PairingStoreError& e) {
    EXPECT_EQ(e.kind, PairingStoreError::Kind::readFailed);
    // The message starts with the error kind's name followed by a quoted detail.
    EXPECT_TRUE(std::string(e.what()).starts_with("readFailed(\"")) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(HostIdentity::fileURL()));
  EXPECT_EQ(readText(HostIdentity::fileURL() / "keep"), "x");
}

TEST_F(HostIdentityFile, AFolderThatCannotBeMadeIsReported) {
  // A dangling link where the folder belongs: the key reads as missing, but
  // the folder cannot be made.
  fs::create_directories(folder_.parent_path());
  // exists() follows the dangling link and reports nothing there, yet mkdir on the link path fails
  // with EEXIST, which is why "File exists" is expected in the message.
  fs::create_symlink(root_ / "gone" / "away", folder_);
  try {
    HostIdentity::loadOrCreate();
    ADD_FAILURE() << "no error";
  } catch (const PairingStoreError& e) {
    EXPECT_EQ(e.kind, PairingStoreError::Kind::directoryFailed) << e.what();
    EXPECT_NE(std::string(e.what()).find("File exists"), std::string::npos) << e.what();
  }
  // A file in place of the folder: the folder is checked before any key is read.
  fs::remove(folder_);
  // A regular file at the folder path must be reported as a folder error and left with its
  // content.
  writeText(folder_, "a file where the folder belongs");
  try {
    HostIdentity::loadOrCreate();
    ADD_FAILURE() << "no error";
  } catch (const PairingStoreError& e) {
    EXPECT_EQ(e.kind, PairingStoreError::Kind::directoryFailed) << e.what();
  }
  EXPECT_EQ(readText(folder_), "a file where the folder belongs");
}

TEST_F(PairedDevicesFile, WritesTheRecordFormatPrivately) {
  auto store = open();
  EXPECT_TRUE(store->all().empty());
  // Opening an absent file reads as an empty list and creates nothing on disk.
  EXPECT_FALSE(fs::exists(devicesFile())) << "nothing is written before the first change";
  const mode_t old = ::umask(0);
  // A fractional lastSeen must survive the round trip exactly, as the JSON comparison and the
  // reread below check.
  store->pin(fromHex(kKeyA), "Ada's tablet", fromHex("95d628fc6289bb8f"), DeviceKind::iPad, 1700000000.25);
  store->pin(fromHex(kKeyB), "Phone", std::nullopt, DeviceKind::unknown, 1700000001.5);
  ::umask(old);
  EXPECT_EQ(modeOf(devicesFile()), 0600u);
  EXPECT_EQ(modeOf(folder_), 0700u);

  const auto j = fileJson();
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  // Objects compare by content, so key order in the file does not matter; the device id is written
  // as lowercase hex of its 8 bytes and iPad as kind 4.
  EXPECT_EQ(j[0], nlohmann::json::parse(R"({"fingerprint": "If4x36FUomE",
      "publicKey": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "label": "Ada's tablet",
      "lastSeen": 1700000000.25, "deviceId": "95d628fc6289bb8f", "kind": 4})"));
  // Absent optional values are left out of the record entirely rather than written as null.
  EXPECT_FALSE(j[1].contains("deviceId"));
  EXPECT_FALSE(j[1].contains("kind"));
  EXPECT_FALSE(j[1].contains("alias"));
  EXPECT_EQ(j[1]["lastSeen"], 1700000001.5);

  // And back: a new store reads the same records.
  auto again = open();
  EXPECT_EQ(again->all(), store->all());
  ASSERT_TRUE(again->lookup(fromHex(kKeyA)).has_value());
  EXPECT_EQ(again->lookup(fromHex(kKeyA))->fingerprint, kKeyAFingerprint);
  EXPECT_FALSE(again->lookup(key(9)).has_value());
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(corruptCopies().empty());
}

TEST_F(PairedDevicesFile, ReadsOptionalFieldsAbsentOrNull) {
  fs::create_directories(folder_);
  // Records are accepted with fields in any order, null or absent optionals, unknown kinds, an
  // extra field, an empty public key and fingerprints that are not checked against their key.
  writeText(devicesFile(), std::string(R"([
    {"fingerprint": "If4x36FUomE", "publicKey": ")") + kKeyABase64 + R"(", "label": "A", "lastSeen": 12},
    {"lastSeen": 3.5, "label": "B", "publicKey": "AAAA", "fingerprint": "x", "deviceId": null, "kind": 9,
     "alias": "", "extra": [1, 2]},
    {"fingerprint": "y", "publicKey": "", "label": "C", "lastSeen": 0, "kind": -1, "alias": "Den"}])");
  auto store = open();
  const auto all = store->all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].lastSeen, 12.0);
  EXPECT_FALSE(all[0].deviceId || all[0].kind || all[0].alias);
  // "AAAA" is standard Base64 for three zero bytes.
  EXPECT_EQ(all[1].publicKey, Bytes(3, 0));
  EXPECT_EQ(all[1].kind, 9);
  EXPECT_EQ(all[1].deviceKind(), DeviceKind::unknown);
  // The raw kind 9 is kept as stored, but deviceKind() maps it to unknown, as it does -1 in the
  // third record.
  EXPECT_EQ(all[1].displayName(), "B") << "an empty alias falls back to the label";
  EXPECT_EQ(all[2].deviceKind(), DeviceKind::unknown);
  EXPECT_EQ(all[2].displayName(), "Den");
  EXPECT_TRUE(logLines().empty());
}

TEST_F(PairedDevicesFile, UnreadableFileIsKeptAsideNeverOverwritten) {
  const std::string lacksLastSeen = std::string(R"([{"fingerprint": "If4x36FUomE", "publicKey": ")") +
                                    kKeyABase64 + R"(", "label": "A", "lastSeen": 1},
      {"fingerprint": "z", "publicKey": "AAAA", "label": "B"}])";
  // Each entry must be rejected as a whole: a single record without lastSeen, an empty file, an
  // object instead of an array, a numeric fingerprint, invalid Base64 padding, a non-integer kind,
  // a string that is not UTF-8, 200000 levels of nesting, and valid JSON preceded by 5 MiB of
  // spaces, which can only be refused by size.
  const std::string bad[] = {lacksLastSeen,
                             "",
                             "{\"not\": \"an array\"}",
                             "[{\"fingerprint\": 1, \"publicKey\": \"AAAA\", \"label\": \"B\", \"lastSeen\": 1}]",
                             "[{\"fingerprint\": \"a\", \"publicKey\": \"A===\", \"label\": \"B\", \"lastSeen\": 1}]",
                             "[{\"fingerprint\": \"a\", \"publicKey\": \"\", \"label\": \"B\", \"lastSeen\": 1, "
                             "\"kind\": 2.5}]",
                             "[\"\xC3\x28\"]",
                             std::string(200000, '[') + std::string(200000, ']'),
                             std::string(5 * 1024 * 1024, ' ') + "[]"};
  for (const std::string& text : bad) {
    // The folder is recreated because the end of each round removes it.
    fs::create_directories(folder_);
    writeText(devicesFile(), text);
    log_.clear();
    auto store = open();
    EXPECT_TRUE(store->all().empty());
    const auto copies = corruptCopies();
    ASSERT_EQ(copies.size(), 1u) << text.substr(0, 80);
    EXPECT_EQ(readText(copies[0]), text) << "kept byte for byte";
    // The unreadable file is moved aside, not copied, so the store starts with no file at all.
    EXPECT_FALSE(fs::exists(devicesFile()));
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[pair] WARN: ")) << lines[0];
    EXPECT_NE(lines[0].find(copies[0].string()), std::string::npos) << lines[0];

    // The next change writes a file holding only the new record.
    store->pin(key(1), "New", std::nullopt, DeviceKind::unknown, 5);
    ASSERT_EQ(fileJson().size(), 1u);
    EXPECT_EQ(readText(copies[0]), text);
    fs::remove_all(folder_);
  }
}

TEST_F(PairedDevicesFile, AFileThatCannotBeReadIsLeftInPlaceAndTheStoreRefused) {
  // A read error says nothing about the pairings inside: nothing is set
  // aside and nothing may be written over it. (A folder in its place reads
  // as EISDIR; an unreadable mode as EACCES where permissions apply.)
  fs::create_directories(devicesFile());
  writeText(devicesFile() / "keep", "x");
  try {
    open();
    ADD_FAILURE() << "no error";
  } catch (const PairingStoreError& e) {
    EXPECT_EQ(e.kind, PairingStoreError::Kind::readFailed) << e.what();
  }
  EXPECT_EQ(readText(devicesFile() / "keep"), "x");
  EXPECT_TRUE(corruptCopies().empty());
  fs::remove_all(devicesFile());
  // Root is not stopped by mode 0, so the unreadable-mode half would not fail.
  if (::geteuid() == 0) return;  // root reads any mode
  writeText(devicesFile(), "[]");
  ::chmod(devicesFile().c_str(), 0);
  EXPECT_THROW(open(), PairingStoreError);
  ::chmod(devicesFile().c_str(), 0600);
  EXPECT_EQ(readText(devicesFile()), "[]");
  EXPECT_TRUE(corruptCopies().empty());
}

TEST_F(PairedDevicesFile, TwoUnreadableFilesInOneSecondGetTheirOwnCopies) {
  fs::create_directories(folder_);
  writeText(devicesFile(), "first");
  // The returned store is destroyed at once; only the side effect of setting the file aside
  // matters.
  open();
  writeText(devicesFile(), "second");
  open();
  const auto copies = corruptCopies();
  ASSERT_EQ(copies.size(), 2u);
  // Two set-asides in quick succession must not share a name, or the second would overwrite the
  // first copy.
  EXPECT_NE(readText(copies[0]), readText(copies[1]));
}

TEST_F(PairedDevicesFile, AFileThatCannotBeMovedAsideBlocksWrites) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: folder permissions cannot stop a rename";
  fs::create_directories(folder_);
  writeText(devicesFile(), "{broken");
  ::chmod(folder_.c_str(), 0500);
  // Opening still succeeds with an empty list; the failure surfaces only at the first write, which
  // must not replace the unreadable file.
  auto store = open();
  EXPECT_THROW(store->pin(key(1), "A", std::nullopt, DeviceKind::unknown, 1), PairingStoreError);
  EXPECT_TRUE(store->all().empty());
  ::chmod(folder_.c_str(), 0700);
  EXPECT_EQ(readText(devicesFile()), "{broken");
  // Once the folder is writable the next change moves it aside and goes in.
  store->pin(key(1), "A", std::nullopt, DeviceKind::unknown, 1);
  EXPECT_EQ(corruptCopies().size(), 1u);
  EXPECT_EQ(fileJson().size(), 1u);
}

TEST_F(PairedDevicesFile, FailedWritesAreReportedAndChangeNothing) {
  auto store = open();
  store->pin(key(1), "One", fromHex("0102030405060708"), DeviceKind::iPhone, 1);
  const auto before = store->all();
  const std::string fileBefore = readText(devicesFile());
  // A non-empty folder where the file belongs: the final rename must fail.
  const fs::path moved = root_ / "saved.json";
  fs::rename(devicesFile(), moved);
  fs::create_directories(devicesFile());
  writeText(devicesFile() / "blocker", "x");

  auto expectWriteFailed = [](const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const PairingStoreError& e) {
      EXPECT_EQ(e.kind, PairingStoreError::Kind::writeFailed) << e.what();
    }
  };
  // All five mutators, including rename and revoke of the existing record, must report writeFailed
  // and leave the in-memory list as it was before the call.
  expectWriteFailed([&] { store->pin(key(2), "Two", std::nullopt, DeviceKind::unknown, 2); });
  expectWriteFailed([&] { store->pin(key(3), "Three", fromHex("0102030405060708"), DeviceKind::iPad, 3); });
  expectWriteFailed([&] { store->touch(key(1), "Renamed", std::nullopt, DeviceKind::unknown, 4); });
  expectWriteFailed([&] { store->rename(before[0].fingerprint, "Alias"); });
  expectWriteFailed([&] { store->revoke(before[0].fingerprint); });
  EXPECT_EQ(store->all(), before);
  EXPECT_FALSE(store->lookup(key(2)).has_value());
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(folder_)) {
    // Temporary files start with a dot, as the stale names in the next test show, so none may
    // remain after the failed renames.
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }

  fs::remove_all(devicesFile());
  fs::rename(moved, devicesFile());
  EXPECT_EQ(readText(devicesFile()), fileBefore);
  // With the original file back, one pin gives two records, showing the failed pins left no trace.
  store->pin(key(2), "Two", std::nullopt, DeviceKind::unknown, 2);
  EXPECT_EQ(fileJson().size(), 2u);
}

TEST_F(PairingFiles, AStartRemovesWhatKilledWritesLeftAndChangesNoFileALinkPointsAt) {
  fs::create_directories(folder_);
  // Left by writers killed mid-write, and one whose writer is still at work.
  const std::vector<std::string> stale = {".paired-devices.json.tmp-a1B2c3", ".paired-devices.json.tmp-ZZZZZZ",
                                          ".identity.key.tmp-q9w8e7"};
  for (const auto& name : stale) writeText(folder_ / name, "{\"half");
  const fs::path busy = folder_ / ".paired-devices.json.tmp-busy01";
  writeText(busy, "being written");
  // Holding an exclusive flock on the file marks it as still in use; flock works on a read-only
  // descriptor.
  const int writer = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // Each differs from the pattern in one respect (a longer suffix, no leading dot, another base
  // name), so none may be removed.
  const std::vector<std::string> others = {".paired-devices.json.tmp-longer-name", "paired-devices.json.tmp-abcdef",
                                           ".other.json.tmp-abcdef"};
  for (const auto& name : others) writeText(folder_ / name, "not ours to remove");

  // Both files are links to the owner's own copies, readable by others.
  const fs::path keyCopy = root_ / "keys" / "identity.key";
  const fs::path listCopy = root_ / "keys" / "paired-devices.json";
  fs::create_directories(keyCopy.parent_path());
  const SymmetricKey rawKey = Ed25519PrivateKey::generate().rawRepresentation();
  const Bytes raw(rawKey.bytes().begin(), rawKey.bytes().end());
  writeText(keyCopy, std::string(raw.begin(), raw.end()));
  {
    // Built without a log callback and writing straight to listCopy, outside the pairing folder.
    auto elsewhere = std::make_unique<PairedDevicesStore>(listCopy);
    elsewhere->pin(key(1), "One", std::nullopt, DeviceKind::unknown, 1);
  }
  const std::string listBefore = readText(listCopy);
  ::chmod(keyCopy.c_str(), 0644);
  ::chmod(listCopy.c_str(), 0644);
  fs::create_symlink(keyCopy, HostIdentity::fileURL());
  fs::create_symlink(listCopy, devicesFile());

  const Ed25519PrivateKey identity = HostIdentity::loadOrCreate();
  EXPECT_TRUE(std::ranges::equal(identity.rawRepresentation().bytes(), raw)) << "the key is read through the link";
  auto store = open();
  ASSERT_EQ(store->all().size(), 1u);
  // After loading the key and opening the store, only unlocked temporaries matching the pattern
  // are gone.
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder_ / name)) << name;
  EXPECT_EQ(readText(busy), "being written");
  for (const auto& name : others) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  ::close(writer);
  EXPECT_EQ(modeOf(keyCopy), 0644u);
  EXPECT_EQ(modeOf(listCopy), 0644u);

  // A change is written to the host's own file; the owner's copy stays as it was.
  store->pin(key(2), "Two", std::nullopt, DeviceKind::unknown, 2);
  EXPECT_FALSE(fs::is_symlink(devicesFile()));
  EXPECT_EQ(modeOf(devicesFile()), 0600u);
  EXPECT_EQ(fileJson().size(), 2u);
  EXPECT_EQ(readText(listCopy), listBefore);
  EXPECT_EQ(modeOf(listCopy), 0644u);
  // Loading an existing key does not rewrite it, so its link remains.
  EXPECT_TRUE(fs::is_symlink(HostIdentity::fileURL()));
}

TEST_F(PairedDevicesFile, ConcurrentChangesLoseNothing) {
  auto store = open();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread uses keys and device ids unique to (t, i), so no pin replaces another thread's
    // record and every one of the 8 × 25 = 200 records must survive.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Bytes k(32, static_cast<uint8_t>(t));
        k[1] = static_cast<uint8_t>(i);
        const Bytes id{static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0};
        // For t = 3, i = 7 the pin stores lastSeen 307, and the touch then sets 307.5, which the
        // check below expects.
        store->pin(k, "dev " + std::to_string(t) + "/" + std::to_string(i), id, DeviceKind::android, t * 100 + i);
        store->touch(k, std::nullopt, std::nullopt, DeviceKind::unknown, t * 100 + i + 0.5);
        (void)store->all();
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto j = fileJson();
  ASSERT_EQ(j.size(), static_cast<size_t>(kThreads * kPerThread));
  auto reread = open();
  EXPECT_EQ(reread->all().size(), static_cast<size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      Bytes k(32, static_cast<uint8_t>(t));
      k[1] = static_cast<uint8_t>(i);
      const auto d = reread->lookup(k);
      ASSERT_TRUE(d.has_value()) << t << "/" << i;
      EXPECT_EQ(d->lastSeen, t * 100 + i + 0.5);
    }
  }
  EXPECT_EQ(reread->all(), store->all());
}

TEST_F(PairedDevicesRules, PinReplacesOtherKeysOfTheSameDeviceButNeverTakesTheirAlias) {
  auto store = open();
  const Bytes id = fromHex("a1a2a3a4a5a6a7a8");
  store->pin(key(1), "Old install", id, DeviceKind::iPad, 1);
  store->pin(key(2), "Other device", fromHex("0000000000000001"), DeviceKind::iPhone, 2);
  // Key 3 carries the same device id as key 1, so it already replaces key 1 here.
  store->pin(key(3), "Older install", id, DeviceKind::iPad, 3);  // replaces key 1 already
  const std::string fp3 = P::fingerprint(key(3));
  store->rename(fp3, "Kitchen");

  // Pin returns the fingerprints it removed: key 3's record shares the device id and is dropped,
  // along with its alias.
  const auto replaced = store->pin(key(4), "Reinstalled", id, DeviceKind::iPad, 4);
  EXPECT_EQ(replaced, std::vector<std::string>{fp3});
  const auto all = store->all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].publicKey, key(2)) << "the rest keep their order";
  EXPECT_EQ(all[1].publicKey, key(4));
  // The id is the client's claim: another key claiming it gets no owner-given name.
  EXPECT_FALSE(all[1].alias.has_value());
  EXPECT_EQ(all[1].displayName(), "Reinstalled");
  EXPECT_EQ(all[1].label, "Reinstalled");
  EXPECT_EQ(all[1].deviceId, "a1a2a3a4a5a6a7a8");

  // Re-pinning the same key never removes its own record; no id removes nothing.
  EXPECT_TRUE(store->pin(key(4), "ignored", id, DeviceKind::iPad, 5).empty());
  EXPECT_TRUE(store->pin(key(5), "No id", std::nullopt, DeviceKind::unknown, 6).empty());
  EXPECT_EQ(store->all().size(), 3u);
}

TEST_F(PairedDevicesRules, SeveralRecordsOfOneDeviceOrOneFingerprint) {
  fs::create_directories(folder_);
  writeText(devicesFile(), R"([
    {"fingerprint": "f1", "publicKey": "AQ==", "label": "a", "lastSeen": 1, "deviceId": "0000000000000009", "alias": ""},
    {"fingerprint": "f2", "publicKey": "Ag==", "label": "b", "lastSeen": 1, "deviceId": "0000000000000009", "alias": "Den"},
    {"fingerprint": "f3", "publicKey": "Aw==", "label": "c", "lastSeen": 1, "deviceId": "0000000000000009", "alias": "Hall"},
    {"fingerprint": "f4", "publicKey": "BA==", "label": "d", "lastSeen": 1, "deviceId": "000000000000000a"}])");
  auto store = open();
  // All three records sharing the id are removed and returned in file order; the new record is
  // appended after f4 and takes none of their aliases.
  EXPECT_EQ(store->pin(key(7), "e", fromHex("0000000000000009"), DeviceKind::android, 2),
            (std::vector<std::string>{"f1", "f2", "f3"}));
  const auto all = store->all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].fingerprint, "f4");
  EXPECT_FALSE(all[1].alias.has_value());

  // Revoke forgets every record of a fingerprint and keeps the others' order.
  writeText(devicesFile(), R"([
    {"fingerprint": "dup", "publicKey": "AQ==", "label": "a", "lastSeen": 1},
    {"fingerprint": "keep", "publicKey": "Ag==", "label": "b", "lastSeen": 1},
    {"fingerprint": "dup", "publicKey": "Aw==", "label": "c", "lastSeen": 1},
    {"fingerprint": "keep2", "publicKey": "BA==", "label": "d", "lastSeen": 1}])");
  auto dups = open();
  dups->revoke("dup");
  ASSERT_EQ(dups->all().size(), 2u);
  EXPECT_EQ(dups->all()[0].fingerprint, "keep");
  EXPECT_EQ(dups->all()[1].fingerprint, "keep2");
}

TEST_F(PairedDevicesRules, PinOfAKnownKeyKeepsItsLabelAndFillsGaps) {
  fs::create_directories(folder_);
  writeText(devicesFile(), std::string(R"([{"fingerprint": "If4x36FUomE", "publicKey": ")") + kKeyABase64 +
                               R"(", "label": "First name", "lastSeen": 1, "kind": 0}])");
  auto store = open();
  // Pinning a known key keeps its stored label, updates lastSeen and fills only missing values:
  // the device id, and the kind, since a stored 0 counts as missing and iPhone is written as 3.
  store->pin(fromHex(kKeyA), "Second name", fromHex("1112131415161718"), DeviceKind::iPhone, 50);
  auto d = *store->lookup(fromHex(kKeyA));
  EXPECT_EQ(d.label, "First name");
  EXPECT_EQ(d.lastSeen, 50.0);
  EXPECT_EQ(d.deviceId, "1112131415161718");
  EXPECT_EQ(d.kind, 3) << "a stored 0 counts as missing";
  // Present values are never overwritten.
  store->pin(fromHex(kKeyA), "x", fromHex("2122232425262728"), DeviceKind::android, 60);
  d = *store->lookup(fromHex(kKeyA));
  EXPECT_EQ(d.deviceId, "1112131415161718");
  EXPECT_EQ(d.kind, 3);
  EXPECT_EQ(store->all().size(), 1u);
}

TEST_F(PairedDevicesRules, TouchRefreshesKnownDevicesOnly) {
  fs::create_directories(folder_);
  writeText(devicesFile(), std::string(R"([{"fingerprint": "If4x36FUomE", "publicKey": ")") + kKeyABase64 +
                               R"(", "label": "Tab", "lastSeen": 1}])");
  auto store = open();
  // Touch fills the missing device id and kind; an empty label is treated like no label.
  store->touch(fromHex(kKeyA), "", fromHex("95d628fc6289bb8f"), DeviceKind::iPad, 10);
  auto d = *store->lookup(fromHex(kKeyA));
  EXPECT_EQ(d.label, "Tab") << "an empty label keeps the stored one";
  EXPECT_EQ(d.lastSeen, 10.0);
  EXPECT_EQ(d.deviceId, "95d628fc6289bb8f");
  EXPECT_EQ(d.kind, 4);
  EXPECT_EQ(fileJson()[0]["kind"], 4);

  // The label is cleaned before storing: U+202E and U+200B are removed, leaving "New name".
  store->touch(fromHex(kKeyA), "New \u202Ename\u200B", std::nullopt, DeviceKind::unknown, 11);
  EXPECT_EQ(store->lookup(fromHex(kKeyA))->label, "New name");
  store->touch(fromHex(kKeyA), std::nullopt, std::nullopt, DeviceKind::unknown, 12);
  EXPECT_EQ(store->lookup(fromHex(kKeyA))->label, "New name");

  // An unknown key changes and writes nothing.
  fs::remove(devicesFile());
  store->touch(key(9), "Stranger", std::nullopt, DeviceKind::unknown, 13);
  EXPECT_FALSE(fs::exists(devicesFile()));
  EXPECT_EQ(store->all().size(), 1u);
}

TEST_F(PairedDevicesRules, RenameAndRevoke) {
  auto store = open();
  store->pin(key(1), "Tab", std::nullopt, DeviceKind::unknown, 1);
  store->pin(key(2), "Phone", std::nullopt, DeviceKind::unknown, 2);
  const std::string fp1 = P::fingerprint(key(1));

  // The alias has surrounding whitespace and the newline trimmed and U+202E and U+2069 removed,
  // leaving "Studio".
  store->rename(fp1, "  \u202EStudio\u2069 \n");
  EXPECT_EQ(store->all()[0].alias, "Studio");
  EXPECT_EQ(fileJson()[0]["alias"], "Studio");
  // A whitespace-only alias clears the alias, and the record is written without the key.
  store->rename(fp1, " \t ");
  EXPECT_FALSE(store->all()[0].alias.has_value());
  EXPECT_EQ(store->all()[0].displayName(), "Tab");
  EXPECT_FALSE(fileJson()[0].contains("alias"));

  fs::remove(devicesFile());
  // Renaming an unknown fingerprint changes nothing and does not recreate the removed file.
  store->rename("nobody", "x");
  EXPECT_FALSE(fs::exists(devicesFile())) << "an unknown fingerprint writes nothing";

  // Revoking an unknown fingerprint still rewrites the file, unchanged.
  store->revoke("nobody");
  ASSERT_TRUE(fs::exists(devicesFile()));
  EXPECT_EQ(fileJson().size(), 2u);
  store->revoke(fp1);
  ASSERT_EQ(store->all().size(), 1u);
  EXPECT_EQ(store->all()[0].label, "Phone");
  EXPECT_EQ(fileJson().size(), 1u);
}

TEST_F(PairedDevicesRules, StoredValuesAlwaysReadBack) {
  auto store = open();
  // Bidirectional controls and the escape byte are removed, but the printable "[31m" that followed
  // the escape stays.
  store->pin(key(1), "\u202Egpj.exe\u202C\x1b[31m", std::nullopt, DeviceKind::unknown, 1);
  EXPECT_EQ(store->all()[0].label, "gpj.exe[31m");
  // A truncated UTF-8 sequence is stored as U+FFFD, and an infinite lastSeen must still be written
  // in a form the reader accepts.
  store->pin(key(2), "Bad \xC3", std::nullopt, DeviceKind::unknown, std::numeric_limits<double>::infinity());
  auto again = open();
  ASSERT_EQ(again->all().size(), 2u);
  EXPECT_EQ(again->all()[1].label, "Bad \uFFFD");
  // No warning means the reopened file was read normally rather than set aside.
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace lumenrail
