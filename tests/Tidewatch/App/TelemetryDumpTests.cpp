/*
 * Runs the built program as a separate process in its --dump-json mode and checks the JSON report
 * it prints: the key order, the timestamp format, and one probe per host in the order of the
 * configuration file. Probes are checked against a live test sshd, a refused loopback port, a
 * server that accepts and never speaks, and an address inside a test network namespace.
 * chooseLaunchMode is tested directly on whole argument lists. Further tests cover an unreadable
 * configuration, the open-file soft limit, several ssh login checks running at once, the tailscale
 * tool under /usr/local/bin, and ssh children ending on SIGTERM and SIGINT. Tests that need root,
 * mount namespaces or ownership changes either skip or take another route when these are not
 * permitted.
 */
#include "App/LaunchMode.h"

#include "support/FakeTailscale.h"
#include "support/LoopbackServer.h"
#include "support/NetNamespace.h"
#include "support/ProcessTable.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <regex>

using namespace tw;
using namespace tw::test;
using Json = nlohmann::json;

namespace {

// The build supplies the program's path through TIDEWATCH_EXECUTABLE.
const std::string executable = TIDEWATCH_EXECUTABLE;

// Runs the built program as a user would, with HOME pointing at the temporary home.
CommandResult runDump(const std::vector<std::string>& extraArguments = {})
{
    // argv[0] is the program itself, and the extra arguments follow it unchanged.
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    CommandOptions options;
    options.timeoutSeconds = 60;
    // No display at all: the dump must not need one.
    options.extraEnvironment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    return runCommand(argv, options);
}

// Recursively checks that each object's keys come in ascending byte order, descending into object
// values and array elements. An empty previous marks the first key, which is not compared.
bool keysSorted(const Json& value)
{
    if (value.is_object()) {
        std::string previous;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!previous.empty() && it.key() < previous)
                return false;
            previous = it.key();
            if (!keysSorted(it.value()))
                return false;
        }
    } else if (value.is_array()) {
        for (const Json& element : value)
            if (!keysSorted(element))
                return false;
    }
    return true;
}

// The raw text keeps its own key order, which nlohmann's parse would hide.
bool textKeysSortedAtTopLevel(const std::string& text)
{
    // Matches only keys at the start of a line indented by exactly two spaces, which are the
    // top-level members of a two-space pretty print. Deeper members have more indent and do not
    // match. For example, "\n  \"hosts\": " yields hosts.
    std::regex topKey("\n  \"([A-Za-z]+)\": ");
    std::string previous;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), topKey); it != std::sregex_iterator(); ++it) {
        const std::string key = (*it)[1];
        if (key < previous)
            return false;
        previous = key;
    }
    // Returns false when no key matched at all, so output that is not indented this way fails
    // instead of passing with nothing checked.
    return !previous.empty();
}

// Its ASSERTs return only from this helper, and the caller goes on. report is filled only when the
// parse succeeds.
void expectWellFormedReport(const CommandResult& result, Json& report)
{
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.standardError, "");
    ASSERT_FALSE(result.standardOutput.empty());
    EXPECT_EQ(result.standardOutput.back(), '\n');
    // The last character is a newline and the one before is not, so the output ends with exactly
    // one newline.
    EXPECT_NE(result.standardOutput[result.standardOutput.size() - 2], '\n');
    ASSERT_NO_THROW(report = Json::parse(result.standardOutput)) << result.standardOutput;
    EXPECT_TRUE(keysSorted(report));
    EXPECT_TRUE(textKeysSortedAtTopLevel(result.standardOutput));
    // UTC to the second with a literal Z and no fractional part.
    const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    EXPECT_TRUE(std::regex_match(report["generatedAt"].get<std::string>(), iso));
    EXPECT_TRUE(std::regex_match(report["tailscale"]["fetchedAt"].get<std::string>(), iso));
    ASSERT_TRUE(report["hosts"].is_array());
    ASSERT_TRUE(report["probes"].is_array());
    // probes run parallel to hosts: the probe at each index belongs to the host at that index.
    ASSERT_EQ(report["probes"].size(), report["hosts"].size());
    for (std::size_t i = 0; i < report["hosts"].size(); ++i) {
        EXPECT_EQ(report["probes"][i]["hostID"], report["hosts"][i]["id"]);
        EXPECT_TRUE(std::regex_match(report["probes"][i]["lastCheckedAt"].get<std::string>(), iso));
    }
    // HOME is the temporary home here, so the reported path lies inside it.
    EXPECT_EQ(report["sshConfigPath"], std::string(getenv("HOME")) + "/.ssh/config");
    // Forward slashes come escaped in the text itself.
    EXPECT_NE(result.standardOutput.find("\\/.ssh\\/config"), std::string::npos);
}

} // namespace

TEST(LaunchModeTest, ChoosesFromTheWholeCommandLine)
{
    using Kind = LaunchMode::Kind;
    struct Case {
        std::vector<std::string> arguments;
        LaunchMode expected;
    };
    // The cases show the rules. --dump-json anywhere wins, even when it follows
    // --render-snapshots. --render-snapshots without a following argument falls back to the
    // application. When the flag repeats, its first folder wins. The first element is scanned like
    // any other argument. --dump-json=1 is not the flag, and unknown arguments leave the
    // application mode.
    const Case cases[] = {
        {{"tidewatch", "--render-snapshots", "/tmp/out", "--dump-json"}, {Kind::telemetryDump, ""}},
        {{"tidewatch", "--render-snapshots"}, {Kind::application, ""}},
        {{"tidewatch", "--render-snapshots", "/a", "--render-snapshots", "/b"}, {Kind::renderSnapshots, "/a"}},
        {{"tidewatch", "--render-snapshots", "--dump-json"}, {Kind::telemetryDump, ""}},
        {{"tidewatch"}, {Kind::application, ""}},
        {{"tidewatch", "-psn_0_1234"}, {Kind::application, ""}},
        {{"--dump-json"}, {Kind::telemetryDump, ""}},
        {{"tidewatch", "--dump-json=1"}, {Kind::application, ""}},
    };
    for (const Case& c : cases) {
        const LaunchMode mode = chooseLaunchMode(c.arguments);
        // The argument count is printed on failure to tell the cases apart.
        EXPECT_EQ(mode, c.expected) << c.arguments.size();
    }
}

TEST(TelemetryDumpTest, WithoutConfigurationReportsEmptyLists)
{
    // An empty home: no configuration and no public key.
    TempHome home;
    Json report;
    expectWellFormedReport(runDump({"--dump-json"}), report);
    EXPECT_TRUE(report["hosts"].empty());
    EXPECT_TRUE(report["probes"].empty());
    // Without a key file, macPublicKey is left out rather than written as null.
    EXPECT_FALSE(report.contains("macPublicKey"));
    EXPECT_EQ(report["tailscale"]["backendState"], "NotInstalled");
    EXPECT_EQ(report["tailscale"]["cliInstalled"], false);
    EXPECT_EQ(report["network"]["available"], false);
}

// A configuration that is there but cannot be read is no empty one: the
// report has no hosts, as for a missing file, and one English line on
// standard error names the path and why. A FIFO is never waited on.
TEST(TelemetryDumpTest, AConfigurationThatCannotBeReadIsTold)
{
    struct Case {
        const char* name;
        std::function<bool(const TempHome&)> setUp; // false: cannot be set up here
        const char* reason;
    };
    const Case cases[] = {
        {"a folder", [](const TempHome& home) { return makeDirectories(home.sshConfigPath()); }, "Is a directory"},
        {"a FIFO", [](const TempHome& home) { return ::mkfifo(home.sshConfigPath().c_str(), 0600) == 0; },
         "not a regular file"},
        {"without read permission",
         [](const TempHome& home) {
             // Mode 0000 denies the owner reading, unless the reader is root (handled below).
             return writeFile(home.sshConfigPath(), "Host box\n", 0000);
         },
         "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, so one setup does not leak into the next.
        TempHome home;
        ASSERT_TRUE(c.setUp(home));
        std::vector<std::string> argv{executable, "--dump-json"};
        // Root reads whatever the mode: the dump then runs as nobody, in a home of its own.
        if (::geteuid() == 0) {
            // The whole home goes to uid 65534, so the dropped-privilege run can still reach HOME.
            // setpriv then starts the program as that user with no extra groups.
            ASSERT_TRUE(runCommand({"chown", "-R", "65534:65534", home.path()}).succeeded());
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        CommandOptions options;
        options.timeoutSeconds = 60;
        options.extraEnvironment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
        const CommandResult result = runCommand(argv, options);
        // Exit status 0: an unreadable configuration does not fail the dump.
        ASSERT_EQ(result.exitCode, 0) << result.describe();
        // Exactly one line: the path, a colon, the reason from the table and a newline.
        EXPECT_EQ(result.standardError,
                  "Cannot read the SSH configuration " + home.sshConfigPath() + ": " + c.reason + "\n");
        Json report;
        ASSERT_NO_THROW(report = Json::parse(result.standardOutput)) << result.standardOutput;
        EXPECT_TRUE(report["hosts"].empty());
        EXPECT_TRUE(report["probes"].empty());
    }
}

TEST(TelemetryDumpTest, DumpWinsOverTheSnapshotFlag)
{
    TempHome home;
    Json report;
    // The dump flag comes after the snapshot flag and its folder.
    expectWellFormedReport(runDump({"--render-snapshots", home.file("out"), "--dump-json"}), report);
    // The snapshot folder is never created, so no rendering took place.
    EXPECT_FALSE(test::pathExists(home.file("out")));
}

TEST(TelemetryDumpTest, ProbesEveryHostInFileOrder)
{
    TempHome home;
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    const int refused = freeLoopbackPort(); // nothing listens there
    // The file also has a comment, blank lines and a Match block. Only the two Host blocks become
    // hosts, as the size check shows.
    std::string config = "# my hosts\n\n" + sshd.clientConfigBlock("lab") + "\n\n" +
                         "Host closed\n    HostName 127.0.0.1\n    Port " + std::to_string(refused) + "\n\n" +
                         "Match host never\n    User nobody\n";
    ASSERT_TRUE(writeFile(home.file(".ssh/config"), config));
    // The key file's line is reported without its trailing newline.
    ASSERT_TRUE(writeFile(home.file(".ssh/id_ed25519.pub"), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample me@box\n"));

    Json report;
    expectWellFormedReport(runDump({"--dump-json"}), report);
    ASSERT_EQ(report["hosts"].size(), 2u);
    EXPECT_EQ(report["hosts"][0]["aliases"][0], "lab");
    EXPECT_EQ(report["hosts"][1]["aliases"][0], "closed");
    EXPECT_EQ(report["macPublicKey"], "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample me@box");

    const Json& lab = report["probes"][0];
    EXPECT_EQ(lab["alias"], "lab");
    // On failure, the whole probe is printed with two-space indentation.
    EXPECT_EQ(lab["health"], "connected") << lab.dump(2);
    EXPECT_EQ(lab["authVerified"], true);
    EXPECT_EQ(lab["sshBanner"].get<std::string>().rfind("SSH-2.0-OpenSSH", 0), 0u);
    EXPECT_TRUE(lab.contains("remoteSystemSummary"));
    // Four stages in fixed order. Indexes 2 and 3 are tcp and auth.
    ASSERT_EQ(lab["stages"].size(), 4u);
    const char* ids[] = {"tailscale", "route", "tcp", "auth"};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(lab["stages"][i]["id"], ids[i]);
    EXPECT_EQ(lab["stages"][2]["status"], "passed");
    EXPECT_EQ(lab["stages"][3]["status"], "passed");
    // A single dump run takes one sample per probe.
    EXPECT_EQ(lab["samples"].size(), 1u);

    const Json& closed = report["probes"][1];
    EXPECT_EQ(closed["health"], "portRefused");
    EXPECT_EQ(closed["authVerified"], false);
    // With no connection, sshBanner is left out rather than written as null.
    EXPECT_FALSE(closed.contains("sshBanner"));
}

// The soft descriptor limit of a running process, from its limits file.
std::optional<std::string> softDescriptorLimit(pid_t pid, std::string* hard)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0)
            continue;
        std::istringstream fields(line.substr(14));
        std::string soft;
        fields >> soft >> *hard;
        return soft;
    }
    return std::nullopt;
}

TEST(TelemetryDumpTest, HostsThatStallAreProbedTogetherWithinTheBoundsInFileOrder)
{
    TempHome home;
    // Accepts and never speaks: every login check waits out ssh's connect time-out.
    TcpTestServer silent(TcpTestServer::silent());
    ASSERT_TRUE(silent.listening()) << silent.error();
    // Forty identical hosts on the one silent port, named stall0 to stall39 so their order can be
    // checked.
    constexpr int hostCount = 40;
    std::string config;
    for (int i = 0; i < hostCount; ++i)
        config += "Host stall" + std::to_string(i) + "\n    HostName 127.0.0.1\n    Port " + std::to_string(silent.port())
                  + "\n    ConnectTimeout 3\n    UserKnownHostsFile /dev/null\n\n";
    ASSERT_TRUE(writeFile(home.file(".ssh/config"), config));

    // Started with a low soft limit under a higher hard one: the dump raises it.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit lowered = own;
    // The soft limit is lowered to 256, or to the hard limit if that is lower, only while the
    // child is launched. The child inherits it, and the test process gets its own back on the next
    // line.
    lowered.rlim_cur = std::min<rlim_t>(own.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    BackgroundCommand dump({executable, "--dump-json"},
                           CommandOptions{.extraEnvironment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}});
    ::setrlimit(RLIMIT_NOFILE, &own);
    ASSERT_TRUE(dump.launched()) << dump.launchError();

    std::size_t mostChecks = 0;
    std::optional<std::string> soft;
    std::string hard;
    // Polls every 50 ms for up to 600 s. Each poll keeps the latest readable limits and counts
    // live, non-zombie ssh descendants, keeping the highest count seen, until the dump exits.
    ASSERT_TRUE(waitUntil(
        [&] {
            // The last reading while it runs: the very first may come before main().
            if (auto reading = softDescriptorLimit(dump.pid(), &hard))
                soft = reading;
            std::size_t checks = 0;
            for (const ProcessInfo& process : descendantsOf(dump.pid()))
                if (process.name == "ssh" && !process.isZombie())
                    ++checks;
            mostChecks = std::max(mostChecks, checks);
            return dump.hasExited();
        },
        std::chrono::seconds(600), std::chrono::milliseconds(50)));
    ASSERT_EQ(dump.exitCode(), 0) << dump.standardError();
    ASSERT_TRUE(soft);
    // Soft equal to hard shows the dump raised its soft limit all the way.
    EXPECT_EQ(*soft, hard);
    // Several checks at once, never more than the bound.
    EXPECT_GE(mostChecks, 2u);
    EXPECT_LE(mostChecks, 100u);

    const Json report = Json::parse(dump.standardOutput());
    ASSERT_EQ(report["probes"].size(), static_cast<std::size_t>(hostCount));
    for (int i = 0; i < hostCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report["hosts"][i]["aliases"][0], "stall" + std::to_string(i));
        EXPECT_EQ(report["probes"][i]["alias"], "stall" + std::to_string(i));
        // The TCP connection succeeded but no banner ever came, so the login stays unconfirmed.
        EXPECT_EQ(report["probes"][i]["health"], "tcpReadyAuthPending");
    }
}

TEST(TelemetryDumpTest, UnreachableHostInsideATestNetwork)
{
    // Runs inside a test network namespace. The host points at the namespace's silentAddress, so
    // the probe must be reported unreachable with a failed sample.
    NetNamespace::run([](NetNamespace& ns) {
        TempHome home;
        const std::string silent = ns.silentAddress();
        ASSERT_TRUE(writeFile(home.file(".ssh/config"), "Host dark\n    HostName " + silent + "\n    Port 22\n"));
        Json report;
        expectWellFormedReport(runDump({"--dump-json"}), report);
        ASSERT_EQ(report["probes"].size(), 1u);
        EXPECT_EQ(report["probes"][0]["health"], "unreachable");
        EXPECT_EQ(report["probes"][0]["samples"][0]["success"], false);
    });
}

TEST(TelemetryDumpTest, FindsTheTailscaleToolWhereTheLookupLooks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount the stand-in tool over /usr/local/bin";
    TempHome home;
    FakeTailscale tool;
    tool.on("status", {R"({"BackendState":"Running","Self":{"ID":"self","HostName":"me","DNSName":"me.tail.ts.net.",)"
                       R"("OS":"linux","TailscaleIPs":["100.64.0.1"],"Online":true},"MagicDNSSuffix":"tail.ts.net",)"
                       R"("Peer":{}})"});
    tool.on("netcheck", {R"({"UDP":true,"IPv4":true,"IPv6":false,"PreferredDERP":2,"RegionLatency":{"2":12000000}})"});
    // A private mount namespace: the stand-in appears at /usr/local/bin only for this one run.
    const CommandResult result =
        runCommand({"unshare", "-m", "/bin/sh", "-c", "mount --bind \"$1\" /usr/local/bin && exec \"$2\" --dump-json",
                    "sh", tool.directory(), executable});
    // Skips only when the failure mentions mount. Any other failure goes on to
    // expectWellFormedReport and fails there.
    if (result.exitCode != 0 && result.standardError.find("mount") != std::string::npos)
        GTEST_SKIP() << "mount namespaces are refused here: " << result.standardError;
    Json report;
    expectWellFormedReport(result, report);
    EXPECT_EQ(report["tailscale"]["cliInstalled"], true);
    EXPECT_EQ(report["tailscale"]["backendState"], "Running");
    EXPECT_EQ(report["tailscale"]["magicDNSSuffix"], "tail.ts.net");
    EXPECT_EQ(report["network"]["available"], true);
    const auto calls = tool.invocations();
    // Exactly two calls, in this order and with these arguments.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"status", "--json"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"netcheck", "--format=json"}));
}

// The login check's ssh runs in a process group of its own; ending the dump
// must end it too instead of leaving it to the init process.
TEST(TelemetryDumpTest, TerminationSignalsEndTheRunningChildren)
{
    // Each signal gets its own home, server and dump run.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempHome home;
        // Accepts and never speaks: ssh waits for the banner for the whole connect time-out.
        TcpTestServer silent(TcpTestServer::silent());
        ASSERT_TRUE(silent.listening()) << silent.error();
        // ConnectTimeout 120 keeps ssh alive long enough to be found and then signalled.
        ASSERT_TRUE(writeFile(home.file(".ssh/config"), "Host quiet\n    HostName 127.0.0.1\n    Port " +
                                                            std::to_string(silent.port()) +
                                                            "\n    ConnectTimeout 120\n    UserKnownHostsFile /dev/null\n"));

        BackgroundCommand dump({executable, "--dump-json"},
                               CommandOptions{.extraEnvironment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}});
        ASSERT_TRUE(dump.launched()) << dump.launchError();
        std::optional<ProcessInfo> ssh;
        ASSERT_TRUE(waitUntil(
            [&] {
                // Keeps the last live ssh found among the dump's descendants.
                for (const ProcessInfo& process : descendantsOf(dump.pid()))
                    if (process.name == "ssh" && !process.isZombie())
                        ssh = process;
                return ssh.has_value();
            },
            std::chrono::seconds(120)))
            << dump.standardError();
        // A group id equal to the pid makes ssh a group leader, so its pid also names the group
        // checked below.
        ASSERT_EQ(ssh->group, ssh->pid) << "the check's ssh leads a group of its own";

        ASSERT_EQ(::kill(dump.pid(), signal), 0);
        ASSERT_TRUE(dump.waitForExit(60));
        // The dump ends by the same signal rather than exiting with a status.
        EXPECT_EQ(dump.terminationSignal(), signal) << dump.standardError();
        // Nothing is printed: no partial report.
        EXPECT_EQ(dump.standardOutput(), "");
        // Failure guard only: a left-over ssh would wait out its 120 s connect time-out.
        EXPECT_TRUE(waitUntil([&] { return liveMembersOfGroup(ssh->pid).empty(); }, std::chrono::seconds(60)));
        // Kills whatever is left, so a failed run does not leave ssh waiting out its time-out.
        for (const ProcessInfo& left : liveMembersOfGroup(ssh->pid))
            ::kill(left.pid, SIGKILL);
    }
}
