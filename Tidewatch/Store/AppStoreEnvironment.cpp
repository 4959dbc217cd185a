#include "Store/AppStoreEnvironment.h"

#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/HostMetaStore.h"
#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/SubprocessEnv.h"
#include "TidewatchCore/TailscaleService.h"

#include <unistd.h>

#include <cstdlib>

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
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtimeFolder = runtime && runtime[0] == '/' && pathExists(runtime)
                                          ? std::string(runtime) + "/tidewatch"
                                          : "/tmp/tidewatch-" + std::to_string(::getuid());
    paths.tunnelRecordsPath = runtimeFolder + "/tunnel-children";
    return paths;
}

AppStoreEnvironment AppStoreEnvironment::standard(std::shared_ptr<PlatformActions> platform)
{
    AppStoreEnvironment environment;
    environment.clock = std::make_shared<SystemClock>();
    environment.platform = std::move(platform);
    environment.paths = StorePaths::fromEnvironment();
    environment.tailscaleCandidates = TailscaleService::defaultBinaryCandidates();
    return environment;
}

} // namespace tw
