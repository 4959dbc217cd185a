/*
 * Builds the ssh argument lists for a background tunnel and reads ssh's log output to tell when
 * the tunnel is up and why it failed. tunnelArguments puts the common background options first,
 * then fixed options and the enabled forwarding flags, with the destination last. optionArguments
 * reuses it without forwards so that resolvedOptions can ask ssh -G for the effective
 * configuration. SessionReadiness takes log output chunk by chunk as it arrives. exitMessage,
 * forwardFailure and portHoldersText turn the final error text into a message and a list of ports
 * that could not be forwarded.
 */
#include "TidewatchCore/Tunnel/TunnelCommandLine.h"

#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Process/ProcessRunner.h"
#include "TidewatchCore/Tunnel/TunnelConstants.h"

#include <algorithm>
#include <charconv>

namespace tw::TunnelCommandLine {

namespace {

// The decimal number at the start of text; none when there is none or it is no port.
std::optional<std::int64_t> leadingPort(std::string_view text)
{
    std::int64_t port = 0;
    // from_chars stops at the first non-digit, so trailing text is ignored: "8080: Address already
    // in use" gives 8080, while "0" or "70000" give none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end == text.data() || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// The port of "bind [address]:port: reason" (or "bind address port port: reason"), ssh's word on one listener.
std::optional<std::int64_t> bindLinePort(std::string_view line)
{
    if (line.rfind("bind ", 0) != 0)
        return std::nullopt;
    if (const std::size_t close = line.find("]:"); close != std::string_view::npos)
        return leadingPort(line.substr(close + 2));
    if (const std::size_t word = line.find(" port "); word != std::string_view::npos)
        return leadingPort(line.substr(word + 6));
    return std::nullopt;
}

// The enabled rules as ssh gets them, in order.
std::vector<std::string> forwardFlags(const SSHHostConfig& host)
{
    std::vector<std::string> flags;
    for (const PortForwardRule& rule : host.portForwards) {
        // Disabled rules add nothing; each enabled rule's flag pair is appended in rule order.
        if (!rule.isEnabled)
            continue;
        const auto pair = rule.sshFlagPair();
        flags.insert(flags.end(), pair.begin(), pair.end());
    }
    return flags;
}

} // namespace

// ---------------------------------------------------------------------------
// The command lines

std::vector<std::string> tunnelArguments(const SSHHostConfig& host, const std::string& configPath,
                                         const std::optional<SSHCommandLine::KnownHostsFiles>& knownHosts)
{
    // -N runs no remote command; the session exists only for the forwards.
    std::vector<std::string> arguments{"-N"};
    const std::vector<std::string> common = SSHCommandLine::backgroundOptions(configPath, SSHCommandLine::Forwardings::keep);
    arguments.insert(arguments.end(), common.begin(), common.end());
    if (knownHosts)
        SSHCommandLine::appendKnownHosts(arguments, *knownHosts);
    // ssh exits when any forward cannot be set up, and forwardFailure then reads its complaints.
    SSHCommandLine::appendOption(arguments, "ExitOnForwardFailure=yes");
    // Floors, not defaults: an interval of 0 becomes 10 seconds and a count of 0 becomes 2.
    SSHCommandLine::appendOption(arguments, "ServerAliveInterval=" + std::to_string(std::max<std::int64_t>(host.serverAliveInterval, 10)));
    SSHCommandLine::appendOption(arguments, "ServerAliveCountMax=" + std::to_string(std::max<std::int64_t>(host.serverAliveCountMax, 2)));
    SSHCommandLine::appendOption(arguments, "TCPKeepAlive=yes");
    SSHCommandLine::appendOption(arguments, SSHCommandLine::connectTimeoutOption(host.connectTimeout, 4));
    SSHCommandLine::appendOption(arguments, "ControlMaster=no");
    // A live shared master would otherwise take the tunnel in as its client,
    // and the forwards would belong to the master.
    SSHCommandLine::appendOption(arguments, "ControlPath=none");
    // The forwards come from the flags alone (the file ssh reads has none), and
    // a ClearAllForwardings line in the user's file must not drop them.
    SSHCommandLine::appendOption(arguments, "ClearAllForwardings=no");
    // ssh's own word on when the session and its forwards are up; exitMessage
    // leaves these lines out of the diagnosis.
    SSHCommandLine::appendOption(arguments, "LogLevel=DEBUG1");
    // No -p: the port is ssh's own, wherever in the configuration it comes from.
    const std::vector<std::string> forwards = forwardFlags(host);
    arguments.insert(arguments.end(), forwards.begin(), forwards.end());
    SSHCommandLine::appendDestination(arguments, host.primaryAlias());
    return arguments;
}

std::vector<std::string> optionArguments(SSHHostConfig host, const std::string& sshConfigPath)
{
    // The host is taken by value, so clearing its forwards leaves the caller's copy alone; the
    // result has the same options with no forward flags.
    host.portForwards.clear();
    return tunnelArguments(host, sshConfigPath);
}

std::optional<std::map<std::string, std::string>> resolvedOptions(const std::string& configPath,
                                                                  const std::vector<std::string>& extra,
                                                                  const std::string& destination)
{
    // The destination is checked before it reaches ssh; one that fails the check gives none
    // without running anything.
    if (!SSHCommandLine::isSafeDestination(destination))
        return std::nullopt;
    ProcessSpec spec;
    spec.executable = SSHCommandLine::sshPath;
    // -G makes ssh print its effective configuration and exit without connecting.
    spec.arguments = {"-G", "-F", configPath};
    spec.arguments.insert(spec.arguments.end(), extra.begin(), extra.end());
    SSHCommandLine::appendDestination(spec.arguments, destination);
    spec.captureStandardError = false;
    RunOptions options;
    options.timeoutSeconds = TunnelConstants::resolveTimeoutSeconds;
    const ProcessResult result = runProcess(spec, options);
    // Failure, including running past resolveTimeoutSeconds, gives none.
    if (!result.succeeded())
        return std::nullopt;
    return SSHCommandLine::effectiveConfigValues(result.standardOutput);
}

// ---------------------------------------------------------------------------
// What ssh's log says

bool SessionReadiness::feed(std::string_view data)
{
    // Once readiness has been reported, later data is ignored and false is returned, so true comes
    // at most once.
    if (m_reported)
        return false;
    for (char c : data) {
        if (c != '\n') {
            // A partial line is kept across calls until its newline arrives; anything past 4096
            // characters is dropped.
            if (m_line.size() < 4096)
                m_line += c;
            continue;
        }
        const std::string_view line = text::trim(m_line);
        if (line == "debug1: Entering interactive session.")
            m_session = true;
        else if (line == "debug1: forwarding_success: all expected forwarding replies received" ||
                 line == "debug1: All remote forwarding requests processed")
            m_remote = true;
        m_line.clear();
    }
    // Checked after the whole chunk, so the two lines may arrive in separate calls; the remote
    // confirmation is needed only when m_awaitsRemote is set.
    if (m_session && (m_remote || !m_awaitsRemote)) {
        m_reported = true;
        return true;
    }
    return false;
}

std::string exitMessage(std::string_view errorText, int status)
{
    // Matches lines that LogLevel=DEBUG1 and ssh's session summary add, so they are never taken as
    // the reason.
    auto addedByLogLevel = [](std::string_view line) {
        for (std::string_view prefix : {"debug1: ", "debug2: ", "debug3: ", "Authenticated to ",
                                        "Transferred: sent ", "Bytes per second: sent "})
            if (line.substr(0, prefix.size()) == prefix)
                return true;
        return false;
    };
    const std::vector<std::string> pieces = text::split(text::trim(errorText), '\n');
    // Scans from the last line backward: for "Permission denied (publickey).\ndebug1: ..." the
    // debug line is passed over and the denial is returned.
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        const std::string_view line = text::trim(*piece);
        if (!line.empty() && !addedByLogLevel(line))
            return text::boundedMessage(line);
    }
    // When every line is log output, a fixed text with the exit status is returned instead.
    return "退出码 " + std::to_string(status);
}

ForwardFailure forwardFailure(std::string_view errorText)
{
    constexpr std::string_view remoteRefused = "remote port forwarding failed for listen port ";
    constexpr std::string_view cannotListen = "cannot listen to port: ";
    constexpr std::string_view localGivenUp = "Could not request local forwarding";
    ForwardFailure failure;
    std::vector<std::int64_t> inUse;
    std::vector<std::int64_t> notListening;
    bool localFatal = false;
    auto addOnce = [](std::vector<std::int64_t>& ports, std::int64_t port) {
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    };
    // Each line counts under the first pattern it matches. Remote ports go straight into the
    // result, while local ones are only gathered here; addOnce drops repeats.
    for (const std::string& piece : text::split(errorText, '\n')) {
        const std::string_view line = text::trim(piece);
        if (const std::size_t at = line.find(remoteRefused); at != std::string_view::npos) {
            if (const auto port = leadingPort(line.substr(at + remoteRefused.size())))
                addOnce(failure.remotePorts, *port);
        } else if (const std::size_t at = line.find(cannotListen); at != std::string_view::npos) {
            if (const auto port = leadingPort(line.substr(at + cannotListen.size())))
                addOnce(notListening, *port);
        } else if (text::contains(line, "Address already in use")) {
            if (const auto port = bindLinePort(line))
                addOnce(inUse, *port);
        } else if (line.rfind(localGivenUp, 0) == 0) {
            localFatal = true;
        }
    }
    // Bind complaints alone report no local ports; they count only once ssh has logged that it
    // gave up local forwarding.
    if (!localFatal)
        return failure;
    // A port ssh could not listen on at all; failing that, one whose address was taken.
    for (const std::int64_t port : notListening.empty() ? inUse : notListening)
        failure.localPorts.push_back({port, std::find(inUse.begin(), inUse.end(), port) != inUse.end()});
    // Set when ssh gave up local forwarding but no port number could be read.
    failure.unnamedLocal = failure.localPorts.empty();
    return failure;
}

std::string portHoldersText(const ForwardFailure& failure, const std::map<std::int64_t, PortOwner>& localOwners)
{
    std::vector<std::string> parts;
    for (const std::int64_t port : failure.remotePorts)
        parts.push_back("远端端口 " + std::to_string(port) + " 已被占用或不允许监听");
    for (const ForwardFailure::LocalPort& local : failure.localPorts) {
        // Only local ports whose address was taken name a holder: the description from localOwners
        // when known, else generic text.
        if (!local.inUse)
            continue;
        auto owner = localOwners.find(local.port);
        parts.push_back("本机端口 " + std::to_string(local.port) +
                        (owner != localOwners.end() ? " 被 " + owner->second.description + " 占用" : " 被其它进程占用"));
    }
    // Remote entries come first, then local ones, joined with " · ".
    return text::join(parts, " · ");
}

} // namespace tw::TunnelCommandLine
