#pragma once

// Shared pieces of the store's tests: the one QCoreApplication of a test
// binary, a hand-driven clock, a recording desktop, and access to the store's
// private steps.

#include "Store/AppStore.h"
#include "Store/AppStoreEnvironment.h"
#include "Store/PlatformActions.h"
#include "Store/StoreTask.h"

#include "support/TempHome.h"

#include "EventLoopWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tw::test {

// The test binary's application object, made on first use on the main thread
// (unless an interface test made its QApplication first).
inline QCoreApplication& application()
{
    if (QCoreApplication* existing = QCoreApplication::instance())
        return *existing;
    static int argc = 1;
    static char name[] = "tidewatch-tests";
    static char* argv[] = {name, nullptr};
    // An interface test has made its QApplication already; there is only one.
    static QCoreApplication* app =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *app;
}

// A wall clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date(std::chrono::seconds(1'800'000'000))) : m_now(start) {}
    Date now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void advance(double seconds)
    {
        std::lock_guard lock(m_mutex);
        m_now += std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
    }

private:
    mutable std::mutex m_mutex;
    Date m_now;
};

// Records what the store asked of the desktop and answers as configured.
class RecordingPlatformActions final : public PlatformActions {
public:
    void copyText(const QString& text) override { copiedTexts.push_back(text); }
    void postNotification(const DesktopNotification& notification) override { notifications.push_back(notification); }
    // Runs on a worker thread; whileOpening, when set, runs there too.
    bool openUrl(const QUrl& url) override
    {
        if (whileOpening)
            whileOpening();
        std::lock_guard lock(urlMutex);
        openedUrls.push_back(url);
        return openUrlSucceeds;
    }
    void openApplication(const QString& path, PlatformCompletion completion) override
    {
        openedApplications.push_back(path);
        if (completion)
            completion(openApplicationResult);
    }
    void openInTerminal(const QString& scriptPath, PlatformCompletion completion) override
    {
        terminalScripts.push_back(scriptPath);
        if (completion)
            completion(openInTerminalResult);
    }
    std::optional<RemoteDesktopClient> remoteDesktopClient() override { return installedRemoteDesktop; }
    void openRemoteDesktop(const RemoteDesktopClient& client, const QString& address,
                           PlatformCompletion completion) override
    {
        remoteDesktopLaunches.emplace_back(client.name, address);
        if (completion)
            completion(openRemoteDesktopResult);
    }

    std::vector<QString> copiedTexts;
    std::vector<std::pair<QString, QString>> remoteDesktopLaunches; // client name, address
    std::vector<DesktopNotification> notifications;
    std::vector<QUrl> openedUrls;
    std::vector<QString> openedApplications;
    std::vector<QString> terminalScripts;

    std::mutex urlMutex;
    std::function<void()> whileOpening;
    bool openUrlSucceeds = true;
    PlatformActionResult openApplicationResult;
    PlatformActionResult openInTerminalResult;
    std::optional<RemoteDesktopClient> installedRemoteDesktop;
    PlatformActionResult openRemoteDesktopResult;
};

// Short pauses so a test waits milliseconds where the application waits seconds.
inline AppStoreTimings shortTimings()
{
    AppStoreTimings timings;
    timings.minimumProbePause = 0.05;
    timings.toastDuration = 0.28;
    timings.errorToastDuration = 0.42;
    timings.configChangeDebounce = 0.1;
    timings.tailscaleStatusTimeout = 3;
    timings.networkCheckTimeout = 3;
    timings.portTestTimeout = 0.6;
    timings.portOwnerLookupTimeout = 2.5;
    timings.probe.tcpTimeoutSeconds = 1.0;
    timings.probe.authCheckTimeoutSeconds = 8.0;
    return timings;
}

// An environment inside home, with no Tailscale tool unless candidates are given.
inline AppStoreEnvironment testEnvironment(const TempHome& home, std::shared_ptr<const Clock> clock,
                                           std::shared_ptr<PlatformActions> platform)
{
    AppStoreEnvironment environment;
    environment.clock = std::move(clock);
    environment.platform = std::move(platform);
    environment.paths = StorePaths::fromEnvironment();
    environment.paths.tunnelRecordsPath = home.file(".cache/tidewatch-runtime/tunnel-children");
    environment.timings = shortTimings();
    environment.tailscaleCandidates = {home.file("no-tailscale-here")};
    return environment;
}

// The same for a test that shows views: none of the machine's own desktop
// tools (VS Code, the search path) is found either.
inline AppStoreEnvironment viewTestEnvironment(const TempHome& home, std::shared_ptr<const Clock> clock,
                                               std::shared_ptr<PlatformActions> platform)
{
    AppStoreEnvironment environment = testEnvironment(home, std::move(clock), std::move(platform));
    environment.vscodeCLICandidates = {};
    environment.toolSearchPath = home.file("no-tools-here");
    return environment;
}

struct StoreRig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingPlatformActions> platform = std::make_shared<RecordingPlatformActions>();
    AppStoreEnvironment environment;

    explicit StoreRig(const TempHome& home)
    {
        application();
        environment = testEnvironment(home, clock, platform);
    }
};

} // namespace tw::test

namespace tw {

// The store's private steps, for tests only.
struct AppStoreTestAccess {
    static void appendEvent(AppStore& store, ConnectionEvent event) { store.appendEvent(std::move(event)); }
    static void logTransition(AppStore& store, const std::optional<HostProbeSnapshot>& previous,
                              const HostProbeSnapshot& current)
    {
        store.logTransitionIfNeeded(previous, current);
    }
    static void noteInternalConfigSave(AppStore& store) { store.m_configWatcher->noteInternalConfigSave(); }
    static bool hasConfigWatcher(const AppStore& store) { return !store.m_configWatcher->m_configDirWatcher.isNull(); }
    static bool isReadingConfig(const AppStore& store) { return store.m_configWatcher->isReading(); }
    static std::optional<Date> lastSeenConfigModDate(const AppStore& store)
    {
        return store.m_configWatcher->m_lastSeenConfigModDate;
    }
    static void checkExternalConfigChange(AppStore& store) { store.m_configWatcher->checkExternalConfigChange(); }
    static void scheduleConfigReloadCheck(AppStore& store) { store.m_configWatcher->scheduleConfigReloadCheck(); }
    static Date lastNetworkCheckAt(const AppStore& store) { return store.m_monitoringLoop->m_lastNetworkCheckAt; }
    // The store's own timings, which the next cycle reads.
    static AppStoreTimings& timings(AppStore& store) { return store.m_environment.timings; }
    static TunnelDaemonManager& tunnelManager(AppStore& store) { return *store.m_tunnelManager; }
    static QPointer<StoreTask> metricsAutoRefreshTask(const AppStore& store) { return store.m_metricsAutoRefreshTask; }

    // The second half of a probe cycle with these results in place of the
    // probes' own (which stamp the wall clock, so never repeat): the status
    // snapshot, every host's result, the port sweep and the end of the cycle.
    // Hosts without forwarded ports only: the sweep then ends at once.
    static void finishCycleWith(AppStore& store, TailscaleSnapshot tailscale,
                                const std::map<Uuid, HostProbeSnapshot>& results)
    {
        MonitoringLoop& loop = *store.m_monitoringLoop;
        auto cycle = std::make_shared<MonitoringLoop::ProbeCycle>();
        bool finished = false;
        cycle->onFinished = [&finished] { finished = true; };
        cycle->round = std::make_shared<const HostProbeRound>(store.hosts(), tailscale);
        cycle->outstandingProbes = results.size();
        loop.m_isLoopProbing = true;
        store.setTailscale(std::move(tailscale));
        for (const auto& [hostID, result] : results) {
            std::optional<HostProbeSnapshot> previous;
            if (const auto found = store.m_probesByHostID.find(hostID); found != store.m_probesByHostID.end())
                previous = found->second;
            loop.cycleApplyProbe(cycle, hostID, previous, result);
        }
        if (!finished)
            ADD_FAILURE() << "the cycle did not finish";
    }
};

} // namespace tw
