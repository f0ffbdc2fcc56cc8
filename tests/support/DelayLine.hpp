#pragma once

// What a radio link does to packets that a token bucket cannot: delay that
// jitters, and loss. This kernel has no netem, so a thread of the test's own
// bridges two interfaces of a middle namespace through raw packet sockets,
// holding each Ethernet frame for the delay plus a uniform jitter and
// dropping it with the loss's chance. Frames leave in the order they came,
// as netem keeps them: a frame never passes the one before it.

#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

namespace lumenrail::test {

class DelayLine final {
 public:
  struct Shape {
    int64_t delayUs = 0;     // each way
    int64_t jitterUs = 0;    // plus or minus, uniform
    double lossPercent = 0;  // each way, each frame alone
  };

  // Takes the two bound packet sockets (ETH_P_ALL, outgoing frames ignored)
  // and forwards between them until destroyed.
  DelayLine(int socketA, int socketB, const Shape& shape);
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

 private:
  struct Held {
    uint64_t dueNs;
    std::vector<uint8_t> frame;
  };
  struct Way {
    int from;
    int to;
    std::deque<Held> held;
    uint64_t lastDueNs = 0;
  };
  void run();

  Way ways_[2];
  Shape shape_;
  int wake_ = -1;  // an eventfd: written once to stop
  std::thread thread_;
};

}  // namespace lumenrail::test
