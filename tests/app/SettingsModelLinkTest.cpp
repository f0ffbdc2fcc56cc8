// The settings-model link over a real serving lifecycle (manual queues, a
// recording session) with a paired-devices store in a temporary folder.
#include <gtest/gtest.h>

#include "app/controller/SettingsModelLink.hpp"
#include "FakeServingSession.hpp"
#include "platform/Ed25519.hpp"
#include "support/ManualExecutor.hpp"
#include "support/TempFolder.hpp"

namespace lumenrail {
namespace {

// Nothing queued on the two manual executors runs until run() drains them. Every fake session and
// the devicesChanged hook append to the same calls vector, so tests can check the order of a
// disconnect against the devices-changed notice.
struct Rig {
  test::ManualExecutor main, serve;
  test::TempFolder dir{"lumenrail-settings-link"};
  std::shared_ptr<PairedDevicesStore> paired = std::make_shared<PairedDevicesStore>(dir.root() / "paired.json");
  std::vector<std::string> calls, edits;
  std::vector<std::shared_ptr<test::FakeServingSession>> sessions;
  HostSettings settings = HostSettings::cliDefaults();
  std::shared_ptr<InMemorySettingsStore> store = std::make_shared<InMemorySettingsStore>(settings);
  std::shared_ptr<ServingLifecycle> lifecycle;
  std::shared_ptr<SettingsModelLink> link;

  Rig() {
    settings.pairingEnabled = true;
    ServingLifecycle::Ports ports;
    // The no-op deleters let the shared_ptrs point at rig members without deleting them. Members
    // are destroyed in reverse order, so link and lifecycle go before main and serve.
    ports.main = std::shared_ptr<Executor>(&main, [](Executor*) {});
    ports.serveQueue = std::shared_ptr<Executor>(&serve, [](Executor*) {});
    // Each session the lifecycle makes is kept in sessions, so tests can set what session 0 shows
    // and whether it is live, and its shown calls go to the shared log.
    ports.makeSession = [this](const SessionConfig& config) {
      sessions.push_back(std::make_shared<test::FakeServingSession>(&calls, config));
      sessions.back()->shown.calls = &calls;
      return sessions.back();
    };
    // Each load gives a fresh key and the rig's paired store, plus a three-string callback that
    // returns false for every input.
    ports.loadPairing = [this](std::string&) {
      return std::optional<PairingPrologue::Pairing>(std::in_place, Ed25519PrivateKey::generate(), paired,
                                                [](const std::string&, const std::string&, const std::string&) {
                                                  return false;
                                                });
    };
    lifecycle = std::make_shared<ServingLifecycle>(std::move(ports), ServingLifecycle::Hooks{});
    SettingsModelLink::Hooks hooks;
    // Only the new settings' penHighRate is recorded, so edits shows which value reached the hook.
    hooks.edited = [this](const HostSettings&, const HostSettings& now) {
      edits.push_back(now.penHighRate ? "pen on" : "pen off");
    };
    hooks.devicesChanged = [this] { calls.push_back("devices changed"); };
    link = std::make_shared<SettingsModelLink>(store, *lifecycle, std::move(hooks));
  }
  // The serve queue is drained before main in each call.
  void run() {
    serve.runReady();
    main.runReady();
  }
};

TEST(SettingsModelLink, PushedChangesAreNotReportedBackAndForgettingDisconnectsOnlyWhileServing) {
  Rig rig;
  const auto model = rig.link->model(rig.settings);
  HostSettings next = rig.settings;
  next.penHighRate = true;
  // A value pushed from outside is saved to the store but not reported through edited. Only the
  // set() below, an edit made through the model, reaches the hook.
  rig.link->push(next);
  EXPECT_TRUE(rig.edits.empty());
  EXPECT_EQ(rig.store->load(), next);  // the model saved it
  model->set(&HostSettings::penHighRate, false);
  EXPECT_EQ(rig.edits, std::vector<std::string>{"pen off"});

  // start only queues work; run() must drain both executors before serving() reports true.
  rig.lifecycle->start(rig.settings);
  rig.run();
  ASSERT_TRUE(rig.lifecycle->serving());
  // Phone was paired with 200 and Tab with 100, and the check below expects Phone first.
  const std::string tab = test::pair(*rig.paired, 1, "Tab", 100);
  const std::string phone = test::pair(*rig.paired, 2, "Phone", 200);
  rig.link->refreshPaired();
  ASSERT_EQ(model->pairedDevices().size(), 2u);
  EXPECT_EQ(model->pairedDevices()[0].fingerprint, phone);  // most recently seen first
  // The fake session reports one connected client carrying Tab's fingerprint and live capture on,
  // which sync copies into the model.
  rig.sessions[0]->shown.clients = {{7, "Tab", tab, true}};
  rig.sessions[0]->live = true;
  rig.link->sync();
  EXPECT_EQ(model->liveCaptureMain(), std::optional<bool>(true));
  EXPECT_EQ(model->connectedFingerprints(), std::set<std::string>{tab});
  rig.calls.clear();
  // While serving, forgetting Tab first disconnects it through the session, then fires
  // devicesChanged.
  model->callbacks().onForget(tab);
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"disconnect " + tab, "devices changed"}));

  rig.lifecycle->stop();
  rig.run();
  // Once stopped, sync clears the live-capture state to nullopt and empties the connected set.
  rig.link->sync();
  EXPECT_EQ(model->liveCaptureMain(), std::nullopt);
  EXPECT_TRUE(model->connectedFingerprints().empty());
  rig.calls.clear();
  // With no session there is nothing to disconnect, so only devicesChanged fires.
  model->callbacks().onForget(phone);
  EXPECT_EQ(rig.calls, std::vector<std::string>{"devices changed"});
  // Both devices are now forgotten, so refreshPaired lists none.
  EXPECT_TRUE(model->callbacks().refreshPaired().empty());

  // The window keeps the model after its owner is gone: its commands do nothing.
  rig.link.reset();
  // After the link is gone, forget adds no entry, so calls still holds only the earlier notice.
  model->callbacks().onForget(phone);
  EXPECT_TRUE(model->callbacks().refreshPaired().empty());
  EXPECT_EQ(rig.calls, std::vector<std::string>{"devices changed"});
}

}  // namespace
}  // namespace lumenrail
