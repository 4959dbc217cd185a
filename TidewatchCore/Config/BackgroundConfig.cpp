#include "TidewatchCore/Config/BackgroundConfig.h"

#include "TidewatchCore/Config/KnownHostsLookup.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Files/FileIdentity.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <cstdio>
#include <system_error>

namespace tw::BackgroundConfig {

namespace {

constexpr const char* fileName = "ssh_config";

// Only these ASCII characters pass reachesHops; bytes of 0x80 and up are judged by the UTF-8 check
// instead.
bool isPlainASCII(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
        || std::string_view("@+=:,./_-").find(c) != std::string_view::npos;
}

// Writes the text for includedPath at path unless it is there already; false when it can't.
bool writeStandIn(const std::string& path, const std::string& includedPath, Sharing sharing)
{
    // Only std::system_error becomes false; any other exception still propagates.
    try {
        writeFileAtomicallyIfChanged(path, text(includedPath, sharing), 0600);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace

std::string text(const std::string& includedPath, Sharing sharing)
{
    // First value wins: these hold for the destination and every hop,
    // whatever the user's file says after them.
    std::string lines = "UpdateHostKeys no\nBatchMode yes\nControlMaster no\n";
    if (sharing == Sharing::never)
        lines += "ControlPath none\n";
    return lines + "Include " + SSHConfigEngine::quotedConfigWord(includedPath) + "\n";
}

bool reachesHops(std::string_view path)
{
    if (path.empty() || !text::isValidUTF8(path))
        return false;
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x80 && !isPlainASCII(c))
            return false;
    return true;
}

bool includesAsIs(std::string_view path)
{
    return text::startsWith(path, "/") && path.find_first_of("*?[\\%$") == std::string_view::npos
        && !text::hasControlCharacters(path, false);
}

std::string fileFor(const std::string& configPath)
{
    if (!includesAsIs(configPath))
        return configPath;
    // Named for the file it includes, so runs for different files never
    // rewrite each other's between writing it and ssh reading it.
    char name[40];
    // "ssh_config-" plus 16 hex digits is 27 characters, well inside the buffer.
    std::snprintf(name, sizeof name, "%s-%016llx", fileName,
                  static_cast<unsigned long long>(FileIdentity::hashBytes(configPath)));
    const std::string folder = parentDirectory(KnownHostsLookup::ownFilePath());
    const std::string path = joinPath(folder, name);
    // Checked before the folder is created, so nothing is written for a path a hop would get
    // mangled.
    if (!reachesHops(path))
        return configPath;
    try {
        createDirectories(folder, 0700);
    } catch (const std::system_error&) {
        return configPath;
    }
    return writeStandIn(path, configPath, Sharing::useExisting) ? path : configPath;
}

std::optional<std::string> writeInto(const std::string& folder, const std::string& copyPath, Sharing sharing)
{
    const std::string path = joinPath(folder, fileName);
    // The folder is not created here: it must already exist.
    if (!includesAsIs(copyPath) || !reachesHops(path) || !writeStandIn(path, copyPath, sharing))
        return std::nullopt;
    return path;
}

std::string namingUserFile(std::string text, const std::string& standIn, const std::string& configPath)
{
    if (standIn.empty() || standIn == configPath)
        return text;
    // The search resumes past the inserted configPath, so a configPath that itself contains
    // standIn is not replaced again.
    for (std::size_t at = text.find(standIn); at != std::string::npos; at = text.find(standIn, at + configPath.size()))
        text.replace(at, standIn.size(), configPath);
    return text;
}

} // namespace tw::BackgroundConfig
