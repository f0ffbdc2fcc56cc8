// Strangers on the LAN against a sealed, pairing server over loopback: crowds
// from many addresses that hold and re-open links, pair in a device's place,
// replay a recorded record or flood the log. What is measured is whether, and
// how soon, the owner's own devices get in; the waits are printed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/Clock.hpp"
#include "platform/OneShotEvent.hpp"
#include "secure/PairedDevicesStore.hpp"
#include "secure/PairingProtocol.hpp"
#include "secure/WifiKeySchedule.hpp"
#include "secure/WifiRecordSealer.hpp"
#include "support/EventLog.hpp"
#include "support/PairingClient.hpp"
#include "support/StrangerCrowd.hpp"
#include "support/TempPairingFolder.hpp"
#include "support/TestHello.hpp"
#include "support/Waiting.hpp"
#include "support/WireTestClient.hpp"
#include "wire/WireServer.hpp"
#include "wire/WireServerTestPeer.hpp"

namespace lumenrail {
namespace {

namespace P = PairingProtocol;
namespace Code = test::Code;
using Peer = WireServerTestPeer;
using test::PairingClient;
using test::StrangerCrowd;

constexpr uint32_t kCrowd = 0x7f000020;    // 127.0.0.32 and up
constexpr uint32_t kVictims = 0x7f000080;  // 127.0.0.128 and up
constexpr uint32_t kLargeCrowd = 0x7f010000;  // 127.1.0.0 and up

// Sums the counts of lines "N <what>" that the server told.
int64_t toldCount(const test::EventLog& log, const std::string& what) {
  int64_t sum = 0;
  for (const auto& line : log.lines()) {
    const size_t at = line.find(what);
    if (at != std::string::npos && at > 0) sum += std::atoll(line.substr(line.rfind(' ', at - 1) + 1).c_str());
  }
  return sum;
}

double msSince(uint64_t startNs) { return double(uptimeNs() - startNs) / double(kNsPerMs); }

class WireServerStrangersIntegration : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server) server->stop();
    if (HasFailure()) {
      for (const auto& line : log.lines()) std::printf("  event: %s\n", line.c_str());
    }
  }

  using Tune = std::function<void(WireServer::Config&)>;
  // The owner allows exactly the devices named "Genuine".
  void startServer(std::optional<Bytes> psk, bool pairing, const Tune& tune = {}) {
    WireServer::Config config;
    config.port = 0;
    config.hello = test::sampleHello();
    config.psk = std::move(psk);
    if (pairing) {
      auto asked = askedAbout;
      auto times = sheet;
      config.pairing.emplace(hostIdentity, store,
                             [asked, times](const std::string&, const std::string&, const std::string& name) {
                               const uint64_t up = uptimeNs();
                               asked->add(name);
                               std::lock_guard lock(times->mutex);
                               times->shown.push_back({up, uptimeNs()});
                               return name == "Genuine";
                             });
    }
    WireServer::Hooks hooks;
    watchServer(config, hooks, log, connected, disconnected);
    if (tune) tune(config);
    server = WireServer::create(std::move(config));
    server->setHooks(std::move(hooks));
    server->start();
  }

  // A paired device's whole way in: keys, confirmation, sealed greeting, one packet.
  bool pairedDeviceServed(PairingClient& device) {
    const int before = connected.count();
    if (!device.exchangeKeys() || !device.confirm(true)) return false;
    device.keyPaired();
    const auto hello = device.readSealed();
    if (!hello || hello->type != Code::hello) return false;
    return device.sendSealed(Code::clientInfo, Bytes{'P'}) && connected.waitFor(before + 1);
  }
  // A key holder's: its first record, then the greeting.
  bool keyHolderServed(PairingClient& holder, const Bytes& psk) {
    const int before = connected.count();
    holder.keyPsk(psk);
    if (!holder.sendSealed(Code::clientInfo, Bytes{'K'})) return false;
    const auto hello = holder.readSealed();
    return hello && hello->type == Code::hello && connected.waitFor(before + 1);
  }

  test::TempPairingFolder folder_{"lumenrail-strangers"};
  Ed25519PrivateKey hostIdentity = Ed25519PrivateKey::generate();
  std::shared_ptr<PairedDevicesStore> store =
      std::make_shared<PairedDevicesStore>(folder_.folder() / "paired-devices.json");
  std::shared_ptr<test::EventLog> askedAbout = std::make_shared<test::EventLog>();
  // When each question went up and came down, on the server's clock.
  struct Sheet {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> shown;
  };
  std::shared_ptr<Sheet> sheet = std::make_shared<Sheet>();
  std::shared_ptr<WireServer> server;
  test::EventLog log;
  test::EventCounter connected;
  test::EventCounter disconnected;
};

TEST_F(WireServerStrangersIntegration, APairedDeviceAndAKeyHolderGetInWhateverUnprovenLinksStrangersHoldAndReopen) {
  const Bytes psk(24, 0x5A);
  // A clock that stands still: no stranger's link ever times out, so only
  // the admission of newcomers can let the owner's devices in.
  startServer(psk, true, [](WireServer::Config& c) { c.nowNs = [] { return uint64_t{0}; }; });
  const uint16_t port = server->boundPort();
  const auto padKey = Ed25519PrivateKey::generate();
  store->pin(padKey.publicKey(), "Pad", std::nullopt, P::DeviceKind::iPad, 1.0);
  const Bytes magic(P::magic.begin(), P::magic.end());
  struct Attack {
    const char* name;
    StrangerCrowd::Opening opening;
  };
  const Attack attacks[] = {
      {"idle links", nullptr},
      {"the magic alone", [&] { return magic; }},
      // The identity key crosses the network in clear: strangers name it.
      {"the paired key named in clear", [&] { return test::pairingHelloNaming(padKey.publicKey()); }},
  };
  uint32_t victim = kVictims;
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    StrangerCrowd crowd(port, kCrowd, 8, 5, attack.opening);  // 40 links for 16 places, re-opened when dropped
    ASSERT_TRUE(test::eventually([&] { return Peer::unproven(*server) == 16 && crowd.dialled() > 40; }));

    const uint64_t start = uptimeNs();
    PairingClient pad(port, "Pad", true, padKey, victim++);
    ASSERT_TRUE(pairedDeviceServed(pad));
    const double padMs = msSince(start);
    const uint64_t holderStart = uptimeNs();
    PairingClient holder(port, "Holder", true, Ed25519PrivateKey::generate(), victim++);
    ASSERT_TRUE(keyHolderServed(holder, psk));
    std::printf("[strangers: %s] paired device served after %.1f ms, key holder after %.1f ms; %lld links dialled\n",
                attack.name, padMs, msSince(holderStart), static_cast<long long>(crowd.dialled()));
    crowd.stop();
    ASSERT_TRUE(test::eventually([&] { return Peer::unproven(*server) == 0; }));
  }
  EXPECT_EQ(askedAbout->lines().size(), 0u) << "nobody proved a new device";
  EXPECT_TRUE(log.contains("made no progress for 0 ms — closed for a newcomer (fd "));
}

TEST_F(WireServerStrangersIntegration, ANewDeviceGetsItsCodeAndTheOwnersQuestionWhileStrangersPairFromManyAddresses) {
  // Strangers hold fresh-key handshakes that never confirm and dial again
  // when dropped; the owner refuses each question about them at once.
  uint32_t victim = kVictims;
  int genuine = 0;
  for (const int addresses : {5, 64}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    if (server) server->stop();
    startServer(std::nullopt, true);
    const uint16_t port = server->boundPort();
    const size_t before = askedAbout->lines().size();
    StrangerCrowd crowd(port, kCrowd, addresses, 1,
                        [] { return test::pairingHelloNaming(Ed25519PrivateKey::generate().publicKey()); });
    // The sheet is busy with strangers.
    ASSERT_TRUE(test::eventually([&] { return askedAbout->lines().size() >= before + 2; }));

    const uint64_t start = uptimeNs();
    PairingClient device(port, "Genuine", true, Ed25519PrivateKey::generate(), victim++,
                         "genuine-" + std::to_string(addresses));
    const auto sas = device.exchangeKeys();
    ASSERT_TRUE(sas) << "the device got no code after " << msSince(start) << " ms";
    const double codeMs = msSince(start);
    ++genuine;
    ASSERT_TRUE(test::eventually([&] { return askedAbout->count("Genuine") == genuine; }, 20 * kNsPerSecond));
    const double questionMs = msSince(start);
    ASSERT_TRUE(device.confirm(true));
    device.keyPaired();
    const auto hello = device.readSealed();
    ASSERT_TRUE(hello && hello->type == Code::hello);
    std::printf("[strangers pairing from %d addresses] code after %.1f ms, owner asked after %.1f ms; "
                "%zu questions about strangers, %lld links dialled\n",
                addresses, codeMs, questionMs, askedAbout->lines().size() - before - 1,
                static_cast<long long>(crowd.dialled()));
    EXPECT_TRUE(store->lookup(device.publicKey()));
  }
  EXPECT_EQ(askedAbout->count("Genuine"), 2);
  EXPECT_EQ(store->all().size(), 2u);
}

TEST_F(WireServerStrangersIntegration, StrangersThatHangUpOnTheirCodeFromManyAddressesNeverFloodTheSheetOrTheLog) {
  const Bytes psk(24, 0x5A);
  startServer(psk, true, [](WireServer::Config& c) {
    c.preSessionLinesPerWindow = 32;
    c.preSessionWindowNs = 2 * kNsPerSecond;
  });
  const uint16_t port = server->boundPort();
  const uint64_t start = uptimeNs();
  {
    // New devices that hang up as HostKeyx arrives, and key-only links that
    // say nothing and are aged out.
    StrangerCrowd pairing(port, kCrowd, 64, 1,
                          [] { return test::pairingHelloNaming(Ed25519PrivateKey::generate().publicKey()); },
                          StrangerCrowd::Leave::onReply);
    StrangerCrowd silent(port, kCrowd, 64, 1, nullptr);
    OneShotEvent never;
    never.waitFor(4 * kNsPerSecond);  // the flood's length, not a synchronisation
    std::printf("[flood of hang-ups from 64 addresses] %lld + %lld links dialled\n",
                static_cast<long long>(pairing.dialled()), static_cast<long long>(silent.dialled()));
  }
  const double seconds = double(uptimeNs() - start) / double(kNsPerSecond);
  // What was left out is told without a later line to carry it.
  ASSERT_TRUE(log.waitFor(" question(s) not put to the owner"));
  ASSERT_TRUE(test::eventually([&] { return toldCount(log, " line(s) about connections not yet served") > 0; }));
  std::lock_guard lock(sheet->mutex);
  for (size_t i = 1; i < sheet->shown.size(); ++i) {
    EXPECT_GE(sheet->shown[i].first, sheet->shown[i - 1].second + kNsPerSecond) << "the sheet changed within a second";
  }
  const size_t lines = log.lines().size();
  std::printf("[flood of hang-ups from 64 addresses] %zu questions shown, %lld not put to the owner, %zu lines "
              "logged in %.1f s\n",
              sheet->shown.size(), static_cast<long long>(toldCount(log, " question(s) not put")), lines, seconds);
  // Strangers' lines within their budget (32 each 2 s window), the counts,
  // and a few lines for each question that went up.
  const size_t windows = size_t(seconds / 2) + 2;
  EXPECT_LE(lines, 34 * windows + 4 * sheet->shown.size() + 1);
}

TEST_F(WireServerStrangersIntegration, APairedDeviceIsServedOnEveryTryWhileAThousandAddressesReopenLinks) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 12000) GTEST_SKIP() << "needs 12000 descriptors, the hard limit is " << files.rlim_max;
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 12000);
  ::setrlimit(RLIMIT_NOFILE, &files);
  startServer(std::nullopt, true);
  const uint16_t port = server->boundPort();
  const auto padKey = Ed25519PrivateKey::generate();
  store->pin(padKey.publicKey(), "Pad", std::nullopt, P::DeviceKind::iPad, 1.0);
  const Bytes magic(P::magic.begin(), P::magic.end());
  StrangerCrowd waiting(port, kLargeCrowd, 500, 4, [&] { return magic; });
  StrangerCrowd naming(port, kLargeCrowd + 500, 500, 4, [&] { return test::pairingHelloNaming(padKey.publicKey()); });
  ASSERT_TRUE(test::eventually([&] { return waiting.dialled() + naming.dialled() > 8000; }, 60 * kNsPerSecond));

  double worstMs = 0;
  int dials = 0;
  constexpr int kTries = 5;
  for (int i = 0; i < kTries; ++i) {
    const uint64_t start = uptimeNs();
    bool served = false;
    // A device dials again when its link is dropped; the deadline only bounds a failure.
    while (!served && uptimeNs() - start < test::kDeadlineNs) {
      PairingClient pad(port, "Pad", true, padKey, kVictims);
      ++dials;
      served = pairedDeviceServed(pad);
    }
    ASSERT_TRUE(served) << "try " << i;
    worstMs = std::max(worstMs, msSince(start));
    OneShotEvent pause;
    pause.waitFor(kNsPerSecond / 4);  // a device dials again in a while, not at once
  }
  std::printf("[strangers from 1000 addresses, 4 links each] paired device served %d/%d tries in %d dial(s), "
              "worst %.1f ms; %lld links dialled\n",
              kTries, kTries, dials, worstMs, static_cast<long long>(waiting.dialled() + naming.dialled()));
}

TEST_F(WireServerStrangersIntegration, ReplaysOfOneFirstRecordGiveWayToAKeyHolderAndNoNetworkPeerKeepsACableOut) {
  const Bytes psk(24, 0x5A);
  startServer(psk, false, [](WireServer::Config& c) {
    c.maxSessions = 6;
    c.maxCableSessions = 2;
  });
  const uint16_t port = server->boundPort();
  // A genuine client's first record, recorded: it opens on every replay.
  const auto keys = WifiKeySchedule::derive(psk, WifiKeySchedule::Role::client, WifiKeySchedule::Flavor::qrPsk);
  const Bytes recorded = WifiRecordSealer(keys.sendKey).seal(Bytes{Code::clientInfo, 1, 0, 0, 0, 'R'});
  StrangerCrowd replays(port, kCrowd, 8, 1, [&] { return recorded; });
  ASSERT_TRUE(test::eventually([&] { return server->clientCount() >= 6 && replays.dialled() > 6; }));

  PairingClient holder(port, "Holder", true, Ed25519PrivateKey::generate(), kVictims);
  ASSERT_TRUE(keyHolderServed(holder, psk));
  ASSERT_TRUE(log.waitFor("began with the same sealed record as others — ended for a newcomer"));
  // The replays go on replacing each other, never the key holder.
  const int64_t dialled = replays.dialled();
  ASSERT_TRUE(test::eventually([&] { return replays.dialled() > dialled + 8; }));
  ASSERT_TRUE(holder.sendSealed(Code::requestIdr));
  ASSERT_TRUE(log.waitFor("RequestIdr ← client"));

  // USB devices have places of their own.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int before = connected.count();
  server->adopt(pair[0], nullptr);
  auto cable = test::WireTestClient::fromFd(pair[1]);
  ASSERT_TRUE(cable.readUntil(Code::hello));
  EXPECT_TRUE(connected.waitFor(before + 1));
  replays.stop();
}

TEST_F(WireServerStrangersIntegration, LinesAboutConnectionsNotYetServedShareABudgetAndThePairingLinesAreAllKept) {
  auto clock = std::make_shared<std::atomic<uint64_t>>(0);
  startServer(std::nullopt, true, [clock](WireServer::Config& c) {
    c.nowNs = [clock] { return clock->load(); };
    c.preSessionLinesPerWindow = 16;
    c.preSessionWindowNs = 3 * kNsPerSecond;
  });
  const uint16_t port = server->boundPort();
  const Bytes junk{'G', 'E', 'T', ' ', '/'};
  auto refusedOnce = [&](uint32_t from) {
    const int fd = test::connectFrom(port, from);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), ssize_t(junk.size()));
    uint8_t b;
    EXPECT_LE(::recv(fd, &b, 1, 0), 0) << "refused";
    ::close(fd);
  };
  for (uint32_t i = 0; i < 100; ++i) refusedOnce(kCrowd + i % 8);
  // A new device, approved, and a paired one: their lines pass however
  // spent the strangers' budget is.
  PairingClient genuine(port, "Genuine", true, Ed25519PrivateKey::generate(), kVictims);
  ASSERT_TRUE(genuine.exchangeKeys());
  // It stays, so its question goes up: the clock runs on in small steps, within the window.
  ASSERT_TRUE(test::eventually([&] {
    *clock += 2 * kNsPerMs;
    return askedAbout->contains("Genuine");
  }));
  ASSERT_TRUE(genuine.confirm(true));
  genuine.keyPaired();
  ASSERT_TRUE(genuine.readSealed());
  ASSERT_TRUE(genuine.sendSealed(Code::clientInfo, Bytes{'G'}));
  const auto padKey = Ed25519PrivateKey::generate();
  store->pin(padKey.publicKey(), "Pad", std::nullopt, P::DeviceKind::iPad, 1.0);
  PairingClient pad(port, "Pad", true, padKey, kVictims + 1);
  ASSERT_TRUE(pairedDeviceServed(pad));
  for (uint32_t i = 0; i < 100; ++i) refusedOnce(kCrowd + i % 8);
  EXPECT_EQ(log.count("unpaired client refused"), 16);
  EXPECT_TRUE(log.contains("pairing: new device " + genuine.fingerprint() + ", SAS "));
  EXPECT_TRUE(log.contains("pairing: pinned " + genuine.fingerprint() + " (Genuine)"));
  EXPECT_TRUE(log.contains("pairing: known device " + pad.fingerprint() + ", SAS "));
  EXPECT_TRUE(log.contains("client connected"));
  // The count is told although no later line comes to carry it.
  EXPECT_TRUE(test::eventually(
      [&] { return toldCount(log, " line(s) about connections not yet served not logged") == 184; }));

  *clock += 3 * kNsPerSecond;
  refusedOnce(kCrowd);
  EXPECT_TRUE(log.waitFor("unpaired client refused", 1));
  EXPECT_TRUE(test::eventually([&] { return log.count("unpaired client refused") == 17; }));
}

}  // namespace
}  // namespace lumenrail
