#pragma once

// The host keys of the program's background ssh runs (login checks, remote
// commands, metrics). They read the user's known-hosts files exactly as the
// user's own ssh would for the destination, so a key that contradicts them
// fails with ssh's own message; but a key they accept for a host those files
// don't know goes into a file of the program's own. Once those files know a
// host, they alone judge it: a key the own file recorded earlier no longer
// counts against a different one the user has confirmed. The user's files are never
// added to or changed, and the user's terminal ssh still asks about a host the
// user has never confirmed.

#include "TidewatchCore/Config/SSHCommandLine.h"
#include "TidewatchCore/Process/ProcessRunner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::KnownHostsLookup {

// The program's own file: $XDG_DATA_HOME/Tidewatch/known_hosts (an absolute
// XDG_DATA_HOME only), else ~/.local/share/Tidewatch/known_hosts, beside the
// launcher scripts.
std::string ownFilePath();

// Creates the file owner-only (0600, its missing folders 0700) and takes group
// and other bits off an existing one, before ssh appends to it: ssh itself
// would create it readable by everyone. Best effort; when it fails ssh only
// warns that it could not record a key.
void prepareOwnFile(const std::string& path);

// The user's known-hosts files in the output of ssh -G: its
// "userknownhostsfile" line, cut into file names; empty for "none". None when
// the output has no such line. ssh prints the names unquoted, blank-separated
// and already expanded (absolute), so a piece that does not begin with "/"
// continues the name before it, blank included.
std::optional<std::vector<std::string>> userFilesFromEffectiveConfig(std::string_view output);

// The name ssh looks the destination's host keys up by, from the output of
// ssh -G: its "hostkeyalias", else its "hostname" with the port as
// "[name]:port" when the port is not 22. None when the output lacks them.
std::optional<std::string> hostKeyNameFromEffectiveConfig(std::string_view output);

// Whether the output of ssh-keygen -F names a line that vouches for the host:
// a key or a CA. A revoked line ("@revoked *" often matches every host) does not.
bool foundLinesVouch(std::string_view keygenOutput);

// Whether any of files (the regular ones among them; a missing file knows no
// host) holds a key or a CA for name, as ssh-keygen -F reads it, hashed names
// and patterns included. Blocks for at most timeoutSeconds in all.
bool filesKnowHost(const std::vector<std::string>& files, const std::string& name,
                   std::optional<double> timeoutSeconds,
                   const std::string& keygenExecutable = SSHCommandLine::sshKeygenPath);

// Why a run stopped when ssh -G ended well but named no known-hosts files.
inline constexpr const char* noFilesMessage = "ssh -G 未给出 userknownhostsfile，无法核对已知主机，未连接";

struct Lookup {
    // The ssh -G run. When it named no files it reads as ssh's own failure:
    // exit 255 with noFilesMessage on standard error.
    ProcessResult run;
    // Present when the run succeeded; own is ownFilePath().
    std::optional<SSHCommandLine::KnownHostsFiles> files;
};

// Asks ssh which known-hosts files it reads for destination (the same
// configuration, port and destination the run will use), whether they (or
// the system's files) know the host already, and prepares the own file.
// Blocks for at most timeoutSeconds (none: no limit); never fails.
Lookup lookUp(const std::string& configPath, std::int64_t port, const std::string& destination,
              std::optional<double> timeoutSeconds, const std::string& sshExecutable = SSHCommandLine::sshPath);

} // namespace tw::KnownHostsLookup
