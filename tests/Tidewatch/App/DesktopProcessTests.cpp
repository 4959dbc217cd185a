// The desktop program as a user starts it: one instance per user (a second
// start hands over and leaves), SIGTERM as an orderly quit, and one run on a
// virtual X server with a real sshd host, looked at in a screenshot.

#include "support/LoopbackServer.h"
#include "support/ProcessTable.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"
#include "support/VirtualDisplay.h"

#include <QLockFile>
#include <QSettings>
#include <QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>

namespace tw::test {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie nobody reaps yet: either way no longer running.
bool processGone(pid_t pid)
{
    const auto info = readProcessInfo(pid);
    return !info || info->isZombie();
}

std::string commandLine(pid_t pid)
{
    std::string text;
    for (const std::string& word : processCommandLine(pid).value_or(std::vector<std::string>{}))
        text += word + " ";
    return text;
}

// The running children of pid whose command line holds needle.
std::vector<pid_t> childrenMatching(pid_t pid, const std::string& needle)
{
    std::vector<pid_t> found;
    for (const ProcessInfo& child : childrenOf(pid)) {
        if (!child.isZombie() && commandLine(child.pid).find(needle) != std::string::npos)
            found.push_back(child.pid);
    }
    return found;
}

// The id ("0x…") of the top-level window with that title, empty when none.
std::string windowNamed(const VirtualDisplay& display, const std::string& title)
{
    const std::string tree = display.windowTree();
    const std::size_t at = tree.find("\"" + title + "\": (");
    if (at == std::string::npos)
        return {};
    const std::size_t idStart = tree.find("0x", tree.rfind('\n', at) + 1);
    return tree.substr(idStart, tree.find(' ', idStart) - idStart);
}

class DesktopProcessTest : public ::testing::Test {
protected:
    TempHome home;
    std::string runtimeDir = home.file("run");

    void SetUp() override { ASSERT_EQ(::mkdir(runtimeDir.c_str(), 0700), 0); }

    CommandOptions options(const std::map<std::string, std::string>& extra = {}) const
    {
        CommandOptions result;
        result.extraEnvironment = {{"XDG_RUNTIME_DIR", runtimeDir}, {"QT_QPA_PLATFORM", "offscreen"}};
        for (const auto& [key, value] : extra)
            result.extraEnvironment[key] = value;
        result.timeoutSeconds = 60;
        return result;
    }

    std::string socketPath() const { return runtimeDir + "/tidewatch/instance.socket"; }

    // Listening means launched: the socket appears once the instance is claimed.
    bool waitForInstance(BackgroundCommand& program)
    {
        return waitUntil([&] { return pathExists(socketPath()) || program.hasExited(); }, 30s)
               && !program.hasExited();
    }

    static void quit(BackgroundCommand& program)
    {
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        ASSERT_TRUE(program.waitForExit(60)) << program.standardError();
        EXPECT_EQ(program.terminationSignal(), 0) << program.standardError();
        EXPECT_EQ(program.exitCode(), 0) << program.standardError();
    }
};

TEST_F(DesktopProcessTest, SecondStartHandsOverAndLeaves)
{
    BackgroundCommand first({TIDEWATCH_EXECUTABLE}, options());
    ASSERT_TRUE(first.launched()) << first.launchError();
    ASSERT_TRUE(waitForInstance(first)) << first.standardError();

    // It returns only once the first one has answered (after showing its window).
    const CommandResult second = runCommand({TIDEWATCH_EXECUTABLE}, options());
    EXPECT_TRUE(second.succeeded()) << second.describe();
    EXPECT_FALSE(first.hasExited());

    quit(first);

    // The lock and the socket left behind do not block the next start.
    BackgroundCommand third({TIDEWATCH_EXECUTABLE}, options());
    ASSERT_TRUE(waitForInstance(third)) << third.standardError();
    quit(third);
}

TEST_F(DesktopProcessTest, AKilledInstanceDoesNotBlockTheNextStart)
{
    BackgroundCommand first({TIDEWATCH_EXECUTABLE}, options());
    ASSERT_TRUE(waitForInstance(first)) << first.standardError();
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    ASSERT_TRUE(first.waitForExit(30));
    ASSERT_TRUE(pathExists(socketPath()));

    BackgroundCommand next({TIDEWATCH_EXECUTABLE}, options());
    // The lock names its holder's pid on its first line.
    const std::string lock = runtimeDir + "/tidewatch/instance.lock";
    ASSERT_TRUE(waitUntil([&] {
        return next.hasExited() || readFile(lock).value_or("").rfind(std::to_string(next.pid()) + "\n", 0) == 0;
    }, 30s)) << next.standardError();
    // It becomes the instance: a further start hands over to it.
    const CommandResult handOver = runCommand({TIDEWATCH_EXECUTABLE}, options());
    EXPECT_TRUE(handOver.succeeded()) << handOver.describe() << next.standardError();
    EXPECT_FALSE(next.hasExited()) << next.standardError();
    quit(next);
}

TEST_F(DesktopProcessTest, SigintQuitsLikeSigterm)
{
    // A snapshot flag without a folder starts the desktop program.
    BackgroundCommand program({TIDEWATCH_EXECUTABLE, "--render-snapshots"}, options());
    ASSERT_TRUE(waitForInstance(program)) << program.standardError();
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    ASSERT_TRUE(program.waitForExit(60));
    EXPECT_EQ(program.terminationSignal(), 0);
    EXPECT_EQ(program.exitCode(), 0) << program.standardError();
}

// A start that is still busy (here: waiting for an instance that holds the
// lock but does not answer) ends at SIGTERM, not after whatever it waits for.
TEST_F(DesktopProcessTest, ASigtermBeforeTheEventLoopRunsEndsTheStart)
{
    const std::string folder = runtimeDir + "/tidewatch";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    QLockFile held(QString::fromStdString(folder + "/instance.lock"));
    ASSERT_TRUE(held.tryLock(0));
    // The socket of an instance that accepts and never answers.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    BackgroundCommand program({TIDEWATCH_EXECUTABLE}, options());
    ASSERT_TRUE(program.launched()) << program.launchError();
    // It has asked; it waits for the answer (ten seconds) before its event loop runs.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 60'000), 1) << program.standardError();
    const int asked = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(asked, 0);

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(program.waitForExit(60)) << program.standardError();
    // A quit, not the start giving up on the silent instance (status 1, after its wait).
    EXPECT_EQ(program.terminationSignal(), 0);
    EXPECT_EQ(program.exitCode(), 0) << program.standardError();
    ::close(asked);
    ::close(listener);
}

// Started from a menu, nobody sees standard error: the reason it can't run
// comes in a dialog too, and standard error keeps its line.
TEST_F(DesktopProcessTest, AFolderThatCantHoldTheLockIsToldInADialogBeforeTheExit)
{
    const std::string elsewhere = home.file("elsewhere");
    ASSERT_TRUE(makeDirectories(elsewhere));
    ASSERT_EQ(::symlink(elsewhere.c_str(), (runtimeDir + "/tidewatch").c_str()), 0);

    VirtualDisplay display;
    ASSERT_TRUE(display.isRunning());
    CommandOptions run = options({{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}});
    BackgroundCommand program({TIDEWATCH_EXECUTABLE}, run);
    ASSERT_TRUE(program.launched()) << program.launchError();
    std::string dialog;
    ASSERT_TRUE(waitUntil([&] {
        dialog = runCommand({"xdotool", "search", "--onlyvisible", "--name", "Tidewatch 无法启动"}, run).standardOutput;
        return !dialog.empty() || program.hasExited();
    }, 60s)) << display.windowTree();
    ASSERT_FALSE(dialog.empty()) << program.standardError();
    dialog = dialog.substr(0, dialog.find('\n'));
    EXPECT_FALSE(program.hasExited());

    // Its OK button is the default: Return closes it, and the program leaves.
    ASSERT_TRUE(waitUntil([&] {
        runCommand({"xdotool", "mousemove", "--window", dialog, "20", "20", "click", "1", "key", "Return"}, run);
        return program.waitForExit(1);
    }, 60s)) << display.windowTree();
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_NE(program.standardError().find("symbolic link"), std::string::npos) << program.standardError();
}

TEST_F(DesktopProcessTest, RunsOnAnXServerWithALoopbackHostAndQuitsCleanly)
{
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "lab"));

    // Stored settings and a wanted tunnel to the host.
    const std::string settingsPath = home.file(".config/Tidewatch/Tidewatch.conf");
    const std::string settingsJson =
        R"({"authVerifyIntervalSeconds":30,"hideDockWhenClosed":false,"notifyOnDrop":false,)"
        R"("preferredEditor":"VS Code","probeIntervalSeconds":4,"showFloatingHUD":true,"showMenuBarItem":true})";
    {
        QSettings stored(QString::fromStdString(settingsPath), QSettings::IniFormat);
        stored.setValue(QStringLiteral("com.tidewatch.settings.v1"), QString::fromStdString(settingsJson));
        stored.setValue(QStringLiteral("com.tidewatch.desiredTunnels.v1"), QStringLiteral("[\"lab\"]"));
        stored.sync();
    }
    const std::string settingsBefore = readFile(settingsPath).value_or("");

    VirtualDisplay display;
    ASSERT_TRUE(display.isRunning());
    CommandOptions run = options({{"DISPLAY", display.name()}});
    run.extraEnvironment.erase("QT_QPA_PLATFORM");
    run.extraEnvironment["QT_QPA_PLATFORM"] = "xcb";
    BackgroundCommand program({TIDEWATCH_EXECUTABLE}, run);
    ASSERT_TRUE(program.launched());

    ASSERT_TRUE(waitUntil([&] {
        return program.hasExited() || display.mainWindowViewable();
    }, 60s)) << program.standardError();
    ASSERT_FALSE(program.hasExited()) << program.standardError();
    // The wanted tunnel comes up as a child of the program.
    std::vector<pid_t> tunnels;
    ASSERT_TRUE(waitUntil([&] {
        tunnels = childrenMatching(program.pid(), " -N");
        return !tunnels.empty() || program.hasExited();
    }, 60s)) << program.standardError();
    ASSERT_FALSE(tunnels.empty());

    // The HUD: on every workspace, and cut to its pill (no compositor runs on this display).
    std::string hud;
    ASSERT_TRUE(waitUntil([&] {
        hud = windowNamed(display, "Tidewatch HUD");
        return !hud.empty() || program.hasExited();
    }, 60s)) << display.windowTree();
    ASSERT_FALSE(hud.empty());
    std::string hints;
    EXPECT_TRUE(waitUntil([&] {
        hints = runCommand({"xprop", "-display", display.name(), "-id", hud, "_NET_WM_STATE", "_NET_WM_DESKTOP"})
                    .standardOutput;
        return hints.find("_NET_WM_STATE_STICKY") != std::string::npos &&
               hints.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos;
    }, 30s)) << hints;
    std::string shape;
    EXPECT_TRUE(waitUntil([&] {
        shape = runCommand({"xwininfo", "-display", display.name(), "-id", hud, "-shape"}).standardOutput;
        return shape.find("Window shape extents:  320x52+4+4") != std::string::npos;
    }, 30s)) << shape;

    const std::string shot = (std::getenv("TIDEWATCH_SCREENSHOT_DIR") ? std::string(std::getenv("TIDEWATCH_SCREENSHOT_DIR"))
                                                                       : home.path())
                             + "/desktop-end-to-end.xwd";
    EXPECT_TRUE(display.screenshot(shot));
    EXPECT_GT(readFile(shot).value_or("").size(), 1000u);

    const std::set<pid_t> sshChildren = [&] {
        const auto found = childrenMatching(program.pid(), "ssh");
        return std::set<pid_t>(found.begin(), found.end());
    }();
    quit(program);
    // The tunnel ended with the program, not after it.
    for (pid_t tunnel : tunnels)
        EXPECT_TRUE(processGone(tunnel)) << commandLine(tunnel);
    // So did a login check in flight at the quit (the wait only guards a failure).
    for (pid_t child : sshChildren)
        EXPECT_TRUE(waitUntil([&] { return processGone(child); }, 30s)) << commandLine(child);

    // The quit changes no stored setting and keeps the tunnel wanted.
    EXPECT_EQ(readFile(settingsPath).value_or(""), settingsBefore);
}

// Sends a line through 127.0.0.1:port and reads it back from an echo server behind it.
bool carriesBytes(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    bool echoed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = "through the tunnel\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            std::string answer;
            char buffer[256];
            ssize_t got = 0;
            while (answer.size() < line.size() && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<std::size_t>(got));
            echoed = answer == line;
        }
    }
    ::close(fd);
    return echoed;
}

TEST_F(DesktopProcessTest, AKilledProgramLeavesNoTunnelAndTheNextOneForwards)
{
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    TcpTestServer echo(TcpTestServer::echo());
    ASSERT_TRUE(echo.listening()) << echo.error();
    const int localPort = freeLoopbackPort();
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "lab",
                                       {"LocalForward " + std::to_string(localPort) + " 127.0.0.1:"
                                        + std::to_string(echo.port())}));
    {
        QSettings stored(QString::fromStdString(home.file(".config/Tidewatch/Tidewatch.conf")), QSettings::IniFormat);
        stored.setValue(QStringLiteral("com.tidewatch.desiredTunnels.v1"), QStringLiteral("[\"lab\"]"));
        stored.sync();
    }

    const auto startWithTunnel = [&](std::unique_ptr<BackgroundCommand>& program, std::vector<pid_t>& tunnels) {
        program = std::make_unique<BackgroundCommand>(std::vector<std::string>{TIDEWATCH_EXECUTABLE}, options());
        ASSERT_TRUE(program->launched()) << program->launchError();
        ASSERT_TRUE(waitUntil([&] {
            tunnels = childrenMatching(program->pid(), " -N");
            return !tunnels.empty() || program->hasExited();
        }, 60s)) << program->standardError();
        ASSERT_FALSE(tunnels.empty()) << program->standardError();
    };

    // The folder of the private configuration copy a tunnel reads.
    const auto copyFolderOf = [](pid_t tunnel) {
        const std::vector<std::string> argv = processCommandLine(tunnel).value_or(std::vector<std::string>{});
        const auto flag = std::find(argv.begin(), argv.end(), "-F");
        return flag == argv.end() || flag + 1 == argv.end() ? std::string()
                                                            : (*(flag + 1)).substr(0, (*(flag + 1)).rfind('/'));
    };

    std::unique_ptr<BackgroundCommand> first;
    std::vector<pid_t> firstTunnels;
    startWithTunnel(first, firstTunnels);
    const std::string firstCopy = copyFolderOf(firstTunnels.front());
    ASSERT_EQ(firstCopy.rfind(runtimeDir + "/tidewatch-tunnel-", 0), 0u) << firstCopy;
    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    ASSERT_TRUE(first->waitForExit(30));
    // No orphan keeps the forwarded port: each ssh ended with the program.
    for (pid_t tunnel : firstTunnels)
        EXPECT_TRUE(waitUntil([&] { return processGone(tunnel); }, 5s)) << commandLine(tunnel);

    std::unique_ptr<BackgroundCommand> second;
    std::vector<pid_t> secondTunnels;
    startWithTunnel(second, secondTunnels);
    // What the killed run's tunnel read went at this start, however soon after the kill it came.
    EXPECT_FALSE(pathExists(firstCopy));
    // The next run's own tunnel gets the port and carries bytes.
    EXPECT_TRUE(waitUntil([&] { return carriesBytes(localPort) || second->hasExited(); }, 60s))
        << second->standardError();
    EXPECT_FALSE(second->hasExited()) << second->standardError();
    quit(*second);
    EXPECT_EQ(folderEntries(runtimeDir), std::vector<std::string>{"tidewatch"});
}

// Every way the program ends, with ssh of every kind in flight: the tunnel
// of a host behind a jump host, a metrics poll (a remote command that never
// ends by itself) through the jump host, a login check through it to a server
// that stalls after its banner, and one whose jump host itself stalls, all
// under "Host *" with "ControlMaster auto" and "ControlPersist 60". Neither
// a run nor a hop makes a shared master, and nothing of the program's is
// left once it has gone.
struct QuitWay {
    const char* name;
    const char* keys; // pressed in the main window; else the signal is sent
    int signal;
    bool orderly;     // a quit, which ends with status 0; else the signal ends the program
};

void PrintTo(const QuitWay& way, std::ostream* out)
{
    *out << way.name;
}

class DesktopQuitTest : public DesktopProcessTest, public ::testing::WithParamInterface<QuitWay> {};

// The program's ssh processes and their hops, by what each one is for.
struct InFlight {
    std::vector<ProcessInfo> ssh;
    bool tunnel = false, metrics = false, checkThroughJump = false, checkThroughStalledJump = false;
    std::size_t hops = 0;

    bool all() const { return tunnel && metrics && checkThroughJump && checkThroughStalledJump && hops >= 4; }
};

InFlight inFlight(pid_t program)
{
    InFlight found;
    for (const ProcessInfo& process : descendantsOf(program)) {
        if (process.name != "ssh" || process.isZombie())
            continue;
        const std::vector<std::string> argv = processCommandLine(process.pid).value_or(std::vector<std::string>{});
        if (argv.size() < 3)
            continue;
        found.ssh.push_back(process);
        const std::string& last = argv.back();
        const std::string& beforeLast = argv[argv.size() - 2];
        if (std::find(argv.begin(), argv.end(), "-W") != argv.end())
            ++found.hops;
        else if (std::find(argv.begin(), argv.end(), "-N") != argv.end() && last == "lab")
            found.tunnel = true;
        else if (beforeLast == "slow" && last.find("base64 -d | sh") != std::string::npos)
            found.metrics = true;
        else if (beforeLast == "stallhop")
            found.checkThroughJump = true;
        else if (beforeLast == "viastall")
            found.checkThroughStalledJump = true;
    }
    return found;
}

// ssh processes anywhere that read a file of this home (the program's runs
// and hops all do), or serve a shared master with its socket there.
std::vector<pid_t> sshOfHome(const std::string& home)
{
    std::vector<pid_t> found;
    for (const ProcessInfo& process : listProcesses()) {
        if (process.isZombie() || process.name != "ssh")
            continue;
        if (commandLine(process.pid).find(home) != std::string::npos)
            found.push_back(process.pid);
    }
    return found;
}

TEST_P(DesktopQuitTest, NothingOfTheProgramsOutlivesIt)
{
    const QuitWay way = GetParam();
    SshdFixture jumpd;
    // Logins work (so the host shows connected and its metrics are polled);
    // any other command runs until something ends it.
    SshdOptions slowOptions;
    slowOptions.forceCommand =
        "case \"$SSH_ORIGINAL_COMMAND\" in *TIDEWATCH_OK*) eval \"$SSH_ORIGINAL_COMMAND\" ;; *) exec sleep 600 ;; esac";
    SshdFixture slowd(slowOptions);
    ASSERT_TRUE(jumpd.isRunning());
    ASSERT_TRUE(slowd.isRunning());
    TcpTestServer stall(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n"));
    ASSERT_TRUE(stall.listening());
    const int localPort = freeLoopbackPort();
    const std::string stallPort = std::to_string(stall.port());
    // The first host is the one selected: the remote-control tab polls its metrics.
    const std::string config =
        slowd.clientConfigBlock("slow", {"ProxyJump jump"}) + "\n" + jumpd.clientConfigBlock("jump") + "\n"
        + jumpd.clientConfigBlock("lab", {"ProxyJump jump", "LocalForward " + std::to_string(localPort) + " 127.0.0.1:9"})
        + "\nHost stallhop\n    HostName 127.0.0.1\n    Port " + stallPort
        + "\n    ProxyJump jump\n    ConnectTimeout 100\n    UserKnownHostsFile /dev/null\n"
        + "\nHost viastall\n    HostName 127.0.0.1\n    Port " + std::to_string(jumpd.port())
        + "\n    ProxyJump stalljump\n    ConnectTimeout 100\n    UserKnownHostsFile /dev/null\n"
        + "\nHost stalljump\n    HostName 127.0.0.1\n    Port " + stallPort + "\n    UserKnownHostsFile /dev/null\n"
        + "\nHost *\n    ControlMaster auto\n    ControlPath " + home.file(".ssh/cm-%C") + "\n    ControlPersist 60\n";
    ASSERT_TRUE(writeFile(home.sshConfigPath(), config));
    {
        QSettings stored(QString::fromStdString(home.file(".config/Tidewatch/Tidewatch.conf")), QSettings::IniFormat);
        stored.setValue(QStringLiteral("com.tidewatch.desiredTunnels.v1"), QStringLiteral("[\"lab\"]"));
        stored.sync();
    }

    VirtualDisplay display;
    ASSERT_TRUE(display.isRunning());
    CommandOptions run = options({{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}});
    // A crash leaves no core file behind.
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    const rlimit noCore{0, core.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);
    BackgroundCommand program({TIDEWATCH_EXECUTABLE}, run);
    ::setrlimit(RLIMIT_CORE, &core);
    ASSERT_TRUE(program.launched()) << program.launchError();
    ASSERT_TRUE(waitUntil([&] { return program.hasExited() || display.mainWindowViewable(); }, 60s))
        << program.standardError();
    ASSERT_FALSE(program.hasExited()) << program.standardError();

    const auto press = [&](const std::string& keys) {
        const std::string window =
            runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Tidewatch$"}, run).standardOutput;
        ASSERT_FALSE(window.empty()) << display.windowTree();
        const std::string id = window.substr(0, window.find('\n'));
        const CommandResult pressed = runCommand({"xdotool", "windowfocus", "--sync", id, "key", keys}, run);
        ASSERT_TRUE(pressed.succeeded()) << pressed.describe();
    };
    // The remote-control tab: its metrics poll of the selected host starts.
    press("ctrl+2");

    InFlight flying;
    ASSERT_TRUE(waitUntil([&] {
        flying = inFlight(program.pid());
        return flying.all() || program.hasExited();
    }, 90s)) << "tunnel " << flying.tunnel << " metrics " << flying.metrics << " checks " << flying.checkThroughJump
             << flying.checkThroughStalledJump << " hops " << flying.hops << "\n" << program.standardError();
    ASSERT_FALSE(program.hasExited()) << program.standardError();
    // No run and no hop made itself a master, though the user's file asks every ssh to.
    const auto masterSockets = [&] {
        std::vector<std::string> sockets;
        for (const std::string& entry : folderEntries(home.file(".ssh")))
            if (entry.rfind("cm-", 0) == 0)
                sockets.push_back(entry);
        return sockets;
    };
    EXPECT_EQ(masterSockets(), std::vector<std::string>{});
    const std::optional<ProcessInfo> guardian = [&]() -> std::optional<ProcessInfo> {
        for (const ProcessInfo& child : childrenOf(program.pid()))
            if (child.name == "tidewatch-guard")
                return child;
        return std::nullopt;
    }();
    EXPECT_TRUE(guardian.has_value());

    if (way.keys)
        press(way.keys);
    else
        ASSERT_EQ(::kill(program.pid(), way.signal), 0);
    ASSERT_TRUE(program.waitForExit(60)) << program.standardError();
    EXPECT_EQ(program.terminationSignal(), way.orderly ? 0 : way.signal) << program.standardError();
    if (way.orderly) {
        EXPECT_EQ(program.exitCode(), 0) << program.standardError();
    }

    // Each would run on for ever by itself: only an end the program saw to
    // ends it (the wait only guards a failure).
    for (const ProcessInfo& ssh : flying.ssh)
        EXPECT_TRUE(waitUntil([&] { return processGone(ssh.pid); }, 60s)) << commandLine(ssh.pid);
    EXPECT_TRUE(waitUntil([&] { return sshOfHome(home.path()).empty(); }, 60s));
    for (const pid_t left : sshOfHome(home.path())) {
        ADD_FAILURE() << "left running: " << commandLine(left);
        ::kill(left, SIGKILL);
    }
    if (guardian) {
        EXPECT_TRUE(waitUntil([&] { return processGone(guardian->pid); }, 60s));
    }
    EXPECT_EQ(masterSockets(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryWay, DesktopQuitTest,
                         ::testing::Values(QuitWay{"CtrlQ", "ctrl+q", 0, true}, QuitWay{"Sigterm", nullptr, SIGTERM, true},
                                           QuitWay{"Sigkill", nullptr, SIGKILL, false},
                                           QuitWay{"Sigsegv", nullptr, SIGSEGV, false}),
                         [](const ::testing::TestParamInfo<QuitWay>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tw::test
