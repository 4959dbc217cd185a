#pragma once

// The user's actions that reach past the store's own state: the Tailscale
// ping and network check, Wake-on-LAN, the repairs, the copies, and handing a
// host over to another program (a terminal, an editor, a remote desktop).
// Each takes the current record of a host by its id when it runs; a host that
// is no longer configured makes the action do nothing. Results are reported
// through the event log and its toast.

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

class EventLog;
class MonitoringLoop;
class ReplyChannel;

// The store's state the actions read, and the setters they write through
// (so the store's signals fire); the references name the store's own fields.
struct ActionState {
    const TidewatchSettings& settings;
    const TailscaleSnapshot& tailscale;
    const TailscaleNetworkSnapshot& network;
    const std::map<Uuid, HostProbeSnapshot>& probesByHostID;
    const std::map<std::string, HostMeta>& hostMetaByAlias;
    const std::optional<std::string>& macPublicKey;
    std::function<std::vector<SSHHostConfig>()> hosts;
    std::function<std::optional<SSHHostConfig>()> selectedHost;
    std::function<std::optional<SSHHostConfig>(const Uuid&)> currentHost;
    // What ssh will use for the host.
    std::function<SSHHostConfig(const SSHHostConfig&)> sshHost;
    std::function<void(TailscaleNetworkSnapshot)> setNetwork;
    std::function<void(HostMetaMap)> setHostMetaByAlias;
    // The host-notes file: read again when another program changed it since
    // the store last read or wrote it; the store's own write noted.
    std::function<void()> readHostMetaAgainIfChanged;
    std::function<void()> noteHostMetaWritten;
    // What a notes save says once it has read the file: a damage notice that
    // reading brought up stays readable in front of it.
    std::function<void(const std::string&, bool)> showSaveToast;
};

// The key of host's entry in the notes: found by any of its aliases, so an
// editor that reorders its Host line does not part it from its notes. hosts
// are the document's; host counts among them even when it is no longer there.
std::optional<std::string> hostMetaKey(const HostMetaMap& metas, const SSHHostConfig& host,
                                       const std::vector<SSHHostConfig>& hosts);

class StoreActions : public QObject {
    Q_OBJECT

public:
    // environment and the channel belong to the store; log reports, loop
    // probes again after an action that may change what it finds.
    StoreActions(const AppStoreEnvironment& environment, std::shared_ptr<ReplyChannel> replyChannel, EventLog& log,
                 MonitoringLoop& loop, ActionState state);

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

private:
    Date now() const { return m_environment.clock->now(); }
    const StorePaths& paths() const { return m_environment.paths; }
    const AppStoreTimings& timings() const { return m_environment.timings; }
    std::optional<SSHHostConfig> currentHost(const Uuid& hostID) const { return m_state.currentHost(hostID); }
    SSHHostConfig sshHost(const SSHHostConfig& host) const { return m_state.sshHost(host); }
    void appendEvent(const std::string& hostAlias, EventSeverity severity, std::string title, std::string detail);
    void showToast(const std::string& text, bool isError);
    void refreshAll(bool forceAuthCheck);

    void copyText(const std::string& text);
    void launchCodeCLI(const std::string& path, const std::vector<std::string>& arguments);
    // Opens url off the main thread, then done(opened) on it.
    void openURLThen(const std::string& url, std::function<void(bool opened)> done);
    std::string toolSearchPath() const;

    const AppStoreEnvironment& m_environment;
    std::shared_ptr<ReplyChannel> m_replyChannel;
    EventLog& m_log;
    MonitoringLoop& m_loop;
    ActionState m_state;
};

} // namespace tw
