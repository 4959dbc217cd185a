/*
 * Pins the bootstrap texts from BootstrapScriptBuilder and shows that untrusted pieces stay
 * literal once a shell reads them. Three fixed scripts are checked by size and fnv1a64 hash. The
 * Windows administrator pairing script is pinned for an ordinary key, then parsed back with a
 * small reader of PowerShell double-quoted strings to show that odd keys and account names stay
 * text. The POSIX deploy command is compared to its exact form, run through /bin/sh and /bin/bash
 * against a recording fake ssh, and finally run through a loopback sshd. The drop-scenario table
 * is pinned by its order and hash.
 */
#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"

#include "TidewatchCore/Model/TextUtil.h"

#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"
#include "support/TextHash.h"

#include <gtest/gtest.h>

#include <functional>

namespace Builder = tw::BootstrapScriptBuilder;
using tw::test::fnv1a64;
using tw::test::lineCount;

namespace {

// A key line with no quote, dollar sign or backtick, so the builder's output for it can be
// compared to a fixed form.
constexpr std::string_view ordinaryKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv1 mac@studio";

// Indexes are zero-based, so lines[17] is the script's eighteenth line.
std::vector<std::string> linesOf(const std::string& text)
{
    return tw::text::split(text, '\n');
}

// Length of the PowerShell double-quote character at text[at] (ASCII or the
// typographic U+201C, U+201D, U+201E), else 0.
std::size_t powerShellQuoteAt(std::string_view text, std::size_t at)
{
    // substr at the end of the text yields an empty view, so a position just past the last byte
    // returns 0 rather than matching.
    if (text.substr(at, 1) == "\"")
        return 1;
    // Each typographic quote is three bytes in UTF-8, and the returned length lets callers step
    // over the whole sequence rather than one byte of it.
    for (const std::string_view quote : {"\u201C", "\u201D", "\u201E"})
        if (text.substr(at, quote.size()) == quote)
            return quote.size();
    return 0;
}

// A default value, with closed false and an empty value, is what the reader returns when the text
// does not begin with a quote.
struct PowerShellString {
    bool closed = false;
    bool expands = false; // a "$" PowerShell would expand
    std::string value;
    std::string_view rest; // after the closing quote
};

// Reads a double-quoted string the way PowerShell does: a backtick takes the
// next character literally, two quotes in a row stand for one, any other quote
// ends it, and "$" followed by a name, "(" or "{" expands.
PowerShellString readPowerShellString(std::string_view text)
{
    PowerShellString out;
    // i starts just past the opening quote, which may be one or three bytes long.
    std::size_t i = powerShellQuoteAt(text, 0);
    if (i == 0)
        return out;
    while (i < text.size()) {
        const char c = text[i];
        // A backtick copies the next character whole, including a three-byte typographic quote, so
        // an escaped quote never ends the string. A backtick as the last byte fails the i + 1
        // check and is copied as an ordinary character further down.
        if (c == '`' && i + 1 < text.size()) {
            const std::size_t quote = powerShellQuoteAt(text, i + 1);
            const std::size_t length = quote > 0 ? quote : 1;
            out.value += text.substr(i + 1, length);
            i += 1 + length;
            continue;
        }
        if (const std::size_t quote = powerShellQuoteAt(text, i)) {
            // Two quote characters in a row, in any mix of ASCII and typographic, add only the
            // second one. For example, two ASCII quotes add one '"' and the string goes on.
            if (const std::size_t next = powerShellQuoteAt(text, i + quote)) {
                out.value += text.substr(i + quote, next);
                i += quote + next;
                continue;
            }
            // For the key line, rest must be empty; for the path line, it must be exactly
            // pathLineSuffix.
            out.closed = true;
            out.rest = text.substr(i + quote);
            return out;
        }
        // Only the flag is set here. The '$' is still appended below, so value keeps the literal
        // text. A '$' followed by a space, or at the very end, does not set the flag.
        if (c == '$' && i + 1 < text.size()) {
            const char n = text[i + 1];
            if (std::isalnum(static_cast<unsigned char>(n)) || n == '(' || n == '{' || n == '_' || n == '?'
                || n == '^' || n == '$' || n == ':')
                out.expands = true;
        }
        out.value += c;
        ++i;
    }
    return out;
}

// These are the fixed parts around the quoted key on lines[17] and the quoted per-user path on
// lines[18]. The path list ends with the machine-wide administrators file.
constexpr std::string_view keyLinePrefix = "    $pubKey = ";
constexpr std::string_view pathLinePrefix = "    foreach ($authFile in @(";
constexpr std::string_view pathLineSuffix = ", \"C:\\ProgramData\\ssh\\administrators_authorized_keys\")) {";

// A fake ssh that records its arguments (NUL-separated) and its standard input.
struct RecordingSSH {
    tw::test::TempDir dir{"tw-fake-ssh"};

    RecordingSSH()
    {
        // The script empties the log, writes each argument followed by a NUL so that arguments
        // holding spaces or line breaks stay separate, then copies standard input to log.stdin.
        // Mode 0700 makes it runnable.
        dir.write("bin/ssh",
                  "#!/bin/sh\n"
                  ": > \"$FAKE_SSH_LOG\"\n"
                  "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$FAKE_SSH_LOG\"; done\n"
                  "cat > \"$FAKE_SSH_LOG.stdin\"\n",
                  0700);
    }

    tw::test::CommandResult runThroughShell(const std::string& shell, const std::string& commandLine) const
    {
        tw::test::CommandOptions options;
        // The fake's bin folder comes first, so the plain "ssh" in the command resolves to it.
        // /usr/bin and /bin still provide printf, cat and touch.
        options.extraEnvironment["PATH"] = dir.file("bin") + ":/usr/bin:/bin";
        options.extraEnvironment["FAKE_SSH_LOG"] = dir.file("log");
        // A relative "touch pwned-…" in an argument that ran by mistake would create its file
        // here, which is where the tests look for it.
        options.workingDirectory = dir.path();
        return tw::test::runCommand({shell, "-c", commandLine}, options);
    }

    // This returns nullopt only when the log was never written, that is, when the fake ssh did not
    // run in this instance's fresh folder.
    std::optional<std::vector<std::string>> arguments() const
    {
        const auto log = dir.read("log");
        if (!log)
            return std::nullopt;
        std::vector<std::string> out = tw::text::split(*log, '\0');
        out.pop_back(); // after the last NUL
        return out;
    }
    std::optional<std::string> standardInput() const { return dir.read("log.stdin"); }
};

// umask 077 makes mkdir create ~/.ssh as 0700 and makes a new authorized_keys 0600; the end-to-end
// test checks both modes. The final echo is the marker that test looks for in standard output.
constexpr std::string_view remoteInstallCommand =
    "umask 077; mkdir -p ~/.ssh && cat >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys && echo "
    "Tidewatch-Key-Installed";

} // namespace

// --- fixed texts -------------------------------------------------------------

TEST(BootstrapScriptBuilder, FixedTextsAreExact)
{
    // Any edit to one of these scripts changes its numbers, and expectFixedText then fails on that
    // case's name.
    const tw::test::FixedText cases[] = {
        {"anti-sleep", Builder::windowsAntiSleepScript(), 9, 476, 0x0892d38e50194ad9ULL},
        {"wake-on-lan", Builder::windowsEnableWoLScript(), 21, 1783, 0xe096592f4bf3adf0ULL},
        {"tun bypass", Builder::clashTunBypassSnippet(), 7, 252, 0xb95837e3d270d74cULL},
    };
    for (const tw::test::FixedText& c : cases) {
        tw::test::expectFixedText(c);
        // The texts use line feeds only; a carriage return anywhere fails.
        EXPECT_FALSE(tw::text::contains(c.text, "\r")) << c.name;
    }
    EXPECT_TRUE(tw::text::endsWith(Builder::clashTunBypassSnippet(), "  - DOMAIN-SUFFIX,ts.net,DIRECT"));
    // The remote script names the computer that runs Tidewatch, never "Mac".
    EXPECT_TRUE(tw::text::contains(Builder::windowsEnableWoLScript(), "填到 Tidewatch 所在电脑的 Tidewatch 里"));
    EXPECT_FALSE(tw::text::contains(Builder::windowsEnableWoLScript(), "Mac "));
    EXPECT_TRUE(tw::text::startsWith(Builder::clashTunBypassSnippet(), "# 若 Windows 或本机开启了"));
}

TEST(BootstrapScriptBuilder, PairingScriptIsExactForOrdinaryKeyAndUser)
{
    struct Case {
        const char* user;
        std::size_t bytes;
        std::uint64_t hash;
        const char* firstPath;
    };
    // With an empty user, the builder uses the $env:USERPROFILE path. That path is two bytes
    // longer ("$env:USERPROFILE" has 16 characters, "C:\Users\alice" has 14), hence 2539 against
    // 2537.
    const Case cases[] = {
        {"alice", 2537, 0x66cd858d5f58a03cULL, "\"C:\\Users\\alice\\.ssh\\authorized_keys\""},
        {"", 2539, 0xb6f93cfae69fa854ULL, "\"$env:USERPROFILE\\.ssh\\authorized_keys\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const std::string script = Builder::windowsAdminPairingScript(ordinaryKey, c.user);
        EXPECT_EQ(lineCount(script), 37u);
        EXPECT_EQ(script.size(), c.bytes);
        EXPECT_EQ(fnv1a64(script), c.hash);
        const auto lines = linesOf(script);
        ASSERT_EQ(lines.size(), 37u);
        EXPECT_EQ(lines[17], std::string(keyLinePrefix) + "\"" + std::string(ordinaryKey) + "\"");
        EXPECT_EQ(lines[18], std::string(pathLinePrefix) + c.firstPath + std::string(pathLineSuffix));
        // The key occurs once, on line 18 only.
        const std::size_t first = script.find(ordinaryKey);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(script.find(ordinaryKey, first + 1), std::string::npos);
    }
}

// A key or account name holding PowerShell syntax must stay text inside the
// double quotes in an administrator shell.
TEST(BootstrapScriptBuilder, PairingScriptKeepsHostileKeyAndUserAsText)
{
    // Each entry tries a different way out of a PowerShell double-quoted string: a $()
    // subexpression, an ASCII quote, typographic quotes, a low quote before $(), the ${} and $name
    // forms and a lone $, backticks including a trailing one, a doubled quote, and an escaped
    // quote before $().
    const std::string hostile[] = {
        "ssh-ed25519 AAAA $(Remove-Item -Recurse -Force C:\\Users)",
        "ssh-ed25519 AAAA \"; Start-Process calc; \"",
        "ssh-ed25519 AAAA \u201C; Start-Process calc; \u201D",
        "ssh-ed25519 AAAA \u201E$(calc)",
        "ssh-ed25519 AAAA ${env:PATH} $x $",
        "ssh-ed25519 AAAA back`tick and trailing `",
        "ssh-ed25519 AAAA \"\" doubled",
        "ssh-ed25519 AAAA `\"$(calc)",
    };
    for (const std::string& text : hostile) {
        SCOPED_TRACE(text);
        // The same text is passed as key and as user name, so both quoting paths see every case.
        const std::string script = Builder::windowsAdminPairingScript(text, text);
        const auto lines = linesOf(script);
        ASSERT_EQ(lines.size(), 37u);

        ASSERT_TRUE(tw::text::startsWith(lines[17], keyLinePrefix));
        // Parsing starts at the opening quote after the fixed prefix. closed, no expansion, value
        // equal to the input and an empty rest together mean the string holds exactly the input
        // and ends at the end of the line.
        const auto key = readPowerShellString(std::string_view(lines[17]).substr(keyLinePrefix.size()));
        EXPECT_TRUE(key.closed);
        EXPECT_FALSE(key.expands);
        EXPECT_EQ(key.value, text);
        EXPECT_EQ(key.rest, "");

        ASSERT_TRUE(tw::text::startsWith(lines[18], pathLinePrefix));
        const auto path = readPowerShellString(std::string_view(lines[18]).substr(pathLinePrefix.size()));
        EXPECT_TRUE(path.closed);
        EXPECT_FALSE(path.expands);
        // The user name must sit literally between the fixed path pieces, and nothing may come
        // between the closing quote and the fixed suffix.
        EXPECT_EQ(path.value, "C:\\Users\\" + text + "\\.ssh\\authorized_keys");
        EXPECT_EQ(path.rest, pathLineSuffix);
    }
}

// --- POSIX deploy command ------------------------------------------------------

TEST(BootstrapScriptBuilder, DeployCommandHasTheFixedFormForOrdinaryTargets)
{
    struct Case {
        const char* alias;
        const char* target;
    };
    // Names made of letters, digits, '.', '_' and '-' stay bare; "my box" gets single quotes so
    // the shell passes it as one word.
    const Case cases[] = {
        {"gpu", "gpu"},
        {"nas.tail1234.ts.net", "nas.tail1234.ts.net"},
        {"u_1-host", "u_1-host"},
        {"my box", "'my box'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(Builder::posixKeyDeployCommand(ordinaryKey, c.alias),
                  "printf '%s\\n' '" + std::string(ordinaryKey) + "' | ssh " + c.target + " '" + std::string(remoteInstallCommand)
                      + "'");
    }
}

TEST(BootstrapScriptBuilder, DeployCommandEscapesQuotesInTheKey)
{
    const std::string command =
        Builder::posixKeyDeployCommand("ssh-ed25519 AAAA it's-mine", "host");
    // A quote inside the key becomes the four characters '\'' : close the quote, add an escaped
    // quote, reopen.
    EXPECT_TRUE(tw::text::startsWith(command, "printf '%s\\n' 'ssh-ed25519 AAAA it'\\''s-mine' | ssh host '"));
}

// Run through real shells with a recording ssh: the key reaches ssh's standard
// input unchanged, the target arrives as one argument, and nothing in either
// is executed.
TEST(BootstrapScriptBuilder, DeployCommandDeliversKeyAndTargetIntactThroughShells)
{
    struct Case {
        std::string key;
        std::string alias;
    };
    // "~root" would undergo tilde expansion and "*" would expand to file names if left unquoted;
    // the others try command substitution, a command separator and backticks.
    const Case cases[] = {
        {std::string(ordinaryKey), "gpu-lab"},
        {"ssh-ed25519 AAAA it's-mine \"quoted\" $(touch pwned-key) `touch pwned-key`", "host"},
        {std::string(ordinaryKey), "bob smith"},
        {std::string(ordinaryKey), "h;touch pwned-target"},
        {std::string(ordinaryKey), "$(touch pwned-target)"},
        {std::string(ordinaryKey), "o'neil`touch pwned-target`.example"},
        {std::string(ordinaryKey), "~root"},
        {std::string(ordinaryKey), "*"},
        // dash's echo would turn these into a line break and a cut.
        {"ssh-ed25519 AAAA me\\nssh-ed25519 BBBB intruder \\c \\0101 %s %%", "host"},
    };
    // Both shells run, because /bin/sh may be a different shell from bash, with its own echo and
    // quoting behaviour.
    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(shell + " " + c.alias);
            RecordingSSH ssh;
            const std::string command = Builder::posixKeyDeployCommand(c.key, c.alias);
            const auto run = ssh.runThroughShell(shell, command);
            ASSERT_EQ(run.exitCode, 0) << run.describe();
            // Exactly two arguments are expected: the alias as one word and the install command as
            // one word.
            EXPECT_EQ(ssh.arguments(), (std::vector<std::string>{c.alias, std::string(remoteInstallCommand)}));
            // The single line feed comes from the '\n' in printf's format.
            EXPECT_EQ(ssh.standardInput(), c.key + "\n");
            EXPECT_FALSE(tw::test::pathExists(ssh.dir.file("pwned-key")));
            EXPECT_FALSE(tw::test::pathExists(ssh.dir.file("pwned-target")));
        }
    }
}

// The whole path for real: the local shell, ssh to a loopback sshd, the remote
// login shell. The remote side's HOME is a scratch folder so the real ~/.ssh
// stays untouched.
TEST(BootstrapScriptBuilder, DeployCommandInstallsExactlyTheKeyLineOverSsh)
{
    tw::test::TempDir scratch("tw-deploy");
    const std::string remoteHome = scratch.file("remote-home");
    ASSERT_TRUE(tw::test::makeDirectories(remoteHome));
    // The forced command points HOME at the scratch folder before running what the client sent, so
    // ~/.ssh in the install command resolves there.
    tw::test::SshdFixture sshd(tw::test::SshdOptions{
        .forceCommand = "HOME=" + remoteHome + "; export HOME; exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\""});
    const std::string config = scratch.file("client-config");
    ASSERT_TRUE(sshd.writeClientConfig(config, "fixture"));
    // The command calls plain "ssh"; this one knows the fixture's config.
    scratch.write("bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + config + " -o BatchMode=yes \"$@\"\n", 0700);

    // This key mixes an apostrophe, double quotes, $(), a literal backslash-n, \c and %s; each
    // must reach the file byte for byte.
    const std::string key =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGKz0Zm7pQ it's-mine \"laptop\" $(touch pwned) a\\nssh-ed25519 BBBB \\c%s";
    // The alias alone: user, port and key come from the fixture's configuration.
    const std::string command = Builder::posixKeyDeployCommand(key, "fixture");
    tw::test::CommandOptions options;
    options.extraEnvironment["PATH"] = scratch.file("bin") + ":/usr/bin:/bin";
    options.workingDirectory = scratch.path();
    const auto run = tw::test::runCommand({"/bin/sh", "-c", command}, options);
    ASSERT_EQ(run.exitCode, 0) << run.describe() << "\n" << sshd.log();
    EXPECT_TRUE(tw::text::contains(run.standardOutput, "Tidewatch-Key-Installed")) << run.describe();

    // The file holds only the key and one line feed, so nothing was split, cut or expanded on the
    // way.
    EXPECT_EQ(tw::test::readFile(remoteHome + "/.ssh/authorized_keys"), key + "\n");
    EXPECT_EQ(tw::test::fileMode(remoteHome + "/.ssh"), 0700);
    EXPECT_EQ(tw::test::fileMode(remoteHome + "/.ssh/authorized_keys"), 0600);
    EXPECT_FALSE(tw::test::pathExists(scratch.file("pwned")));
    EXPECT_FALSE(tw::test::pathExists(remoteHome + "/pwned"));
}

TEST(BootstrapScriptBuilder, DeployCommandRefusesTargetsSshWouldMisread)
{
    // "-oProxyCommand=…" would be read by ssh as an option, and "-" and the empty string are not
    // usable destinations.
    for (const char* alias : {"-oProxyCommand=touch pwned", "-", ""}) {
        SCOPED_TRACE(alias);
        const std::string command = Builder::posixKeyDeployCommand(ordinaryKey, alias);
        // The builder returns a single shell comment line, so running it does nothing: exit 0 and
        // no ssh log. A second line could run.
        EXPECT_TRUE(tw::text::startsWith(command, "#"));
        EXPECT_FALSE(tw::text::contains(command, "\n"));
        RecordingSSH ssh;
        const auto run = ssh.runThroughShell("/bin/sh", command);
        EXPECT_EQ(run.exitCode, 0) << run.describe();
        EXPECT_FALSE(ssh.arguments().has_value()) << "ssh was run";
    }
}

// --- drop scenarios ------------------------------------------------------------

TEST(BootstrapScriptBuilder, DropScenariosAreTheFixedTable)
{
    const auto& table = Builder::dropScenarios();
    // Equal addresses show the table is built once and handed out by reference.
    EXPECT_EQ(&table, &Builder::dropScenarios());
    std::vector<std::string> ids;
    std::string joined;
    for (const auto& row : table) {
        ids.push_back(row.id);
        // Rows are split by '\x1e' and fields by '\x1f', so moving text from one field into the
        // next still changes the hash.
        if (!joined.empty())
            joined += '\x1e';
        joined += row.id + '\x1f' + row.title + '\x1f' + row.trigger + '\x1f' + row.prevention + '\x1f' +
                  std::string(tw::rawValue(row.symbol));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"win-sleep", "mac-sleep-wifi", "tun-hijack", "derp-jitter", "win-reboot"}));
    EXPECT_EQ(fnv1a64(joined), 0xd75132be16d6c35bULL);
    // table[2] is the "tun-hijack" row, and its advice must name the *.ts.net pattern.
    EXPECT_TRUE(tw::text::contains(table[2].prevention, "*.ts.net"));
}
