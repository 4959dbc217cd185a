#pragma once

// The tunnel's ssh: the command line it runs, ssh -G's reading of a
// configuration, and what ssh's log (at the LogLevel that command line asks
// for) says back: when the session is up, why it ended, which forwards it
// could not set up.

#include "TidewatchCore/Config/SSHCommandLine.h"
#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Probe/LocalPortService.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::TunnelCommandLine {

// The tunnel's ssh arguments (without the program). host carries the
// values ssh takes for it (SSHConfigResolver::applied, and ssh -G's word
// on those a Match exec may set): the keep-alive and time-out options
// follow them, floors applied; the port is left to ssh. configPath is
// the file ssh is to read, which the launch points at the
// BackgroundConfig file beside its forward-free copy.
// knownHosts, when given, are the host-key files it reads (the program's
// own first, where a key it accepts goes); else ssh's own settings stand.
std::vector<std::string> tunnelArguments(const SSHHostConfig& host, const std::string& configPath,
                                         const std::optional<SSHCommandLine::KnownHostsFiles>& knownHosts = {});
// The tunnel's arguments but its forwards, which the supervisor compares on their own.
std::vector<std::string> optionArguments(SSHHostConfig host, const std::string& sshConfigPath);

// "key value" lines of ssh -G for a destination; none when ssh refuses.
std::optional<std::map<std::string, std::string>> resolvedOptions(const std::string& configPath,
                                                                  const std::vector<std::string>& extra,
                                                                  const std::string& destination);

// Reads ssh's log (LogLevel DEBUG1) as it comes, for the point where the
// session is up: after the login and the local and dynamic listeners, and,
// with remote forwards, once the server has accepted every one of them.
// Touched only by the process's output thread.
class SessionReadiness {
public:
    explicit SessionReadiness(bool awaitsRemoteForwards) : m_awaitsRemote(awaitsRemoteForwards) {}

    // True once, for the piece that completes the picture.
    bool feed(std::string_view data);

private:
    const bool m_awaitsRemote;
    std::string m_line;
    bool m_session = false;
    bool m_remote = false;
    bool m_reported = false;
};

// ssh's last non-empty stderr line (trimmed text), else "退出码 " and the
// status. The debug lines and the login and traffic summaries the
// tunnel's log level adds are not ssh's diagnosis and are skipped.
std::string exitMessage(std::string_view errorText, int status);

// The forwards ssh's log says it could not set up: the server's ports it
// refused ("remote port forwarding failed for listen port N"), and the
// local ports it could not listen on, each with whether the address was
// in use. Empty when the log names none.
struct ForwardFailure {
    std::vector<std::int64_t> remotePorts;
    struct LocalPort {
        std::int64_t port = 0;
        bool inUse = false;
    };
    std::vector<LocalPort> localPorts;
    // ssh gave up over a local forward without naming its port.
    bool unnamedLocal = false;
    bool empty() const { return remotePorts.empty() && localPorts.empty() && !unnamedLocal; }
};
ForwardFailure forwardFailure(std::string_view errorText);
// What holds a forward's port, said in the state: the server's ports
// (whose holder can't be known here), and each local port in use with
// its owner from localOwners (else an unknown one). Empty when there is
// nothing to say; unnamedLocal says nothing by itself.
std::string portHoldersText(const ForwardFailure& failure, const std::map<std::int64_t, PortOwner>& localOwners);

} // namespace tw::TunnelCommandLine
