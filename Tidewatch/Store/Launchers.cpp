/*
 * Builds what opens a host somewhere else: the terminal launcher's file name and sh script
 * (written atomically with execute mode), editor URLs and the remote home folder, the VS Code CLI
 * and Remote-SSH extension lookups, RDP text and ssh command lines. Most functions only build
 * strings. Only writeLauncher, the account lookups, findVSCodeCLI and hasRemoteSSHExtension touch
 * the system.
 */
#include "Store/Launchers.h"

#include "Common/URLText.h"

#include "TidewatchCore/Config/SSHCommandLine.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Process/DetachedProcess.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace tw::Launchers {

namespace {

// The length of the UTF-8 sequence starting at text[i], or 1 for a byte that
// starts none (so every invalid byte counts as a character of its own).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i)
{
    // Lead bytes 0xC2–0xDF, 0xE0–0xEF and 0xF0–0xF4 start 2, 3 and 4-byte sequences. For example,
    // "é" (C3 A9) gives 2. 0xC0, 0xC1, 0xF5 and up, and stray continuation bytes give 1.
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (byte >= 0xC2 && byte <= 0xDF)
        length = 2;
    else if (byte >= 0xE0 && byte <= 0xEF)
        length = 3;
    else if (byte >= 0xF0 && byte <= 0xF4)
        length = 4;
    else
        return 1;
    // A sequence cut off by the end of the text, or with a byte that is not 10xxxxxx, also counts
    // as one byte.
    if (i + length > text.size())
        return 1;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 1;
    }
    return length;
}

std::optional<passwd> accountEntry(std::vector<char>& buffer)
{
    passwd entry{};
    passwd* result = nullptr;
    // The entry's strings point into buffer, so callers keep buffer alive while they read them. A
    // buffer too small, or a missing entry, gives nullopt.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result)
        return entry;
    return std::nullopt;
}

bool isPlainOrEmpty(std::string_view text)
{
    return text.empty() || isPlainShellWord(text);
}

} // namespace

// --- Terminal launcher ------------------------------------------------------------

std::string launcherFileName(const std::string& primaryAlias)
{
    std::string name = "tidewatch-terminal-";
    const std::string_view alias(primaryAlias);
    // Each character outside ASCII letters, digits, '.', '_' and '-' becomes one '-', with a
    // multi-byte character counted once. For example, "db 主" gives
    // "tidewatch-terminal-db--.command".
    for (std::size_t i = 0; i < alias.size();) {
        const char c = alias[i];
        if (url::isAsciiAlphanumeric(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') {
            name += c;
            ++i;
        } else {
            name += '-';
            i += utf8SequenceLength(alias, i);
        }
    }
    name += ".command";
    return name;
}

std::string launcherFolder(const std::string& dataDirectory)
{
    return joinPath(dataDirectory, launcherFolderName);
}

std::string accountLoginShell()
{
    std::vector<char> buffer(16384);
    // A missing or empty shell field falls back to /bin/sh, the same default launcherScript uses.
    if (const auto entry = accountEntry(buffer); entry && entry->pw_shell && entry->pw_shell[0] != '\0')
        return entry->pw_shell;
    return "/bin/sh";
}

std::optional<std::string> launcherAliasRefusal(const std::string& primaryAlias)
{
    if (SSHCommandLine::isSafeDestination(primaryAlias))
        return std::nullopt;
    return "主机别名无效（为空、以 \"-\" 开头或含空白与控制字符），已拒绝";
}

std::string launcherScript(const SSHHostConfig& host, const LauncherScriptOptions& options)
{
    const std::string alias = host.primaryAlias();
    const std::string loginShell = options.loginShell.empty() ? std::string("/bin/sh") : options.loginShell;

    std::string script = "#!/bin/sh\nclear\n";
    // Plain shell words need no quoting, so a simple echo is enough. Any other value takes the
    // printf branch.
    if (isPlainShellWord(alias) && isPlainOrEmpty(host.user) && isPlainOrEmpty(host.hostName)) {
        // Nothing in these values means anything to the shell inside double quotes.
        script += "echo \"🔗 Tidewatch 正在连接 " + alias + " (";
        if (!host.user.empty())
            script += host.user + "@";
        script += host.hostName + ")...\"\n";
    } else {
        // printf '%s' prints its arguments byte for byte: no expansion, no
        // backslash escapes, whatever the configuration holds.
        script += "printf '🔗 Tidewatch 正在连接 %s (";
        // The format holds as many %s as arguments follow: "%s (%s)" without a user, "%s (%s@%s)"
        // with one.
        script += host.user.empty() ? "%s" : "%s@%s";
        script += ")...\\n' " + shellQuoted(alias);
        if (!host.user.empty())
            script += " " + shellQuoted(host.user);
        script += " " + shellQuoted(host.hostName) + "\n";
    }
    // ClearAllForwardings=yes keeps this terminal session from setting up the forwards the host's
    // configuration declares.
    script += shellWord(options.sshPath) + " -o ClearAllForwardings=yes ";
    // An alias that looks like an option must still be the destination.
    if (!alias.empty() && alias.front() == '-')
        script += "-- ";
    script += shellQuoted(alias);
    // After ssh exits, a notice is printed and the login shell replaces the script, so the window
    // stays usable.
    script += "\necho \"\"\necho \"[SSH 会话已结束，可关闭窗口或按任意键返回 Shell]\"\nexec ";
    script += shellWord(loginShell) + " -l";
    return script;
}

LauncherWriteResult writeLauncher(const std::string& folder, const std::string& fileName, const std::string& script)
{
    LauncherWriteResult result;
    result.path = joinPath(folder, fileName);
    // Any exception from creating the folder or writing the file ends up in errorDescription with
    // succeeded left false. The path is filled in either way.
    try {
        // 0700 for folders we create, as the XDG data folder asks.
        createDirectories(folder, 0700);
        // The mode is set on the new file before it takes the launcher's
        // place, so it is never there without the execute bit.
        writeFileAtomically(result.path, script, 0700);
        result.succeeded = true;
    } catch (const std::exception& error) {
        result.errorDescription = error.what();
    }
    return result;
}

// --- Editors --------------------------------------------------------------------------

RemoteFolder remoteFolder(const SSHHostConfig& host, const std::optional<TailscalePeer>& peer,
                          const std::string& localUser)
{
    RemoteFolder folder;
    // Without a configured user, a Windows host gets Administrator and any other host gets the
    // local account name.
    if (!host.user.empty())
        folder.userPart = host.user;
    else
        folder.userPart = host.isWindowsHint ? std::string("Administrator") : localUser;

    // Windows wins first. Then a peer whose OS contains "mac" in any case gets /Users/. Everything
    // else, including no peer, gets /home/.
    if (host.isWindowsHint)
        folder.prefix = "/C:/Users/";
    else if (peer && text::contains(text::toLowerASCII(peer->os), "mac"))
        folder.prefix = "/Users/";
    else
        folder.prefix = "/home/";
    return folder;
}

std::string localUserName()
{
    std::vector<char> buffer(16384);
    // The account database comes first, then $USER. The result is empty when neither gives a name.
    if (const auto entry = accountEntry(buffer); entry && entry->pw_name && entry->pw_name[0] != '\0')
        return entry->pw_name;
    if (const char* user = std::getenv("USER"); user && *user)
        return user;
    return "";
}

std::string vscodeFolderURI(const std::string& alias, const RemoteFolder& folder)
{
    return std::string(vscodeRemoteURIPrefix) + percentEncoded(alias) + folder.encodedPath();
}

std::string editorURL(PreferredEditor editor, const std::string& alias, const RemoteFolder& folder)
{
    return std::string(urlSchemePrefix(editor)) + percentEncoded(alias) + folder.encodedPath();
}

std::string copiedEditorCommand(const std::string& alias, const RemoteFolder& folder)
{
    // Percent-encoding leaves only plain characters, so the URI is one shell word.
    return "code --folder-uri " + shellWord(vscodeFolderURI(alias, folder));
}

const std::vector<std::string>& defaultVSCodeCLICandidates()
{
    static const std::vector<std::string> candidates{
        "/usr/bin/code",
        "/usr/local/bin/code",
        "/usr/share/code/bin/code",
        "/snap/bin/code",
        "/opt/visual-studio-code/bin/code",
        "/var/lib/flatpak/exports/bin/com.visualstudio.code",
    };
    return candidates;
}

std::optional<std::string> findVSCodeCLI(const std::string& searchPath, const std::vector<std::string>& candidates)
{
    // The search path comes first. Then only absolute candidates are tried, in list order.
    if (auto onPath = DetachedProcess::findExecutable("code", searchPath))
        return onPath;
    for (const std::string& candidate : candidates) {
        if (candidate.empty() || candidate.front() != '/')
            continue;
        if (auto found = DetachedProcess::findExecutable(candidate, searchPath))
            return found;
    }
    return std::nullopt;
}

std::string vscodeExtensionsFolder(const std::string& home)
{
    return joinPath(home, ".vscode/extensions");
}

bool hasRemoteSSHExtension(const std::string& extensionsFolder)
{
    // closedir runs on every return through the unique_ptr deleter.
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(extensionsFolder.c_str()), ::closedir);
    if (!folder)
        return false;
    while (const dirent* entry = ::readdir(folder.get())) {
        // Any entry whose name starts with the prefix counts, whatever its version suffix.
        if (text::startsWith(entry->d_name, remoteSSHExtensionPrefix))
            return true;
    }
    return false;
}

// --- Remote desktop, diagnostics ---------------------------------------------------------

std::string rdpURL(const std::string& hostName)
{
    // The port is always 3389. Only the host name is percent-encoded.
    return "rdp://full%20address=s:" + percentEncoded(hostName) + ":3389";
}

std::string rdpClipboardText(const std::string& hostName)
{
    return hostName + ":3389";
}

std::string sshCommand(const std::string& alias, std::string_view options)
{
    std::string command = "ssh ";
    if (!options.empty()) {
        // options are appended as they are, unquoted, so callers pass them as ready shell text.
        command.append(options);
        command += ' ';
    }
    // An alias that looks like an option must still be the destination.
    if (!alias.empty() && alias.front() == '-')
        command += "-- ";
    return command + shellWord(alias);
}

std::string diagnosticCommand(const std::string& alias)
{
    // Maximum verbosity, an 8-second connect timeout and a single attempt, so a failing host
    // reports quickly.
    return sshCommand(alias, "-vvv -o ConnectTimeout=8 -o ConnectionAttempts=1");
}

} // namespace tw::Launchers
