#pragma once

// Shared pieces of the store's action tests: every toast as it was shown
// (they clear themselves within a fraction of a second under the test
// timings), event look-ups, and a store without monitoring in a temporary
// home whose tools are stand-ins only.

#include "StoreTestSupport.h"

#include "support/FakeTailscale.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QObject>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

struct Toast {
    std::string text;
    bool isError = false;

    bool operator==(const Toast&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Toast& toast)
    {
        return out << (toast.isError ? "error toast \"" : "toast \"") << toast.text << "\"";
    }
};

// Every toast the store shows, in order; the same toast shown again while it
// is still up changes nothing and is not recorded again.
class ToastRecorder {
public:
    explicit ToastRecorder(AppStore& store)
    {
        // showToast writes the text and the style, then signals once.
        QObject::connect(&store, &AppStore::toastChanged, &m_context, [this, &store] {
            if (store.toastMessage())
                toasts.push_back({*store.toastMessage(), store.toastIsError()});
        });
    }

    std::optional<Toast> last() const { return toasts.empty() ? std::nullopt : std::optional<Toast>(toasts.back()); }

    std::vector<Toast> toasts;

private:
    QObject m_context;
};

inline std::optional<ConnectionEvent> eventTitled(const AppStore& store, const std::string& title)
{
    for (const ConnectionEvent& event : store.events()) {
        if (event.title == title)
            return event;
    }
    return std::nullopt;
}

inline std::size_t callsOf(const FakeTailscale& tailscale, const std::string& subcommand)
{
    const auto calls = tailscale.invocations();
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& argv) {
        return !argv.empty() && argv.front() == subcommand;
    }));
}

inline constexpr const char* runningStatusJson =
    R"({"BackendState":"Running","MagicDNSSuffix":"tail1234.ts.net.",)"
    R"("Self":{"ID":"nSelf","HostName":"studio","DNSName":"studio.tail1234.ts.net.",)"
    R"("OS":"linux","TailscaleIPs":["100.64.0.1"],"Online":true},"Peer":{}})";
inline constexpr const char* healthyNetcheckJson =
    R"({"UDP":true,"IPv4":true,"IPv6":false,"MappingVariesByDestIP":false,)"
    R"("CaptivePortal":false,"PreferredDERP":1,"RegionLatency":{"1":12000000}})";

// A home, the recording desktop and a stand-in Tailscale tool that reports a
// running tailnet; the VS Code tool is found nowhere unless a test says so.
class ActionTest : public ::testing::Test {
protected:
    TempHome home;
    StoreRig rig{home};
    FakeTailscale tailscale;

    ActionTest()
    {
        tailscale.on("status", {runningStatusJson});
        tailscale.on("netcheck", {healthyNetcheckJson});
        rig.environment.tailscaleCandidates = {tailscale.path()};
        rig.environment.vscodeCLICandidates = {};
        rig.environment.toolSearchPath = home.file("no-tools-here");
    }

    std::unique_ptr<AppStore> makeStore() { return std::make_unique<AppStore>(false, rig.environment); }

    // The store's host with this alias, as the document holds it now.
    static SSHHostConfig hostNamed(const AppStore& store, const std::string& alias)
    {
        for (const SSHHostConfig& host : store.hosts()) {
            if (host.primaryAlias() == alias)
                return host;
        }
        ADD_FAILURE() << "no host " << alias;
        return {};
    }

    // Waits until no probe cycle runs any more (the actions end with one).
    static void settle(AppStore& store, int ms = 200)
    {
        spinFor(ms);
        spinUntil([&] { return !store.isProbingNow(); }, 20000);
    }
};

} // namespace tw::test
