// The shared fixtures themselves: if these fail, every test built on them is
// meaningless.

#include "support/FakeTailscale.h"
#include "support/LoopbackServer.h"
#include "support/NetNamespace.h"
#include "support/ProcessTable.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <thread>

using namespace tw::test;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

TEST(TempHome, PointsHomeAndXdgAtItselfAndRestoresThem)
{
    // The values are snapshotted before the fixture exists, so the checks after the inner scope
    // prove they were restored exactly, including staying unset when they were unset before.
    const auto oldHome = env("HOME");
    const auto oldConfig = env("XDG_CONFIG_HOME");
    // The path is kept outside the block so the directory's removal can still be checked after the
    // TempHome destructor has run.
    std::string path;
    {
        TempHome home;
        path = home.path();
        EXPECT_EQ(env("HOME"), path);
        EXPECT_EQ(env("XDG_CONFIG_HOME"), path + "/.config");
        EXPECT_EQ(env("XDG_DATA_HOME"), path + "/.local/share");
        EXPECT_EQ(env("XDG_CACHE_HOME"), path + "/.cache");
        // Modes are compared as permission bits; 0700 is owner-only access to the .ssh directory.
        EXPECT_EQ(fileMode(home.sshDir()), 0700);
        EXPECT_EQ(home.sshConfigPath(), path + "/.ssh/config");

        ASSERT_TRUE(home.write(".ssh/config", "Host a\n"));
        EXPECT_EQ(home.read(".ssh/config"), "Host a\n");
        // A write with no mode argument yields 0600, while the next write shows that missing
        // parent directories ("deep/er") are created and an explicit mode is applied.
        EXPECT_EQ(fileMode(home.file(".ssh/config")), 0600);
        ASSERT_TRUE(home.write("deep/er/x.sh", "#!/bin/sh\n", 0755));
        EXPECT_EQ(fileMode(home.file("deep/er/x.sh")), 0755);
        // A missing file reads as an empty optional rather than an empty string, so callers can
        // tell absence from an empty file.
        EXPECT_FALSE(home.read("missing").has_value());
    }
    // The block has closed and the destructor has run, so each variable must match its snapshot
    // and the temporary directory must be gone.
    EXPECT_EQ(env("HOME"), oldHome);
    EXPECT_EQ(env("XDG_CONFIG_HOME"), oldConfig);
    EXPECT_FALSE(pathExists(path)) << "the temporary home outlived its test";
}

TEST(TestCommand, CapturesOutputsExitAndStdinAndKillsAtTimeout)
{
    // The script copies stdin to stdout with cat, writes one line to stderr, then exits 3, so a
    // single run checks input, both outputs and a non-zero exit code.
    const auto echo = runCommand({"sh", "-c", "cat; echo err >&2; exit 3"}, {.standardInput = "in\n"});
    EXPECT_TRUE(echo.launched) << echo.describe();
    EXPECT_EQ(echo.exitCode, 3);
    EXPECT_EQ(echo.standardOutput, "in\n");
    EXPECT_EQ(echo.standardError, "err\n");

    CommandOptions slow;
    slow.timeoutSeconds = 0.3;
    // "sleep 30 & wait" keeps the shell blocked on its background child, so only the 0.3-second
    // timeout can end it; SIGKILL as the termination signal shows the timeout kills outright.
    const auto hung = runCommand({"sh", "-c", "sleep 30 & wait"}, slow);
    EXPECT_TRUE(hung.timedOut);
    EXPECT_EQ(hung.terminationSignal, SIGKILL);

    // A program that cannot be found reports launched as false instead of producing an exit code.
    EXPECT_FALSE(runCommand({"no-such-program-tidewatch"}).launched);
}

// Processes come and go during every scan; the scan skips the ones that went.
TEST(ProcessTable, ScansWhileProcessesComeAndGo)
{
    std::atomic<bool> stop{false};
    // Each pass runs a shell that starts three short-lived children, so processes keep appearing
    // and vanishing while the main thread scans.
    std::thread churn([&] {
        while (!stop.load())
            runCommand({"/bin/sh", "-c", "true & true & true & wait"});
    });
    const pid_t self = ::getpid();
    // Thirty scans; the list is never empty because the test process itself is always present, and
    // every pid must be positive.
    for (int scan = 0; scan < 30; ++scan) {
        const auto processes = listProcesses();
        ASSERT_FALSE(processes.empty());
        for (const ProcessInfo& process : processes)
            ASSERT_GT(process.pid, 0);
        // The churn thread's shells are children of this process, so their command lines are read
        // after some may already have exited.
        for (const ProcessInfo& process : childrenOf(self))
            (void)processCommandLine(process.pid); // may be gone already: none, never a throw
        (void)descendantsOf(self);
    }
    // The flag is set before join; otherwise the churn loop never ends and join blocks forever.
    stop = true;
    churn.join();

    // With the churn stopped, the test's own entry is checked against getppid and getpgrp, which
    // gives a known parent and group to compare with.
    const auto me = readProcessInfo(self);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->parent, ::getppid());
    EXPECT_EQ(me->group, ::getpgrp());
    EXPECT_FALSE(me->isZombie());
    EXPECT_GT(me->startTime, 0u);
    const auto argv = processCommandLine(self);
    ASSERT_TRUE(argv);
    ASSERT_FALSE(argv->empty());
    // program_invocation_short_name is glibc's basename of argv[0]; find rather than equality also
    // accepts a full path in argv[0].
    EXPECT_NE(argv->front().find(program_invocation_short_name), std::string::npos);

    // /bin/true exits at once, so once waitForExit succeeds both lookups by its pid must come back
    // empty.
    BackgroundCommand gone({"/bin/true"});
    ASSERT_TRUE(gone.waitForExit(60));
    EXPECT_FALSE(readProcessInfo(gone.pid()));
    EXPECT_FALSE(processCommandLine(gone.pid()));
}

TEST(TcpTestServer, BannerEchoAndSilence)
{
    // The banner server sends its line on accept; readGreetingLine returns it without the trailing
    // "\r\n".
    TcpTestServer banner(TcpTestServer::withBanner("SSH-2.0-Test\r\n"));
    ASSERT_TRUE(banner.listening()) << banner.error();
    EXPECT_EQ(readGreetingLine("127.0.0.1", banner.port()), "SSH-2.0-Test");

    TcpTestServer silent(TcpTestServer::silent());
    ASSERT_TRUE(silent.listening()) << silent.error();
    // canConnect and the greeting read each open one connection, which is why the accepted count
    // must reach 2. It is polled for up to 2 seconds rather than read once.
    EXPECT_TRUE(canConnect("127.0.0.1", silent.port()));
    // The silent server never writes, so a 200 ms read gets no line.
    EXPECT_FALSE(readGreetingLine("127.0.0.1", silent.port(), 200ms).has_value());
    EXPECT_TRUE(waitUntil([&] { return silent.acceptedCount() == 2; }, 2s));

    TcpTestServer echo(TcpTestServer::echo());
    ASSERT_TRUE(echo.listening()) << echo.error();
    // bash's /dev/tcp redirection opens a socket on fd 3; exit 9 marks a failed connect, and head
    // -n1 reads back the single echoed line.
    const auto nc = runCommand({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(echo.port())
                                                + " 2>/dev/null || exit 9; printf 'ping\\n' >&3; head -n1 <&3"});
    EXPECT_EQ(nc.standardOutput, "ping\n") << nc.describe();

    // A held connection ends when the server closes it.
    BackgroundCommand holder({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(silent.port()) + "; cat <&3"});
    ASSERT_TRUE(waitUntil([&] { return silent.openConnectionCount() == 1; }, 5s)) << holder.standardError();
    silent.closeConnections();
    // The count is read immediately, without polling, so closeConnections is expected to take
    // effect before it returns.
    EXPECT_EQ(silent.openConnectionCount(), 0);
    ASSERT_TRUE(holder.waitForExit(5));
    EXPECT_EQ(holder.exitCode(), 0) << holder.standardError();

    const int port = silent.port();
    // The port is saved first; after stop nothing listens on it, so a connect is refused rather
    // than timing out.
    silent.stop();
    EXPECT_EQ(tryConnect("127.0.0.1", port, 500ms), ConnectOutcome::refused);

    EXPECT_FALSE(TcpTestServer({TcpTestServer::Mode::silent, "", "192.0.2.1", 0}).listening())
        << "only loopback and namespace test hosts are allowed";
}

TEST(SshdFixture, AcceptsKeyLoginWithRealSsh)
{
    // The TempHome is declared before the sshd fixture, so the client config lands in the
    // temporary home, and the fixture is destroyed first.
    TempHome home;
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    EXPECT_GT(sshd.port(), 0);
    // rfind with position 0 is the starts-with idiom; the host key must be an ed25519 public key
    // line.
    EXPECT_EQ(sshd.hostPublicKey().rfind("ssh-ed25519 ", 0), 0u) << sshd.hostPublicKey();
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "tw-test"));

    // BatchMode=yes stops any password or host-key prompt, so a failure shows up as an exit code
    // instead of a hang.
    const auto login = runCommand({"ssh", "-F", home.sshConfigPath(), "-o", "BatchMode=yes", "tw-test", "true"});
    EXPECT_EQ(login.exitCode, 0) << login.describe();
    // The host key was already known: no "Permanently added" warning.
    EXPECT_EQ(login.standardError, "");

    const auto whoami = runCommand(sshd.sshCommand(home.sshConfigPath(), "tw-test", {"id", "-un"}));
    EXPECT_EQ(whoami.standardOutput, sshd.userName() + "\n") << whoami.describe();

    // The real ~/.ssh is not consulted: without the pinned identity the login fails.
    const auto other = runCommand({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                                   "-o", "IdentityFile=/dev/null", "-o", "UserKnownHostsFile=" + sshd.knownHostsFile(),
                                   "-p", std::to_string(sshd.port()), "--", sshd.userName() + "@127.0.0.1", "true"});
    EXPECT_EQ(other.exitCode, 255) << other.describe();
}

TEST(SshdFixture, ForceCommandAndExtraConfig)
{
    TempHome home;
    SshdOptions options;
    // With ForceCommand in effect, $SSH_ORIGINAL_COMMAND holds the command the client asked for,
    // so "hostname" is echoed instead of being run.
    options.forceCommand = "echo forced:$SSH_ORIGINAL_COMMAND";
    options.extraConfig = {"AllowTcpForwarding no"};
    SshdFixture sshd(options);
    ASSERT_TRUE(sshd.isRunning());
    sshd.writeClientConfig(home.sshConfigPath(), "forced");
    const auto result = runCommand(sshd.sshCommand(home.sshConfigPath(), "forced", {"hostname"}));
    EXPECT_EQ(result.standardOutput, "forced:hostname\n") << result.describe();
    // The newlines on both sides require the extra setting to appear as a whole line in the
    // generated config; value_or("") turns a missing file into a plain non-match.
    EXPECT_NE(readFile(sshd.configPath()).value_or("").find("\nAllowTcpForwarding no\n"), std::string::npos);
}

TEST(SshdFixture, StopsAndRestartsOnTheSamePort)
{
    TempHome home;
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    sshd.writeClientConfig(home.sshConfigPath(), "h");
    // The port and pid are captured before stop so the stopped and restarted server can be checked
    // against them.
    const int port = sshd.port();
    const pid_t firstPid = sshd.pid();

    sshd.stop();
    EXPECT_FALSE(sshd.isRunning());
    EXPECT_EQ(tryConnect("127.0.0.1", port, 500ms), ConnectOutcome::refused);
    // Reaped, not a zombie.
    EXPECT_NE(::kill(firstPid, 0), 0);
    const auto down = runCommand(sshd.sshCommand(home.sshConfigPath(), "h", {"true"}));
    EXPECT_EQ(down.exitCode, 255);

    // Restarting on the same port lets the existing client config keep working, and an empty
    // stderr shows the host key still matches the pinned known_hosts entry.
    ASSERT_TRUE(sshd.restart());
    EXPECT_EQ(sshd.port(), port);
    const auto up = runCommand(sshd.sshCommand(home.sshConfigPath(), "h", {"true"}));
    EXPECT_EQ(up.exitCode, 0) << up.describe();
    EXPECT_EQ(up.standardError, "") << "the restarted server must keep its host key";
}

TEST(SshdFixture, SessionsOutliveTheListenerUntilKilled)
{
    TempHome home;
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    sshd.writeClientConfig(home.sshConfigPath(), "h");
    // A 60-second remote sleep keeps the session open for far longer than the test needs.
    BackgroundCommand session(sshd.sshCommand(home.sshConfigPath(), "h", {"sleep", "60"}));
    ASSERT_TRUE(session.launched()) << session.launchError();
    // The session is up once the remote sleep runs below the listener.
    ASSERT_TRUE(waitUntil([&] { return sshd.sessionPids().size() >= 2; }, 10s)) << session.standardError();

    // stopListener stops only the accepting server; isRunning then reports false even though
    // sessions remain.
    sshd.stopListener();
    EXPECT_FALSE(sshd.isRunning());
    // The 300 ms pause gives a dying session time to exit, so hasExited would catch a listener
    // stop that took sessions down with it.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(session.hasExited()) << "an established session must survive the listener";
    EXPECT_FALSE(sshd.sessionPids().empty());

    // killSessions returns how many it killed; the ssh client then loses its connection and exits
    // with 255.
    EXPECT_GT(sshd.killSessions(), 0);
    ASSERT_TRUE(session.waitForExit(10));
    EXPECT_EQ(session.exitCode(), 255) << session.standardError();
    EXPECT_TRUE(sshd.sessionPids().empty());
}

TEST(SshdFixture, KillSessionsWhileListening)
{
    TempHome home;
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    sshd.writeClientConfig(home.sshConfigPath(), "h");
    BackgroundCommand session(sshd.sshCommand(home.sshConfigPath(), "h", {"sleep", "60"}));
    ASSERT_TRUE(waitUntil([&] { return sshd.sessionPids().size() >= 2; }, 10s)) << session.standardError();
    sshd.killSessions();
    ASSERT_TRUE(session.waitForExit(10));
    EXPECT_EQ(session.exitCode(), 255);
    // Unlike stopListener, killSessions leaves the listener up, so a fresh login still succeeds.
    EXPECT_TRUE(sshd.isRunning()) << "killing sessions leaves the listener";
    const auto again = runCommand(sshd.sshCommand(home.sshConfigPath(), "h", {"true"}));
    EXPECT_EQ(again.exitCode, 0) << again.describe();
}

TEST(SshdFixture, AuthorizesAnotherKey)
{
    TempHome home;
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    const std::string key = home.file(".ssh/id_ed25519");
    // The key is generated inside the temporary home with an empty passphrase (-N ""), so a
    // batch-mode login needs no prompt.
    ASSERT_TRUE(runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).succeeded());
    sshd.authorizeKey(readFile(key + ".pub").value_or(""));
    sshd.writeClientConfig(home.sshConfigPath(), "h", {"IdentityFile " + key});
    // With the fixture's own key out of the way only the new one can log in.
    ASSERT_TRUE(::rename(sshd.identityFile().c_str(), (sshd.identityFile() + ".off").c_str()) == 0);
    const auto result = runCommand(sshd.sshCommand(home.sshConfigPath(), "h", {"true"}));
    EXPECT_EQ(result.exitCode, 0) << result.describe();
}

TEST(FakeTailscale, AnswersPerSubcommandAndLogsArgv)
{
    FakeTailscale tailscale;
    // on matches by subcommand, while onExactArguments matches the whole argument list; "peer
    // it's" contains a space and a quote that must arrive intact for the exact rule to match.
    tailscale.on("status", {.standardOutput = "{\"BackendState\":\"Running\"}\n"});
    tailscale.on("netcheck", {.standardOutput = "partial", .standardError = "netcheck: boom\n", .exitCode = 1});
    tailscale.onExactArguments({"ping", "--c", "1", "peer it's"}, {.standardOutput = "pong from peer\n"});
    tailscale.on("ping", {.standardError = "no such peer\n", .exitCode = 2});
    // An empty reply means no output and exit code 0, as the "down" call below shows.
    tailscale.on("down", {});

    const auto status = runCommand({tailscale.path(), "status", "--json"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.standardOutput, "{\"BackendState\":\"Running\"}\n");

    const auto netcheck = runCommand({tailscale.path(), "netcheck", "--format=json"});
    EXPECT_EQ(netcheck.exitCode, 1);
    EXPECT_EQ(netcheck.standardOutput, "partial");
    EXPECT_EQ(netcheck.standardError, "netcheck: boom\n");

    // The exact argument list gets the exact reply, while another ping falls through to the
    // general ping rule with exit 2.
    EXPECT_EQ(runCommand({tailscale.path(), "ping", "--c", "1", "peer it's"}).standardOutput, "pong from peer\n");
    const auto otherPing = runCommand({tailscale.path(), "ping", "--c", "1", "elsewhere"});
    EXPECT_EQ(otherPing.exitCode, 2);
    EXPECT_EQ(otherPing.standardError, "no such peer\n");
    EXPECT_EQ(runCommand({tailscale.path(), "down"}).exitCode, 0);
    // Unregistered subcommands and a call with no arguments both fail with exit 1; the former also
    // prints a fixed message.
    const auto unknown = runCommand({tailscale.path(), "whois", "x"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.standardError, "unexpected tailscale call\n");
    EXPECT_EQ(runCommand({tailscale.path()}).exitCode, 1);

    // Every call is recorded in order without the program path, including unmatched ones and the
    // empty list from the bare call.
    const std::vector<std::vector<std::string>> expected = {
        {"status", "--json"}, {"netcheck", "--format=json"}, {"ping", "--c", "1", "peer it's"},
        {"ping", "--c", "1", "elsewhere"}, {"down"}, {"whois", "x"}, {}};
    EXPECT_EQ(tailscale.invocations(), expected);
    tailscale.clearInvocations();
    EXPECT_TRUE(tailscale.invocations().empty());

    // Found through PATH too, and the bytes come out unchanged.
    tailscale.on("status", {.standardOutput = std::string("\xff\xfe\0x", 4)});
    const auto viaPath = runCommand({"tailscale", "status"},
                                    {.extraEnvironment = {{"PATH", tailscale.directory() + ":/usr/bin:/bin"}}});
    EXPECT_EQ(viaPath.standardOutput, std::string("\xff\xfe\0x", 4));
}

TEST(FakeTailscale, SleepsAndCanIgnoreSigterm)
{
    FakeTailscale tailscale;
    // "up" sleeps 0.6 s with SIGTERM ignored and then exits 4; "down" sleeps 30 s without that
    // protection.
    tailscale.on("up", {.standardOutput = "late\n", .exitCode = 4, .sleepSeconds = 0.6, .ignoreSigterm = true});
    tailscale.on("down", {.standardOutput = "never\n", .sleepSeconds = 30});

    // Its sleep has started once the trap is set; a signal before that would
    // test nothing, and a busy machine may take its time getting there.
    const auto sleeping = [](BackgroundCommand& command) {
        return waitUntil(
            [&] {
                // hasExited also ends the wait, so a command that died early fails the later
                // checks instead of holding the test for 60 seconds.
                const auto below = descendantsOf(command.pid());
                return command.hasExited() || std::any_of(below.begin(), below.end(), [](const ProcessInfo& process) {
                           return process.name == "sleep" && !process.isZombie();
                       });
            },
            std::chrono::seconds(60));
    };
    BackgroundCommand stubborn({tailscale.path(), "up"});
    ASSERT_TRUE(sleeping(stubborn));
    // The signal goes to the whole process group, so the sleeping child receives it as well.
    stubborn.signalGroup(SIGTERM);
    ASSERT_TRUE(stubborn.waitForExit(10));
    // A termination signal of 0 means the process ended through a normal exit.
    EXPECT_EQ(stubborn.terminationSignal(), 0) << "SIGTERM should have been ignored";
    EXPECT_EQ(stubborn.exitCode(), 4);
    EXPECT_EQ(stubborn.standardOutput(), "late\n");

    BackgroundCommand plain({tailscale.path(), "down"});
    ASSERT_TRUE(sleeping(plain));
    plain.signalGroup(SIGTERM);
    ASSERT_TRUE(plain.waitForExit(5));
    EXPECT_EQ(plain.terminationSignal(), SIGTERM);
    // Empty output shows the process was killed before it could print.
    EXPECT_EQ(plain.standardOutput(), "");
}

TEST(NetNamespace, HasOnlyItsOwnLoopback)
{
    // A listener out here must not be reachable from in there. The copy in the
    // namespace runs this test again, so only the outside makes it.
    std::optional<TcpTestServer> outside;
    if (!NetNamespace::inChild()) {
        outside.emplace(TcpTestServer::withBanner("outside\n"));
        ASSERT_TRUE(outside->listening());
        ::setenv("TIDEWATCH_TEST_OUTSIDE_PORT", std::to_string(outside->port()).c_str(), 1);
    }
    NetNamespace::run([](NetNamespace& ns) {
        // Inside the namespace the port comes from the environment variable set by the outer copy.
        const int outsidePort = std::atoi(std::getenv("TIDEWATCH_TEST_OUTSIDE_PORT"));
        ASSERT_GT(outsidePort, 0);
        // ip -o prints one line per interface, so a single newline means loopback is the only
        // link.
        const auto links = ns.ip({"-o", "link", "show"});
        ASSERT_TRUE(links.succeeded()) << links.describe();
        EXPECT_NE(links.standardOutput.find("lo:"), std::string::npos);
        EXPECT_NE(links.standardOutput.find("UP"), std::string::npos) << links.standardOutput;
        EXPECT_EQ(std::count(links.standardOutput.begin(), links.standardOutput.end(), '\n'), 1)
            << links.standardOutput;

        // The namespace has its own loopback, so the outside listener's port is refused in there.
        EXPECT_EQ(tryConnect("127.0.0.1", outsidePort, 500ms), ConnectOutcome::refused);
        TcpTestServer inside(TcpTestServer::withBanner("inside\n"));
        ASSERT_TRUE(inside.listening()) << inside.error();
        EXPECT_EQ(readGreetingLine("127.0.0.1", inside.port()), "inside");
    });
    ::unsetenv("TIDEWATCH_TEST_OUTSIDE_PORT");
}

TEST(NetNamespace, VethHostsAndSilentAddress)
{
    NetNamespace::run([](NetNamespace& ns) {
        const auto host = ns.addVethHost();
        EXPECT_EQ(host.hostAddress, "10.200.1.2");
        // 17 characters is a MAC address in text form: 6 bytes of 2 hex digits plus 5 colons.
        EXPECT_EQ(host.hostMac.size(), 17u);
        TcpTestServer server({TcpTestServer::Mode::banner, "SSH-2.0-veth\r\n", host.hostAddress, 0});
        ASSERT_TRUE(server.listening()) << server.error();
        EXPECT_EQ(readGreetingLine(host.hostAddress, server.port()), "SSH-2.0-veth");
        // Port 1 is used unless the server happens to have it, giving a port with no listener; a
        // refusal rather than a timeout shows the host answers.
        EXPECT_EQ(tryConnect(host.hostAddress, server.port() == 1 ? 2 : 1, 500ms), ConnectOutcome::refused);

        const auto second = ns.addVethHost();
        // The second veth host gets its own subnet, 10.200.2.x, instead of the first host's
        // 10.200.1.x.
        EXPECT_EQ(second.localAddress, "10.200.2.1");

        const std::string silent = ns.silentAddress();
        std::string error;
        // Connections to the silent address must time out rather than be refused; the error text
        // is printed if they don't.
        EXPECT_EQ(tryConnect(silent, 22, 400ms, &error), ConnectOutcome::timedOut) << silent << ": " << error;
    });
}

TEST(NetNamespace, ReportsFailuresAndSkipsFromInside)
{
    // Each check needs run to actually execute its lambda, so the test skips where namespaces are
    // refused.
    if (!NetNamespace::available())
        GTEST_SKIP() << "network namespaces are refused here";
    // Failures inside the namespace must reach the outer test. An EXPECT surfaces as non-fatal, an
    // ASSERT as fatal, an exception as non-fatal with its message, and death by SIGKILL as
    // non-fatal mentioning "signal 9".
    EXPECT_NONFATAL_FAILURE(NetNamespace::run([](NetNamespace&) { EXPECT_EQ(1, 2) << "inner detail"; }),
                            "inner detail");
    EXPECT_FATAL_FAILURE(NetNamespace::run([](NetNamespace&) { ASSERT_TRUE(false) << "fatal inner"; }),
                         "fatal inner");
    EXPECT_NONFATAL_FAILURE(NetNamespace::run([](NetNamespace&) { throw std::runtime_error("thrown inside"); }),
                            "thrown inside");
    EXPECT_NONFATAL_FAILURE(NetNamespace::run([](NetNamespace&) { ::raise(SIGKILL); }), "signal 9");
}

TEST(NetNamespace, AvailabilityHasAReason)
{
    // The reason string must be filled exactly when namespaces are unavailable and left empty when
    // they are available.
    std::string why;
    if (NetNamespace::available(&why))
        EXPECT_TRUE(why.empty());
    else
        EXPECT_FALSE(why.empty());
}
