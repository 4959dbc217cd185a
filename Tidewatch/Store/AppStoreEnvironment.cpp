/*
 * Builds the running application's environment: the system clock, file locations from the SSH,
 * host-metadata and XDG defaults, the Tailscale tool candidates and background config reads,
 * around the desktop layer the caller passes in.
 */
#include "Store/AppStoreEnvironment.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Probe/HostMetaStore.h"
#include "TidewatchCore/Process/PrivateFolder.h"
#include "TidewatchCore/Process/SubprocessEnv.h"
#include "TidewatchCore/Tailscale/TailscaleService.h"


namespace tw {

Date SystemClock::now() const
{
    return std::chrono::system_clock::now();
}

StorePaths StorePaths::fromEnvironment()
{
    StorePaths paths;
    paths.sshDirectory = SSHConfigEngine::defaultSSHDirectoryPath();
    paths.sshConfigPath = SSHConfigEngine::defaultConfigPath();
    paths.hostMetaPath = HostMetaStore::defaultMetaURL();
    paths.settingsFilePath = xdgBaseDirectory("XDG_CONFIG_HOME", "/.config") + "/Tidewatch/Tidewatch.conf";
    paths.dataDirectory = xdgBaseDirectory("XDG_DATA_HOME", "/.local/share") + "/Tidewatch";
    // Beside the instance lock: a folder of this user's alone, never a name in /tmp.
    paths.tunnelRecordsPath = PrivateFolder::runtimeFolder() + "/tunnel-children";
    return paths;
}

AppStoreEnvironment AppStoreEnvironment::standard(std::shared_ptr<PlatformActions> platform)
{
    // Fields not set here keep their struct defaults: the full timings, the VS Code tool
    // candidates, and an empty tool search path and network source, so children get their own PATH
    // and the system's network changes are used.
    AppStoreEnvironment environment;
    environment.clock = std::make_shared<SystemClock>();
    environment.platform = std::move(platform);
    environment.paths = StorePaths::fromEnvironment();
    environment.tailscaleCandidates = TailscaleService::defaultBinaryCandidates();
    // Only this setup turns it on; the struct's default is off, where every config read finishes
    // before the call that starts it returns.
    environment.readsConfigInBackground = true;
    return environment;
}

} // namespace tw
