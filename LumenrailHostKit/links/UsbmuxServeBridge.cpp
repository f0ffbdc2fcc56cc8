/*
 * Runs one worker thread that lists usbmuxd devices, dials the configured port on the first
 * matching USB device and hands the socket to the wire server. It then sleeps until that tunnel's
 * close callback fires. All mutable state (running_, active_, upNs_, redialWaitNs_, backoff_) sits
 * under mutex_. stop(), the destructor and tunnelClosed() notify wake_ so the worker's waits end
 * early. The worker reaches the bridge only through a weak_ptr that it re-locks every pass, so
 * start() needs the object already owned by the shared_ptr that create() returns. The last waiting
 * message is carried in `quiet` so an unchanged state is reported once.
 */
#include "links/UsbmuxServeBridge.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "platform/Clock.hpp"
#include "wire/WireServer.hpp"

namespace lumenrail {

namespace {

// Builds the summary line for quick closes that the backoff held back from reporting one by one; n
// is how many are still untold.
std::string quickCloses(int64_t n) {
  return "tunnel up and closed at once " + std::to_string(n) + " more time(s), not logged";
}

}  // namespace

std::shared_ptr<UsbmuxServeBridge> UsbmuxServeBridge::create(std::shared_ptr<WireServer> server, uint16_t port,
                                                             std::optional<std::string> serial) {
  // Plain new instead of make_shared because the constructor is private.
  return std::shared_ptr<UsbmuxServeBridge>(new UsbmuxServeBridge(std::move(server), port, std::move(serial)));
}

UsbmuxServeBridge::UsbmuxServeBridge(std::shared_ptr<WireServer> server, uint16_t port,
                                     std::optional<std::string> serial)
    : port_(port), server_(std::move(server)), serial_(std::move(serial)) {}

UsbmuxServeBridge::~UsbmuxServeBridge() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Wakes a worker blocked in pause() or pass() so it sees running_ cleared and leaves its loop.
    wake_.notify_all();
  }
  // thread_'s destructor joins (bounded), or detaches when this runs on the worker itself.
}

void UsbmuxServeBridge::start() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  // weak_from_this is empty unless a shared_ptr already owns the bridge, which is why start() must
  // follow create().
  std::weak_ptr<UsbmuxServeBridge> weak = weak_from_this();
  thread_ = NamedThread("lumenrail-usbmux-bridge", [weak] { run(weak); });
}

void UsbmuxServeBridge::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    wake_.notify_all();
  }
  // On the worker itself a join could never finish, so only the flag is cleared.
  if (thread_.isCurrent()) return;
  // A pass is at most two exchanges, each bounded by the endpoint's time-out.
  const uint64_t exchangeNs = endpoint.timeoutMs > 0 ? uint64_t(endpoint.timeoutMs) * kNsPerMs : 0;
  if (exchangeNs == 0) return;  // unbounded exchanges: never block the caller on one
  // Worked example: timeoutMs 5000 gives exchangeNs 5e9, so the caller waits at most 11 s (two
  // exchanges plus one second) before the warning is logged.
  if (!thread_.joinFor(2 * exchangeNs + kNsPerSecond)) report("WARN: usbmuxd exchange still running at stop");
}

bool UsbmuxServeBridge::tunnelActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void UsbmuxServeBridge::report(const std::string& line) const {
  if (onEvent) onEvent(line);
}

// The test hook replaces the timed wait, so stop() cannot shorten it; running_ is still read under
// the lock afterwards.
bool UsbmuxServeBridge::pause(uint64_t ns) {
  if (waitForTesting) {
    waitForTesting(ns);
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::unique_lock lock(mutex_);
  // The predicate makes a stop before or during the wait return at once and rechecks after
  // spurious wakeups.
  wake_.wait_for(lock, std::chrono::nanoseconds(ns), [this] { return !running_; });
  return running_;
}

// Static and holding only a weak pointer between passes, so the last owner can destroy the bridge
// between passes and the thread then ends quietly.
void UsbmuxServeBridge::run(const std::weak_ptr<UsbmuxServeBridge>& weak) {
  uint16_t port = 0;
  {
    auto self = weak.lock();
    if (!self) return;
    port = self->port_;
    self->report("watching usbmuxd for a USB device (dialing port " + std::to_string(port) + ")");
  }
  // The last waiting line, so each waiting state is reported once per run.
  std::string quiet;
  for (;;) {
    // self stays locked for the whole pass, which keeps the bridge alive through a dial or a
    // tunnel wait; it is dropped at the end of each iteration.
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->running_) break;
    }
    self->pass(quiet);
  }
  if (auto self = weak.lock()) {
    int64_t untold;
    {
      std::lock_guard lock(self->mutex_);
      // Quick closes the backoff still holds are reported as one summary line before the stop
      // message.
      untold = self->backoff_.takeUntold();
    }
    if (untold > 0) self->report(quickCloses(untold));
    self->report("bridge stopped");
  }
}

void UsbmuxServeBridge::pass(std::string& quiet) {
  {
    std::unique_lock lock(mutex_);
    // While a tunnel is active, the thread blocks until tunnelClosed() clears active_ or stop()
    // clears running_. quiet is then cleared so the next waiting line is reported again.
    if (active_) {
      // Serving: the close callback wakes us.
      wake_.wait(lock, [this] { return !active_ || !running_; });
      quiet.clear();
      return;
    }
  }
  uint64_t redialWait;
  {
    std::lock_guard lock(mutex_);
    // Taking and zeroing the wait in one step means each wait set by tunnelClosed() is served
    // once.
    redialWait = std::exchange(redialWaitNs_, 0);
  }
  // A false pause means stop() arrived during the backoff, so no dial is made.
  if (redialWait > 0 && !pause(redialWait)) return;
  const std::optional<UsbmuxClient::Device> device = attachedDevice(quiet);
  if (!device) return;
  const std::string name = "device " + std::to_string(device->deviceID) + " (" + device->serial + ")";
  const int fd = dial(*device, name, quiet);
  if (fd < 0) return;
  quiet.clear();
  serveTunnel(fd, name);
}

void UsbmuxServeBridge::waitSaying(std::string& quiet, const std::string& line, uint64_t ns) {
  if (line != quiet) report(line);
  quiet = line;
  // The pause result is ignored; the next loop iteration in run() checks running_.
  pause(ns);
}

std::optional<UsbmuxClient::Device> UsbmuxServeBridge::attachedDevice(std::string& quiet) {
  std::vector<UsbmuxClient::Device> devices;
  try {
    devices = UsbmuxClient::listDevices(endpoint);
  } catch (const UsbmuxClient::UsbmuxError& e) {
    // A daemon that is not there is not the same as no device: say which.
    if (e.daemonUnreachable()) {
      waitSaying(quiet, "usbmuxd is not running (" + e.description() + ") — waiting", idlePollNs);
    } else {
      waitSaying(quiet, "usbmuxd listing failed (" + e.description() + ") — waiting", idlePollNs);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    waitSaying(quiet, std::string("usbmuxd listing failed (") + e.what() + ") — waiting", idlePollNs);
    return std::nullopt;
  }
  // Takes the first USB entry in listing order, and when serial_ is set only one whose serial
  // matches exactly.
  for (const auto& d : devices) {
    if (!d.isUSB()) continue;
    if (serial_ && d.serial != *serial_) continue;
    return d;
  }
  waitSaying(quiet, "no USB device attached — waiting", idlePollNs);
  return std::nullopt;
}

int UsbmuxServeBridge::dial(const UsbmuxClient::Device& device, const std::string& name, std::string& quiet) {
  try {
    return UsbmuxClient::connect(device.deviceID, port_, endpoint);
  } catch (const UsbmuxClient::UsbmuxError& e) {
    // Only this refusal kind with this result counts as the app not listening yet; it is repeated
    // quietly at refusedPollNs, while other failures clear quiet so each is reported and retried
    // after idlePollNs.
    if (e.kind == UsbmuxClient::UsbmuxError::Kind::connectRefused && e.result == 3) {
      waitSaying(quiet,
                 name + " attached but nothing is listening on :" + std::to_string(port_) +
                     " — waiting for the client app to tap \"Connect over USB\"",
                 refusedPollNs);
      return -1;
    }
    quiet.clear();
    report("connect failed: " + e.description() + " — retrying");
    pause(idlePollNs);
    return -1;
  } catch (const std::exception& e) {
    quiet.clear();
    report(std::string("connect error: ") + e.what() + " — retrying");
    pause(idlePollNs);
    return -1;
  }
}

void UsbmuxServeBridge::serveTunnel(int fd, const std::string& name) {
  bool tell;
  {
    std::lock_guard lock(mutex_);
    // running_ is checked under the same lock that sets active_, so a stop() cannot slip between
    // the check and the mark.
    if (!running_) {
      // Stopped while dialling: start no session the owner no longer expects.
      ::close(fd);
      return;
    }
    active_ = true;
    // upNs_ is the start time that tunnelClosed() subtracts to give the lifetime it passes to the
    // backoff.
    upNs_ = nowNs();
    tell = backoff_.tellsNext();
  }
  if (tell) report("tunnel up → " + name + " :" + std::to_string(port_));
  std::weak_ptr<UsbmuxServeBridge> weak = weak_from_this();
  // A full server closes the tunnel inside adopt(), on this thread.
  server_->adopt(fd, [weak] {
    if (auto self = weak.lock()) self->tunnelClosed();
  });
}

void UsbmuxServeBridge::tunnelClosed() {
  RedialBackoff::End end;
  int64_t inRow;
  {
    std::lock_guard lock(mutex_);
    active_ = false;
    // The tunnel's lifetime (now minus upNs_) lets the backoff choose the next redial wait, stored
    // in redialWaitNs_ for pass() to serve. It also decides which lines to report. The notify
    // wakes pass() out of its active wait.
    end = backoff_.ended(nowNs() - upNs_);
    inRow = backoff_.quickEnds();
    redialWaitNs_ = end.waitNs;
    wake_.notify_all();
  }
  // Reports come after the lock is released, so onEvent never runs while mutex_ is held.
  if (end.untold > 0) report(quickCloses(end.untold));
  if (end.tell) report("tunnel closed — will redial");
  if (end.reachedCap) {
    // Integer division gives whole seconds, rounded down.
    report("tunnel closed at once " + std::to_string(inRow) + " times in a row — redialling every " +
           std::to_string(RedialBackoff::kMaxWaitNs / kNsPerSecond) + " s");
  }
}

}  // namespace lumenrail
