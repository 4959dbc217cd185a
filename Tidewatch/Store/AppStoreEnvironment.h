#pragma once

// Everything the store takes from its surroundings, gathered so a test can
// replace each part: the clock, the file locations, the desktop, the time-outs
// and pauses, and where the Tailscale tool is looked for.

#include "Store/PlatformActions.h"
// After the Qt headers: moc cannot read some standard headers when it meets them first.
#include "Store/Launchers.h"

#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Probe/NetworkChangeMonitor.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

// Wall-clock time of events and of the pacing that counts from one (the
// network check, the port-owner cache, the own-save window). Pauses run on
// Qt's monotonic timers instead.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;

    // Far enough back that every pacing rule counts it as long ago, near
    // enough that differences to now stay within the clock's range.
    static Date distantPast() { return Date(std::chrono::seconds(-3'000'000'000LL)); }
    static double secondsBetween(Date from, Date to) { return std::chrono::duration<double>(to - from).count(); }
};

class SystemClock final : public Clock {
public:
    Date now() const override;
};

// The files the store reads and writes, all derived from the home folder
// unless a test points them elsewhere.
struct StorePaths {
    std::string sshDirectory;       // ~/.ssh
    std::string sshConfigPath;      // ~/.ssh/config
    std::string hostMetaPath;       // ~/.ssh/tidewatch_hosts_meta.json
    std::string settingsFilePath;   // the defaults store, an INI file under the XDG config folder
    std::string dataDirectory;      // $XDG_DATA_HOME/Tidewatch (launchers live below it)
    // The record of running tunnel ssh processes: "tunnel-children" in
    // PrivateFolder::runtimeFolder(), where the instance lock lives too.
    std::string tunnelRecordsPath;

    // From $HOME (else the passwd entry), $XDG_CONFIG_HOME and $XDG_DATA_HOME.
    static StorePaths fromEnvironment();
};

// Every pause and time-out of the store, in seconds. Tests shorten them.
struct AppStoreTimings {
    double minimumProbePause = 2.0;
    double networkCheckInterval = 30.0;
    double portOwnerCacheLifetime = 20.0;
    double toastDuration = 2.8;
    double errorToastDuration = 4.2;
    double configChangeDebounce = 0.4;
    double tailscaleStatusTimeout = 4.5;
    double networkCheckTimeout = 8.0;
    double portTestTimeout = 0.6;
    double portOwnerLookupTimeout = 2.5;
    ConnectionProbeService::ProbeTimings probe;
    // A host whose login checks keep timing out is checked again only this
    // long after its last one, doubled for each time-out in a row, at most
    // the cap; an open port it had not before starts it over.
    double loginCheckBackOff = 8.0;
    double loginCheckBackOffCap = 120.0;
    // A host that has had no login verdict yet (at start, or a new one)
    // first tries within at least this plus loginFirstTryRoundTrips times
    // its TCP round trip: a key login takes well under half a second over
    // loopback or a LAN, and some ten round trips more over a relayed path.
    // The login queue gives it longer while logins take longer on this
    // machine now. A try that runs out gives no verdict; the host is tried
    // again with longer. None: one try with the whole time-out.
    std::optional<double> loginFirstTry = 0.4;
    double loginFirstTryRoundTrips = 15;

    // User actions.
    double metricsAutoRefreshInterval = 20.0;
    double metricsMaximumAge = 18.0;
    double metricsFetchTimeout = 20.0;
    double remoteCommandTimeout = 25.0;
    double wakeOnLANReprobeDelay = 12.0;
    double tailscaleRestartPause = 1.2;
};

struct AppStoreEnvironment {
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<PlatformActions> platform;
    StorePaths paths;
    AppStoreTimings timings;
    // Where the Tailscale tool is looked for, in order.
    std::vector<std::string> tailscaleCandidates;
    // Where the VS Code command-line tool is looked for after the search path.
    std::vector<std::string> vscodeCLICandidates = Launchers::defaultVSCodeCLICandidates();
    // The search path for the tools the store starts itself (the VS Code
    // tool); none: the PATH its children get.
    std::optional<std::string> toolSearchPath;
    // Network changes for the tunnels' quick re-check; none: the system's
    // (netlink and the sleep clocks), once monitoring starts.
    std::shared_ptr<NetworkChangeSource> networkChanges;
    // A monitoring store reads ~/.ssh/config, at start and after outside
    // edits, off the main thread: a file of many megabytes or thousands of
    // included files must not hold the window. Off, every read is done by
    // the time the call that starts it returns.
    bool readsConfigInBackground = false;

    // The running application's: system clock, real paths and time-outs,
    // reads in the background, and the given desktop layer.
    static AppStoreEnvironment standard(std::shared_ptr<PlatformActions> platform);
};

} // namespace tw
