// The user's actions on their own: a state of the test's own stands in for
// the store, so what an action reads and writes passes through ActionState,
// and nothing else of the store is built.

#include "StoreEnvironmentSupport.h"

#include "Common/BackgroundWork.h"
#include "Store/StoreActions.h"

#include "TidewatchCore/Probe/HostMetaStore.h"

#include <gtest/gtest.h>

#include <QObject>

#include <algorithm>
#include <functional>
#include <set>

namespace tw::test {
namespace {

// Holds what the store would, and records what the actions write and report.
class RecordedActionState final : public ActionState {
public:
    explicit RecordedActionState(AppStoreEnvironment environment)
        : m_environment(std::move(environment)), m_channel(std::make_shared<ReplyChannel>(&m_receiver))
    {
    }
    // Closing the channel before the members go means a background job that finishes later finds
    // it closed instead of reaching this state.
    ~RecordedActionState() { m_channel->close(); }

    const AppStoreEnvironment& environment() const override { return m_environment; }
    const std::shared_ptr<ReplyChannel>& replyChannel() const override { return m_channel; }
    const TidewatchSettings& settings() const override { return m_settings; }
    const TailscaleSnapshot& tailscale() const override { return m_tailscale; }
    const TailscaleNetworkSnapshot& network() const override { return m_network; }
    const std::map<Uuid, HostProbeSnapshot>& probesByHostID() const override { return m_probes; }
    // Host meta lives in the public notes map, so tests can seed it and inspect it directly.
    const std::map<std::string, HostMeta>& hostMetaByAlias() const override { return notes; }
    const std::optional<std::string>& macPublicKey() const override { return m_macPublicKey; }
    std::vector<SSHHostConfig> hosts() const override { return configured; }
    std::optional<SSHHostConfig> selectedHost() const override
    {
        // The first configured host counts as the selected one.
        return configured.empty() ? std::nullopt : std::optional<SSHHostConfig>(configured.front());
    }
    std::optional<SSHHostConfig> currentHost(const Uuid& hostID) const override
    {
        const auto found = std::find_if(configured.begin(), configured.end(),
                                        [&](const SSHHostConfig& host) { return host.id == hostID; });
        // A host missing from configured reads as gone, which is how tests simulate a host the
        // store no longer holds.
        return found == configured.end() ? std::nullopt : std::optional<SSHHostConfig>(*found);
    }
    // The host is returned unchanged, with nothing resolved for it.
    SSHHostConfig sshHost(const SSHHostConfig& host) const override { return host; }

    void setNetwork(TailscaleNetworkSnapshot snapshot) override
    {
        m_network = std::move(snapshot);
        // The public counters record how many times each hook ran, so tests can check that a write
        // was published or noted exactly once.
        ++networkWrites;
    }
    void noteNetworkChecked() override { ++networkChecksNoted; }
    void setHostMetaByAlias(std::map<std::string, HostMeta> meta) override { notes = std::move(meta); }
    void readHostMetaAgainIfChanged() override { ++notesReadAgain; }
    void noteHostMetaWritten() override { ++notesWritesNoted; }
    // Events are recorded as "alias: title"; severity and detail are discarded.
    void appendEvent(const std::string& hostAlias, EventSeverity, std::string title, std::string) override
    {
        events.push_back(hostAlias + ": " + title);
    }
    void showToast(const std::string& text, bool) override { toasts.push_back(text); }
    void showSaveToast(const std::string& text, bool) override { saveToasts.push_back(text); }
    // refreshAll only counts calls; its completion callback is never invoked.
    void refreshAll(bool, std::function<void()>) override { ++refreshes; }

    std::vector<SSHHostConfig> configured;
    std::map<std::string, HostMeta> notes;
    std::vector<std::string> events;
    std::vector<std::string> toasts;
    std::vector<std::string> saveToasts;
    int networkWrites = 0;
    int networkChecksNoted = 0;
    int notesReadAgain = 0;
    int notesWritesNoted = 0;
    int refreshes = 0;

private:
    AppStoreEnvironment m_environment;
    QObject m_receiver;
    std::shared_ptr<ReplyChannel> m_channel;
    TidewatchSettings m_settings{.preferredEditor = PreferredEditor::cursor};
    // The tailscale and network snapshots start empty; only setNetwork changes the network one.
    TailscaleSnapshot m_tailscale = TailscaleSnapshot::empty();
    TailscaleNetworkSnapshot m_network = TailscaleNetworkSnapshot::empty();
    std::map<Uuid, HostProbeSnapshot> m_probes;
    std::optional<std::string> m_macPublicKey;
};

// The actions are a base of the store; here they stand alone.
struct Actions final : StoreActions {
    using StoreActions::StoreActions;
};

// A desktop that keeps every completion for the test to deliver when it likes.
class HeldPlatformActions final : public PlatformActions {
public:
    void copyText(const QString& text) override { copied.push_back(text); }
    void postNotification(const DesktopNotification&) override {}
    // openUrl reports failure and records nothing.
    bool openUrl(const QUrl&) override { return false; }
    // Completions are kept rather than called, so the test decides when the desktop answers, even
    // after the actions are destroyed.
    void openApplication(const QString&, PlatformCompletion completion) override { held.push_back(completion); }
    void openInTerminal(const QString&, PlatformCompletion completion) override { held.push_back(completion); }

    std::vector<QString> copied;
    std::vector<PlatformCompletion> held;
};

// Each call generates a new id, so two hosts with the same alias are still different hosts.
SSHHostConfig namedHost(const std::string& alias)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {alias};
    host.hostName = "127.0.0.1";
    host.port = 22;
    return host;
}

// Members initialize in declaration order: home, then rig built on home, then state from rig's
// environment. Reordering them would use a member before it exists.
class StoreActionsAlone : public ::testing::Test {
protected:
    TempHome home;
    StoreRig rig{home};
    RecordedActionState state{rig.environment};
};

TEST_F(StoreActionsAlone, AnActionForAHostTheStateNoLongerHoldsDoesNothing)
{
    // gone is never put in configured, so any lookup of its id finds nothing.
    state.configured = {namedHost("kept")};
    const SSHHostConfig gone = namedHost("gone");
    // gone has a meta entry, so any write for it would show as a change from notesBefore.
    state.notes["gone"] = HostMeta{.wolMACAddress = "aa:bb:cc:dd:ee:ff"};
    const HostMetaMap notesBefore = state.notes;
    const struct {
        const char* name;
        std::function<void(StoreActions&)> run;
    } cases[] = {
        {"setWOLMAC", [&](StoreActions& actions) { actions.setWOLMAC("11:22:33:44:55:66", gone); }},
        {"sendWakeOnLAN", [&](StoreActions& actions) { actions.sendWakeOnLAN(gone); }},
        {"copySSHDiagnostics", [&](StoreActions& actions) { actions.copySSHDiagnostics(gone); }},
        {"openTerminalSSH", [&](StoreActions& actions) { actions.openTerminalSSH(gone); }},
        {"openInEditor", [&](StoreActions& actions) { actions.openInEditor(gone); }},
        {"openRemoteDesktop", [&](StoreActions& actions) { actions.openRemoteDesktop(gone); }},
    };
    for (const auto& action : cases) {
        SCOPED_TRACE(action.name);
        // Each case gets a fresh Actions object, and spinFor gives any background work time to
        // report before the checks.
        Actions actions(state);
        action.run(actions);
        spinFor(50);
        EXPECT_TRUE(state.toasts.empty());
        EXPECT_TRUE(state.saveToasts.empty());
        EXPECT_TRUE(state.events.empty());
        EXPECT_EQ(state.notes, notesBefore);
        EXPECT_TRUE(rig.platform->copiedTexts.empty());
        EXPECT_TRUE(rig.platform->terminalScripts.empty());
        EXPECT_TRUE(rig.platform->openedUrls.empty());
    }
}

TEST_F(StoreActionsAlone, AWakeOnLANAddressIsWrittenThroughTheStateAndNotedAsItsOwnWrite)
{
    const SSHHostConfig host = namedHost("box");
    state.configured = {host};
    state.notes["box"] = HostMeta{.notes = "under the desk"};
    Actions actions(state);

    actions.setWOLMAC("aa-bb-cc-dd-ee-01", host);

    // Read again first, so what another program wrote stays; then written
    // and noted, so the store does not take its own write for someone else's.
    EXPECT_EQ(state.notesReadAgain, 1);
    EXPECT_EQ(state.notesWritesNoted, 1);
    ASSERT_TRUE(state.notes.count("box"));
    // The hyphenated lower-case input comes back upper case with colons: "aa-bb-cc-dd-ee-01"
    // becomes "AA:BB:CC:DD:EE:01".
    EXPECT_EQ(state.notes.at("box").wolMACAddress, "AA:BB:CC:DD:EE:01");
    // The existing note survives because the address is merged into the host's entry rather than
    // replacing it.
    EXPECT_EQ(state.notes.at("box").notes, "under the desk");
    // What was written to the meta file on disk matches the state's map exactly.
    EXPECT_EQ(HostMetaStore::load(rig.environment.paths.hostMetaPath), state.notes);
    EXPECT_EQ(state.saveToasts, (std::vector<std::string>{"已保存 box 的 WoL MAC 地址"}));
    EXPECT_EQ(actions.wolMAC(host), "AA:BB:CC:DD:EE:01");
}

TEST_F(StoreActionsAlone, TheNetworkCheckIsPublishedAndCountsForTheLoop)
{
    Actions actions(state);
    actions.refreshNetworkEnvironment();
    // The network check runs in the background, hence the 30 s wait for its single write.
    ASSERT_TRUE(spinUntil([&] { return state.networkWrites == 1; }, 30000));
    EXPECT_EQ(state.networkChecksNoted, 1);
    EXPECT_FALSE(state.network().available);
    EXPECT_EQ(state.events.size(), 1u);
    // The one toast shown is the published snapshot's own summary.
    EXPECT_EQ(state.toasts, (std::vector<std::string>{state.network().summary()}));
}

TEST_F(StoreActionsAlone, TheDesktopsLateAnswerFindsTheActionsGone)
{
    auto desktop = std::make_shared<HeldPlatformActions>();
    AppStoreEnvironment environment = rig.environment;
    // A copy of the rig's environment takes the holding desktop, so only ownState's actions use
    // it.
    environment.platform = desktop;
    RecordedActionState ownState(environment);
    ownState.configured = {namedHost("box")};
    {
        Actions actions(ownState);
        actions.openTerminalSSH(ownState.configured.front());
        ASSERT_EQ(desktop->held.size(), 1u);
    }
    // The completion runs after the Actions object is destroyed, and no toast appears.
    desktop->held.front()(PlatformActionResult::success());
    EXPECT_TRUE(ownState.toasts.empty());

    Actions actions(ownState);
    actions.openTerminalSSH(ownState.configured.front());
    ASSERT_EQ(desktop->held.size(), 2u);
    // With the actions still alive, the same success does produce the toast.
    desktop->held.back()(PlatformActionResult::success());
    EXPECT_EQ(ownState.toasts, (std::vector<std::string>{"已在终端打开 ssh box"}));
}

} // namespace
} // namespace tw::test
