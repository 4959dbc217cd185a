/*
 * Builds the argument vectors for the program's background ssh runs and parses what ssh -G prints.
 * Each append helper adds to a vector the caller owns, so callers put the options, the port and
 * the destination together in the order the header's shape gives.
 */
#include "TidewatchCore/Config/SSHCommandLine.h"

#include "TidewatchCore/Model/TextUtil.h"

#include <algorithm>

namespace tw::SSHCommandLine {

bool isSafeDestination(std::string_view destination)
{
    if (destination.empty() || destination.front() == '-')
        return false;
    return std::none_of(destination.begin(), destination.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes up to 0x20 cover space, tab, line breaks and the other controls, and 0x7F is DEL.
        // Bytes above 0x7F, such as UTF-8 letters, pass.
        return u <= 0x20 || u == 0x7F;
    });
}

std::vector<std::string> backgroundOptions(const std::string& path, Forwardings forwardings)
{
    std::vector<std::string> arguments{"-F", path, "-o", "BatchMode=yes", "-o", "UpdateHostKeys=no"};
    if (forwardings == Forwardings::clearAll)
        appendOption(arguments, "ClearAllForwardings=yes");
    return arguments;
}

namespace {

// One file name of a UserKnownHostsFile value. ssh splits the value at blanks
// outside quotes, takes a backslash before a quote or backslash literally, and
// then expands %-tokens.
std::string knownHostsFileWord(std::string_view path)
{
    std::string word = "\"";
    for (const char c : path) {
        // Example: the path a"b%c becomes "a\"b%%c" with its quotes, which ssh's splitting and
        // %-expansion turn back into a"b%c.
        if (c == '"' || c == '\\')
            word += '\\';
        else if (c == '%')
            word += '%';
        word += c;
    }
    word += '"';
    return word;
}

} // namespace

void appendKnownHosts(std::vector<std::string>& arguments, const KnownHostsFiles& files)
{
    std::string value = "UserKnownHostsFile=" + knownHostsFileWord(files.userFilesKnowHost ? "/dev/null" : files.own);
    for (const std::string& file : files.user) {
        // Skipping the user's copy of the own file keeps it from being listed twice, and from
        // coming back when /dev/null stands in its place.
        if (file != files.own)
            value += " " + knownHostsFileWord(file);
    }
    appendOption(arguments, value);
    appendOption(arguments, files.userFilesKnowHost ? "StrictHostKeyChecking=yes" : "StrictHostKeyChecking=accept-new");
}

std::vector<std::string> effectiveConfigArguments(const std::string& configPath, std::int64_t port,
                                                  const std::string& destination)
{
    std::vector<std::string> arguments{"-G", "-F", configPath};
    appendPort(arguments, port);
    appendDestination(arguments, destination);
    return arguments;
}

std::map<std::string, std::string> effectiveConfigValues(std::string_view output)
{
    std::map<std::string, std::string> values;
    for (std::string_view line : text::split(output, '\n')) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        if (key.empty())
            continue;
        // emplace leaves an existing key alone, so a repeated key keeps its first value.
        values.emplace(std::string(key),
                       space == std::string_view::npos ? std::string() : std::string(text::trim(line.substr(space + 1))));
    }
    return values;
}

void appendOption(std::vector<std::string>& arguments, std::string_view option)
{
    arguments.emplace_back("-o");
    arguments.emplace_back(option);
}

void appendPort(std::vector<std::string>& arguments, std::int64_t port)
{
    if (port == 22)
        return;
    arguments.emplace_back("-p");
    arguments.emplace_back(std::to_string(port));
}

void appendDestination(std::vector<std::string>& arguments, const std::string& destination)
{
    arguments.emplace_back("--");
    arguments.push_back(destination);
}

std::int64_t effectiveConnectTimeout(std::int64_t hostValue, std::int64_t floor)
{
    // Example: with floor 5, a host value of 0 gives 5 and 600 gives 120. A floor of 200 lifts the
    // ceiling to 200, so the floor always wins.
    return std::min(std::max(hostValue, floor), std::max(floor, connectTimeoutCeilingSeconds));
}

std::string connectTimeoutOption(std::int64_t hostValue, std::int64_t floor)
{
    return "ConnectTimeout=" + std::to_string(effectiveConnectTimeout(hostValue, floor));
}

} // namespace tw::SSHCommandLine
