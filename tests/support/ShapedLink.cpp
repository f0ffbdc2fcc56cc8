/*
 * Builds a throwaway shaped link: make checks for ip and tc, creates two or three network
 * namespaces held only by descriptors, then runs a list of ip and tc commands, each inside its
 * namespace through run. Without delay, jitter or loss one veth pair joins host and client
 * directly; otherwise each end's peer lands in a middle namespace, where addMiddle opens raw
 * packet sockets for a DelayLine. inNamespace is the only way this code enters a namespace, and it
 * does so on a short-lived thread so the caller's thread never moves. The destructor ends the
 * DelayLine, then closes the descriptors.
 */
#include "support/ShapedLink.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ChildProcess.hpp"

namespace lumenrail::test {

namespace {

// The veth ends; names are per namespace, so no other link can clash with them.
constexpr const char* kHostEnd = "lrhost0";
constexpr const char* kClientEnd = "lrclient0";
constexpr const char* kMiddleHostSide = "lrmidh0";
constexpr const char* kMiddleClientSide = "lrmidc0";

// First executable match in these directories, or an empty string; make reads empty as "not
// installed", and run puts the result in argv[0].
std::string findTool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A fresh namespace, held by the descriptor returned (-1 with `err`).
int newNamespace(int& err) {
  // The thread writes fd and err; join() orders those writes before the reads that follow.
  int fd = -1;
  err = 0;
  // unshare() moves only the calling thread; a thread of its own keeps the test's threads where they are.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    // thread-self names this thread's namespace, not the process's; the open descriptor keeps the
    // namespace alive after the thread exits.
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = errno;
  }).join();
  return fd;
}

}  // namespace

std::unique_ptr<ShapedLink> ShapedLink::make(const Shape& shape, std::string& whyNot) {
  if (findTool("ip").empty() || findTool("tc").empty()) {
    whyNot = "the ip and tc tools (iproute2) are not installed";
    return nullptr;
  }
  std::unique_ptr<ShapedLink> link(new ShapedLink());
  link->shape_ = shape;
  int err = 0;
  link->hostNs_ = newNamespace(err);
  // The client namespace is tried only after the host's succeeds, so clientNs_ stays -1 on either
  // failure and one check covers both, with err from whichever call failed.
  if (link->hostNs_ >= 0) link->clientNs_ = newNamespace(err);
  if (link->clientNs_ < 0) {
    whyNot = std::string("cannot make a network namespace (") + std::strerror(err) + "; needs root or CAP_SYS_ADMIN)";
    return nullptr;
  }
  // Rate, burst, queue latency and congestion are all handled on the host end; only delay, jitter
  // or loss needs the middle namespace.
  const bool middle = shape.delayMs != 0 || shape.jitterMs != 0 || shape.lossPercent != 0;
  if (middle) {
    link->middleNs_ = newNamespace(err);
    if (link->middleNs_ < 0) {
      whyNot = std::string("cannot make a network namespace (") + std::strerror(err) + ")";
      return nullptr;
    }
  }
  // ip takes a namespace by path; /proc/<pid>/fd/<n> names the one this process holds on
  // descriptor n, e.g. pid 4242 with fd 7 gives "/proc/4242/fd/7".
  const auto nsPath = [](int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); };
  const std::string hostCidr = std::string(hostAddress) + "/24";
  const std::string clientCidr = std::string(clientAddress) + "/24";
  std::vector<std::pair<int, std::vector<std::string>>> steps;
  if (middle) {
    // Each end's veth partner goes into the middle, where the DelayLine bridges them.
    steps = {
        {link->hostNs_, {"ip", "link", "add", kHostEnd, "type", "veth", "peer", "name", kMiddleHostSide}},
        {link->hostNs_, {"ip", "link", "set", kMiddleHostSide, "netns", nsPath(link->middleNs_)}},
        {link->clientNs_, {"ip", "link", "add", kClientEnd, "type", "veth", "peer", "name", kMiddleClientSide}},
        {link->clientNs_, {"ip", "link", "set", kMiddleClientSide, "netns", nsPath(link->middleNs_)}},
        {link->middleNs_, {"ip", "link", "set", kMiddleHostSide, "up"}},
        {link->middleNs_, {"ip", "link", "set", kMiddleClientSide, "up"}},
        // A raw socket takes frames as the wire carries them, not the kernel's 64 KiB batches.
        {link->hostNs_, {"ip", "link", "set", "dev", kHostEnd, "gso_max_segs", "1"}},
        {link->clientNs_, {"ip", "link", "set", "dev", kClientEnd, "gso_max_segs", "1"}},
    };
  } else {
    // The client's end is created in the host namespace as the peer, then moved into the client
    // namespace.
    steps = {
        {link->hostNs_, {"ip", "link", "add", kHostEnd, "type", "veth", "peer", "name", kClientEnd}},
        {link->hostNs_, {"ip", "link", "set", kClientEnd, "netns", nsPath(link->clientNs_)}},
    };
  }
  // These follow the topology steps because they name devices that must already sit in each
  // namespace; with the default Shape the tbf line reads "rate 2000000bit burst 32768 latency
  // 400ms".
  const std::vector<std::pair<int, std::vector<std::string>>> ends = {
      {link->hostNs_, {"ip", "addr", "add", hostCidr, "dev", kHostEnd}},
      {link->hostNs_, {"ip", "link", "set", kHostEnd, "up"}},
      {link->hostNs_, {"ip", "link", "set", "lo", "up"}},  // the fast client's way to the host
      {link->clientNs_, {"ip", "addr", "add", clientCidr, "dev", kClientEnd}},
      {link->clientNs_, {"ip", "link", "set", kClientEnd, "up"}},
      {link->hostNs_,
       {"tc", "qdisc", "add", "dev", kHostEnd, "root", "tbf", "rate", std::to_string(shape.rateBitsPerSecond) + "bit", "burst",
        std::to_string(shape.burstBytes), "latency", std::to_string(shape.queueLatencyMs) + "ms"}},
  };
  steps.insert(steps.end(), ends.begin(), ends.end());
  auto all = steps;
  if (!shape.congestion.empty()) {
    // On the route: a namespace may not set its default.
    all.push_back({link->hostNs_,
                   {"ip", "route", "replace", hostCidr.substr(0, hostCidr.rfind('.')) + ".0/24", "dev", kHostEnd, "src",
                    hostAddress, "congctl", shape.congestion}});
  }
  // Steps run in order and stop at the first failure, with the command joined by spaces and its
  // output as the reason; namespaces already made close with the returned-away link.
  for (const auto& [ns, argv] : all) {
    std::string output;
    if (!link->run(ns, argv, output)) {
      std::string command;
      for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
      whyNot = "'" + command + "' failed: " + output;
      return nullptr;
    }
  }
  // Runs last: its sockets bind to the middle veths by name, which the steps above have created
  // and brought up.
  if (middle && !link->addMiddle(whyNot)) return nullptr;
  return link;
}

bool ShapedLink::addMiddle(std::string& whyNot) {
  int sockets[2] = {-1, -1};
  std::string failure;
  inNamespace(middleNs_, [&] {
    const char* names[2] = {kMiddleHostSide, kMiddleClientSide};
    // Stops at the first failure; any socket already opened is closed below.
    for (int i = 0; i < 2 && failure.empty(); ++i) {
      sockets[i] = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_ALL);
      at.sll_ifindex = static_cast<int>(::if_nametoindex(names[i]));
      const int one = 1;
      const int buffer = 8 << 20;  // a burst of the bucket waits here, not in a drop
      // PACKET_IGNORE_OUTGOING keeps each socket from reading back the frames sent out through its
      // own interface; SO_RCVBUFFORCE sets the 8 MiB buffer past the normal system limit.
      if (sockets[i] < 0 || ::bind(sockets[i], reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::setsockopt(sockets[i], SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
          ::setsockopt(sockets[i], SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        failure = std::string("a raw packet socket in the middle namespace: ") + std::strerror(errno);
      }
    }
  });
  if (!failure.empty()) {
    for (const int fd : sockets) {
      if (fd >= 0) ::close(fd);
    }
    whyNot = failure;
    return false;
  }
  // Milliseconds become microseconds: delayMs 50 gives 50000. The two sockets are not closed here.
  delayLine_ = std::make_unique<DelayLine>(
      sockets[0], sockets[1],
      DelayLine::Shape{shape_.delayMs * 1000, shape_.jitterMs * 1000, shape_.lossPercent});
  return true;
}

ShapedLink::~ShapedLink() {
  // The DelayLine ends while its interfaces still exist.
  delayLine_.reset();
  // The last descriptor of each namespace: the kernel removes it and the veth pair with it.
  if (hostNs_ >= 0) ::close(hostNs_);
  if (clientNs_ >= 0) ::close(clientNs_);
  if (middleNs_ >= 0) ::close(middleNs_);
}

void ShapedLink::inNamespace(int nsFd, const std::function<void()>& work) {
  std::exception_ptr failure;
  // Any exception from setns or work is caught on the thread and rethrown on the caller after
  // join, as if work had run directly.
  std::thread([&] {
    try {
      if (::setns(nsFd, CLONE_NEWNET) != 0) throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

bool ShapedLink::run(int nsFd, const std::vector<std::string>& argv, std::string& output) const {
  // mkstemp only reserves a unique path; the descriptor is closed at once, and the path goes to
  // spawnLogged for the tool's output.
  char logPath[] = "/tmp/lumenrail-shaped-XXXXXX";
  const int logFd = ::mkstemp(logPath);
  if (logFd < 0) return false;
  ::close(logFd);
  std::vector<std::string> full = argv;
  full[0] = findTool(argv[0].c_str());
  // A failed spawn leaves status at -1, which the final check does not take as a clean exit.
  int status = -1;
  // The child inherits the namespace of the thread that forks it.
  inNamespace(nsFd, [&] {
    const pid_t pid = spawnLogged(full, {}, logPath, false, true);
    if (pid > 0) {
      // Retries a wait cut short by a signal, so the result is read only after the tool has ended.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  });
  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  output = text.str();
  ::unlink(logPath);
  // Only exit code 0 counts; a tool killed by a signal fails.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int ShapedLink::connectTo(uint16_t port) {
  // The socket belongs to the calling thread's namespace; connectClient and connectFast call this
  // from inside one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, hostAddress, &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int ShapedLink::connectClient(uint16_t port) const {
  int fd = -1;
  // From the client namespace the connection crosses the veth and the bucket; connectFast, from
  // the host namespace, reaches hostAddress without crossing the shaped veth.
  onClientSide([&] { fd = connectTo(port); });
  return fd;
}

int ShapedLink::connectFast(uint16_t port) const {
  int fd = -1;
  onHostSide([&] { fd = connectTo(port); });
  return fd;
}

}  // namespace lumenrail::test
