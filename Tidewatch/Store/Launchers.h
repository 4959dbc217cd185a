#pragma once

// The texts and files behind the store's launchers: the Terminal launcher
// script, the editors' remote-workspace URLs and their copied fall-back, the
// rdp URL, the VS Code command-line tool, and the copied diagnostic and
// install commands. Plain functions without Qt, so every text can be checked
// byte for byte.
//
// Whatever comes from the user's configuration (aliases, user and host
// names) is quoted before it reaches a shell and percent-encoded before it
// reaches a URL. A plain value comes out exactly as it went in.

#include "Common/URLText.h"

#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::Launchers {

// --- Shell and URL quoting ----------------------------------------------------

using text::isPlainShellWord;
using text::shellQuoted;
using text::shellWord;
using url::isWellFormedURL;
using url::percentEncoded;

// --- Terminal launcher --------------------------------------------------------

inline constexpr const char* launcherFolderName = "launchers";

// "tidewatch-terminal-" + the alias with every character outside A-Z a-z 0-9
// . _ - turned into one "-" + ".command". A character is a UTF-8 code point;
// a byte that starts none counts as one character.
std::string launcherFileName(const std::string& primaryAlias);
// dataDirectory + "/launchers".
std::string launcherFolder(const std::string& dataDirectory);

// The account's login shell from the passwd entry; "/bin/sh" when it has none.
std::string accountLoginShell();

struct LauncherScriptOptions {
    std::string loginShell;            // the shell the window is left with
    std::string sshPath = "/usr/bin/ssh";
};

// Why the launcher refuses to hand ssh this alias, or none when it may: the
// same aliases the background ssh runs refuse (empty, a leading "-",
// whitespace or control characters; a NUL would vanish in the shell and turn
// "evil\0good" into another host).
std::optional<std::string> launcherAliasRefusal(const std::string& primaryAlias);

// The launcher's text, lines joined by LF and no LF after the last: it
// clears the window, prints whom it connects to, runs ssh to the alias as one
// argument, prints the end message and becomes a login shell.
std::string launcherScript(const SSHHostConfig& host, const LauncherScriptOptions& options);

struct LauncherWriteResult {
    bool succeeded = false;
    std::string path;             // where the launcher is
    std::string errorDescription; // why it could not be written
};

// Creates the folder (and its missing parents, 0700) and replaces
// folder/fileName with script in one step, mode 0700.
LauncherWriteResult writeLauncher(const std::string& folder, const std::string& fileName, const std::string& script);

// --- Editors --------------------------------------------------------------------

inline constexpr const char* vscodeRemoteURIPrefix = "vscode-remote://ssh-remote+";
inline constexpr const char* remoteSSHExtensionPrefix = "ms-vscode-remote.remote-ssh-";
inline constexpr const char* remoteSSHExtensionID = "ms-vscode-remote.remote-ssh";

// The remote folder a host's workspace opens: a fixed prefix and the user part.
struct RemoteFolder {
    std::string prefix;   // "/C:/Users/", "/Users/" or "/home/"
    std::string userPart;

    // As the user reads it, in toasts.
    std::string path() const { return prefix + userPart; }
    // As it goes into a URL: the user part percent-encoded.
    std::string encodedPath() const { return prefix + percentEncoded(userPart); }
};

// The host's user, else "Administrator" on Windows-hinted hosts and
// localUserName elsewhere; under "/C:/Users/" on Windows-hinted hosts, under
// "/Users/" when the host's peer runs macOS, else under "/home/".
RemoteFolder remoteFolder(const SSHHostConfig& host, const std::optional<TailscalePeer>& peer,
                          const std::string& localUserName);
// The account's login name from the passwd entry ($USER when it has none).
std::string localUserName();

// "vscode-remote://ssh-remote+" + alias + folder, both encoded.
std::string vscodeFolderURI(const std::string& alias, const RemoteFolder& folder);
// The editor's own URL scheme prefix + alias + folder, both encoded.
std::string editorURL(PreferredEditor editor, const std::string& alias, const RemoteFolder& folder);
// "code --folder-uri " + the folder URI: the command copied when no editor opened.
std::string copiedEditorCommand(const std::string& alias, const RemoteFolder& folder);

// The usual places of the VS Code command-line tool on Linux, after PATH.
const std::vector<std::string>& defaultVSCodeCLICandidates();
// "code" on the search path, else the first candidate that is an executable file.
std::optional<std::string> findVSCodeCLI(const std::string& searchPath,
                                         const std::vector<std::string>& candidates = defaultVSCodeCLICandidates());
// home + "/.vscode/extensions".
std::string vscodeExtensionsFolder(const std::string& home);
// True when some name in the folder starts with the Remote-SSH prefix; a
// folder that cannot be listed holds none.
bool hasRemoteSSHExtension(const std::string& extensionsFolder);

// --- Remote desktop, Tailscale, diagnostics --------------------------------------

// "rdp://full%20address=s:" + host name (encoded) + ":3389".
std::string rdpURL(const std::string& hostName);
// host name + ":3389", copied when no rdp handler took the URL.
std::string rdpClipboardText(const std::string& hostName);

// Copied when the Tailscale app is not there: the Linux install command.
inline constexpr const char* tailscaleInstallCommand = "curl -fsSL https://tailscale.com/install.sh | sh";

// "ssh " + options and a blank, when given + the alias as a shell word, after
// "-- " when it starts with "-" so that it is still the destination.
std::string sshCommand(const std::string& alias, std::string_view options = {});
// "ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 " + the alias as a shell word.
std::string diagnosticCommand(const std::string& alias);

} // namespace tw::Launchers
