// The pairing prologue in the server over loopback, against a client driven
// by the library's ClientHandshake and its own record opener and sealer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/ByteOrder.hpp"
#include "platform/Clock.hpp"
#include "secure/ClientHandshake.hpp"
#include "secure/HostPairingStore.hpp"
#include "secure/PairedDevicesStore.hpp"
#include "secure/PairingProtocol.hpp"
#include "secure/WifiKeySchedule.hpp"
#include "secure/WifiRecordOpener.hpp"
#include "secure/WifiRecordSealer.hpp"
#include "support/EventLog.hpp"
#include "support/HexBytes.hpp"
#include "support/PairingClient.hpp"
#include "support/TempPairingFolder.hpp"
#include "support/TestHello.hpp"
#include "support/Waiting.hpp"
#include "support/WireTestClient.hpp"
#include "wire/WireServer.hpp"
#include "wire/WireServerTestPeer.hpp"

namespace lumenrail {


namespace {

namespace fs = std::filesystem;
namespace P = PairingProtocol;
namespace Code = test::Code;
using test::EventCounter;
using test::EventLog;
using test::PairingClient;
using test::RawPacket;

Wire::HelloParams testHello() { return test::sampleHello(); }

// Strips the Wire header (Wire::headerSize bytes) from a plain packet, so it can be compared with
// the payload of a sealed record, which readSealed hands back apart from its type.
Bytes payloadOf(const Bytes& packet) { return Bytes(packet.begin() + Wire::headerSize, packet.end()); }

// The magic and a ClientKeyx made by hand, for keys and names ClientHandshake would not send.
Bytes handBuiltHello(ByteView epkC, ByteView idPub, std::string_view tail) {
  // The ClientKeyx body is the ephemeral key, then the identity public key, then the name; the
  // name has no length or terminator, so it runs to the end of the frame.
  Bytes keyx(epkC.begin(), epkC.end());
  keyx.insert(keyx.end(), idPub.begin(), idPub.end());
  keyx.insert(keyx.end(), tail.begin(), tail.end());
  // The magic comes first and the encoded frame follows it in the same buffer, so a single sendRaw
  // delivers the whole opening.
  Bytes hello(P::magic.begin(), P::magic.end());
  const Bytes frame = P::encode(P::typeClientKeyx, keyx);
  hello.insert(hello.end(), frame.begin(), frame.end());
  return hello;
}

// The owner at the prompt: records every question and answers when the test
// says so (or at once when `autoAnswer` is set). Shared with the approval
// thread, which may outlive the test's other locals.
struct Owner {
  // One entry for each call to ask, holding exactly the strings the server passed in; tests read
  // these under `m`, because the approval thread writes them.
  struct Question {
    std::string sas, fingerprint, name;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Question> questions;
  // When set, autoAnswer overrides `answer`. Once `answer` is set by answerNow it stays set, so
  // every later ask returns at once with that value.
  std::optional<bool> autoAnswer;
  std::optional<bool> answer;
  // Counts the calls to ask that have come back. It stays 0 while a question is still blocked,
  // which is how a test tells that the server stopped waiting before the owner answered.
  int returned = 0;

  // Called on the server's approval thread. It records the question and wakes waitAsked, then
  // blocks until an answer exists. It bumps `returned` and notifies again so that waitReturned
  // wakes.
  bool ask(const std::string& sas, const std::string& fp, const std::string& name) {
    std::unique_lock lock(m);
    questions.push_back({sas, fp, name});
    cv.notify_all();
    // The wait has no timeout. Only autoAnswer or answerNow can release it, which is why TearDown
    // always calls answerNow(false).
    cv.wait(lock, [&] { return autoAnswer || answer; });
    const bool result = autoAnswer ? *autoAnswer : *answer;
    ++returned;
    cv.notify_all();
    return result;
  }
  // The count `n` is cumulative over the whole test, not per client: the second device's question
  // is waitAsked(2). It gives up and returns false after 10 s instead of hanging the run.
  bool waitAsked(size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return questions.size() >= n; });
  }
  bool waitReturned(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return returned >= n; });
  }
  // The answer also releases any ask that is already blocked, and it is kept for every question
  // asked after this call.
  void answerNow(bool allow) {
    std::lock_guard lock(m);
    answer = allow;
    cv.notify_all();
  }
  size_t asked() {
    std::lock_guard lock(m);
    return questions.size();
  }
  int returnedCount() {
    std::lock_guard lock(m);
    return returned;
  }
};

class WireServerPairingIntegration : public ::testing::Test {
 protected:
  // The store writes to a fresh temp folder and logs into the same EventLog the server hooks use,
  // so store messages and server messages can be checked together.
  void SetUp() override {
    store = std::make_shared<PairedDevicesStore>(folder_.folder() / "paired-devices.json",
                                                 [this](const std::string& l) { log.add(l); });
  }
  // The server is stopped first, so no new question can start; then a question still blocked is
  // released with a refusal. The event log is printed only when the test failed.
  void TearDown() override {
    if (server) server->stop();
    // An approval thread still waiting for its answer is released; it holds only shared state.
    owner->answerNow(false);
    if (HasFailure()) {
      for (const auto& line : log.lines()) std::printf("  event: %s\n", line.c_str());
    }
  }

  using Tune = std::function<void(WireServer::Config&, WireServer::Hooks&)>;
  // Port 0 lets the OS choose a port, and tests read it back with boundPort(). The tune callback
  // runs after pairing and the hooks are filled in, so it can override any of them, for example
  // config.pairing->notSaved or nowNs.
  void startServer(std::optional<Bytes> psk = std::nullopt, const Tune& tune = {}) {
    WireServer::Config config;
    config.port = 0;
    config.hello = testHello();
    config.psk = std::move(psk);
    // The lambdas capture copies of the shared pointers, not `this`, so Owner and the cancelled
    // log stay alive as long as the server keeps the callbacks.
    auto ownerRef = owner;
    auto cancels = cancelled;
    WireServer::Pairing pairing(
        hostIdentity, store,
        [ownerRef](const std::string& sas, const std::string& fp, const std::string& name) {
          return ownerRef->ask(sas, fp, name);
        },
        [cancels](const std::string& fp) { cancels->add(fp); });
    config.pairing = std::move(pairing);
    WireServer::Hooks hooks;
    watchServer(config, hooks, log, connected, disconnected);
    if (tune) tune(config, hooks);
    server = WireServer::create(std::move(config));
    server->setHooks(std::move(hooks));
    server->start();
  }

  // After HostKeyx and a confirmation: the sealed greeting, then one sealed
  // packet so the 2-second check ends at once.
  void expectPairedGreeting(PairingClient& c) {
    // Switches the client to the keys of the finished pairing; every read after this is a sealed
    // record.
    c.keyPaired();
    auto hello = c.readSealed();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, Code::hello);
    // The greeting must carry exactly the payload of Wire::hello(testHello()), so any change to
    // the configured Hello shows up here.
    EXPECT_EQ(hello->payload, payloadOf(Wire::hello(testHello())));
    auto version = c.readSealed();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->type, Code::peerVersion);
  }

  // Runs a clock driven by hand on in small steps until the owner has been
  // asked `n` questions: the device stays, so its question goes up.
  void runClockUntilAsked(std::atomic<uint64_t>& clock, size_t n) {
    // The comma operator advances the fake clock by 10 ms on every poll and returns only the
    // question check. After 30 polls the clock has moved 300 ms.
    ASSERT_TRUE(test::eventually([&] { return (clock += 10 * kNsPerMs, owner->asked() >= n); }));
  }

  // A whole pairing: keys, code, confirmation, greeting; the code shown.
  std::optional<std::string> pairAndGreet(PairingClient& c, bool sliceMagic = false) {
    // When sliceMagic is true the magic goes out one byte at a time, as in the test of a trickling
    // magic.
    auto sas = c.exchangeKeys(sliceMagic);
    EXPECT_TRUE(sas);
    EXPECT_TRUE(c.confirm(true));
    expectPairedGreeting(c);
    return sas;
  }

  test::TempPairingFolder folder_{"lumenrail-prologue"};
  Ed25519PrivateKey hostIdentity = Ed25519PrivateKey::generate();
  std::shared_ptr<PairedDevicesStore> store;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<EventLog> cancelled = std::make_shared<EventLog>();
  std::shared_ptr<WireServer> server;
  EventLog log;
  EventCounter connected;
  EventCounter disconnected;
};

// The device is pinned under a different name from the one it sends, and with an old lastSeen, so
// the test can see the record being refreshed.
TEST_F(WireServerPairingIntegration, KnownDevicePairsWithoutPromptAndItsRecordIsRefreshed) {
  startServer();
  PairingClient c(server->boundPort(), "Tab Renamed");
  // It is pinned after the client exists because the pin needs the client's public key. lastSeen
  // of 1.0 lets EXPECT_GT show that the value was updated.
  store->pin(c.publicKey(), "Tab", std::nullopt, P::DeviceKind::unknown, 1.0);
  const auto sas = pairAndGreet(c);
  ASSERT_TRUE(sas);
  // A first sealed record from the client is what makes it count as connected;
  // connected.waitFor(1) depends on it.
  ASSERT_TRUE(c.sendSealed(Code::clientInfo, {'T', 'a', 'b'}));
  ASSERT_TRUE(connected.waitFor(1));
  // The SAS is still worked out and logged for a known device, even though no one is asked to
  // compare it.
  EXPECT_TRUE(log.contains("pairing: known device " + c.fingerprint() + ", SAS " + *sas + " (fd "));
  EXPECT_FALSE(log.contains("did not prove it"));
  EXPECT_TRUE(log.contains(") [paired]"));
  EXPECT_EQ(owner->asked(), 0u);
  EXPECT_EQ(cancelled->lines().size(), 0u);

  // The pin carried no device id and an unknown kind, so the id and the iPad kind checked below
  // can only have come from the client's handshake.
  const auto record = store->lookup(c.publicKey());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->label, "Tab Renamed");
  EXPECT_GT(record->lastSeen, 1.0);
  EXPECT_EQ(record->deviceId, P::deviceIdHex(P::deviceIdFrom("test-device")));
  EXPECT_EQ(record->kind, static_cast<int64_t>(P::DeviceKind::iPad));

  const auto clients = server->connectedClients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].fingerprint, c.fingerprint());
  // Step 8: the Hello and report already sent are not queued again; the advisory follows.
  auto next = c.readSealed();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, Code::advisory);
  // The sealed session works both ways.
  ASSERT_TRUE(c.sendSealed(Code::requestIdr));
  EXPECT_TRUE(log.waitFor("RequestIdr ← client"));
}

// With autoAnswer set, the question is answered as soon as it is asked, so the pairing goes
// through without any waiting in the test.
TEST_F(WireServerPairingIntegration, NewDeviceIsApprovedOnceWithItsCodeAndPinned) {
  owner->autoAnswer = true;
  startServer();
  PairingClient c(server->boundPort(), "Pad");
  const auto sas = pairAndGreet(c);
  ASSERT_TRUE(sas);
  ASSERT_TRUE(c.sendSealed(Code::clientInfo, {'P', 'a', 'd'}));
  ASSERT_TRUE(connected.waitFor(1));
  // Waiting for the ClientInfo line makes sure pinning and logging are finished before the
  // question and the store are inspected.
  ASSERT_TRUE(log.waitFor("ClientInfo ← client (fd "));
  {
    // The questions vector is read under the owner's mutex, because the approval thread writes it.
    std::lock_guard lock(owner->m);
    ASSERT_EQ(owner->questions.size(), 1u);
    EXPECT_EQ(owner->questions[0].sas, *sas);
    EXPECT_EQ(owner->questions[0].sas.size(), 6u);
    EXPECT_EQ(owner->questions[0].fingerprint, c.fingerprint());
    EXPECT_EQ(owner->questions[0].name, "Pad");
  }
  EXPECT_TRUE(log.contains("pairing: new device " + c.fingerprint() + ", SAS " + *sas + " (fd "));
  EXPECT_TRUE(log.contains("pairing: pinned " + c.fingerprint() + " (Pad)"));
  EXPECT_FALSE(log.contains("dismissing the sheet"));
  EXPECT_EQ(cancelled->lines().size(), 0u);
  const auto record = store->lookup(c.publicKey());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->label, "Pad");
  EXPECT_EQ(record->kind, static_cast<int64_t>(P::DeviceKind::iPad));
}

// An empty name leaves the store no label, so the fingerprint takes its place both in the log and
// as the record's label.
TEST_F(WireServerPairingIntegration, ANewDeviceWithoutANameIsPinnedUnderItsFingerprint) {
  owner->autoAnswer = true;
  startServer();
  PairingClient c(server->boundPort(), "");
  ASSERT_TRUE(pairAndGreet(c));
  ASSERT_TRUE(log.waitFor("pairing: pinned "));
  const auto lines = log.lines();
  // Matching the whole line, not a prefix, checks that nothing follows the fingerprint: there is
  // no "()" for an empty name.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "pairing: pinned " + c.fingerprint()), lines.end())
      << "no name in parentheses";
  EXPECT_EQ(store->lookup(c.publicKey())->label, c.fingerprint());
}

// autoAnswer false refuses the first question as soon as it is asked.
TEST_F(WireServerPairingIntegration, RefusedNewDeviceIsDroppedAndNotPinned) {
  owner->autoAnswer = false;
  startServer();
  PairingClient c(server->boundPort());
  ASSERT_TRUE(c.exchangeKeys());
  c.confirm(true);  // the refusal may have closed the link already
  EXPECT_TRUE(c.waitClosed());
  ASSERT_TRUE(log.waitFor("pairing prologue failed — dropping client (fd "));
  EXPECT_TRUE(log.contains("pairing: not approved " + c.fingerprint() + " (fd "));
  EXPECT_FALSE(log.contains("dismissing the sheet"));
  EXPECT_EQ(cancelled->lines().size(), 0u);
  // Exactly one question was asked, and none of its outcomes pinned the key or made a connected
  // client.
  EXPECT_EQ(owner->asked(), 1u);
  EXPECT_FALSE(store->lookup(c.publicKey()));
  EXPECT_EQ(connected.count(), 0);
}

// The pin itself fails here. The owner allowed the device, but the device must still be dropped
// and the failure reported through notSaved.
TEST_F(WireServerPairingIntegration, AnAllowedDeviceThatCannotBeSavedIsRefusedAndTheOwnerToldWhyInWords) {
  owner->autoAnswer = true;
  // A folder where the file belongs: the write fails as on a full or read-only disk.
  fs::create_directories(folder_.folder() / "paired-devices.json" / "blocker");
  auto told = std::make_shared<EventLog>();
  // The tune callback sets notSaved after startServer has built config.pairing, so the dereference
  // finds a Pairing.
  startServer(std::nullopt, [told](WireServer::Config& config, WireServer::Hooks&) {
    config.pairing->notSaved = [told](const std::string& fp, const std::string& name, const std::string& why) {
      told->add(fp + "|" + name + "|" + why);
    };
  });
  PairingClient c(server->boundPort(), "Pad");
  ASSERT_TRUE(c.exchangeKeys());
  c.confirm(true);
  EXPECT_TRUE(c.waitClosed()) << "refused, not left waiting";
  ASSERT_TRUE(log.waitFor("pairing prologue failed — dropping client (fd "));
  // The expected text stops at "(", because what follows is the system's error text, which varies.
  const std::string why = "could not save " + (folder_.folder() / "paired-devices.json").string() + " (";
  EXPECT_TRUE(log.contains("pairing: " + c.fingerprint() + " (Pad) was allowed but is NOT paired — " + why));
  EXPECT_TRUE(log.contains("; the device was refused and can pair again once that is fixed (fd "));
  // "Failed(" would mean an internal result name reached the log; the owner is meant to read words
  // only.
  EXPECT_FALSE(log.contains("Failed(")) << "no internal names";
  EXPECT_FALSE(log.contains("pairing: pinned"));
  ASSERT_EQ(told->lines().size(), 1u);
  EXPECT_TRUE(told->lines()[0].starts_with(c.fingerprint() + "|Pad|" + why)) << told->lines()[0];
  EXPECT_FALSE(store->lookup(c.publicKey()));
  EXPECT_EQ(connected.count(), 0);
}

// Passing false builds a client that reports it cannot show the code. The server must refuse it
// with HostReject and raise no prompt.
TEST_F(WireServerPairingIntegration, ADeviceThatCannotShowTheCodeGetsHostRejectAndNoPrompt) {
  startServer();
  PairingClient c(server->boundPort(), "TV", false);
  ASSERT_TRUE(c.sendHello());
  Bytes raw;
  auto frame = c.readFrame(&raw);
  ASSERT_TRUE(frame);
  // The reply frame is compared byte for byte as the server encodes it.
  EXPECT_EQ(raw, (Bytes{0x04, 0x01, 0x00, 0x01}));
  EXPECT_TRUE(c.waitClosed());
  ASSERT_TRUE(log.waitFor("pairing prologue failed — dropping client (fd "));
  EXPECT_TRUE(log.contains("pairing: refused " + c.fingerprint() +
                           " — unknown device on a silent reconnect (needs re-pairing); no sheet raised (fd "));
  EXPECT_EQ(owner->asked(), 0u);
  EXPECT_EQ(cancelled->lines().size(), 0u);
}

// confirm(true) comes before the close, so the server is waiting only on the owner when the device
// leaves.
TEST_F(WireServerPairingIntegration, ClientLeavingWhileThePromptIsUpEndsTheWaitAndTheLateAnswerChangesNothing) {
  startServer();
  PairingClient c(server->boundPort());
  ASSERT_TRUE(c.exchangeKeys());
  ASSERT_TRUE(c.confirm(true));
  ASSERT_TRUE(owner->waitAsked(1));
  c.close();  // the owner has not answered
  ASSERT_TRUE(log.waitFor("pairing prologue failed — dropping client (fd "));
  EXPECT_TRUE(log.contains("pairing: no answer for " + c.fingerprint() + " — the device left or the prompt timed out"));
  EXPECT_TRUE(log.contains("pairing: ceremony ended before the owner answered — dismissing the sheet for " +
                           c.fingerprint() + " (fd "));
  EXPECT_EQ(cancelled->lines(), std::vector<std::string>{c.fingerprint()});
  // returnedCount is 0 because ask is still blocked: the server gave up waiting on its own,
  // without the owner answering.
  EXPECT_EQ(owner->returnedCount(), 0) << "the wait ended before the owner answered";

  // This releases the question that is still blocked. Checking the store after waitReturned shows
  // the late "yes" pinned nothing.
  owner->answerNow(true);  // too late
  ASSERT_TRUE(owner->waitReturned(1));
  EXPECT_FALSE(store->lookup(c.publicKey()));
  EXPECT_FALSE(log.contains("pairing: pinned"));
  EXPECT_EQ(connected.count(), 0);
}

TEST_F(WireServerPairingIntegration, TheOwnerIsAskedAsHostKeyxGoesOutAndARefusalEndsTheCeremonyAtOnce) {
  startServer();
  {
    // Both screens show the code while the user compares: the question is up
    // before the device confirms, and goes when the device leaves first.
    PairingClient c(server->boundPort());
    const auto sas = c.exchangeKeys();
    ASSERT_TRUE(sas);
    // The question is already up after the key exchange alone; the client has not confirmed yet.
    ASSERT_TRUE(owner->waitAsked(1));
    {
      std::lock_guard lock(owner->m);
      EXPECT_EQ(owner->questions[0].sas, *sas);
    }
    c.close();
    ASSERT_TRUE(log.waitFor("pairing prologue failed — dropping client (fd "));
    // The device left while its question was up, so the prompt is dismissed exactly once, for that
    // fingerprint.
    EXPECT_EQ(cancelled->lines(), std::vector<std::string>{c.fingerprint()});
  }
  {
    // The owner says no while the device has not confirmed: it is dropped then.
    owner->answerNow(false);
    PairingClient c(server->boundPort());
    ASSERT_TRUE(c.exchangeKeys());
    ASSERT_TRUE(owner->waitAsked(2));
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(log.waitFor("pairing: not approved " + c.fingerprint() + " (fd "));
    EXPECT_FALSE(store->lookup(c.publicKey()));
  }
  EXPECT_EQ(connected.count(), 0);
}

TEST_F(WireServerPairingIntegration, AnIdentityKeyThatProvesNothingIsRefusedAtClientKeyx) {
  startServer();
  // All three attempts share one ephemeral key, so only the identity key differs between them.
  const Bytes epkC = X25519PrivateKey::generate().publicKey();
  for (const char* key : {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
                          "0000000000000000000000000000000000000000000000000000000000000000",
                          "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    PairingClient c(server->boundPort());
    ASSERT_TRUE(c.sendRaw(handBuiltHello(epkC, test::fromHex(key), "Pad")));
    // No HostKeyx: the link closes at once instead of waiting for a confirmation.
    EXPECT_FALSE(c.readFrame()) << key;
    EXPECT_TRUE(c.waitClosed()) << key;
  }
  // The closes are logged asynchronously, so the test polls until all three drop lines are
  // present.
  EXPECT_TRUE(test::eventually([&] { return log.count("pairing prologue failed — dropping client (fd ") == 3; }));
  EXPECT_EQ(log.count("pairing prologue error: malformed(\"unusable client identity key\") (fd "), 3);
  EXPECT_FALSE(log.contains("pairing: new device"));
  EXPECT_EQ(owner->asked(), 0u);
}

// The single pinned placeholder means the store holds one record from the start; a count of 1 at
// the end shows neither device was added.
TEST_F(WireServerPairingIntegration, DeclinedAndBadlySignedConfirmations) {
  owner->autoAnswer = true;
  store->pin(Bytes(32, 0), "placeholder", std::nullopt, P::DeviceKind::unknown, 1.0);
  startServer();
  {
    PairingClient c(server->boundPort());
    ASSERT_TRUE(c.exchangeKeys());
    // With autoAnswer set, the owner has already approved by the time the device declines, so the
    // decline alone ends the pairing.
    ASSERT_TRUE(owner->waitAsked(1));  // the owner approves while the device still compares
    ASSERT_TRUE(c.confirm(false));
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(log.waitFor("pairing: client declined (fd "));
  }
  {
    PairingClient c(server->boundPort());
    ASSERT_TRUE(c.exchangeKeys());
    ASSERT_TRUE(owner->waitAsked(2));
    // ClientConfirm is one flag byte followed by 64 signature bytes, the same layout the
    // hand-built confirmation in the name test uses.
    Bytes bad(65, 0);
    bad[0] = 1;  // ok, with a signature of zeros
    ASSERT_TRUE(c.sendRaw(P::encode(P::typeClientConfirm, bad)));
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(log.waitFor("pairing: client sent a bad signature (fd "));
    EXPECT_FALSE(store->lookup(c.publicKey()));
  }
  EXPECT_EQ(log.count("pairing prologue failed — dropping client"), 2);
  // Approval alone does not pin a device; the signature is what has to hold.
  EXPECT_EQ(store->all().size(), 1u) << "approved, but neither device proved its key";
  EXPECT_EQ(owner->asked(), 2u);
}

TEST_F(WireServerPairingIntegration, MagicArrivingOneByteAtATimeIsRecognised) {
  owner->autoAnswer = true;
  // A clock that stands still while the bytes come: however slowly, they are inside the window.
  auto clock = std::make_shared<std::atomic<uint64_t>>(0);
  startServer(std::nullopt, [clock](WireServer::Config& c, WireServer::Hooks&) {
    c.nowNs = [clock] { return clock->load(); };
  });
  PairingClient c(server->boundPort());
  ASSERT_TRUE(c.exchangeKeys(true));
  // The bytes arrived while the fake clock stood still; now it is moved forward until the question
  // goes up.
  runClockUntilAsked(*clock, 1);
  ASSERT_TRUE(c.confirm(true));
  expectPairedGreeting(c);
  EXPECT_TRUE(log.contains("pairing: pinned " + c.fingerprint()));
  EXPECT_FALSE(log.contains("unpaired client refused"));
}

// Four connections are made, but only three refusal lines appear: the probe that sends nothing
// gets the reachability line instead.
TEST_F(WireServerPairingIntegration, ThreeRefusalLinesWithPairingAndNoPreSharedKey) {
  startServer();
  {
    test::WireTestClient probe(server->boundPort());
    probe.close();
    ASSERT_TRUE(log.waitFor("probe connection closed without sending (fd "));
    EXPECT_TRUE(log.contains(") — reachability check, nothing served"));
  }
  {
    test::WireTestClient ordinary(server->boundPort());
    // A plain Wire packet where the magic should be is refused, because pairing is required.
    ASSERT_TRUE(ordinary.send(Code::requestIdr));
    EXPECT_TRUE(ordinary.waitClosed());
    ASSERT_TRUE(log.waitFor(") — --pair requires the pairing handshake"));
    EXPECT_TRUE(log.contains("unpaired client refused (fd "));
  }
  {
    test::WireTestClient silent(server->boundPort());
    // This client connects and stays silent; the server closes it after its wait and names the
    // missing handshake.
    EXPECT_TRUE(silent.waitClosed());
    ASSERT_TRUE(log.waitFor(") — connected but sent no pairing handshake; --pair requires it"));
  }
  {
    // Starts like the magic, then something else.
    test::WireTestClient almost(server->boundPort());
    ASSERT_TRUE(almost.sendRaw({'L', 'R', 'X', '1'}));
    EXPECT_TRUE(almost.waitClosed());
  }
  // This count covers the ordinary, silent and almost-magic clients.
  EXPECT_EQ(log.count("unpaired client refused (fd "), 3);
  EXPECT_EQ(connected.count(), 0);
  EXPECT_FALSE(log.contains("client connected"));
}

// A magic that is never finished is treated like any other bytes; neither case gets the probe
// line.
TEST_F(WireServerPairingIntegration, APartialMagicThatNeverCompletesIsOtherBytes) {
  startServer();
  {
    test::WireTestClient stalled(server->boundPort());
    ASSERT_TRUE(stalled.sendRaw({'L', 'R'}));  // and then nothing
    EXPECT_TRUE(stalled.waitClosed());
    ASSERT_TRUE(log.waitFor(") — --pair requires the pairing handshake"));
  }
  {
    test::WireTestClient gone(server->boundPort());
    ASSERT_TRUE(gone.sendRaw({'L', 'R', 'P'}));
    ::shutdown(gone.fd(), SHUT_WR);  // the peer's end inside the magic
    EXPECT_TRUE(gone.waitClosed());
    // The test polls for a second copy of the same line, which belongs to the half-closed client.
    ASSERT_TRUE(test::eventually([&] { return log.count(") — --pair requires the pairing handshake") == 2; }));
  }
  // Both clients sent bytes, so neither one counts as a probe.
  EXPECT_FALSE(log.contains("probe connection closed"));
  EXPECT_EQ(owner->asked(), 0u);
}

TEST_F(WireServerPairingIntegration, TheOwnerSeesTheNameWithoutControlOrFormatCharacters) {
  startServer();
  PairingClient c(server->boundPort());
  // A ClientKeyx built by hand: ClientHandshake would clean the name itself.
  const auto identity = Ed25519PrivateKey::generate();
  const Bytes epkC = X25519PrivateKey::generate().publicKey();
  const Bytes idPub = identity.publicKey();
  // The tail mixes in a bidi override, a zero-width joiner and BEL. Once they are removed, "Pa",
  // "d", " Tab" join into "Pad Tab", which is what the owner must see.
  ASSERT_TRUE(c.sendRaw(handBuiltHello(epkC, idPub, "Pa\u202Ed\u200D Tab\x07")));
  // The owner is asked once the device has signed the transcript.
  auto hostKeyx = c.readFrame();
  ASSERT_TRUE(hostKeyx);
  ASSERT_EQ(hostKeyx->first, P::typeHostKeyx);
  const ByteView host(hostKeyx->second);
  // The transcript takes the client's two keys and the first two 32-byte fields of the HostKeyx
  // body, in the order shown.
  const Bytes transcript = P::transcript(epkC, idPub, host.first(32), host.subspan(32, 32));
  // Flag byte 1 means the device confirms; the signature over the transcript follows it.
  Bytes confirm{1};
  const Bytes signature = P::clientSignature(identity, transcript);
  confirm.insert(confirm.end(), signature.begin(), signature.end());
  ASSERT_TRUE(c.sendRaw(P::encode(P::typeClientConfirm, confirm)));
  // The question goes up only after the signature has been checked, so reaching it shows the
  // hand-signed confirmation was accepted.
  ASSERT_TRUE(owner->waitAsked(1));
  std::lock_guard lock(owner->m);
  EXPECT_EQ(owner->questions[0].name, "Pad Tab");
  EXPECT_EQ(owner->questions[0].fingerprint, P::fingerprint(idPub));
}

TEST_F(WireServerPairingIntegration, WithAPreSharedKeyANonPairingClientIsServedEncryptedAndAProbeIsStillRefused) {
  // The pre-shared key is 24 bytes of one repeated value; the server and the client are given the
  // same bytes.
  const Bytes psk(24, 0x5A);
  startServer(psk);
  {
    test::WireTestClient probe(server->boundPort());
    probe.close();
    ASSERT_TRUE(log.waitFor("probe connection closed without sending (fd "));
  }
  PairingClient c(server->boundPort());
  // The client keys itself with the pre-shared key and sends no pairing bytes, so the server has
  // to fall back to the encrypted path.
  c.keyPsk(psk);
  auto hello = c.readSealed();  // served once the 250 ms sniff saw nothing
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, Code::hello);
  // The connected count stays at 0 until the client sends a record, even though the Hello has
  // already been served.
  EXPECT_EQ(connected.count(), 0) << "not a client before its first record";
  ASSERT_TRUE(c.sendSealed(Code::requestIdr));
  ASSERT_TRUE(connected.waitFor(1));
  EXPECT_TRUE(log.contains(") [encrypted]"));
  EXPECT_EQ(log.count("client connected"), 1);
  EXPECT_EQ(owner->asked(), 0u);
}

TEST_F(WireServerPairingIntegration, PairedClientThatLeavesWithinTheCheckGetsNoSession) {
  owner->autoAnswer = true;
  startServer();
  PairingClient c(server->boundPort());
  ASSERT_TRUE(pairAndGreet(c));
  c.close();
  ASSERT_TRUE(log.waitFor("pairing check closed (fd "));
  EXPECT_TRUE(log.contains(") — no session, nothing served"));
  // The key is pinned during pairing, before the check; leaving afterwards does not remove it.
  EXPECT_TRUE(store->lookup(c.publicKey())) << "pairing itself succeeded";
  EXPECT_EQ(connected.count(), 0);
  EXPECT_FALSE(log.contains("client connected"));
}

TEST_F(WireServerPairingIntegration, AHelloChangedDuringTheCheckIsSentAgain) {
  owner->autoAnswer = true;
  startServer();
  PairingClient c(server->boundPort());
  ASSERT_TRUE(pairAndGreet(c));
  // The server now waits for the client to stay: change the stream meanwhile.
  Wire::HelloParams reduced = testHello();
  // Only the width changes, so the payload comparison below can tell the new Hello from the old
  // one.
  reduced.width = 1280;
  server->rebroadcastHello(reduced);
  // The client's first record ends the check. The Hello that was replaced meanwhile is then sent
  // again, followed by the version report.
  ASSERT_TRUE(c.sendSealed(Code::requestIdr));
  auto hello = c.readSealed();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, Code::hello);
  EXPECT_EQ(hello->payload, payloadOf(Wire::hello(reduced)));
  auto version = c.readSealed();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->type, Code::peerVersion);
}

TEST_F(WireServerPairingIntegration, StopDuringThePrologueEndsItBeforeReturning) {
  startServer();
  // A known device that never confirms: its session blocks in a 120 s read.
  PairingClient reading(server->boundPort(), "Known");
  store->pin(reading.publicKey(), "Known", std::nullopt, P::DeviceKind::unknown, 1.0);
  ASSERT_TRUE(reading.sendHello());
  // The HostKeyx has been read, and this client never sends its ClientConfirm.
  ASSERT_TRUE(reading.readFrame());  // HostKeyx: the server now reads ClientConfirm
  // A new device whose owner never answers: its session waits for the answer.
  PairingClient prompting(server->boundPort(), "New");
  ASSERT_TRUE(prompting.exchangeKeys());
  ASSERT_TRUE(prompting.confirm(true));
  ASSERT_TRUE(owner->waitAsked(1));
  ASSERT_TRUE(log.waitFor("pairing: new device " + prompting.fingerprint()));

  // stop() returns only after both prologues have ended, which is why the lines below are checked
  // without waiting.
  server->stop();
  // Both sessions ended before stop() returned.
  EXPECT_EQ(log.count("pairing prologue failed — dropping client (fd "), 2);
  // Naming a paired key is no proof, and its line says so.
  EXPECT_TRUE(log.contains(" — named a paired key, did not prove it"));
  // The waiting question is dismissed on shutdown exactly as it would be if the device had left.
  EXPECT_TRUE(log.contains("dismissing the sheet for " + prompting.fingerprint()));
  EXPECT_EQ(cancelled->lines(), std::vector<std::string>{prompting.fingerprint()});
  EXPECT_EQ(connected.count(), 0);
  EXPECT_TRUE(reading.waitClosed());
  EXPECT_TRUE(prompting.waitClosed());
}

// Each entry under /proc/self/task is one thread of this process, so the count of entries is the
// live thread count on Linux.
size_t threadCount() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

TEST_F(WireServerPairingIntegration, OneQuestionAtATimeOnePerAddressAFewWaitAndAFloodOfDevicesThatLeaveCostsNoThreads) {
  startServer();
  const uint16_t port = server->boundPort();
  // Every client in this test is given an explicit loopback source address derived from this base,
  // so the server can tell devices from the same address apart from the rest.
  const uint32_t base = 0x7f000020;
  const auto idA = Ed25519PrivateKey::generate();
  PairingClient a(port, "A", true, idA, base);
  ASSERT_TRUE(a.prove());
  ASSERT_TRUE(owner->waitAsked(1));
  // The baseline thread count, taken while exactly one question is up; the flood later must not
  // push the count above it.
  const size_t threadsWhileAsking = threadCount();

  // The same device dialling again from elsewhere, and another device from
  // the same address, while its question is up: both dropped at ClientKeyx.
  PairingClient again(port, "A", true, idA, base + 1);
  ASSERT_TRUE(again.sendHello());
  EXPECT_TRUE(again.waitClosed());
  ASSERT_TRUE(log.waitFor("pairing: " + a.fingerprint() + " already waits for the owner — refused (fd "));
  PairingClient neighbour(port, "N", true, Ed25519PrivateKey::generate(), base);
  ASSERT_TRUE(neighbour.sendHello());
  EXPECT_TRUE(neighbour.waitClosed());
  ASSERT_TRUE(log.waitFor("pairing: a device from 127.0.0.32 already waits for the owner — refused " +
                          neighbour.fingerprint()));

  // Four wait behind the question; a fifth takes the seat of the first of them.
  std::vector<std::unique_ptr<PairingClient>> waiting;
  // Each waiting device gets its own address, from base+2 to base+5, so none of them is refused as
  // a's neighbour.
  for (uint32_t i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<PairingClient>(port, "W", true, Ed25519PrivateKey::generate(), base + 2 + i));
    ASSERT_TRUE(waiting.back()->prove());
  }
  // The five seats are a's question plus the four that wait behind it.
  ASSERT_TRUE(test::eventually([&] { return WireServerTestPeer::approvalSeats(*server) == 5; }));
  // At base+6 the extra device is the fifth to wait. It takes the oldest waiter's seat, and the
  // seat count stays at 5.
  PairingClient extra(port, "X", true, Ed25519PrivateKey::generate(), base + 6);
  ASSERT_TRUE(extra.prove());
  EXPECT_TRUE(waiting.front()->waitClosed());
  ASSERT_TRUE(log.waitFor("pairing: " + waiting.front()->fingerprint() +
                          " gave its seat at the owner's desk to a newer device (fd "));
  EXPECT_EQ(WireServerTestPeer::approvalSeats(*server), 5);

  // Those that wait leave, and then a flood of devices that queue and hang
  // up: none is ever shown, none leaves a thread behind.
  waiting.clear();
  extra.close();
  // Settled means only a's seat and a's prologue remain.
  auto settled = [&] {
    return test::eventually([&] {
      return WireServerTestPeer::approvalSeats(*server) == 1 && WireServerTestPeer::prologues(*server) == 1;
    });
  };
  ASSERT_TRUE(settled());
  for (uint32_t round = 0; round < 8; ++round) {
    for (uint32_t i = 0; i < 4; ++i) {
      // The addresses run base+8+round*4+i: round 0 uses base+8 to base+11 and round 7 uses
      // base+36 to base+39, so all 32 are distinct and none collides with earlier clients.
      PairingClient flood(port, "F", true, Ed25519PrivateKey::generate(), base + 8 + round * 4 + i);
      ASSERT_TRUE(flood.prove());  // queued behind the question, then gone
    }
    ASSERT_TRUE(settled());
  }
  ASSERT_TRUE(test::eventually([&] { return threadCount() <= threadsWhileAsking; }))
      << threadCount() << " threads, " << threadsWhileAsking << " while the first question was up";
  EXPECT_TRUE(cancelled->lines().empty()) << "nothing else was shown, so nothing to dismiss";

  // Once `a` is approved its seat is free, so `d` can come from a's own address and be asked next.
  owner->answerNow(true);
  expectPairedGreeting(a);
  PairingClient d(port, "D", true, Ed25519PrivateKey::generate(), base);
  ASSERT_TRUE(d.prove());
  expectPairedGreeting(d);
  std::lock_guard lock(owner->m);
  // Two questions in total shows that none of the flood devices was ever shown to the owner.
  ASSERT_EQ(owner->questions.size(), 2u);
  EXPECT_EQ(owner->questions[0].fingerprint, a.fingerprint());
  EXPECT_EQ(owner->questions[1].fingerprint, d.fingerprint());
}

TEST_F(WireServerPairingIntegration, EachStepBeforeProofHasASecondsDeadlineHoweverTheBytesTrickle) {
  auto clock = std::make_shared<std::atomic<uint64_t>>(0);
  startServer(std::nullopt, [clock](WireServer::Config& c, WireServer::Hooks&) {
    c.nowNs = [clock] { return clock->load(); };
  });
  const uint16_t port = server->boundPort();
  // This is the magic alone, with no ClientKeyx behind it.
  const Bytes magic(P::magic.begin(), P::magic.end());
  {
    // The magic alone: the key exchange is due within 5 s.
    PairingClient c(port);
    ASSERT_TRUE(c.sendRaw(magic));
    // The test waits until the prologue exists, so the 6 s jump happens after its deadline has
    // started.
    ASSERT_TRUE(test::eventually([&] { return WireServerTestPeer::prologues(*server) == 1; }));
    *clock += 6 * kNsPerSecond;
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(log.waitFor("pairing: handshake step not finished within 5 s (fd "));
  }
  {
    // A paired key needs no one to compare a code: it confirms at once or not
    // at all, whatever the client says it can show.
    PairingClient c(port, "Paired");
    store->pin(c.publicKey(), "Paired", std::nullopt, P::DeviceKind::unknown, 1.0);
    ASSERT_TRUE(c.exchangeKeys());
    // A known key gets only the short deadline: a single byte of its confirmation does not extend
    // it.
    ASSERT_TRUE(c.sendRaw(ByteView(c.confirmBytes(true)).first(1)));
    *clock += 6 * kNsPerSecond;
    EXPECT_TRUE(c.waitClosed());
    // The test polls for a second timeout line, which belongs to the paired client.
    ASSERT_TRUE(test::eventually([&] { return log.count("handshake step not finished within 5 s") == 2; }));
  }
  owner->autoAnswer = true;
  {
    // A user comparing the code of a new device has a minute, byte by byte or not.
    PairingClient c(port, "New");
    ASSERT_TRUE(c.exchangeKeys());
    runClockUntilAsked(*clock, 1);
    const Bytes confirm = c.confirmBytes(true);
    // The confirmation is split 1 byte, then a 30 s gap, then the rest. That is 30 s of the minute
    // in all, so it must still be accepted.
    ASSERT_TRUE(c.sendRaw(ByteView(confirm).first(1)));
    *clock += 30 * kNsPerSecond;
    ASSERT_TRUE(c.sendRaw(ByteView(confirm).subspan(1)));
    expectPairedGreeting(c);
    ASSERT_TRUE(c.sendSealed(Code::requestIdr));
    ASSERT_TRUE(connected.waitFor(1));
  }
  {
    PairingClient c(port, "Slow");
    ASSERT_TRUE(c.exchangeKeys());
    *clock += 61 * kNsPerSecond;
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(log.waitFor("pairing: handshake step not finished within 60 s (fd "));
  }
  // Only the "New" device reached a session; each of the others was closed before proof.
  EXPECT_EQ(connected.count(), 1);
}

TEST_F(WireServerPairingIntegration, AnOwnerWhoDoesNotAnswerInTimeRefusesAndThePromptIsDismissed) {
  auto clock = std::make_shared<std::atomic<uint64_t>>(0);
  startServer(std::nullopt, [clock](WireServer::Config& c, WireServer::Hooks&) {
    c.nowNs = [clock] { return clock->load(); };
  });
  PairingClient c(server->boundPort());
  // prove() sends the key exchange and the confirmation, so the device is waiting only on the
  // owner.
  ASSERT_TRUE(c.prove());
  // The fake clock moves only in small steps until the question goes up, so the large jump below
  // falls entirely inside the owner's wait.
  runClockUntilAsked(*clock, 1);
  *clock += 121 * kNsPerSecond;
  // The last line of the prologue: the dismissal has happened by then.
  ASSERT_TRUE(log.waitFor("pairing prologue failed — dropping client (fd "));
  EXPECT_TRUE(log.contains("pairing: no answer for " + c.fingerprint() + " — the device left or the prompt timed out"));
  EXPECT_TRUE(c.waitClosed());
  // The timed-out question is dismissed exactly once, and the device is neither pinned nor served.
  EXPECT_EQ(cancelled->lines(), std::vector<std::string>{c.fingerprint()});
  EXPECT_FALSE(store->lookup(c.publicKey()));
}

}  // namespace
}  // namespace lumenrail
