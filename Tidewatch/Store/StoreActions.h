#pragma once

// The user's actions that reach past the store's own state: the Tailscale
// ping and network check, Wake-on-LAN, the repairs, the copies, and handing a
// host over to another program (a terminal, an editor, a remote desktop).
// Each takes the current record of a host by its id when it runs; a host that
// is no longer configured makes the action do nothing. Results are reported
// through the event log and its toast.
// The store is made of them (so a caller reaches them on the store, and a
// view that needs only these can take a StoreActions&); all they touch of
// the store goes through ActionState.

#include "Store/ActionState.h"
#include "Store/AppStoreEnvironment.h"

#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Probe/HostMetaStore.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

// The key of host's entry in the notes: found by any of its aliases, so an
// editor that reorders its Host line does not part it from its notes. hosts
// are the document's; host counts among them even when it is no longer there.
std::optional<std::string> hostMetaKey(const HostMetaMap& metas, const SSHHostConfig& host,
                                       const std::vector<SSHHostConfig>& hosts);

class StoreActions {
public:
    // state outlives the actions; only its reference is kept here, so the
    // store can hand itself over before it is built.
    explicit StoreActions(ActionState& state) : m_state(state) {}

    StoreActions(const StoreActions&) = delete;
    StoreActions& operator=(const StoreActions&) = delete;

    // Network, Wake-on-LAN and repair.
    void pingTailscaleForSelected();
    void refreshNetworkEnvironment();
    // The host's stored Wake-on-LAN address in normal form, or none.
    std::optional<std::string> wolMAC(const SSHHostConfig& host) const;
    void setWOLMAC(const std::string& text, const SSHHostConfig& host);
    void sendWakeOnLAN(const SSHHostConfig& host);
    // Removes the sockets (only sockets) named cm-* directly in ~/.ssh.
    void clearControlMasterSockets();
    void restartTailscaleStack();
    void copySSHDiagnostics(const SSHHostConfig& host);
    void copyToClipboard(const std::string& text, const std::string& label);
    void copyTelemetryReport();

    // Launchers.
    void openTerminalSSH(const SSHHostConfig& host);
    void openInEditor(const SSHHostConfig& host);
    void openRemoteDesktop(const SSHHostConfig& host);
    // Hands url to the desktop's opener; an error toast when it is refused.
    void openURL(const std::string& url);
    void openTailscaleApp();
    // Whether an RDP client (Remmina or FreeRDP) is installed: the desktop looks now.
    bool hasUURemoteApp() const;

protected:
    ~StoreActions() = default;

private:
    const AppStoreEnvironment& environment() const { return m_state.environment(); }
    const std::shared_ptr<ReplyChannel>& replyChannel() const { return m_state.replyChannel(); }
    Date now() const { return environment().clock->now(); }
    const StorePaths& paths() const { return environment().paths; }
    const AppStoreTimings& timings() const { return environment().timings; }
    std::optional<SSHHostConfig> currentHost(const Uuid& hostID) const { return m_state.currentHost(hostID); }
    SSHHostConfig sshHost(const SSHHostConfig& host) const { return m_state.sshHost(host); }
    void appendEvent(const std::string& hostAlias, EventSeverity severity, std::string title, std::string detail)
    {
        m_state.appendEvent(hostAlias, severity, std::move(title), std::move(detail));
    }
    void showToast(const std::string& text, bool isError) { m_state.showToast(text, isError); }
    void refreshAll(bool forceAuthCheck) { m_state.refreshAll(forceAuthCheck, {}); }

    void copyText(const std::string& text);
    void launchCodeCLI(const std::string& path, const std::vector<std::string>& arguments);
    // Opens url off the main thread, then done(opened) on it.
    void openURLThen(const std::string& url, std::function<void(bool opened)> done);
    std::string toolSearchPath() const;

    ActionState& m_state;
    // What the desktop hands back after the actions are gone finds this gone
    // too: the context of their timers and of every late answer.
    QObject m_alive;
};

} // namespace tw
