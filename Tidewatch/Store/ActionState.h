#pragma once

// What the user's actions (StoreActions) read of the store and write back:
// the environment and the way back to the main thread, the state a report or
// a launcher needs, the host notes, and the reporting and probing they end
// with. Every setter goes through the store, so its signals fire. The store
// implements it; a test can hand the actions a small one.

#include "Store/AppStoreEnvironment.h"

#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Probe/HostMetaStore.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

class ReplyChannel;

class ActionState {
public:
    virtual const AppStoreEnvironment& environment() const = 0;
    // Work off the main thread answers through it; it drops every answer once
    // the store is gone.
    virtual const std::shared_ptr<ReplyChannel>& replyChannel() const = 0;

    virtual const TidewatchSettings& settings() const = 0;
    virtual const TailscaleSnapshot& tailscale() const = 0;
    virtual const TailscaleNetworkSnapshot& network() const = 0;
    virtual const std::map<Uuid, HostProbeSnapshot>& probesByHostID() const = 0;
    virtual const std::map<std::string, HostMeta>& hostMetaByAlias() const = 0;
    virtual const std::optional<std::string>& macPublicKey() const = 0;
    virtual std::vector<SSHHostConfig> hosts() const = 0;
    virtual std::optional<SSHHostConfig> selectedHost() const = 0;
    virtual std::optional<SSHHostConfig> currentHost(const Uuid& hostID) const = 0;
    // What ssh will use for the host.
    virtual SSHHostConfig sshHost(const SSHHostConfig& host) const = 0;

    virtual void setNetwork(TailscaleNetworkSnapshot snapshot) = 0;
    // A network check made here counts for the monitoring loop's pacing.
    virtual void noteNetworkChecked() = 0;
    virtual void setHostMetaByAlias(std::map<std::string, HostMeta> meta) = 0;
    // The host-notes file: read again when another program changed it since
    // the store last read or wrote it; the store's own write noted.
    virtual void readHostMetaAgainIfChanged() = 0;
    virtual void noteHostMetaWritten() = 0;

    virtual void appendEvent(const std::string& hostAlias, EventSeverity severity, std::string title,
                             std::string detail) = 0;
    virtual void showToast(const std::string& text, bool isError) = 0;
    // What a notes save says once it has read the file: a damage notice that
    // reading brought up stays readable in front of it.
    virtual void showSaveToast(const std::string& text, bool isError) = 0;
    // One probe cycle; onFinished runs on the main thread once it is over.
    virtual void refreshAll(bool forceAuthCheck, std::function<void()> onFinished) = 0;

protected:
    ~ActionState() = default;
};

} // namespace tw
