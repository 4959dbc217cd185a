#pragma once

// Shared pieces of the shell's tests: a store without monitoring in a temporary home with the recording desktop,
// and probes made to order.

#include "StoreTestSupport.h"
#include "UiTestSupport.h"

#include "support/TempHome.h"

#include "Ui/DesignSystem/ElidedLabel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tw::test {

// The store's environment in home: the recording desktop, a hand-driven
// clock, short pauses and no Tailscale tool.
struct UiRig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingPlatformActions> platform = std::make_shared<RecordingPlatformActions>();
    AppStoreEnvironment environment;

    explicit UiRig(const TempHome& home)
    {
        uiApplication();
        environment = viewTestEnvironment(home, clock, platform);
    }

    std::unique_ptr<AppStore> makeStore() const { return std::make_unique<AppStore>(false, environment); }
};

// A Host block for ~/.ssh/config.
// The store's host with this alias, as the document holds it now.
inline SSHHostConfig hostNamed(const AppStore& store, const std::string& alias)
{
    for (const SSHHostConfig& host : store.hosts()) {
        if (host.primaryAlias() == alias)
            return host;
    }
    ADD_FAILURE() << "no host " << alias;
    return {};
}

// An alias holding "win" makes it a Windows host.
inline std::string hostBlock(const std::string& alias, const std::string& hostName, int port = 22,
                             const std::string& user = "")
{
    std::string block = "Host " + alias + "\n";
    if (!hostName.empty())
        block += "    HostName " + hostName + "\n";
    block += "    Port " + std::to_string(port) + "\n";
    if (!user.empty())
        block += "    User " + user + "\n";
    return block + "\n";
}

inline HostProbeSnapshot probeOf(const SSHHostConfig& host, ProbeHealth health,
                                 std::optional<double> latency = std::nullopt)
{
    HostProbeSnapshot probe;
    probe.hostID = host.id;
    probe.alias = host.primaryAlias();
    probe.health = health;
    probe.latestRTTMs = latency;
    probe.authMessage = "未检测";
    return probe;
}

inline void setProbe(AppStore& store, const SSHHostConfig& host, ProbeHealth health,
                     std::optional<double> latency = std::nullopt)
{
    auto probes = store.probesByHostID();
    probes[host.id] = probeOf(host, health, latency);
    store.setProbesByHostID(std::move(probes));
}

template <typename T = QWidget>
T* child(const QObject& root, const char* objectName)
{
    return root.findChild<T*>(QString::fromLatin1(objectName));
}

inline std::string textOf(const QObject& root, const char* objectName)
{
    if (auto* label = child<QLabel>(root, objectName))
        return label->text().toStdString();
    if (auto* button = child<QAbstractButton>(root, objectName))
        return button->text().toStdString();
    if (auto* elided = child<ElidedLabel>(root, objectName))
        return elided->text().toStdString();
    ADD_FAILURE() << "no label or button " << objectName;
    return {};
}

// Shown as far as the widget tree tells (the offscreen platform maps nothing).
inline bool shown(const QObject& root, const char* objectName)
{
    auto* widget = child(root, objectName);
    return widget && widget->isVisibleTo(widget->window()) && !widget->isHidden();
}

} // namespace tw::test
