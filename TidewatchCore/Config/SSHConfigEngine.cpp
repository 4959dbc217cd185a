/*
 * Defines the engine's error type, thin public wrappers over the shared syntax helpers, and the
 * default file locations. An error's what() joins a prefix chosen by its kind to the message,
 * while message() keeps the bare text. Every location is computed from homeDirectory() on each
 * call, and the side file is placed beside its configuration.
 */
#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Config/SSHConfigSyntax.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Process/SubprocessEnv.h"

// Reading lives in SSHConfigReading.cpp, writing in SSHConfigWriting.cpp and the
// key pair in SSHConfigKeyPair.cpp; their shared lexical pieces in SSHConfigSyntax.h.

namespace tw {

// The base class is built first, so the prefix is joined to message before m_message moves it;
// writeFailed gets one prefix and every other kind the other.
SSHConfigError::SSHConfigError(Kind kind, std::string message)
    : std::runtime_error((kind == Kind::writeFailed ? "保存 SSH 配置失败: " : "SSH 配置解析失败: ") + message)
    , m_kind(kind)
    , m_message(std::move(message))
{
}

SSHConfigError SSHConfigError::invalidDirective(std::string message)
{
    return SSHConfigError(Kind::invalidDirective, std::move(message));
}

SSHConfigError SSHConfigError::writeFailed(std::string message)
{
    return SSHConfigError(Kind::writeFailed, std::move(message));
}

namespace SSHConfigEngine {

using namespace syntax;

bool containsConfigWhitespace(std::string_view text)
{
    return containsWhitespace(text);
}

bool splitConfigWords(std::string_view value, std::vector<std::string>& words)
{
    std::string scratch;
    const bool closed = forEachWord(value, scratch, [&](std::string_view word) {
        words.emplace_back(word);
        return true;
    });
    // On an unclosed quote, scratch holds the word read so far, so words ends with it; words is
    // appended to and never cleared.
    if (!closed)
        words.push_back(std::move(scratch));
    return closed;
}

bool isBlankConfigText(std::string_view text)
{
    // Empty text also counts as blank.
    return trimAllWhitespace(text).empty();
}

// ---------------------------------------------------------------------------
// Locations

std::string defaultSSHDirectoryPath()
{
    return joinPath(homeDirectory(), ".ssh");
}

std::string defaultConfigPath()
{
    return joinPath(defaultSSHDirectoryPath(), "config");
}

std::string defaultForwardsPath()
{
    return joinPath(defaultSSHDirectoryPath(), forwardsFileName);
}

std::string forwardsPathFor(const std::string& configPath)
{
    // "/a/b/config" gives "/a/b/tidewatch_forwards.json".
    return joinPath(parentDirectory(configPath), forwardsFileName);
}

} // namespace SSHConfigEngine
} // namespace tw
