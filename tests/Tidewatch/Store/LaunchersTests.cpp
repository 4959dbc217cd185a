// The launcher texts byte for byte, and the Terminal launcher run for real:
// by /bin/sh with a recording ssh, and through a stand-in terminal emulator
// against the loopback sshd.

#include "Store/Launchers.h"
#include "Store/AppStoreEnvironment.h"
#include "Platform/LinuxPlatformActions.h"
#include "StoreTestSupport.h"

#include "TidewatchCore/Model/TextUtil.h"

#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace tw;
using namespace tw::test;
using namespace tw::Launchers;

namespace {

// Builds a host with a fresh id and port 22. An empty alias leaves aliases empty rather than
// holding one empty string, which the no-alias case of the plain-host test depends on.
SSHHostConfig makeHost(std::string alias, std::string hostName, std::string user, bool windows = false)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    if (!alias.empty())
        host.aliases = {std::move(alias)};
    host.hostName = std::move(hostName);
    host.user = std::move(user);
    host.port = 22;
    host.isWindowsHint = windows;
    return host;
}

// Only os is set, since that is the field of the peer the remote-folder cases vary.
TailscalePeer peerRunning(const std::string& os)
{
    TailscalePeer peer;
    peer.os = os;
    return peer;
}

// The NUL-separated arguments a recording script wrote.
std::vector<std::string> readArguments(const std::string& path)
{
    // A missing file yields an empty vector, which then fails any comparison with the expected
    // arguments.
    std::vector<std::string> arguments;
    const auto bytes = readFile(path);
    if (!bytes)
        return arguments;
    std::string current;
    // The recording script ends every argument with a NUL, so each piece is pushed at its
    // terminator. For example, "-o\0x\0" gives {"-o", "x"}, and the empty remainder after the last
    // NUL is dropped.
    for (const char c : *bytes) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return arguments;
}

// A stand-in for ssh: writes its arguments, NUL-separated, to argsFile.
std::string recordingScript(const std::string& argsFile)
{
    // "$@" keeps each argument whole. The C++ "\\0" becomes \0 in the script, which printf turns
    // into a NUL byte. The target path is shell-quoted so a temporary folder with odd characters
    // still works.
    return "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + shellQuoted(argsFile) + "\n";
}

// The launcher text exactly as it is built for a plain host.
std::string expectedPlainScript(const std::string& alias, const std::string& shown, const std::string& shell)
{
    // The alias goes in verbatim, inside double quotes in the echo and single quotes in the ssh
    // line, so this matches only for plain aliases without quotes or dollars. The shell is
    // inserted as given, so callers pass an already quoted path.
    return "#!/bin/sh\n"
           "clear\n"
           "echo \"🔗 Tidewatch 正在连接 " + alias + " (" + shown + ")...\"\n"
           "/usr/bin/ssh -o ClearAllForwardings=yes '" + alias + "'\n"
           "echo \"\"\n"
           "echo \"[SSH 会话已结束，可关闭窗口或按任意键返回 Shell]\"\n"
           "exec " + shell + " -l";
}

} // namespace

// --- Quoting ---------------------------------------------------------------------

TEST(Launchers, ShellQuotingSurvivesARealShell)
{
    // The samples cover quotes, both kinds of command substitution, globbing, tilde, a leading
    // dash, newline, tab and multi-byte text. The $(touch pwned) sample leaves a file in dir only
    // if it is ever evaluated.
    const std::string samples[] = {
        "plain-host.lan", "it's", "a b", "$HOME", "`id`", "$(touch pwned)", "back\\slash", "\"dq\"", "semi;colon",
        "new\nline", "''", "*", "~root", "-n", "tab\there", "中文主机",
    };
    TempDir dir;
    for (const std::string& sample : samples) {
        SCOPED_TRACE(sample);
        // printf '%s' prints its argument exactly, with no trailing newline, so stdout must equal
        // the sample byte for byte. Running in dir makes any stray touch land where the final
        // check looks.
        const auto result = runCommand({"/bin/sh", "-c", "printf '%s' " + shellQuoted(sample)},
                                       CommandOptions{.workingDirectory = dir.path()});
        ASSERT_TRUE(result.succeeded()) << result.describe();
        EXPECT_EQ(result.standardOutput, sample);
        // shellWord must round-trip the same way as shellQuoted.
        const auto word = runCommand({"/bin/sh", "-c", "printf '%s' " + shellWord(sample)},
                                     CommandOptions{.workingDirectory = dir.path()});
        EXPECT_EQ(word.standardOutput, sample);
    }
    EXPECT_FALSE(test::pathExists(dir.file("pwned")));
}

TEST(Launchers, PlainWordsAndPercentEncoding)
{
    // By these examples, letters, digits and -._@:/,=+% count as plain. The empty string never
    // does.
    EXPECT_TRUE(isPlainShellWord("win-pc.tail1234.ts.net"));
    EXPECT_TRUE(isPlainShellWord("user@host:22/x,y=z+%"));
    for (const char* notPlain : {"", "a b", "it's", "$x", "a*", "中", "a~b", "a!b"})
        EXPECT_FALSE(isPlainShellWord(notPlain)) << notPlain;

    // Unreserved characters pass unchanged. Every other byte becomes %XX in upper-case hex, so the
    // three UTF-8 bytes of one Chinese character become three escapes.
    EXPECT_EQ(percentEncoded("Az09-._~"), "Az09-._~");
    EXPECT_EQ(percentEncoded("a b/c:d@e+f%"), "a%20b%2Fc%3Ad%40e%2Bf%25");
    EXPECT_EQ(percentEncoded("中"), "%E4%B8%AD");

    // A well-formed URL here starts with a letter-led scheme and a colon and has something after
    // it. Every % must be followed by two hex digits. Spaces, double quotes, newlines and raw
    // non-ASCII bytes are rejected.
    for (const char* url : {"rdp://full%20address=s:192.168.1.20:3389", "vscode://vscode-remote/ssh-remote+a%20b/home/x",
                            "cursor://vscode-remote/ssh-remote+win-pc/C:/Users/Administrator", "mailto:a@b"})
        EXPECT_TRUE(isWellFormedURL(url)) << url;
    for (const char* url : {"", "no-scheme", ":x", "1rdp://x", "rdp://a b", "rdp://a%2", "rdp://a%zz", "rdp:",
                            "vscode://x/\"q\"", "rdp://x\ny", "rdp://中"})
        EXPECT_FALSE(isWellFormedURL(url)) << url;
}

// --- Launcher file --------------------------------------------------------------------

TEST(Launchers, FileNameReplacesEveryOtherCharacterWithOneDash)
{
    // Letters, digits, dots, underscores and dashes stay. Any other character, whether one byte or
    // a whole UTF-8 sequence, and also a stray invalid byte, becomes a single dash. No slash
    // survives, so "../../etc/passwd" cannot leave the folder.
    const std::pair<std::string, std::string> cases[] = {
        {"win-pc", "tidewatch-terminal-win-pc.command"},
        {"Lab_01.local", "tidewatch-terminal-Lab_01.local.command"},
        {"my host", "tidewatch-terminal-my-host.command"},
        {"../../etc/passwd", "tidewatch-terminal-..-..-etc-passwd.command"},
        {"it's$x", "tidewatch-terminal-it-s-x.command"},
        {"我的PC", "tidewatch-terminal---PC.command"},   // two characters, two dashes
        {"pc\xF0\x9F\x94\x97", "tidewatch-terminal-pc-.command"}, // one four-byte character
        {"a\xFF" "b", "tidewatch-terminal-a-b.command"},  // a stray byte
        {"", "tidewatch-terminal-.command"},
    };
    // Every name is the fixed prefix, the sanitised alias and the .command suffix.
    for (const auto& [alias, expected] : cases)
        EXPECT_EQ(launcherFileName(alias), expected) << alias;
    // Aliases that differ only in such characters share one launcher.
    EXPECT_EQ(launcherFileName("a b"), launcherFileName("a:b"));
}

TEST(Launchers, LauncherFolderIsUnderTheXdgDataFolder)
{
    TempHome home;
    // The test expects TempHome to have set XDG_DATA_HOME. The value is kept so it can be restored
    // at the end.
    const std::string xdgData = std::getenv("XDG_DATA_HOME");
    EXPECT_EQ(launcherFolder(StorePaths::fromEnvironment().dataDirectory), xdgData + "/Tidewatch/launchers");
    // Without XDG_DATA_HOME the folder is ~/.local/share.
    unsetenv("XDG_DATA_HOME");
    // With the variable unset, the data folder falls back under the temporary home.
    EXPECT_EQ(launcherFolder(StorePaths::fromEnvironment().dataDirectory),
              home.path() + "/.local/share/Tidewatch/launchers");
    // This runs even after a failed EXPECT, so later tests in the same process see the variable
    // again.
    setenv("XDG_DATA_HOME", xdgData.c_str(), 1);
}

TEST(Launchers, WritesTheLauncherOwnerOnlyExecutableAndReplacesAnyOldOne)
{
    TempHome home;
    // The data folder does not exist yet, so writeLauncher has to create every parent itself.
    const std::string folder = launcherFolder(home.file("data/Tidewatch"));
    const std::string name = launcherFileName("web");

    const auto first = writeLauncher(folder, name, "#!/bin/sh\necho one");
    ASSERT_TRUE(first.succeeded) << first.errorDescription;
    EXPECT_EQ(first.path, folder + "/" + name);
    // The file and each folder it created, including the intermediate data/Tidewatch, end up with
    // mode 0700.
    EXPECT_EQ(fileMode(first.path), 0700);
    EXPECT_EQ(fileMode(folder), 0700);
    EXPECT_EQ(fileMode(home.file("data/Tidewatch")), 0700);

    // A later open rewrites the same file; a symlink put in its place is
    // replaced, never written through.
    ASSERT_TRUE(home.write("elsewhere", "precious"));
    // The launcher is swapped for a symlink to a file outside the folder. The rewrite must replace
    // the link instead of following it, so "elsewhere" keeps its contents.
    ASSERT_EQ(unlink(first.path.c_str()), 0);
    ASSERT_EQ(symlink(home.file("elsewhere").c_str(), first.path.c_str()), 0);
    const auto second = writeLauncher(folder, name, "#!/bin/sh\necho two");
    ASSERT_TRUE(second.succeeded) << second.errorDescription;
    EXPECT_EQ(readFile(second.path), std::optional<std::string>("#!/bin/sh\necho two"));
    EXPECT_EQ(home.read("elsewhere"), std::optional<std::string>("precious"));
    struct stat info {};
    // lstat does not follow links, so S_ISREG proves a real file now stands at the path.
    ASSERT_EQ(lstat(second.path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(Launchers, AFolderThatCannotBeMadeIsAnError)
{
    TempHome home;
    // A regular file named data makes creating data/Tidewatch fail. The result must report failure
    // with a non-empty description rather than throw.
    ASSERT_TRUE(home.write("data", "a file where the folder should be"));
    const auto result = writeLauncher(home.file("data/Tidewatch/launchers"), launcherFileName("web"), "x");
    EXPECT_FALSE(result.succeeded);
    EXPECT_FALSE(result.errorDescription.empty());
}

// --- Launcher script text ----------------------------------------------------------------

TEST(Launchers, PlainHostsGiveTheFixedTextByteForByte)
{
    // The login shell is fixed so the expected text does not depend on the account running the
    // test.
    const LauncherScriptOptions options{.loginShell = "/bin/bash"};
    EXPECT_EQ(launcherScript(makeHost("win-pc", "100.64.0.7", "Administrator"), options),
              expectedPlainScript("win-pc", "Administrator@100.64.0.7", "/bin/bash"));
    // Without a user only the host name stands in the parentheses.
    EXPECT_EQ(launcherScript(makeHost("nas", "nas.lan", ""), options), expectedPlainScript("nas", "nas.lan", "/bin/bash"));
    // No alias: the host name is the alias.
    EXPECT_EQ(launcherScript(makeHost("", "10.0.0.2", "pi"), options),
              expectedPlainScript("10.0.0.2", "pi@10.0.0.2", "/bin/bash"));
    // The login shell is the account's own; an odd path is quoted.
    EXPECT_EQ(launcherScript(makeHost("nas", "nas.lan", ""), LauncherScriptOptions{.loginShell = "/opt/my shell"}),
              expectedPlainScript("nas", "nas.lan", "'/opt/my shell'"));
    // Default options give /bin/sh as the login shell.
    EXPECT_EQ(launcherScript(makeHost("nas", "nas.lan", ""), LauncherScriptOptions{}),
              expectedPlainScript("nas", "nas.lan", "/bin/sh"));
}

TEST(Launchers, OtherValuesArePrintedWithPrintfAndQuoted)
{
    // Because these values hold a quote, a dollar, a backtick or a double quote, the greeting
    // switches from echo to printf with %s placeholders. Each value is single-quoted, with '
    // written as '\'', and the arguments come in the order alias, user, host.
    const std::string script =
        launcherScript(makeHost("it's $x", "h\"ost", "u`id`"), LauncherScriptOptions{.loginShell = "/bin/sh"});
    EXPECT_EQ(script, "#!/bin/sh\n"
                      "clear\n"
                      "printf '🔗 Tidewatch 正在连接 %s (%s@%s)...\\n' 'it'\\''s $x' 'u`id`' 'h\"ost'\n"
                      "/usr/bin/ssh -o ClearAllForwardings=yes 'it'\\''s $x'\n"
                      "echo \"\"\n"
                      "echo \"[SSH 会话已结束，可关闭窗口或按任意键返回 Shell]\"\n"
                      "exec /bin/sh -l");
    // An alias that looks like an option still ends up as the destination.
    EXPECT_NE(launcherScript(makeHost("-oProxyCommand=x", "h", ""), LauncherScriptOptions{})
                  .find("/usr/bin/ssh -o ClearAllForwardings=yes -- '-oProxyCommand=x'\n"),
              std::string::npos);
}

// The launcher hands ssh only what the background runs would hand it.
TEST(Launchers, AliasesTheBackgroundRunsRefuseAreRefusedToo)
{
    // The alias with a NUL is built with an explicit length of 9; a plain literal would stop at
    // the NUL. The refused set covers empty, a leading dash, NUL, space, tab, newline and DEL.
    const std::string refused[] = {
        "", "-oProxyCommand=x", std::string("evil\0good", 9), "a b", "tab\there", "new\nline", "del\x7f",
    };
    for (const std::string& alias : refused) {
        SCOPED_TRACE(alias);
        const auto refusal = launcherAliasRefusal(alias);
        ASSERT_TRUE(refusal);
        EXPECT_FALSE(refusal->empty());
    }
    // Non-ASCII text, an apostrophe and an @ are all accepted.
    for (const std::string alias : {"win-pc", "中文主机", "it's", "user@box", "a.b_c-1"})
        EXPECT_FALSE(launcherAliasRefusal(alias)) << alias;
}

TEST(Launchers, TheAccountShellComesFromThePasswdEntry)
{
    // getent gives one line, name:password:uid:gid:gecos:home:shell, so the shell is the seventh
    // field. An empty field falls back to /bin/sh, and accountLoginShell must do the same.
    const auto result = runCommand({"getent", "passwd", std::to_string(getuid())});
    ASSERT_TRUE(result.succeeded()) << result.describe();
    const auto fields = text::split(text::trim(result.standardOutput), ':');
    ASSERT_EQ(fields.size(), 7u);
    const std::string expected = fields[6].empty() ? "/bin/sh" : fields[6];
    // Whatever $SHELL says.
    setenv("SHELL", "/nonexistent/shell", 1);
    EXPECT_EQ(accountLoginShell(), expected);
}

// Runs launcher texts with /bin/sh and a recording ssh: whatever the values
// hold, they are printed unchanged, ssh gets the alias as one argument, and
// nothing else runs.
TEST(Launchers, TheScriptPrintsValuesUnchangedAndHandsSshTheAliasAsOneArgument)
{
    struct Case {
        std::string alias, user, hostName;
    };
    // ${IFS} yields a space without a literal space in the value. The cases mix quotes, $,
    // backticks, a leading dash, a semicolon, non-ASCII text and a tab, even though the refusal
    // check rejects some of these aliases; the script must still behave.
    const Case cases[] = {
        {"web", "deploy", "web.lan"},
        {"it's", "o'neil", "h'ost"},
        {"a\"b$HOME`touch${IFS}pwned1`", "u$(touch${IFS}pwned2)", "h\\n\\c$PATH"},
        {"-oProxyCommand=touch${IFS}pwned3", "", "x;touch pwned4"},
        {"中文 主机", "用户", "主机.lan"},
        {"tab\there", "", "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        TempDir dir;
        // Through sshPath and loginShell, ssh and the login shell become recording scripts, so no
        // network is used. The login shell echoes its arguments, which shows the -l the script
        // passes.
        ASSERT_TRUE(dir.write("ssh", recordingScript(dir.file("args")), 0755));
        ASSERT_TRUE(dir.write("login-shell", "#!/bin/sh\necho \"login shell $*\"\n", 0755));
        const std::string script = launcherScript(
            makeHost(c.alias, c.hostName, c.user),
            LauncherScriptOptions{.loginShell = dir.file("login-shell"), .sshPath = dir.file("ssh")});
        ASSERT_TRUE(dir.write("launcher", script, 0700));

        // The launcher ends by exec'ing the recording login shell, so its exit status is that
        // script's. TERM is given so clear has a terminal type to work with.
        const auto result = runCommand({dir.file("launcher")},
                                       CommandOptions{.extraEnvironment = {{"TERM", "dumb"}},
                                                      .workingDirectory = dir.path()});
        ASSERT_TRUE(result.succeeded()) << result.describe();
        // The greeting shows user@host, or the host alone when the user is empty. For example, the
        // dash-led case shows "x;touch pwned4".
        const std::string shown = c.user.empty() ? c.hostName : c.user + "@" + c.hostName;
        EXPECT_NE(result.standardOutput.find("🔗 Tidewatch 正在连接 " + c.alias + " (" + shown + ")...\n"),
                  std::string::npos)
            << result.standardOutput;
        // The closing banner must follow a blank line and come straight before the login shell's
        // line, which proves the order of the script's last steps.
        EXPECT_NE(result.standardOutput.find("\n[SSH 会话已结束，可关闭窗口或按任意键返回 Shell]\nlogin shell -l\n"),
                  std::string::npos)
            << result.standardOutput;

        // Expected arguments are the forwarding option, then -- only for a dash-led alias, then
        // the alias as one argument. front() is used on aliases that are never empty here.
        std::vector<std::string> expectedArguments{"-o", "ClearAllForwardings=yes"};
        if (c.alias.front() == '-')
            expectedArguments.push_back("--");
        expectedArguments.push_back(c.alias);
        EXPECT_EQ(readArguments(dir.file("args")), expectedArguments);
        // The markers would appear in dir, the working directory, only if some value had been run
        // as a command.
        for (const char* marker : {"pwned1", "pwned2", "pwned3", "pwned4"})
            EXPECT_FALSE(test::pathExists(dir.file(marker))) << marker;
    }
}

// --- Editors ---------------------------------------------------------------------------------

TEST(Launchers, RemoteFolderFollowsUserWindowsHintAndPeerSystem)
{
    struct Case {
        SSHHostConfig host;
        std::optional<TailscalePeer> peer;
        std::string expected;
    };
    // In these cases the Windows hint wins over the peer's system. A Windows host without a user
    // gets Administrator, and any other host without one gets the fallback user "me". The macOS
    // match ignores case, and iOS falls through to /home.
    const Case cases[] = {
        {makeHost("pc", "pc", "", true), std::nullopt, "/C:/Users/Administrator"},
        {makeHost("pc", "pc", "alice", true), peerRunning("macOS"), "/C:/Users/alice"},
        {makeHost("mac", "mac", "bob"), peerRunning("macOS"), "/Users/bob"},
        {makeHost("mac", "mac", ""), peerRunning("MacOS"), "/Users/me"},
        {makeHost("box", "box", ""), std::nullopt, "/home/me"},
        {makeHost("box", "box", "carol"), peerRunning("linux"), "/home/carol"},
        {makeHost("ios", "ios", ""), peerRunning("iOS"), "/home/me"},
    };
    // path() joins the base and the user into the remote folder.
    for (const Case& c : cases)
        EXPECT_EQ(remoteFolder(c.host, c.peer, "me").path(), c.expected) << c.host.primaryAlias();
}

TEST(Launchers, EditorUrlsAndTheCopiedCommand)
{
    // A RemoteFolder is a base plus a user. The URLs place the alias after "ssh-remote+" and then
    // the path, with the scheme chosen by the editor.
    const RemoteFolder windows{"/C:/Users/", "Administrator"};
    EXPECT_EQ(vscodeFolderURI("win-pc", windows), "vscode-remote://ssh-remote+win-pc/C:/Users/Administrator");
    EXPECT_EQ(editorURL(PreferredEditor::vscode, "win-pc", windows),
              "vscode://vscode-remote/ssh-remote+win-pc/C:/Users/Administrator");
    EXPECT_EQ(editorURL(PreferredEditor::cursor, "win-pc", windows),
              "cursor://vscode-remote/ssh-remote+win-pc/C:/Users/Administrator");
    EXPECT_EQ(editorURL(PreferredEditor::antigravity, "win-pc", windows),
              "antigravity://vscode-remote/ssh-remote+win-pc/C:/Users/Administrator");
    EXPECT_EQ(copiedEditorCommand("win-pc", windows),
              "code --folder-uri vscode-remote://ssh-remote+win-pc/C:/Users/Administrator");

    // What the alias and the user part embed cannot end the host part or the
    // command: both are encoded, and the command stays one shell word.
    const RemoteFolder odd{"/home/", "o'neil/x y"};
    // The alias and the user are percent-encoded, so / becomes %2F and cannot add path segments,
    // while the base is kept raw. For example, "o'neil/x y" becomes "o%27neil%2Fx%20y".
    EXPECT_EQ(editorURL(PreferredEditor::vscode, "a b/c#d?e", odd),
              "vscode://vscode-remote/ssh-remote+a%20b%2Fc%23d%3Fe/home/o%27neil%2Fx%20y");
    // After encoding the URI is a plain word, so the command needs no quoting.
    EXPECT_EQ(copiedEditorCommand("it's $(x)", odd),
              "code --folder-uri vscode-remote://ssh-remote+it%27s%20%24%28x%29/home/o%27neil%2Fx%20y");
    EXPECT_EQ(odd.path(), "/home/o'neil/x y");
}

TEST(Launchers, FindsTheVSCodeToolOnPathThenInItsUsualPlaces)
{
    TempDir dir;
    ASSERT_TRUE(dir.write("bin/code", "#!/bin/sh\n", 0644)); // not executable: skipped
    ASSERT_TRUE(dir.write("bin2/code", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(dir.write("opt/code/bin/code", "#!/bin/sh\n", 0755));
    const std::vector<std::string> candidates{dir.file("missing/code"), dir.file("opt/code/bin/code")};

    // PATH entries are searched in order and a non-executable file is skipped, so bin2 wins. With
    // nothing usable on PATH, the candidates are tried in order, skipping the missing one.
    EXPECT_EQ(findVSCodeCLI(dir.file("bin") + ":" + dir.file("bin2"), candidates), dir.file("bin2/code"));
    EXPECT_EQ(findVSCodeCLI(dir.file("bin"), candidates), dir.file("opt/code/bin/code"));
    // When no PATH entry or candidate yields a file, the result is nullopt.
    EXPECT_EQ(findVSCodeCLI(dir.file("bin"), {dir.file("missing/code")}), std::nullopt);
    // Every default candidate must be an absolute path.
    for (const std::string& usual : defaultVSCodeCLICandidates())
        EXPECT_EQ(usual.front(), '/') << usual;
}

TEST(Launchers, RemoteSSHExtensionIsFoundByItsFolderPrefix)
{
    TempHome home;
    const std::string folder = vscodeExtensionsFolder(home.path());
    EXPECT_EQ(folder, home.path() + "/.vscode/extensions");
    // A missing folder simply yields false.
    EXPECT_FALSE(hasRemoteSSHExtension(folder)); // missing folder
    ASSERT_TRUE(makeDirectories(folder + "/ms-python.python-2024.1.0"));
    EXPECT_FALSE(hasRemoteSSHExtension(folder));
    // Any name with the prefix counts, also another extension that shares it.
    ASSERT_TRUE(makeDirectories(folder + "/ms-vscode-remote.remote-ssh-edit-0.86.0"));
    EXPECT_TRUE(hasRemoteSSHExtension(folder));
}

// --- Remote desktop, Tailscale, diagnostics ------------------------------------------------------

TEST(Launchers, RdpAndCopiedTexts)
{
    // The host is percent-encoded inside "full address=s:<host>:3389", so & and = cannot add
    // fields. An empty host still yields "s::3389".
    EXPECT_EQ(rdpURL("192.168.1.20"), "rdp://full%20address=s:192.168.1.20:3389");
    EXPECT_EQ(rdpURL(""), "rdp://full%20address=s::3389");
    EXPECT_EQ(rdpURL("pc&x=1 y"), "rdp://full%20address=s:pc%26x%3D1%20y:3389");
    // The clipboard text is host:3389 without any encoding.
    EXPECT_EQ(rdpClipboardText("192.168.1.20"), "192.168.1.20:3389");
    // Converted to std::string so the comparison is by content.
    EXPECT_EQ(std::string(tailscaleInstallCommand), "curl -fsSL https://tailscale.com/install.sh | sh");

    // A plain alias stays bare and others are single-quoted with '\'' for a quote. A dash-led
    // alias gets -- before it but, being otherwise plain, stays unquoted.
    EXPECT_EQ(diagnosticCommand("win-pc"), "ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 win-pc");
    EXPECT_EQ(diagnosticCommand("my pc"), "ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 'my pc'");
    EXPECT_EQ(diagnosticCommand("it's"), "ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 'it'\\''s'");
    EXPECT_EQ(diagnosticCommand("-oProxyCommand=x"),
              "ssh -vvv -o ConnectTimeout=8 -o ConnectionAttempts=1 -- -oProxyCommand=x");
}

// --- Through a terminal, against sshd --------------------------------------------------------------

namespace {

// A home, a stand-in terminal emulator that just runs the launcher (output
// to a log, in a sandbox folder), an ssh wrapper that records its arguments
// and points ssh at the fixture's configuration, and a recording login shell.
struct TerminalRig {
    // Members are built in order, so the temporary home exists before the tool folder and the
    // server.
    TempHome home;
    TempDir tools;
    // The forced command makes every login print one fixed line and end, so the session finishes
    // without input.
    SshdFixture sshd{SshdOptions{.forceCommand = std::string("echo tidewatch-remote-session")}};

    std::string log() const { return tools.file("terminal.log"); }
    std::string sandbox() const { return tools.file("sandbox"); }

    // hostPattern: the Host line of the client configuration ssh is given.
    bool prepare(const std::string& hostPattern)
    {
        application();
        if (!makeDirectories(sandbox()))
            return false;
        // The client configuration holds one Host line. The first terminal test passes the alias
        // itself, so ssh must match that literal name; the second passes "*".
        if (!sshd.writeClientConfig(tools.file("ssh_config"), hostPattern))
            return false;
        const std::string terminal = "#!/bin/sh\n"
                                     "[ \"$1\" = -e ] || exit 64\n"
                                     "shift\n"
                                     "cd " + shellQuoted(sandbox()) + " || exit 65\n"
                                     "exec \"$@\" > " + shellQuoted(log()) + " 2>&1 < /dev/null\n";
        // The wrapper first records exactly what the launcher passed, then runs the real ssh with
        // the fixture's configuration. BatchMode=yes keeps ssh from waiting on a prompt.
        const std::string ssh = "#!/bin/sh\n"
                                "printf '%s\\0' \"$@\" > " + shellQuoted(tools.file("ssh-args")) + "\n"
                                "exec /usr/bin/ssh -F " + shellQuoted(tools.file("ssh_config")) +
                                " -o BatchMode=yes \"$@\"\n";
        return tools.write("bin/x-terminal-emulator", terminal, 0755) && tools.write("ssh", ssh, 0755)
               && tools.write("login-shell", "#!/bin/sh\necho \"login shell $*\"\n", 0755);
    }

    // Writes the launcher as the store does and opens it in the terminal.
    std::optional<PlatformActionResult> open(const SSHHostConfig& host)
    {
        const std::string script = launcherScript(
            host, LauncherScriptOptions{.loginShell = tools.file("login-shell"), .sshPath = tools.file("ssh")});
        // The launcher goes where the store's data folder puts it under the temporary home, named
        // from the host's primary alias.
        const auto written = writeLauncher(launcherFolder(StorePaths::fromEnvironment().dataDirectory),
                                           launcherFileName(host.primaryAlias()), script);
        EXPECT_TRUE(written.succeeded) << written.errorDescription;

        // Started from a cleaned copy of this process's environment, with HOME moved to the
        // temporary home.
        Environment environment = SubprocessEnv::cleanEnvironment(currentEnvironment());
        environment["HOME"] = home.path();
        LinuxPlatformActions platform(LinuxPlatformActions::Options{.searchPath = tools.file("bin"),
                                                                    .terminalPreference = std::string(),
                                                                    .childEnvironment = environment,
                                                                    .terminalGraceSeconds = 0.3});
        std::optional<PlatformActionResult> outcome;
        platform.openInTerminal(QString::fromStdString(written.path),
                                [&](const PlatformActionResult& result) { outcome = result; });
        // The callback's arrival alone does not show the launcher has finished, so the log is then
        // awaited separately for up to 20 seconds.
        spinUntil([&] { return outcome.has_value(); });
        // The session ends with the login shell taking over.
        waitUntil([&] { return text::contains(readFile(log()).value_or(""), "login shell -l"); },
                  std::chrono::seconds(20));
        // Returns nullopt if the callback never came, which the tests assert against.
        return outcome;
    }
};

} // namespace

TEST(Launchers, TheLauncherLogsInThroughTheTerminalToTheRealServer)
{
    // Shell-special, yet a name this ssh accepts.
    const std::string alias = "tw~lab!^[1]";
    TerminalRig rig;
    ASSERT_TRUE(rig.prepare(alias));
    const auto outcome = rig.open(makeHost(alias, "127.0.0.1", rig.sshd.userName()));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->succeeded) << outcome->errorDescription.toStdString();

    const std::string log = readFile(rig.log()).value_or("");
    EXPECT_NE(log.find("🔗 Tidewatch 正在连接 " + alias + " (" + rig.sshd.userName() + "@127.0.0.1)...\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tidewatch-remote-session\n"), std::string::npos) << log << rig.sshd.log();
    EXPECT_NE(log.find("[SSH 会话已结束，可关闭窗口或按任意键返回 Shell]\nlogin shell -l\n"), std::string::npos) << log;
    // No -- is expected, since this alias does not start with a dash.
    EXPECT_EQ(readArguments(rig.tools.file("ssh-args")),
              (std::vector<std::string>{"-o", "ClearAllForwardings=yes", alias}));
}

TEST(Launchers, AnAliasWithQuotesAndDollarsReachesSshAsOneArgumentAndRunsNothing)
{
    // The alias mixes ', ", $HOME, $(...) and backticks, with ${IFS} standing for spaces, and the
    // user carries one more substitution.
    const std::string alias = "it's\"$HOME$(touch${IFS}pwned1)`touch${IFS}pwned2`";
    TerminalRig rig;
    ASSERT_TRUE(rig.prepare("*"));
    const auto outcome = rig.open(makeHost(alias, "127.0.0.1", "o'neil$(touch${IFS}pwned3)"));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->succeeded) << outcome->errorDescription.toStdString();

    const std::string log = readFile(rig.log()).value_or("");
    EXPECT_NE(log.find("🔗 Tidewatch 正在连接 " + alias + " (o'neil$(touch${IFS}pwned3)@127.0.0.1)...\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(readArguments(rig.tools.file("ssh-args")),
              (std::vector<std::string>{"-o", "ClearAllForwardings=yes", alias}));
    EXPECT_NE(log.find("login shell -l"), std::string::npos) << log;
    for (const char* marker : {"pwned1", "pwned2", "pwned3"}) {
        // Both the terminal's working folder and the temporary home are checked, since either
        // could receive a marker.
        EXPECT_FALSE(test::pathExists(rig.sandbox() + "/" + marker)) << marker;
        EXPECT_FALSE(test::pathExists(rig.home.file(marker))) << marker;
    }
    // Whether ssh takes such a name is up to ssh: OpenSSH refuses shell
    // metacharacters in host names since 9.6 (some distributions earlier);
    // an older one logs in to the fixture.
    EXPECT_TRUE(text::contains(log, "tidewatch-remote-session") || text::contains(log, "invalid characters")) << log;
}
