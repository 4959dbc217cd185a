// The desktop program as a user starts it: one instance per user (a second
// start hands over and leaves), SIGTERM as an orderly quit, and one run on a
// virtual X server with a real sshd host, looked at in a screenshot.

#include "support/LoopbackServer.h"
#include "support/ProcessTable.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"
#include "support/VirtualDisplay.h"

#include <QSettings>
#include <QString>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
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
    // A login check in flight at the quit ends on its own time-out.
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

} // namespace
} // namespace tw::test
