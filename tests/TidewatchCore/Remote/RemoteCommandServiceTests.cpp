/*
 * Exercises RemoteCommandService from the ssh argument list down to runs against a loopback sshd.
 * sshArguments is checked for order, fixed -o options, port and timeout rules, and "--" before the
 * alias. executeSSH runs against FakeSSH scripts for launch failures, rejected aliases, invalid
 * UTF-8, leftover children and time-outs. The Windows transport is decoded back with the base64,
 * UTF-16 and UTF-8 helpers here, displayText is pinned case by case, and runCommand and
 * fetchSystemMetrics are driven through SshdHost and NewHost fixtures, including size limits,
 * out-of-range metric replies and which known-hosts file receives a host key.
 */
#include "TidewatchCore/Remote/RemoteCommandService.h"

#include "TidewatchCore/Model/TextUtil.h"

#include "TidewatchCore/Config/BackgroundConfig.h"
#include "TidewatchCore/Config/KnownHostsLookup.h"

#include "support/HostKeyFiles.h"
#include "support/NetNamespace.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"
#include "support/TextHash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace Remote = tw::RemoteCommandService;
using tw::RemoteCommandResult;
using tw::SSHHostConfig;

namespace {

// Every Windows command line starts with this fixed head; the remainder is base64 of the command
// in UTF-16LE.
constexpr std::string_view powerShellPrefix = "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand ";

// Each call gets a new id. The defaults of port 22 and timeout 6 give no -p option and
// ConnectTimeout=6.
SSHHostConfig hostNamed(const std::string& alias, std::int64_t port = 22, std::int64_t connectTimeout = 6)
{
    SSHHostConfig host;
    host.id = tw::Uuid::generate();
    host.aliases = {alias};
    host.port = port;
    host.connectTimeout = connectTimeout;
    return host;
}

// Six bits are added per character, and a byte is emitted whenever eight are available; decoding
// stops at the first '='. For example, "Zg": Z is 25 (011001) and g is 32 (100000), which emits
// 01100110, that is 0x66 'f', and drops the four leftover bits.
std::string base64Decode(std::string_view text)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=')
            break;
        const std::size_t value = alphabet.find(c);
        EXPECT_NE(value, std::string_view::npos) << "not base64: " << c;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// The low byte comes first. For example, the bytes 'A', 0 give the unit 0x0041.
std::vector<std::uint16_t> utf16Units(std::string_view littleEndianBytes)
{
    EXPECT_EQ(littleEndianBytes.size() % 2, 0u);
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i + 1 < littleEndianBytes.size(); i += 2)
        units.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(littleEndianBytes[i])
                                                   | (static_cast<unsigned char>(littleEndianBytes[i + 1]) << 8)));
    return units;
}

// UTF-16 back to UTF-8, independent of the code under test.
std::string utf8FromUnits(const std::vector<std::uint16_t>& units)
{
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // A high surrogate merges with the next unit. For example, 0xD83D, 0xDE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, which the last branch writes as four bytes.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The text a Windows host's PowerShell would run for this remote command line.
std::string decodePowerShellLine(std::string_view line)
{
    EXPECT_TRUE(tw::text::startsWith(line, powerShellPrefix)) << line;
    // This undoes the wrapping in order: strip the prefix, base64 to bytes, bytes to UTF-16 units,
    // units to UTF-8.
    return utf8FromUnits(utf16Units(base64Decode(line.substr(powerShellPrefix.size()))));
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string describe(const RemoteCommandResult& r)
{
    // Each stream is capped at 2000 characters, since some runs produce megabytes and this text
    // only serves as failure output.
    return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + "\nstdout: "
        + r.stdout.substr(0, 2000) + "\nstderr: " + r.stderr.substr(0, 2000);
}

// The program's own file comes first and the user's files after it. sshArguments must quote each
// path and join them into one UserKnownHostsFile value.
const tw::SSHCommandLine::KnownHostsFiles knownHosts{"/home/u/.local/share/Tidewatch/known_hosts",
                                                     {"/home/u/.ssh/known_hosts"}};

// A stand-in for /usr/bin/ssh, for what a real ssh can't be made to do. It
// answers the known-hosts question (ssh -G) as a plain configuration would
// and runs body for everything else. The files a run writes for itself go to
// a temporary home.
struct FakeSSH {
    tw::test::TempHome home;
    tw::test::TempDir dir{"tw-fake-ssh"};
    std::string path;

    explicit FakeSSH(const std::string& body)
        : path(dir.file("ssh"))
    {
        // For ssh -G the fake prints only a userknownhostsfile line that points into its own
        // folder; any other call runs body.
        dir.write("ssh",
                  "#!/bin/sh\nif [ \"$1\" = -G ]; then echo 'userknownhostsfile " + dir.file("known_hosts")
                      + "'; exit 0; fi\n" + body + "\n",
                  0700);
    }
};

// A loopback sshd and a client config naming it "fixture".
struct SshdHost {
    tw::test::TempHome home;
    tw::test::SshdFixture sshd;
    std::string config = home.sshConfigPath();
    SSHHostConfig host = hostNamed("fixture");

    // The client config is written only after the sshd member exists, so it can name the fixture's
    // port and keys.
    explicit SshdHost(tw::test::SshdOptions options = {})
        : sshd(std::move(options))
    {
        sshd.writeClientConfig(config, "fixture");
    }
};

} // namespace

// --- the command line --------------------------------------------------------------

TEST(RemoteCommandLine, ArgumentsInOrderWithDestinationAfterDoubleDash)
{
    const std::string standIn = "/home/u/.local/share/Tidewatch/ssh_config-0123456789abcdef";
    // BatchMode stops prompts, accept-new records unseen host keys, and "--" ends option parsing
    // before the alias and the command.
    EXPECT_EQ(Remote::sshArguments(hostNamed("nas", 22, 6), "uptime", standIn, knownHosts),
              (std::vector<std::string>{"-F", standIn, "-o", "BatchMode=yes", "-o", "UpdateHostKeys=no",
                                        "-o", "ConnectTimeout=6", "-o",
                                        "UserKnownHostsFile=\"/home/u/.local/share/Tidewatch/known_hosts\" "
                                        "\"/home/u/.ssh/known_hosts\"",
                                        "-o", "StrictHostKeyChecking=accept-new", "-o", "ClearAllForwardings=yes", "--",
                                        "nas", "uptime"}));
}

TEST(RemoteCommandLine, PortAndConnectTimeoutRules)
{
    struct Case {
        std::int64_t port;
        std::int64_t connectTimeout;
        std::vector<std::string> middle; // between ClearAllForwardings and the alias
        std::string timeoutOption;
    };
    // The rules these cases show: a timeout below 4 becomes 4, one above 120 becomes 120, and a
    // port other than 22 adds "-p N" just before "--". The INT64 extremes show that clamping does
    // not overflow.
    const Case cases[] = {
        {22, 6, {"--"}, "ConnectTimeout=6"},
        {2222, 6, {"-p", "2222", "--"}, "ConnectTimeout=6"},
        {22, 1, {"--"}, "ConnectTimeout=4"},
        {22, 0, {"--"}, "ConnectTimeout=4"},
        {22, 4, {"--"}, "ConnectTimeout=4"},
        {22, 30, {"--"}, "ConnectTimeout=30"},
        // Values from the file beyond any sensible wait stop at the ceiling.
        {22, 120, {"--"}, "ConnectTimeout=120"},
        {22, 121, {"--"}, "ConnectTimeout=120"},
        {22, 2'000'000'000, {"--"}, "ConnectTimeout=120"},
        {22, INT64_MAX, {"--"}, "ConnectTimeout=120"},
        {22, INT64_MIN, {"--"}, "ConnectTimeout=4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " " + std::to_string(c.connectTimeout));
        const auto args = Remote::sshArguments(hostNamed("h", c.port, c.connectTimeout), "cmd", "/c", knownHosts);
        // There are 14 entries through ClearAllForwardings=yes, then "--", alias and command,
        // which makes at least 17. args[7] is the ConnectTimeout value, and entries 14 to size-2
        // hold either "--" alone or "-p", port, "--".
        ASSERT_GE(args.size(), 17u);
        EXPECT_EQ(args[7], c.timeoutOption);
        EXPECT_EQ(std::vector<std::string>(args.begin() + 14, args.end() - 2), c.middle);
        EXPECT_EQ(args[args.size() - 2], "h");
        EXPECT_EQ(args.back(), "cmd");
    }
}

// ssh reads the program's file, which includes the user's; what ssh says of
// that file it says of the user's.
TEST(RemoteCommandLine, SshReadsTheProgramsFileAndItsWordsNameTheUsers)
{
    // The fake records its arguments and echoes its second argument, the -F file, in an error
    // line. The test shows ssh gets BackgroundConfig's generated file, yet the stderr in the
    // result names the user's config path instead.
    FakeSSH ssh("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"; echo \"$2 line 1: oops\" >&2; exit 255");
    const std::string config = ssh.home.sshConfigPath();
    const RemoteCommandResult r = Remote::executeSSH(hostNamed("nas"), "uptime", 10, config, ssh.path);
    const std::vector<std::string> argv = tw::text::lines(ssh.dir.read("argv").value_or(""));
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[0], "-F");
    EXPECT_EQ(argv[1], tw::BackgroundConfig::fileFor(config));
    EXPECT_NE(argv[1], config);
    EXPECT_EQ(tw::test::readFile(argv[1]), tw::BackgroundConfig::text(config));
    EXPECT_EQ(r.stderr, config + " line 1: oops\n");
}

TEST(RemoteCommandLine, AliasThatLooksLikeAnOptionIsNeverRun)
{
    FakeSSH ssh("touch \"$(dirname \"$0\")/ran\"");
    // Each alias fails before launch: one that looks like an option, an empty list of aliases
    // (hostNamed("") is cleared below), and a name with a space. This gives exit -1, the
    // launch-failure prefix, zero duration, and no "ran" marker.
    for (const std::string alias : {"-oProxyCommand=touch /tmp/x", "", "two words"}) {
        SCOPED_TRACE(alias);
        SSHHostConfig host = hostNamed(alias);
        if (alias.empty())
            host.aliases.clear();
        const RemoteCommandResult r = Remote::executeSSH(host, "true", 5, "/nonexistent", ssh.path);
        EXPECT_EQ(r.exitCode, -1);
        EXPECT_TRUE(tw::text::startsWith(r.stderr, "无法启动 ssh 客户端: ")) << r.stderr;
        EXPECT_EQ(r.durationMs, 0);
        EXPECT_FALSE(r.succeeded());
        EXPECT_FALSE(tw::test::pathExists(ssh.dir.file("ran")));
    }
}

TEST(RemoteCommandLine, LaunchFailureIsFoldedIntoTheResult)
{
    // Launching a path that does not exist still returns a full result: the command kept, a reason
    // after the prefix, exit -1, no time-out, zero duration, and a set finishedAt.
    const RemoteCommandResult r =
        Remote::executeSSH(hostNamed("nas"), "uptime", 5, "/nonexistent", "/nonexistent/bin/ssh");
    EXPECT_EQ(r.command, "uptime");
    EXPECT_EQ(r.stdout, "");
    EXPECT_TRUE(tw::text::startsWith(r.stderr, "无法启动 ssh 客户端: ")) << r.stderr;
    EXPECT_GT(r.stderr.size(), std::string_view("无法启动 ssh 客户端: ").size());
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.durationMs, 0);
    EXPECT_NE(r.finishedAt, tw::Date{});
}

// --- the Windows transport -----------------------------------------------------------

TEST(RemoteCommandEncoding, Base64MatchesTheStandardVectors)
{
    // These cover every padding length: one byte gives two characters and "==", two bytes give
    // three characters and "=", three bytes give four. The last vector holds bytes above 0x7F and
    // a NUL.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00\x01", 4), "//4AAQ=="},
    };
    for (const auto& [plain, encoded] : vectors)
        EXPECT_EQ(Remote::base64Encode(plain), encoded);
}

TEST(RemoteCommandEncoding, PowerShellLineDecodesBackToTheCommand)
{
    // The commands include Chinese text, emoji outside the basic plane that need surrogate pairs,
    // PowerShell's backtick and $ syntax, an empty command and the full metrics script.
    const std::string commands[] = {
        "Get-Service sshd",
        "Write-Output '已禁止插电睡眠与休眠 (显示器 15 分钟关闭不影响 SSH)'",
        "Write-Output '🚀 ok 👍🏽'",
        "$x = \"a`tb\"; echo $x",
        "",
        Remote::windowsMetricsScript(),
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const auto line = Remote::powerShellCommandLine(command);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(decodePowerShellLine(*line), command);
        // The whole command must travel as one line to ssh.
        EXPECT_FALSE(tw::text::contains(*line, "\n"));
    }
}

TEST(RemoteCommandEncoding, Utf16HasNoByteOrderMarkAndPairsOutsideTheBasicPlane)
{
    const auto ascii = Remote::utf16LittleEndian("A");
    // Exactly two bytes for "A" shows there is no byte-order mark in front.
    EXPECT_EQ(ascii, std::string("A\0", 2));
    EXPECT_EQ(utf16Units(*Remote::utf16LittleEndian("中")), (std::vector<std::uint16_t>{0x4E2D}));
    EXPECT_EQ(utf16Units(*Remote::utf16LittleEndian("😀")), (std::vector<std::uint16_t>{0xD83D, 0xDE00}));
    // U+10FFFF, the highest code point, must give the last surrogate pair.
    EXPECT_EQ(utf16Units(*Remote::utf16LittleEndian("\U0010FFFF")), (std::vector<std::uint16_t>{0xDBFF, 0xDFFF}));
    // Not UTF-8: no encoding rather than a wrong one.
    EXPECT_FALSE(Remote::utf16LittleEndian("\xFF").has_value());
    EXPECT_FALSE(Remote::utf16LittleEndian("\xED\xA0\x80").has_value()); // an encoded surrogate
    // Invalid UTF-8 anywhere in the command gives no command line at all.
    EXPECT_FALSE(Remote::powerShellCommandLine("bad \xC3").has_value());
}

// --- the console text ----------------------------------------------------------------

TEST(RemoteCommandResult, DisplayTextAndSuccess)
{
    struct Case {
        const char* name;
        std::string out, err;
        int exitCode;
        bool timedOut;
        std::string text;
        bool succeeded;
    };
    // What these rows show: each stream is trimmed, including a trailing CR; stdout comes before
    // stderr, joined by a line feed; when both are blank a placeholder shows the exit code; a
    // time-out adds its marker on its own line. Success needs exit 0 and no time-out, whatever
    // stderr holds.
    const Case cases[] = {
        {"stdout only", "  hello\n\n", "", 0, false, "hello", true},
        {"both streams", "out\r\n", "\nerr\n", 2, false, "out\nerr", false},
        {"stderr only", "", "  warning: x\n", 0, false, "warning: x", true},
        {"nothing, exit 0", "", "", 0, false, "(无输出 · exit 0)", true},
        {"nothing, exit 1", " \n", "\t", 1, false, "(无输出 · exit 1)", false},
        {"time-out alone", "", "", 0, true, "[命令执行超时]", false},
        {"time-out after output", "partial\n", "", 15, true, "partial\n[命令执行超时]", false},
        {"time-out after both", "a", "b", 255, true, "a\nb\n[命令执行超时]", false},
        {"negative exit", "", "", -1, false, "(无输出 · exit -1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteCommandResult r;
        r.stdout = c.out;
        r.stderr = c.err;
        r.exitCode = c.exitCode;
        r.timedOut = c.timedOut;
        EXPECT_EQ(r.displayText(), c.text);
        EXPECT_EQ(r.succeeded(), c.succeeded);
    }
}

// A stream that lost part of itself says so where the cut is: stdout lost its
// end, stderr its beginning.
TEST(RemoteCommandResult, DisplayTextShowsWhereAStreamWasCut)
{
    struct Case {
        const char* name;
        std::string out, err;
        bool outCut, errCut, timedOut;
        std::string text;
    };
    // Order when cut: stdout, its marker, stderr's marker, stderr, then the time-out marker.
    // Streams that trim to nothing still show their markers.
    const Case cases[] = {
        {"stdout cut", "head of it\n", "", true, false, false, "head of it\n[输出过长，已截断]"},
        {"stderr cut", "", "tail of it\n", false, true, false, "[输出过长，已截断]\ntail of it"},
        {"both cut", "out", "err", true, true, false, "out\n[输出过长，已截断]\n[输出过长，已截断]\nerr"},
        {"stdout cut, then a time-out", "out", "", true, false, true, "out\n[输出过长，已截断]\n[命令执行超时]"},
        {"cut to blanks only", " \n", "\n", true, true, false, "[输出过长，已截断]\n[输出过长，已截断]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteCommandResult r;
        r.stdout = c.out;
        r.stderr = c.err;
        r.stdoutTruncated = c.outCut;
        r.stderrTruncated = c.errCut;
        r.timedOut = c.timedOut;
        r.exitCode = 0;
        EXPECT_EQ(r.displayText(), c.text);
    }
}

// --- runs with a stand-in ssh -------------------------------------------------------

// A Windows console code page is not UTF-8; its bytes must still show.
TEST(RemoteCommandRun, InvalidUtf8OutputBecomesReplacementCharacters)
{
    // Bytes that are not valid UTF-8 become U+FFFD each, in both streams and in the display text.
    FakeSSH ssh("printf 'caf\\351 ok\\n'; printf '\\377err\\n' >&2");
    const RemoteCommandResult r = Remote::executeSSH(hostNamed("nas"), "x", 10, "/c", ssh.path);
    EXPECT_EQ(r.stdout, "caf\uFFFD ok\n");
    EXPECT_EQ(r.stderr, "\uFFFDerr\n");
    EXPECT_EQ(r.displayText(), "caf\uFFFD ok\n\uFFFDerr");
}

// An ssh that leaves a background child holding its pipes must not hold the call.
TEST(RemoteCommandRun, GrandchildHoldingThePipesCannotHangTheCall)
{
    // The background sleep keeps the pipes open for 30 s; the call must end when ssh exits, well
    // under 10 s and without reaching the 20 s time-out.
    FakeSSH ssh("echo started; sleep 30 & exit 0");
    const auto start = std::chrono::steady_clock::now();
    const RemoteCommandResult r = Remote::executeSSH(hostNamed("nas"), "x", 20, "/c", ssh.path);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(r.stdout, "started\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
}

TEST(RemoteCommandRun, TimeOutEndsAnSshThatIgnoresTerminate)
{
    // The fake ignores TERM and sleeps, so only something beyond a plain terminate can end it
    // within 10 s. Output written before the 0.5 s time-out is kept.
    FakeSSH ssh("trap '' TERM; echo waiting; sleep 30 & wait; sleep 30");
    const auto start = std::chrono::steady_clock::now();
    const RemoteCommandResult r = Remote::executeSSH(hostNamed("nas"), "x", 0.5, "/c", ssh.path);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.stdout, "waiting\n");
    EXPECT_TRUE(tw::text::endsWith(r.displayText(), "[命令执行超时]"));
}

// --- runs against a real sshd ---------------------------------------------------------

TEST(RemoteCommandSshd, CollectsStdoutStderrAndExitCode)
{
    SshdHost fixture;
    const RemoteCommandResult r =
        Remote::runCommand(fixture.host, "echo out; echo err >&2; exit 0", 20, fixture.config);
    EXPECT_EQ(r.command, "echo out; echo err >&2; exit 0");
    EXPECT_EQ(r.stdout, "out\n") << describe(r);
    EXPECT_TRUE(tw::text::contains(r.stderr, "err\n")) << describe(r);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.succeeded());
    EXPECT_GT(r.durationMs, 0);
    EXPECT_EQ(r.displayText(), "out\nerr") << describe(r);

    const RemoteCommandResult three = Remote::runCommand(fixture.host, "exit 3", 20, fixture.config);
    EXPECT_EQ(three.exitCode, 3) << describe(three);
    EXPECT_FALSE(three.succeeded());
    EXPECT_EQ(three.displayText(), "(无输出 · exit 3)") << describe(three);
}

TEST(RemoteCommandSshd, QuickExitReturnsWithoutWaitingForTheTimeOut)
{
    SshdHost fixture;
    const auto start = std::chrono::steady_clock::now();
    // A 60 s time-out on "true" must not be waited out.
    const RemoteCommandResult r = Remote::runCommand(fixture.host, "true", 60, fixture.config);
    EXPECT_LT(secondsSince(start), 30.0);
    EXPECT_TRUE(r.succeeded()) << describe(r);
    EXPECT_LT(r.durationMs, 30000);
}

// Both streams are read to their end while the command runs, so it never
// blocks; the result keeps the head of stdout and the tail of stderr.
TEST(RemoteCommandSshd, MoreThanAPipeBufferOnBothStreams)
{
    SshdHost fixture;
    // 1.5 MiB on each stream, interleaved, then a last line on each.
    const RemoteCommandResult r =
        Remote::runCommand(fixture.host,
                           "{ head -c 1572864 /dev/zero | tr '\\0' o; echo out-end; } & "
                           "{ head -c 1572864 /dev/zero | tr '\\0' e; echo err-end; } >&2; wait",
                           60, fixture.config);
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.stdout.size(), Remote::commandOutputByteLimit);
    EXPECT_EQ(r.stdout.find_first_not_of('o'), std::string::npos);
    EXPECT_TRUE(r.stdoutTruncated);
    EXPECT_LE(r.stderr.size(), Remote::commandErrorByteLimit);
    EXPECT_TRUE(tw::text::endsWith(r.stderr, std::string(4096, 'e') + "err-end\n"));
    EXPECT_TRUE(r.stderrTruncated);
    const std::string shown = r.displayText();
    EXPECT_TRUE(tw::text::contains(shown, "ooo\n[输出过长，已截断]\n[输出过长，已截断]\neee")) << shown.substr(0, 200);
    // Besides the kept bytes, the display text adds only markers and line feeds.
    EXPECT_LT(shown.size(), Remote::commandOutputByteLimit + Remote::commandErrorByteLimit + 100);
}

TEST(RemoteCommandSshd, TimeOutReturnsInAboutTheTimeOut)
{
    SshdHost fixture;
    const auto start = std::chrono::steady_clock::now();
    // With a 1 s time-out, the run must last at least about that long but return well before the
    // remote sleep ends.
    const RemoteCommandResult r = Remote::runCommand(fixture.host, "echo begun; sleep 30", 1, fixture.config);
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 8.0);
    EXPECT_TRUE(r.timedOut) << describe(r);
    EXPECT_FALSE(r.succeeded());
    EXPECT_TRUE(tw::text::endsWith(r.displayText(), "[命令执行超时]")) << r.displayText();
}

// ssh looks an alias it doesn't know up as a host name; inside a namespace
// with only loopback that lookup fails at once and reaches no resolver.
TEST(RemoteCommandSsh, UnknownAliasIsReportedBySsh)
{
    tw::test::NetNamespace::run([](tw::test::NetNamespace&) {
        tw::test::TempHome home;
        // An empty user config gives ssh nothing to resolve the alias with, so ssh fails on its
        // own with 255.
        home.write(".ssh/config", "");
        const RemoteCommandResult r =
            Remote::runCommand(hostNamed("no-such-host.invalid"), "true", 20, home.sshConfigPath());
        EXPECT_EQ(r.exitCode, 255) << describe(r);
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(tw::text::contains(r.displayText(), "no-such-host.invalid")) << r.displayText();
    });
}

// The Windows wrapping, seen from the server side: sshd hands the forced
// command the line it received, and that line decodes back to the command.
TEST(RemoteCommandSshd, WindowsHostGetsOneEncodedPowerShellArgument)
{
    // The forced command prints the line sshd received. It must equal r.command, the wrapped line,
    // and decode back to the original command.
    SshdHost fixture(tw::test::SshdOptions{.forceCommand = "printf '%s' \"$SSH_ORIGINAL_COMMAND\""});
    fixture.host.isWindowsHint = true;
    const std::string command = "Write-Output '中文 🚀 \"quoted\" $env:USERNAME'";
    const RemoteCommandResult r = Remote::runCommand(fixture.host, command, 20, fixture.config);
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_TRUE(tw::text::startsWith(r.command, powerShellPrefix)) << r.command;
    EXPECT_EQ(r.stdout, r.command);
    EXPECT_EQ(decodePowerShellLine(r.stdout), command);
}

TEST(RemoteCommandSshd, PosixHostGetsTheCommandUnchanged)
{
    // The same echo shows a POSIX command arrives byte for byte, with $HOME and the quotes
    // unexpanded.
    SshdHost fixture(tw::test::SshdOptions{.forceCommand = "printf '%s' \"$SSH_ORIGINAL_COMMAND\""});
    const std::string command = "echo '中文' | wc -c; ls \"$HOME\"";
    const RemoteCommandResult r = Remote::runCommand(fixture.host, command, 20, fixture.config);
    EXPECT_EQ(r.command, command);
    EXPECT_EQ(r.stdout, command) << describe(r);
}

// --- metrics end to end ------------------------------------------------------------------

TEST(RemoteMetricsSshd, PosixScriptEndToEnd)
{
    SshdHost fixture;
    // This runs the real POSIX metrics script on the test machine; every basic figure must be
    // present and consistent, and no GPU name is expected here.
    const tw::RemoteSystemMetrics m = Remote::fetchSystemMetrics(fixture.host, 20, fixture.config);
    ASSERT_FALSE(m.errorMessage.has_value()) << *m.errorMessage;
    ASSERT_TRUE(m.cpuPercent && m.memTotalGB && m.memUsedGB && m.diskTotalGB && m.diskFreeGB && m.uptimeText);
    EXPECT_GE(*m.cpuPercent, 0.0);
    EXPECT_LE(*m.cpuPercent, 100.0);
    EXPECT_GT(*m.memTotalGB, 0.0);
    EXPECT_LE(*m.memUsedGB, *m.memTotalGB + 0.1);
    EXPECT_GT(*m.diskTotalGB, 0.0);
    EXPECT_LE(*m.diskFreeGB, *m.diskTotalGB);
    EXPECT_TRUE(tw::test::isDaysHoursMinutes(*m.uptimeText)) << *m.uptimeText;
    EXPECT_FALSE(m.gpuName.has_value());
}

// The server side checks that the Windows script arrived intact, then answers
// the way Windows PowerShell does (CR LF).
TEST(RemoteMetricsSshd, WindowsScriptArrivesEncodedAndReplyIsParsed)
{
    tw::test::TempDir scratch("tw-win-metrics");
    const std::string expected = *Remote::powerShellCommandLine(Remote::windowsMetricsScript());
    scratch.write("expected", expected);
    scratch.write("reply", "TW_CPU=7.3\r\nTW_MEM_TOTAL=31.9\r\nTW_MEM_USED=12.4\r\nTW_UPTIME=3d 4h 12m\r\nTW_GPU_NAME=\r\n");
    // sshd answers only if the received line equals the expected encoded line, and exits 9
    // otherwise. The reply uses CR LF, and an empty TW_GPU_NAME must leave gpuName unset.
    const std::string force = "if [ \"$SSH_ORIGINAL_COMMAND\" = \"$(cat " + scratch.file("expected") + ")\" ]; then cat "
        + scratch.file("reply") + "; else echo 'unexpected command' >&2; exit 9; fi";
    SshdHost fixture(tw::test::SshdOptions{.forceCommand = force});
    fixture.host.isWindowsHint = true;
    const tw::RemoteSystemMetrics m = Remote::fetchSystemMetrics(fixture.host, 20, fixture.config);
    ASSERT_FALSE(m.errorMessage.has_value()) << *m.errorMessage;
    EXPECT_EQ(m.cpuPercent, 7.3);
    EXPECT_EQ(m.memTotalGB, 31.9);
    EXPECT_EQ(m.uptimeText, "3d 4h 12m");
    EXPECT_FALSE(m.gpuName.has_value());
}

// A host that floods the reply or sends figures out of range: the fetch
// reads the first metricsReplyByteLimit bytes and drains the rest, and the
// record holds only figures in range and texts a label can show.
TEST(RemoteMetricsSshd, HostileRepliesStaySmallAndInRange)
{
    using Check = std::function<void(const tw::RemoteSystemMetrics&)>;
    struct Case {
        const char* name;
        std::string script;
        Check check;
    };
    // 16 MiB of line feeds, used to push the reply past what a fetch reads.
    const std::string lineFeeds = "head -c 16777216 /dev/zero | tr '\\0' '\\n'\n";
    const Case cases[] = {
        {"a reply, then 16 MiB of line feeds and of distinct keys",
         "printf 'TW_CPU=12.5\\nTW_UPTIME=1d 2h 3m\\n'\n" + lineFeeds +
             "awk 'BEGIN { for (i = 0; i < 1300000; i++) printf \"TW_%d=1\\n\", i }'\n",
         [](const auto& m) {
             EXPECT_FALSE(m.errorMessage.has_value()) << *m.errorMessage;
             EXPECT_EQ(m.cpuPercent, 12.5);
             EXPECT_EQ(m.uptimeText, "1d 2h 3m");
         }},
        {"figures out of range and a GPU name of 16 MiB",
         "printf 'TW_CPU=-50\\nTW_GPU_UTIL=1e300\\nTW_DISK_TOTAL=1e308\\nTW_DISK_FREE=-1e308\\n'\n"
         "printf 'TW_MEM_TOTAL=16\\nTW_MEM_USED=4\\nTW_GPU_NAME='\n"
         "head -c 16777216 /dev/zero | tr '\\0' g\n",
         [](const auto& m) {
             EXPECT_FALSE(m.errorMessage.has_value()) << *m.errorMessage;
             EXPECT_FALSE(m.cpuPercent.has_value());
             EXPECT_FALSE(m.gpuUtilPercent.has_value());
             EXPECT_FALSE(m.diskTotalGB.has_value());
             EXPECT_FALSE(m.diskFreeGB.has_value());
             EXPECT_FALSE(m.diskUsedPercent().has_value());
             // 4 used of 16 total gives 25 percent; the disk percentage has no figures left to
             // work from.
             EXPECT_EQ(m.memUsedPercent(), 25.0);
             EXPECT_EQ(m.gpuName, std::string(Remote::metricsTextCharacterLimit, 'g'));
         }},
        {"a reply past what a fetch reads", lineFeeds + "echo TW_CPU=5\n",
         [](const auto& m) { EXPECT_EQ(m.errorMessage, "远程输出无法解析"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::TempDir scratch("tw-hostile-metrics");
        ASSERT_TRUE(scratch.write("reply", "#!/bin/sh\n" + c.script, 0755));
        SshdHost fixture(tw::test::SshdOptions{.forceCommand = scratch.file("reply")});
        // The 120 s time-out leaves room to drain 16 MiB or more.
        c.check(Remote::fetchSystemMetrics(fixture.host, 120, fixture.config));
    }
}

TEST(RemoteMetricsSsh, UnknownAliasGivesSshsLastErrorLine)
{
    tw::test::NetNamespace::run([](tw::test::NetNamespace&) {
        tw::test::TempHome home;
        home.write(".ssh/config", "");
        const tw::RemoteSystemMetrics m =
            Remote::fetchSystemMetrics(hostNamed("no-such-host.invalid"), 20, home.sshConfigPath());
        ASSERT_TRUE(m.errorMessage.has_value());
        EXPECT_TRUE(tw::text::contains(*m.errorMessage, "no-such-host.invalid")) << *m.errorMessage;
        // The error is one line of ssh's stderr, not the whole text.
        EXPECT_FALSE(tw::text::contains(*m.errorMessage, "\n"));
        EXPECT_FALSE(m.cpuPercent.has_value());
    });
}

TEST(RemoteMetricsSshd, SilentTimeOut)
{
    SshdHost fixture(tw::test::SshdOptions{.forceCommand = "sleep 30"});
    const auto start = std::chrono::steady_clock::now();
    const tw::RemoteSystemMetrics m = Remote::fetchSystemMetrics(fixture.host, 1, fixture.config);
    EXPECT_LT(secondsSince(start), 8.0);
    // A host that sends nothing before the time-out gets this fixed message.
    EXPECT_EQ(m.errorMessage, "指标抓取超时");
}

// --- host keys ---------------------------------------------------------------------------

// A loopback sshd that the user's own ssh has never confirmed: the user's
// known-hosts file is the temporary home's ~/.ssh/known_hosts.
struct NewHost {
    tw::test::TempHome home;
    tw::test::SshdFixture sshd;
    tw::test::TempDir scratch;
    std::string userFile = home.file(".ssh/known_hosts");
    std::string ownFile = tw::KnownHostsLookup::ownFilePath();
    SSHHostConfig host = hostNamed("fixture");

    // The user's config points this host at userFile, which starts absent.
    NewHost() { home.write(".ssh/config", tw::test::userConfigBlock(sshd, "fixture", userFile)); }
};

TEST(RemoteCommandHostKeys, NewHostKeyLandsInTheProgramsOwnFileOnly)
{
    NewHost fixture;
    const RemoteCommandResult r = Remote::runCommand(fixture.host, "true", 20, fixture.home.sshConfigPath());
    EXPECT_TRUE(r.succeeded()) << describe(r);
    // With accept-new, the first connection records the host key only in the program's own file,
    // with mode 0600, and the user's file is never created.
    const std::string own = tw::test::readFile(fixture.ownFile).value_or("");
    EXPECT_TRUE(tw::text::contains(own, tw::test::knownHostsLine(fixture.sshd, fixture.sshd.hostPublicKey()))) << own;
    EXPECT_EQ(tw::test::fileMode(fixture.ownFile), 0600);
    EXPECT_FALSE(tw::test::pathExists(fixture.userFile));

    // The metrics poll trusts the key now and records nothing more.
    const tw::RemoteSystemMetrics m = Remote::fetchSystemMetrics(fixture.host, 20, fixture.home.sshConfigPath());
    EXPECT_FALSE(m.errorMessage.has_value()) << *m.errorMessage;
    EXPECT_EQ(tw::test::readFile(fixture.ownFile), own);
    EXPECT_FALSE(tw::test::pathExists(fixture.userFile));
}

TEST(RemoteCommandHostKeys, ContradictingKeyInTheUsersFileFailsWithSshsWarningAndNothingIsWritten)
{
    NewHost fixture;
    // The user's file lists a different key for this host; ssh must refuse, and neither
    // known-hosts file may change.
    ASSERT_TRUE(tw::test::writeFile(
        fixture.userFile, tw::test::knownHostsLine(fixture.sshd, tw::test::strangerPublicKey(fixture.scratch)) + "\n"));
    const tw::test::FileState before = tw::test::FileState::of(fixture.userFile);

    const RemoteCommandResult r = Remote::runCommand(fixture.host, "true", 20, fixture.home.sshConfigPath());
    EXPECT_EQ(r.exitCode, 255) << describe(r);
    EXPECT_TRUE(tw::text::contains(r.stderr, "REMOTE HOST IDENTIFICATION HAS CHANGED")) << describe(r);
    EXPECT_TRUE(tw::text::endsWith(tw::text::trim(r.stderr), "Host key verification failed.")) << describe(r);
    const tw::RemoteSystemMetrics m = Remote::fetchSystemMetrics(fixture.host, 20, fixture.home.sshConfigPath());
    // The metrics error is ssh's last stderr line.
    EXPECT_EQ(m.errorMessage, "Host key verification failed.");

    EXPECT_EQ(tw::test::FileState::of(fixture.userFile), before);
    // The program's own file holds nothing after the refusal.
    EXPECT_EQ(tw::test::readFile(fixture.ownFile), "");
}

// The program met the host first and kept its key; then the user's own ssh
// met a different key there and the user confirmed it. From then on the
// user's file judges the host: the key the program kept no longer lets it in.
TEST(RemoteCommandHostKeys, AKeyTheProgramKeptDoesNotOutvoteOneTheUserConfirmedSince)
{
    NewHost fixture;
    ASSERT_TRUE(Remote::runCommand(fixture.host, "true", 20, fixture.home.sshConfigPath()).succeeded());
    const tw::test::FileState ownBefore = tw::test::FileState::of(fixture.ownFile);
    ASSERT_TRUE(tw::text::contains(ownBefore.content.value_or(""), tw::test::keyBlob(fixture.sshd.hostPublicKey())));
    ASSERT_TRUE(tw::test::writeFile(
        fixture.userFile, tw::test::knownHostsLine(fixture.sshd, tw::test::strangerPublicKey(fixture.scratch)) + "\n"));
    const tw::test::FileState userBefore = tw::test::FileState::of(fixture.userFile);

    // The own file still holds the earlier key, yet the run fails with ssh's warning; both files
    // stay byte for byte as before.
    const RemoteCommandResult r = Remote::runCommand(fixture.host, "true", 20, fixture.home.sshConfigPath());
    EXPECT_EQ(r.exitCode, 255) << describe(r);
    EXPECT_TRUE(tw::text::contains(r.stderr, "REMOTE HOST IDENTIFICATION HAS CHANGED")) << describe(r);
    const tw::RemoteSystemMetrics m = Remote::fetchSystemMetrics(fixture.host, 20, fixture.home.sshConfigPath());
    EXPECT_EQ(m.errorMessage, "Host key verification failed.");

    EXPECT_EQ(tw::test::FileState::of(fixture.userFile), userBefore);
    EXPECT_EQ(tw::test::FileState::of(fixture.ownFile), ownBefore);
}

// The hop to a jump host, which ssh starts from the configuration file alone,
// leaves the user's file as it was too.
TEST(RemoteCommandHostKeys, AJumpHostLeavesTheUsersKnownHostsAsTheyWere)
{
    tw::test::TempHome home;
    tw::test::JumpedHost hosts;
    const std::string userFile = home.file(".ssh/known_hosts");
    ASSERT_TRUE(hosts.write(home.sshConfigPath(), userFile));
    const tw::test::FileState before = tw::test::FileState::of(userFile);

    // hosts.write sets up a config that reaches "target" through a jump host, with userFile as the
    // user's known-hosts file.
    const RemoteCommandResult r = Remote::runCommand(hostNamed("target"), "true", 20, home.sshConfigPath());
    EXPECT_TRUE(r.succeeded()) << describe(r);
    const tw::RemoteSystemMetrics m = Remote::fetchSystemMetrics(hostNamed("target"), 20, home.sshConfigPath());
    EXPECT_FALSE(m.errorMessage.has_value()) << *m.errorMessage;
    EXPECT_EQ(tw::test::FileState::of(userFile), before);
}

// Asking ssh for the host's known-hosts files reads the configuration first;
// a file ssh refuses fails the run with ssh's own words, as the run itself would.
TEST(RemoteCommandHostKeys, ConfigurationSshRefusesIsReportedBySsh)
{
    tw::test::TempHome home;
    // An unknown option makes ssh reject the whole file.
    home.write(".ssh/config", "Host nas\n    NoSuchOption yes\n");
    const RemoteCommandResult r = Remote::runCommand(hostNamed("nas"), "true", 20, home.sshConfigPath());
    EXPECT_EQ(r.exitCode, 255) << describe(r);
    EXPECT_EQ(r.stdout, "");
    EXPECT_TRUE(tw::text::contains(r.stderr, "Bad configuration option")) << describe(r);
    EXPECT_FALSE(r.succeeded());
    const tw::RemoteSystemMetrics m = Remote::fetchSystemMetrics(hostNamed("nas"), 20, home.sshConfigPath());
    // For metrics, the check is on the lowercase "bad configuration option".
    EXPECT_TRUE(m.errorMessage && tw::text::contains(*m.errorMessage, "bad configuration option")) << *m.errorMessage;
}
