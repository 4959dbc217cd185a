#include "TidewatchCore/Probe/LocalPortService.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Probe/ConnectionProbeService.h"
#include "TidewatchCore/Process/ProcessRunner.h"

#include <unistd.h>

namespace tw::LocalPortService {

bool isPortOccupied(std::int64_t port, double timeoutSeconds)
{
    // The probe's greeting wait still happens on a taken port; its banner is not needed here.
    return ConnectionProbeService::syncProbeTCP("127.0.0.1", static_cast<int>(port), timeoutSeconds).isOpen();
}

bool isPortOccupiedAsync(std::int64_t port, double timeoutSeconds)
{
    return isPortOccupied(port, timeoutSeconds);
}

std::optional<std::string> lsofPath()
{
    // macOS keeps lsof in /usr/sbin; Debian and most Linux systems in /usr/bin.
    for (const char* candidate : {"/usr/sbin/lsof", "/usr/bin/lsof"})
        if (isExecutableFile(candidate))
            return std::string(candidate);
    return std::nullopt;
}

std::optional<PortOwner> parseLsofFields(std::string_view output)
{
    std::optional<std::string> pid;
    std::optional<std::string> command;
    for (const std::string& line : text::split(output, '\n')) {
        if (line.empty())
            continue;
        if (!pid && line.front() == 'p')
            pid = line.substr(1);
        else if (!command && line.front() == 'c')
            command = line.substr(1);
        if (pid && command)
            break;
    }
    if (!command || command->empty())
        return std::nullopt;

    PortOwner owner;
    owner.description = pid ? *command + " (PID " + *pid + ")" : *command;
    owner.isSSH = text::startsWith(*command, "ssh");
    return owner;
}

std::optional<PortOwner> syncIdentifyOwner(std::int64_t port, double timeoutSeconds)
{
    const auto executable = lsofPath();
    if (!executable)
        return std::nullopt;
    return syncIdentifyOwner(port, timeoutSeconds, *executable);
}

std::optional<PortOwner> syncIdentifyOwner(std::int64_t port, double timeoutSeconds, const std::string& lsofExecutable)
{
    ProcessSpec spec;
    spec.executable = lsofExecutable;
    spec.arguments = {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-F", "pcn"};
    // Nobody reads lsof's complaints; a full stderr pipe must not stall it.
    spec.captureStandardError = false;
    RunOptions options;
    // The limit covers the whole run, reading the output included, so an lsof
    // that stalls while printing cannot hold up the caller.
    options.timeoutSeconds = timeoutSeconds;

    const ProcessResult result = runProcess(spec, options);
    // Exit status 1 is both "nothing found" and "failed"; neither names an owner.
    if (!result.launched || result.timedOut || result.exitCode != 0)
        return std::nullopt;
    if (!text::isValidUTF8(result.standardOutput))
        return std::nullopt;
    return parseLsofFields(result.standardOutput);
}

std::optional<PortOwner> identifyOwner(std::int64_t port, double timeoutSeconds)
{
    return syncIdentifyOwner(port, timeoutSeconds);
}

PortOccupancy check(std::int64_t port)
{
    PortOccupancy occupancy;
    occupancy.port = port;
    occupancy.isOccupied = isPortOccupied(port, 0.6);
    if (occupancy.isOccupied) {
        if (const auto owner = syncIdentifyOwner(port, 2.5)) {
            occupancy.ownerDescription = owner->description;
            occupancy.isSSHOwned = owner->isSSH;
        }
    }
    return occupancy;
}

} // namespace tw::LocalPortService
