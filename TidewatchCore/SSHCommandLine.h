#pragma once

// The shape shared by every ssh command line the program runs in the background:
//   ssh -F <config> -o BatchMode=yes [-o ClearAllForwardings=yes] <own options> [-p N] -- <alias> [command]
// The destination always stands after "--" so a host name can never be read as an option.

#include <cstdint>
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

// "-F" path, "-o" "BatchMode=yes" and, with clearAll, "-o" "ClearAllForwardings=yes".
std::vector<std::string> backgroundOptions(const std::string& configPath, Forwardings forwardings = Forwardings::clearAll);

void appendOption(std::vector<std::string>& arguments, std::string_view option);
// "-p" and the port, only for a port other than 22.
void appendPort(std::vector<std::string>& arguments, std::int64_t port);
// "--" and the destination.
void appendDestination(std::vector<std::string>& arguments, const std::string& destination);

// "ConnectTimeout=" with the host's value, never below floor.
std::string connectTimeoutOption(std::int64_t hostValue, std::int64_t floor);

} // namespace tw::SSHCommandLine
