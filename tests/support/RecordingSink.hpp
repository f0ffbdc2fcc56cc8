#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "input/InputEventSink.hpp"

namespace lumenrail::test {

// Keeps every posted event as it came; thread-safe.
class RecordingSink final : public InputEventSink {
 public:
  bool post(const InputEvent& event) override {
    std::lock_guard guard(lock_);
    if (refuse && refuse(event)) {
      refused_.push_back(event);
      return false;
    }
    events_.push_back(event);
    return true;
  }
  uint64_t modifierFlags() override {
    std::lock_guard guard(lock_);
    return flags;
  }
  std::vector<InputEvent> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<InputEvent> take() {
    std::lock_guard guard(lock_);
    return std::exchange(events_, {});
  }
  size_t count() const {
    std::lock_guard guard(lock_);
    return events_.size();
  }
  std::vector<std::string> kinds() const;

  // Set before use.
  std::function<bool(const InputEvent&)> refuse;
  uint64_t flags = 0;

 private:
  mutable std::mutex lock_;
  std::vector<InputEvent> events_;
  std::vector<InputEvent> refused_;
};

// What an event does, in a word or two, for sequences in assertions: "move",
// "down", "drag", "up" ("right down" ... for the right button), "scroll",
// "magnify", "rotate", "key down", "key up", "enter", "leave".
inline std::string kindOf(const InputEvent& e) {
  // In the order of InputKind.
  static const char* const kWords[] = {"move",   "down",     "drag",   "up",    "scroll", "magnify",
                                       "rotate", "key down", "key up", "enter", "leave"};
  const bool pressOrDrag = e.kind == InputKind::buttonDown || e.kind == InputKind::drag || e.kind == InputKind::buttonUp;
  return std::string(pressOrDrag && e.button == MouseButton::right ? "right " : "") + kWords[int(e.kind)];
}

inline std::vector<std::string> kindsOf(const std::vector<InputEvent>& events) {
  std::vector<std::string> out;
  for (const InputEvent& e : events) out.push_back(kindOf(e));
  return out;
}

inline std::vector<std::string> RecordingSink::kinds() const { return kindsOf(events()); }

}  // namespace lumenrail::test
