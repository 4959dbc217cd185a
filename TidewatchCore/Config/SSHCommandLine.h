#pragma once

// The shape shared by every ssh command line the program runs in the background:
//   ssh -F <file> -o BatchMode=yes -o UpdateHostKeys=no [-o ClearAllForwardings=yes] <own options> [-p N] -- <alias> [command]
// The destination always stands after "--" so a host name can never be read as an option.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw::SSHCommandLine {

inline constexpr const char* sshPath = "/usr/bin/ssh";
inline constexpr const char* sshKeygenPath = "/usr/bin/ssh-keygen";

enum class Forwardings { clearAll, keep };

// A destination the program will hand to ssh: not empty, no leading "-", no
// whitespace or control characters.
bool isSafeDestination(std::string_view destination);

// "-F" path, "-o" "BatchMode=yes", "-o" "UpdateHostKeys=no" and, with
// clearAll, "-o" "ClearAllForwardings=yes". UpdateHostKeys is on by default
// for the user's standard known-hosts files, and a run of ours must never
// rewrite them with the keys a server announces. path is the file ssh reads:
// BackgroundConfig's, which says the same to the hops of a ProxyJump, where
// these options never reach.
std::vector<std::string> backgroundOptions(const std::string& path, Forwardings forwardings = Forwardings::clearAll);

// Where a background run looks up and keeps host keys. The program's own file
// comes first, because ssh adds a key it accepts to the first file only; the
// user's files follow, so a key that contradicts them still fails.
struct KnownHostsFiles {
    std::string own;
    // As ssh itself reads them for the destination (ssh -G); may be empty.
    std::vector<std::string> user;
    // The user's files or the system's hold a key (or a CA) for the
    // destination. ssh takes a key found in any file it reads, so the own
    // file's record of a host would otherwise outvote a different key the
    // user has confirmed since.
    bool userFilesKnowHost = false;

    bool operator==(const KnownHostsFiles&) const = default;
};

// "-o" "UserKnownHostsFile=" with the own file and then the user's (each
// written so ssh reads it back unchanged: quoted, '%' doubled, the user's
// copy of the own file left out), and "-o" "StrictHostKeyChecking=accept-new".
// For a host the user's files know: /dev/null in the own file's place (it
// takes whatever ssh would add, such as CheckHostIP's address lines) and
// "StrictHostKeyChecking=yes", so the run trusts what those files hold and
// nothing else.
void appendKnownHosts(std::vector<std::string>& arguments, const KnownHostsFiles& files);

// The arguments that make ssh print the configuration it would use for
// destination, without connecting: "-G", "-F" path, the port as appendPort
// gives it, "--" and the destination.
std::vector<std::string> effectiveConfigArguments(const std::string& configPath, std::int64_t port,
                                                  const std::string& destination);

// The "key value" lines of what ssh -G printed: the first value of each key,
// trimmed (a CR at the line's end dropped; a key alone has the empty value).
std::map<std::string, std::string> effectiveConfigValues(std::string_view output);

void appendOption(std::vector<std::string>& arguments, std::string_view option);
// "-p" and the port, only for a port other than 22.
void appendPort(std::vector<std::string>& arguments, std::int64_t port);
// "--" and the destination.
void appendDestination(std::vector<std::string>& arguments, const std::string& destination);

// The most a connect time-out from the configuration may ask for. ssh's
// ConnectTimeout covers the TCP connect and the banner exchange; the kernel
// itself gives up on an unanswered connect after about two minutes (Linux's
// default SYN retries take 127 s, macOS's 75 s), so a larger value would
// never make a connection succeed, only keep a login check, a remote command
// or a tunnel restart waiting for hours.
inline constexpr std::int64_t connectTimeoutCeilingSeconds = 120;

// The host's connect time-out in whole seconds as every caller uses it, for
// the option and for any wait or text derived from it: at least floor, at
// most connectTimeoutCeilingSeconds.
std::int64_t effectiveConnectTimeout(std::int64_t hostValue, std::int64_t floor);

// "ConnectTimeout=" with effectiveConnectTimeout.
std::string connectTimeoutOption(std::int64_t hostValue, std::int64_t floor);

} // namespace tw::SSHCommandLine
