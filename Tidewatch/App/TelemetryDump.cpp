#include "App/TelemetryDump.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/ModelsJson.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Probe/HostProbeBatch.h"
#include "TidewatchCore/Process/ProcessRunner.h"
#include "TidewatchCore/Tailscale/TailscaleService.h"

#include <signal.h>

namespace tw {

namespace {

constexpr double statusTimeoutSeconds = 4.5;
constexpr double netcheckTimeoutSeconds = 8;
constexpr double authCheckIntervalSeconds = 30;
// The dump is one short run with no tunnels beside it, waited for by
// someone: wider than the store's cycle, so 200 hosts that stall until the
// login time-out cost two time-outs, not thirteen. Still a fixed number: a
// few hundred descriptors and about as many threads.
constexpr std::size_t dumpLoginChecks = 100;

// Every child runs in a process group of its own, so a signal that ends the
// dump would not reach the ssh or tailscale it is waiting for: end their
// groups first, then die of the signal as if there were no handler, so the
// caller sees the usual status.
void endChildrenThenDie(int signal)
{
    endLiveChildGroups();
    ::signal(signal, SIG_DFL);
    ::raise(signal); // delivered when the handler returns and the signal is unblocked
}

void endChildrenOnTerminationSignals()
{
    struct sigaction action {};
    action.sa_handler = endChildrenThenDie;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored from the start (nohup, a background job) stays ignored.
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

} // namespace

TelemetryDumpReport buildTelemetryReport(std::FILE* err)
{
    const std::string configPath = SSHConfigEngine::defaultConfigPath();
    const SSHConfigEngine::DocumentLoad load = SSHConfigEngine::loadDocumentReporting(configPath);
    // A script must tell a configuration it could not read from an empty
    // one; a missing file is simply no hosts.
    if (load.configError != 0 && err) {
        std::fprintf(err, "Cannot read the SSH configuration %s: %s\n", configPath.c_str(),
                     describeReadError(load.configError).c_str());
        std::fflush(err);
    }
    const SSHConfigDocument& document = load.document;

    std::optional<std::string> publicKey;
    if (auto key = SSHConfigEngine::readMacPublicKey(SSHConfigEngine::defaultSSHDirectoryPath()))
        publicKey = key->publicKey;

    const TailscaleSnapshot tailscale = TailscaleService::fetchSnapshot(statusTimeoutSeconds);
    const TailscaleNetworkSnapshot network = TailscaleService::fetchNetworkSnapshot(netcheckTimeoutSeconds);

    // Each host as ssh will reach it, the whole file and its Includes read once.
    const SSHConfigResolver resolver = SSHConfigResolver::fromFile(configPath);
    std::vector<SSHHostConfig> hosts = document.hosts();
    for (SSHHostConfig& host : hosts)
        host = resolver.applied(host);
    // Together and bounded: 200 hosts that stall cost a few login time-outs, not 200 of them.
    std::vector<HostProbeBatch::HostToProbe> toProbe;
    toProbe.reserve(hosts.size());
    for (const SSHHostConfig& host : hosts)
        toProbe.push_back({host, std::nullopt});
    HostProbeBatch::Options options;
    options.forceAuthCheck = true;
    options.authCheckInterval = authCheckIntervalSeconds;
    options.configPath = configPath;
    options.maxLoginChecks = dumpLoginChecks;
    const std::vector<HostProbeSnapshot> probes = HostProbeBatch::probeAll(toProbe, tailscale, options);

    return TelemetryDumpReport{std::chrono::system_clock::now(), configPath, publicKey, tailscale, network, hosts,
                               probes};
}

int runTelemetryDump(std::FILE* out, std::FILE* err)
{
    endChildrenOnTerminationSignals();
    const TelemetryDumpReport report = buildTelemetryReport(err);
    std::string text;
    try {
        text = encodeTelemetryReport(report);
    } catch (const JsonEncodeError&) {
        text.clear();
    }
    // The encoder replaces bad bytes, so invalid UTF-8 here means a fault upstream: refuse it all the same.
    if (text.empty() || !text::isValidUTF8(text)) {
        std::fputs("Failed to encode telemetry report\n", err);
        std::fflush(err);
        return 1;
    }
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return 0;
}

} // namespace tw
