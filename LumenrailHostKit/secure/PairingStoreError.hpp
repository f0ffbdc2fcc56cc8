#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

namespace lumenrail {

// Failures of the pairing folder, the identity key file and the
// paired-devices file. `detail` names the file and the system's reason;
// what() reads like "writeFailed(\"rename ...: No space left on device\")",
// for developers; reason() is what the owner reads.
class PairingStoreError : public std::exception {
 public:
  enum class Kind : uint8_t {
    directoryFailed,        // the pairing folder could not be made
    readFailed,             // a file exists but could not be read
    writeFailed,            // a file could not be replaced; the old one stands
    unreadableFileInPlace,  // an unreadable paired-devices file could not be moved aside
    notPrivate,             // another user owns or may write the folder or a file
  };

  // `err` and `path`, when given, let reason() say what failed in words.
  static PairingStoreError directoryFailed(std::string detail, int err = 0, std::filesystem::path path = {});
  static PairingStoreError readFailed(std::string detail, int err = 0, std::filesystem::path path = {});
  static PairingStoreError writeFailed(std::string detail, int err = 0, std::filesystem::path path = {});
  static PairingStoreError unreadableFileInPlace(std::string detail);
  static PairingStoreError notPrivate(std::string detail);

  Kind kind;
  std::string detail;
  int err = 0;                 // the system's error number, 0 when none
  std::filesystem::path path;  // the folder or file, empty when not known

  // "could not save /home/ana/.local/share/LumenrailHost/paired-devices.json
  // (No space left on device)": no case name, no system call.
  std::string reason() const;
  // reason() of a PairingStoreError, what() of anything else.
  static std::string reasonOf(const std::exception& error);

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  PairingStoreError(Kind k, std::string d, int e = 0, std::filesystem::path p = {});
  std::string text_;
};

}  // namespace lumenrail
