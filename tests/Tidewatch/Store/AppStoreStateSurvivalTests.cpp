// What the store keeps when the configuration is read again, edited by other
// programs, damaged or unreadable: real files in a temporary HOME, a real
// loopback sshd for the tunnels, and the store's own watcher.

#include "StoreTestSupport.h"

#include "Ui/Sidebar/HostSidebarModel.h"

#include "support/LoopbackServer.h"
#include "support/ProcessTable.h"
#include "support/SshdFixture.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"
#include "TidewatchCore/Probe/HostMetaStore.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tw::test {
namespace {

constexpr const char* reloadTitle = "已自动重载 ~/.ssh/config";

bool running(pid_t pid)
{
    const auto info = readProcessInfo(pid);
    return info && !info->isZombie();
}

bool isFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::size_t eventsTitled(const AppStore& store, const std::string& title)
{
    std::size_t count = 0;
    for (const ConnectionEvent& event : store.events())
        count += event.title == title ? 1 : 0;
    return count;
}

std::optional<SSHHostConfig> hostNamed(const AppStore& store, const std::string& alias)
{
    for (const SSHHostConfig& host : store.hosts())
        if (host.primaryAlias() == alias)
            return host;
    return std::nullopt;
}

// What editors that write in place do (nano, ">>"): same inode, new bytes.
void writeInPlace(const std::string& path, const std::string& text, bool append = false)
{
    const int fd = ::open(path.c_str(), O_WRONLY | (append ? O_APPEND : O_TRUNC));
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// What other editors do: a new file beside it, renamed over the old one.
void replaceFile(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".editing";
    ASSERT_TRUE(writeFile(temporary, text, 0600));
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
}

// One connection through a forward, kept open across the edits.
class LiveConnection {
public:
    explicit LiveConnection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~LiveConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

    // One line there and back through the echo server behind the forward.
    bool echoes() const
    {
        const std::string line = "through the tunnel\n";
        if (m_fd < 0 || ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return false;
        std::string got;
        while (got.size() < line.size()) {
            pollfd pfd{m_fd, POLLIN, 0};
            char buffer[64];
            if (::poll(&pfd, 1, 10000) <= 0)
                return false;
            const ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, line.size() - got.size()), 0);
            if (n <= 0)
                return false;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got == line;
    }

private:
    int m_fd;
};

class StateSurvival : public ::testing::Test {
protected:
    TempHome home;
    StoreRig rig{home};

    StateSurvival() { rig.environment.timings.minimumProbePause = 600; }

    std::unique_ptr<AppStore> makeStore(bool monitoring) const
    {
        return std::make_unique<AppStore>(monitoring, rig.environment);
    }
};

// --- Reloads with a running tunnel ------------------------------------------

TEST_F(StateSurvival, ReloadsKeepTheTunnelWithItsHost)
{
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    const std::string lab = sshd.clientConfigBlock("lab");
    const std::string spare = "Host spare\n    HostName 127.0.0.1\n    Port 1\n";
    const std::string original = lab + "\n" + spare;

    struct Case {
        const char* name;
        std::function<void()> edit;
        std::function<void()> restore; // none: the edit stays
        bool labStays;
        bool problemShown;
    };
    const std::string config = home.sshConfigPath();
    const std::string aside = config + ".aside";
    const Case cases[] = {
        {"the file becomes a folder, then comes back",
         [&] {
             ASSERT_EQ(std::rename(config.c_str(), aside.c_str()), 0);
             ASSERT_TRUE(makeDirectories(config));
         },
         [&] {
             ASSERT_EQ(::rmdir(config.c_str()), 0);
             ASSERT_EQ(std::rename(aside.c_str(), config.c_str()), 0);
         },
         true, true},
        {"a comment in another encoding", [&] { replaceFile(config, original + "# caf\xe9\n"); }, {}, true, false},
        {"another host renamed", [&] { replaceFile(config, lab + "\nHost spare2\n    HostName 127.0.0.1\n"); }, {}, true,
         false},
        {"blocks moved", [&] { replaceFile(config, spare + "\n" + lab); }, {}, true, false},
        {"a host added", [&] { replaceFile(config, original + "\nHost extra\n    HostName 127.0.0.2\n"); }, {}, true,
         false},
        {"the tunnel's host deleted", [&] { replaceFile(config, spare); }, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(home.write(".ssh/config", original));
        auto store = makeStore(false);
        const SSHHostConfig labHost = *hostNamed(*store, "lab");
        store->setSelectedHostID(labHost.id);
        store->toggleTunnel(labHost.id);
        ASSERT_TRUE(spinUntil([&] { return store->tunnelState(labHost.id).isRunning; }, 30000)) << sshd.log();
        const pid_t pid = *store->tunnelState(labHost.id).pid;

        c.edit();
        store->reloadConfigFromDisk();
        EXPECT_EQ(store->configLoadProblem().has_value(), c.problemShown);
        if (c.problemShown) {
            // The last hosts stay, and the user is told why nothing changed.
            EXPECT_EQ(store->hosts().size(), 2u);
            EXPECT_TRUE(store->toastIsError());
            EXPECT_EQ(eventsTitled(*store, "无法读取 ~/.ssh/config"), 1u);
            store->reloadConfigFromDisk();
            EXPECT_EQ(eventsTitled(*store, "无法读取 ~/.ssh/config"), 1u); // said once
            c.restore();
            store->reloadConfigFromDisk();
            EXPECT_FALSE(store->configLoadProblem());
        }

        const std::optional<SSHHostConfig> after = hostNamed(*store, "lab");
        if (!c.labStays) {
            EXPECT_FALSE(after);
            // Stopped and dropped: nothing keeps forwarding for a host that is gone.
            EXPECT_TRUE(spinUntil([&] { return !running(pid); }, 10000));
            EXPECT_EQ(store->tunnelsByHostID().count(labHost.id), 0u);
            EXPECT_NE(store->selectedHostID(), labHost.id);
            continue;
        }
        ASSERT_TRUE(after);
        EXPECT_EQ(after->id, labHost.id);
        EXPECT_EQ(store->selectedHostID(), labHost.id);
        const TunnelRuntimeState state = store->tunnelState(labHost.id);
        EXPECT_TRUE(state.isRunning);
        EXPECT_EQ(state.pid, pid);
        EXPECT_TRUE(running(pid));

        // Stop and start act on the process that really runs.
        store->toggleTunnel(labHost.id);
        EXPECT_FALSE(store->tunnelState(labHost.id).isDesiredActive);
        EXPECT_TRUE(spinUntil([&] { return !running(pid); }, 10000));
        store->toggleTunnel(labHost.id);
        EXPECT_TRUE(spinUntil([&] { return store->tunnelState(labHost.id).isRunning; }, 30000)) << sshd.log();
        store->shutdown();
    }
}

// Some editors and sync tools empty the configuration for a moment before
// they write it back. The running tunnels pause, stay wanted in the stored
// list (also through a restart of the program meanwhile) and start by
// themselves once their hosts are back; one the user stopped or deleted in
// the program stays so. Through the store's own watcher, with real ssh.
TEST_F(StateSurvival, AMomentsEmptyConfigurationLosesNoWantedTunnel)
{
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    const std::string config = home.sshConfigPath();
    const std::string original = sshd.clientConfigBlock("lab") + "\n" + sshd.clientConfigBlock("lab2") + "\n" +
                                 sshd.clientConfigBlock("lab3") + "\nHost spare\n    HostName 127.0.0.1\n    Port 1\n";
    ASSERT_TRUE(home.write(".ssh/config", original));
    const auto stored = [&] {
        const QSettings defaults(QString::fromStdString(rig.environment.paths.settingsFilePath), QSettings::IniFormat);
        return decodeJson<std::vector<std::string>>(
            defaults.value(QString::fromUtf8(AppStore::persistedTunnelsDefaultsKey)).toString().toStdString());
    };
    const auto allRunning = [](const AppStore& store, const std::vector<std::string>& aliases) {
        return std::all_of(aliases.begin(), aliases.end(), [&](const std::string& alias) {
            const std::optional<SSHHostConfig> host = hostNamed(store, alias);
            return host && store.tunnelState(host->id).isRunning;
        });
    };
    const auto pids = [](const AppStore& store) {
        std::vector<pid_t> found;
        for (const auto& [id, state] : store.tunnelsByHostID())
            if (state.pid)
                found.push_back(*state.pid);
        return found;
    };
    const auto noneRunning = [](const std::vector<pid_t>& processes) {
        return std::none_of(processes.begin(), processes.end(), [](pid_t pid) { return running(pid); });
    };
    const std::string paused = "主机已不在 ~/.ssh/config 中，隧道已暂停";

    auto store = makeStore(true);
    for (const char* alias : {"lab", "lab2", "lab3"})
        store->toggleTunnel(hostNamed(*store, alias)->id);
    ASSERT_TRUE(spinUntil([&] { return allRunning(*store, {"lab", "lab2", "lab3"}); }, 60000)) << sshd.log();
    EXPECT_EQ(stored(), (std::vector<std::string>{"lab", "lab2", "lab3"}));
    // Stopped by the user, and deleted in the program: neither comes back by itself.
    store->toggleTunnel(hostNamed(*store, "lab3")->id);
    const std::vector<pid_t> first = pids(*store);

    // ": > ~/.ssh/config", and the same text back a moment later.
    writeInPlace(config, "");
    ASSERT_TRUE(spinUntil([&] { return store->hosts().empty(); }, 10000));
    EXPECT_TRUE(spinUntil([&] { return noneRunning(first); }, 10000)) << "the paused tunnels' ssh ended";
    EXPECT_TRUE(store->tunnelsByHostID().empty());
    EXPECT_EQ(eventsTitled(*store, paused), 2u);
    EXPECT_EQ(eventsTitled(*store, "保活隧道已手动停止"), 1u) << "only the user's own stop";
    EXPECT_EQ(stored(), (std::vector<std::string>{"lab", "lab2"}));

    writeInPlace(config, original);
    ASSERT_TRUE(spinUntil([&] { return allRunning(*store, {"lab", "lab2"}); }, 60000)) << sshd.log();
    EXPECT_FALSE(store->tunnelState(hostNamed(*store, "lab3")->id).isDesiredActive);
    EXPECT_EQ(stored(), (std::vector<std::string>{"lab", "lab2"}));
    store->deleteHost(hostNamed(*store, "lab2")->id);
    EXPECT_EQ(stored(), (std::vector<std::string>{"lab"}));

    // Emptied again, and the program restarts before the text is back.
    const std::vector<pid_t> second = pids(*store);
    writeInPlace(config, "");
    ASSERT_TRUE(spinUntil([&] { return store->hosts().empty(); }, 10000));
    store->shutdown();
    store.reset();
    EXPECT_TRUE(spinUntil([&] { return noneRunning(second); }, 10000));
    EXPECT_EQ(stored(), (std::vector<std::string>{"lab"}));
    store = makeStore(true);
    EXPECT_TRUE(store->hosts().empty());
    EXPECT_EQ(stored(), (std::vector<std::string>{"lab"})) << "nothing to start is no reason to forget";

    writeInPlace(config, original);
    ASSERT_TRUE(spinUntil([&] { return allRunning(*store, {"lab"}); }, 60000)) << sshd.log();
    for (const char* alias : {"lab2", "lab3"})
        EXPECT_FALSE(store->tunnelState(hostNamed(*store, alias)->id).isDesiredActive) << alias;
    EXPECT_EQ(stored(), (std::vector<std::string>{"lab"}));
    store->shutdown();
}

// After forwards were added or switched off in the program, an outside edit
// of an unrelated line and a reload that changes nothing leave the tunnel
// and the connection through it alone.
TEST_F(StateSurvival, OutsideEditsDoNotCutATunnelCarryingBytes)
{
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    TcpTestServer backend(TcpTestServer::echo());
    ASSERT_TRUE(backend.listening());
    const std::string config = home.sshConfigPath();
    ASSERT_TRUE(home.write(".ssh/config", sshd.clientConfigBlock("lab") + "\nHost spare\n    HostName 127.0.0.1\n    Port 1\n"));
    auto store = makeStore(false);
    TunnelDaemonManager& tunnels = AppStoreTestAccess::tunnelManager(*store);
    SSHHostConfig lab = *hostNamed(*store, "lab");
    store->toggleTunnel(lab.id);
    ASSERT_TRUE(spinUntil([&] { return store->tunnelState(lab.id).isRunning; }, 30000)) << sshd.log();

    const int first = freeLoopbackPort();
    const int second = freeLoopbackPort();
    const auto forward = [&](int port) {
        PortForwardRule rule;
        rule.id = Uuid::generate();
        rule.localPort = port;
        rule.remoteHost = "127.0.0.1";
        rule.remotePort = backend.port();
        rule.label = "web " + std::to_string(port);
        return rule;
    };
    struct Step {
        const char* name;
        std::function<void(SSHHostConfig&)> edit;
    };
    const Step steps[] = {
        {"forwards added", [&](SSHHostConfig& host) { host.portForwards = {forward(first), forward(second)}; }},
        {"a forward switched off", [](SSHHostConfig& host) { host.portForwards[1].isEnabled = false; }},
    };
    int note = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::int32_t before = *store->tunnelState(lab.id).pid;
        lab = *hostNamed(*store, "lab");
        step.edit(lab);
        store->saveHost(lab);
        // Its forwards changed: that restart is the save's own.
        ASSERT_TRUE(spinUntil([&] {
            const TunnelRuntimeState state = store->tunnelState(lab.id);
            return state.isRunning && state.pid != before;
        }, 30000)) << sshd.log();
        const std::int32_t pid = *store->tunnelState(lab.id).pid;
        std::unique_ptr<LiveConnection> live;
        ASSERT_TRUE(spinUntil([&] {
            live = std::make_unique<LiveConnection>(first);
            return live->echoes();
        }, 30000));

        writeInPlace(config, "# note " + std::to_string(++note) + "\n", true);
        store->reloadConfigFromDisk();

        ASSERT_TRUE(spinUntil([&] { return !tunnels.isCheckingTunnels(); }, 30000));
        // As when the window becomes active again: the same file, the side file read anew.
        store->reloadConfigFromDisk();
        ASSERT_TRUE(spinUntil([&] { return !tunnels.isCheckingTunnels(); }, 30000));

        EXPECT_EQ(store->tunnelState(lab.id).pid, pid);
        EXPECT_TRUE(store->tunnelState(lab.id).isRunning);
        EXPECT_TRUE(live->echoes()) << "the connection through the tunnel was cut";
    }
    store->shutdown();
}

TEST_F(StateSurvival, ReorderedAliasesKeepTheHostsId)
{
    ASSERT_TRUE(home.write(".ssh/config", "Host lab gpu\n    HostName 10.0.0.1\n\nHost other\n    HostName 10.0.0.2\n"));
    auto store = makeStore(false);
    const SSHHostConfig lab = store->hosts().at(0);
    store->setSelectedHostID(lab.id);
    ASSERT_TRUE(home.write(".ssh/config", "Host other\n    HostName 10.0.0.2\n\nHost gpu lab\n    HostName 10.0.0.1\n"));
    store->reloadConfigFromDisk();
    EXPECT_EQ(store->hosts().at(1).id, lab.id);
    EXPECT_EQ(store->hosts().at(1).primaryAlias(), "gpu");
    EXPECT_EQ(store->selectedHostID(), lab.id);
}

TEST_F(StateSurvival, ForwardNamesAndIdsSurviveTenReloadsWithoutWritingTheSideFile)
{
    ASSERT_TRUE(home.write(".ssh/config", "Host lab\n    HostName 10.0.0.1\n    LocalForward 9000 127.0.0.1:9000\n"));
    auto store = makeStore(false);
    // A forward written by hand, unknown to the side file, reads back as the same rule.
    const SSHHostConfig handWritten = store->hosts().at(0);
    store->reloadConfigFromDisk();
    store->reloadConfigFromDisk();
    EXPECT_EQ(store->hosts().at(0), handWritten);

    SSHHostConfig lab = store->hosts().at(0);
    const PortForwardRule rule{Uuid::generate(), PortForwardKind::local, "", 18081, "127.0.0.1", 8081, "myapi", true};
    lab.portForwards = {rule};
    store->saveHost(lab);
    ASSERT_EQ(store->hosts().at(0).portForwards.at(0).label, "myapi") << store->toastMessage().value_or("");
    const std::optional<std::string> sideFile = home.read(".ssh/tidewatch_forwards.json");
    ASSERT_TRUE(sideFile);

    for (int reload = 0; reload < 10; ++reload) {
        store->reloadConfigFromDisk();
        const PortForwardRule read = store->hosts().at(0).portForwards.at(0);
        EXPECT_EQ(read.id, rule.id) << reload;
        EXPECT_EQ(read.label, "myapi") << reload;
    }
    EXPECT_EQ(home.read(".ssh/tidewatch_forwards.json"), sideFile);
    // And the next save writes the name the user gave, not one inferred from the port.
    store->saveHost(store->hosts().at(0));
    EXPECT_NE(home.read(".ssh/tidewatch_forwards.json").value_or("").find("myapi"), std::string::npos);
}

// --- Outside edits ----------------------------------------------------------

TEST_F(StateSurvival, OutsideEditsAreSeenAndSurviveTheNextSave)
{
    const std::string base = "Host alpha\n    HostName 127.0.0.1\n";
    struct Case {
        const char* name;
        std::function<void(AppStore&)> edit;
        const char* newHost;
    };
    const std::string config = home.sshConfigPath();
    const Case cases[] = {
        {"appended in place", [&](AppStore&) { writeInPlace(config, "\nHost added\n    HostName 127.0.0.9\n", true); },
         "added"},
        {"rewritten in place", [&](AppStore&) { writeInPlace(config, "Include extra.conf\n\n" + base + "\nHost nano\n    HostName 127.0.0.8\n"); },
         "nano"},
        {"replaced like an editor", [&](AppStore&) { replaceFile(config, "Include extra.conf\n\n" + base + "\nHost vim\n    HostName 127.0.0.7\n"); },
         "vim"},
        {"edited 0.3 s after the store's own save",
         [&](AppStore& store) {
             SSHHostConfig alpha = store.hosts().at(0);
             alpha.user = "first";
             store.saveHost(alpha);
             spinFor(300);
             writeInPlace(config, "\nHost quick\n    HostName 127.0.0.6\n", true);
         },
         "quick"},
        {"an included file edited",
         [&](AppStore&) { writeInPlace(home.file(".ssh/extra.conf"), "Host inc\n    HostName 127.0.0.5\n"); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(home.write(".ssh/config", "Include extra.conf\n\n" + base));
        ASSERT_TRUE(home.write(".ssh/extra.conf", "# nothing yet\n"));
        auto store = makeStore(true);
        const Uuid alphaID = store->hosts().at(0).id;
        c.edit(*store);
        ASSERT_TRUE(spinUntil([&] { return eventsTitled(*store, reloadTitle) > 0; }, 10000));
        EXPECT_EQ(store->hosts().at(0).id, alphaID);
        if (!c.newHost) {
            store->shutdown();
            continue;
        }
        ASSERT_TRUE(hostNamed(*store, c.newHost));

        // The next save writes the user's change onto the text as it is now.
        SSHHostConfig alpha = store->hosts().at(0);
        alpha.hostName = "127.1.1.1";
        store->saveHost(alpha);
        EXPECT_FALSE(store->toastIsError()) << store->toastMessage().value_or("");
        const std::string saved = home.read(".ssh/config").value_or("");
        EXPECT_NE(saved.find("Host " + std::string(c.newHost)), std::string::npos) << saved;
        EXPECT_NE(saved.find("127.1.1.1"), std::string::npos) << saved;
        EXPECT_NE(saved.find("Include extra.conf"), std::string::npos) << saved;
        store->shutdown();
    }
}

TEST_F(StateSurvival, ASaveGoesOntoTheFileAsItIsNowOrIsRefused)
{
    const std::string original = "Host alpha\n    HostName 10.0.0.1\n\nHost beta\n    HostName 10.0.0.2\n";
    struct Case {
        const char* name;
        std::string outside;            // written after the store read the file
        std::vector<std::string> kept;  // must be in the file after the save
        bool refused;
    };
    const Case cases[] = {
        {"another host changed", "Host alpha\n    HostName 10.0.0.1\n\nHost beta\n    HostName 10.9.9.9\n",
         {"10.9.9.9", "User edited"}, false},
        {"another field of the same host changed",
         "Host alpha\n    HostName 10.0.0.1\n    Port 2200\n\nHost beta\n    HostName 10.0.0.2\n", {"Port 2200", "User edited"},
         false},
        {"the host renamed", "Host alpha2\n    HostName 10.0.0.1\n\nHost beta\n    HostName 10.0.0.2\n", {"Host alpha2"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(home.write(".ssh/config", original));
        auto store = makeStore(false);
        SSHHostConfig alpha = store->hosts().at(0);
        alpha.user = "edited";
        replaceFile(home.sshConfigPath(), c.outside);

        store->saveHost(alpha);
        const std::string saved = home.read(".ssh/config").value_or("");
        for (const std::string& text : c.kept)
            EXPECT_NE(saved.find(text), std::string::npos) << text << "\n" << saved;
        EXPECT_EQ(store->toastIsError(), c.refused) << store->toastMessage().value_or("");
        if (c.refused) {
            EXPECT_EQ(saved, c.outside);
            EXPECT_NE(store->toastMessage().value_or("").find("alpha"), std::string::npos);
        }
    }
}

// The outside edit a save takes in reaches the views with the save, once:
// a view that saves hears of the hosts when the save is over, never in the
// middle of it, and then reads what the save did.
TEST_F(StateSurvival, AViewHearsOfTheEditASaveTakesInOnceTheSaveIsOver)
{
    const std::string original = "Host alpha\n    HostName 10.0.0.1\n\nHost beta\n    HostName 10.0.0.2\n";
    struct Case {
        const char* name;
        std::string outside;
        bool saved;
    };
    const Case cases[] = {
        {"saved onto the edit", "Host alpha\n    HostName 10.0.0.1\n\nHost beta\n    HostName 10.9.9.9\n", true},
        {"refused: the host was renamed", "Host alpha2\n    HostName 10.0.0.1\n\nHost beta\n    HostName 10.0.0.2\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(home.write(".ssh/config", original));
        auto store = makeStore(false);
        SSHHostConfig alpha = store->hosts().at(0);
        alpha.user = "edited";
        replaceFile(home.sshConfigPath(), c.outside);
        std::vector<std::string> heard; // what the file held and the store said at each signal
        QObject::connect(store.get(), &AppStore::hostsChanged, [&] {
            const std::optional<SSHHostConfig> shown = store->currentHost(alpha.id);
            heard.push_back(home.read(".ssh/config").value_or("") + "|" + (shown ? shown->user : "<gone>"));
        });

        const std::optional<SSHHostConfig> saved = store->saveHost(alpha);
        EXPECT_EQ(saved.has_value(), c.saved);
        const std::string onDisk = home.read(".ssh/config").value_or("");
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0], onDisk + "|" + (c.saved ? "edited" : "<gone>"));
        if (saved) {
            EXPECT_EQ(*saved, store->currentHost(alpha.id));
            EXPECT_NE(onDisk.find("10.9.9.9"), std::string::npos) << onDisk;
        }
    }
}

// A value the user typed equal to the one shown is still the user's: an
// outside edit read in before the save does not lose it.
TEST_F(StateSurvival, AValueTheUserSetSurvivesAnOutsideEditReadBeforeTheSave)
{
    const std::string wildcard = "Host *\n    ServerAliveInterval 10\n\n";
    ASSERT_TRUE(home.write(".ssh/config", wildcard + "Host alpha\n    HostName 10.0.0.1\n"));
    auto store = makeStore(false);
    SSHHostConfig alpha = store->hosts().at(0);
    alpha.fieldsSetByUser = SSHHostField::serverAliveInterval; // 30, as read
    replaceFile(home.sshConfigPath(), wildcard + "Host alpha\n    HostName 10.0.0.1\n    Port 2200\n");

    store->saveHost(alpha);
    EXPECT_EQ(home.read(".ssh/config"),
              wildcard + "Host alpha\n    HostName 10.0.0.1\n    Port 2200\n    ServerAliveInterval 30\n");
}

// --- Start-up, damaged files and settings -------------------------------------

TEST_F(StateSurvival, AnUnreadableConfigurationAtStartSaysWhyTheListIsEmpty)
{
    ASSERT_TRUE(makeDirectories(home.sshConfigPath()));
    auto store = makeStore(false);
    ASSERT_TRUE(store->configLoadProblem());
    EXPECT_TRUE(store->toastIsError());
    EXPECT_EQ(eventsTitled(*store, "无法读取 ~/.ssh/config"), 1u);

    HostSidebarModel sidebar(*store);
    ASSERT_EQ(sidebar.kind(1), HostSidebarModel::RowKind::emptyHint);
    EXPECT_EQ(sidebar.data(sidebar.index(1), Qt::DisplayRole).toString().toStdString(), *store->configLoadProblem());
    // Saves stay refused while it cannot be read.
    store->saveHost(AppStore::standardManagedHost());
    EXPECT_TRUE(store->toastIsError());
    EXPECT_TRUE(isFolder(home.sshConfigPath()));

    ASSERT_EQ(::rmdir(home.sshConfigPath().c_str()), 0);
    ASSERT_TRUE(home.write(".ssh/config", "Host back\n"));
    store->reloadConfigFromDisk();
    EXPECT_FALSE(store->configLoadProblem());
    EXPECT_EQ(sidebar.kind(1), HostSidebarModel::RowKind::host);
}

TEST_F(StateSurvival, DamagedSideFilesAreSaidOnceAndNothingReadableIsLost)
{
    ASSERT_TRUE(home.write(".ssh/config", "Host lab\n    HostName 10.0.0.1\n"));
    ASSERT_TRUE(home.write(".ssh/tidewatch_hosts_meta.json",
                           R"({"lab": {"wolMACAddress": "AA:BB:CC:DD:EE:FF", "notes": null}})"));
    ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json", "{\"lab\": [{\"id\": \"trunc"));
    auto store = makeStore(false);
    EXPECT_EQ(eventsTitled(*store, "附属文件已损坏，已移到一旁"), 2u);
    // Neither notice hides the other.
    const std::string toast = store->toastMessage().value_or("");
    EXPECT_TRUE(store->toastIsError());
    EXPECT_NE(toast.find("tidewatch_forwards.json"), std::string::npos) << toast;
    EXPECT_NE(toast.find("tidewatch_hosts_meta.json"), std::string::npos) << toast;
    EXPECT_EQ(store->wolMAC(store->hosts().at(0)), "AA:BB:CC:DD:EE:FF");

    // A later save of the notes keeps what was read; the damaged originals stay aside.
    store->setWOLMAC("AA:BB:CC:DD:EE:01", store->hosts().at(0));
    std::size_t aside = 0;
    for (const std::string& name : folderEntries(home.sshDir()))
        aside += name.find(".damaged-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(aside, 2u);
    store->reloadConfigFromDisk();
    EXPECT_EQ(eventsTitled(*store, "附属文件已损坏，已移到一旁"), 2u);
}

// --- What the store keeps for a host beside ~/.ssh/config ------------------------

// "8080 web on": local port, label, whether the rule is on.
std::vector<std::string> describe(const std::vector<PortForwardRule>& rules)
{
    std::vector<std::string> described;
    for (const PortForwardRule& rule : rules)
        described.push_back(std::to_string(rule.localPort) + " " + rule.label + (rule.isEnabled ? " on" : " off"));
    return described;
}

// Each case starts from files the program wrote (lab has a named forward, a
// disabled one and a Wake-on-LAN address), does one thing outside or in the
// program, then saves another host and its notes, as any later use would,
// and looks at the files; some then put lab's block back outside.
TEST_F(StateSurvival, WhatTheStoreKeepsForAHostFollowsIt)
{
    const std::string other = "Host other\n    HostName 10.2.0.2\n";
    const std::string original = "Host lab lab2\n    HostName 10.2.0.1\n    LocalForward 8080 localhost:80\n\n" + other;
    const std::string config = home.sshConfigPath();
    const std::string forwardsPath = home.file(".ssh/tidewatch_forwards.json");
    const std::string metaPath = home.file(".ssh/tidewatch_hosts_meta.json");
    const PortForwardRule web{Uuid::generate(), PortForwardKind::local, "127.0.0.1", 8080, "localhost", 80, "web", true};
    const PortForwardRule webui{Uuid::generate(), PortForwardKind::local, "", 7860, "127.0.0.1", 7860, "webui", false};
    const HostMeta labMeta{"AA:BB:CC:00:00:02", "rack 5"};
    const std::vector<std::string> both = {"8080 web on", "7860 webui off"};
    const std::string garbage("\x1f\x8b\x08\0\xde\xad", 6);

    struct Case {
        const char* name;
        std::function<void(AppStore&)> act;
        const char* alias;                             // lab's primary alias afterwards
        std::optional<std::vector<std::string>> rules; // lab's rules in the store; none: no lab now
        const char* savedKey; // where the side file keeps lab's rules; nullptr: nowhere
        std::vector<std::string> savedRules;
        const char* metaKey; // where the notes file keeps lab's; nullptr: nowhere
        std::string restored; // lab's block put back outside afterwards; "" none
        std::optional<std::vector<std::string>> rulesRestored;
    };
    const Case cases[] = {
        {"a forward deleted outside",
         [&](AppStore& store) {
             replaceFile(config, "Host lab lab2\n    HostName 10.2.0.1\n\n" + other);
             store.reloadConfigFromDisk();
         },
         "lab", std::vector<std::string>{"7860 webui off"}, "lab", {"7860 webui off"}, "lab", "", std::nullopt},
        {"the first alias changed outside",
         [&](AppStore& store) {
             replaceFile(config, "Host lab2 lab\n    HostName 10.2.0.1\n    LocalForward 8080 localhost:80\n\n" + other);
             store.reloadConfigFromDisk();
         },
         // The notes move to the primary alias when lab's own notes are saved next.
         "lab2", both, "lab2", both, "lab", "", std::nullopt},
        {"the block commented out, then back",
         [&](AppStore& store) {
             replaceFile(config, "# Host lab lab2\n#     HostName 10.2.0.1\n#     LocalForward 8080 localhost:80\n\n" + other);
             store.reloadConfigFromDisk();
         },
         "lab", std::nullopt, "lab", both, "lab", original, both},
        {"both side files damaged while running",
         [&](AppStore& store) {
             ASSERT_TRUE(writeFile(forwardsPath, garbage));
             ASSERT_TRUE(writeFile(metaPath, garbage));
             store.reloadConfigFromDisk();
         },
         "lab", both, "lab", both, "lab", "", std::nullopt},
        {"the host renamed in the program",
         [&](AppStore& store) {
             SSHHostConfig renamed = *hostNamed(store, "lab");
             renamed.aliases = {"lab3"};
             store.saveHost(renamed);
         },
         "lab3", both, "lab3", both, "lab3", "", std::nullopt},
        {"the host deleted in the program",
         [&](AppStore& store) { store.deleteHost(hostNamed(store, "lab")->id); },
         "lab", std::nullopt, nullptr, {}, nullptr, original, std::vector<std::string>{"8080 自定义映射 :80 on"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(home.write(".ssh/config", original));
        SSHConfigEngine::saveForwardsStore({{"lab", {web, webui}}}, forwardsPath);
        HostMetaStore::save({{"lab", labMeta}}, metaPath);
        auto store = makeStore(false);
        ASSERT_EQ(describe(hostNamed(*store, "lab")->portForwards), both);

        c.act(*store);
        const std::optional<SSHHostConfig> lab = hostNamed(*store, c.alias);
        ASSERT_EQ(lab.has_value(), c.rules.has_value());
        if (lab) {
            EXPECT_EQ(describe(lab->portForwards), *c.rules);
            EXPECT_EQ(store->wolMAC(*lab), labMeta.wolMACAddress);
        }

        SSHHostConfig otherHost = *hostNamed(*store, "other");
        otherHost.user = "ops";
        store->saveHost(otherHost);
        store->setWOLMAC("AA:BB:CC:00:00:03", otherHost);
        const std::string toast = store->toastMessage().value_or("");
        EXPECT_NE(toast.find("已保存 other 的 WoL MAC 地址"), std::string::npos) << toast;
        // Only a damaged file the save came upon makes it an error: its notice stays in front.
        EXPECT_EQ(store->toastIsError(), toast.find(".damaged-") != std::string::npos) << toast;
        const SSHConfigEngine::ForwardsStore savedForwards = SSHConfigEngine::loadForwardsStore(forwardsPath);
        const HostMetaMap savedMeta = HostMetaStore::load(metaPath);
        EXPECT_EQ(savedForwards.size(), c.savedKey ? 1u : 0u);
        EXPECT_EQ(savedMeta.size(), c.metaKey ? 2u : 1u);
        if (c.savedKey) {
            ASSERT_EQ(savedForwards.count(c.savedKey), 1u);
            EXPECT_EQ(describe(savedForwards.at(c.savedKey)), c.savedRules);
        }
        if (c.metaKey) {
            EXPECT_EQ(savedMeta.count(c.metaKey), 1u);
        }
        const std::string text = home.read(".ssh/config").value_or("");
        EXPECT_EQ(text.find("127.0.0.1:8080"), std::string::npos) << "no rule came back written out\n" << text;

        if (c.restored.empty())
            continue;
        replaceFile(config, c.restored);
        store->reloadConfigFromDisk();
        const std::optional<SSHHostConfig> back = hostNamed(*store, "lab");
        ASSERT_TRUE(back);
        EXPECT_EQ(describe(back->portForwards), *c.rulesRestored);
        EXPECT_EQ(store->wolMAC(*back).has_value(), c.metaKey != nullptr);
    }
}

// A damaged forward side file is set aside; the store keeps the rules it
// holds and writes them back, and a tunnel whose forwards did not change
// keeps running.
TEST_F(StateSurvival, ASideFileDamagedWhileRunningRestartsNoTunnel)
{
    SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    ASSERT_TRUE(home.write(".ssh/config", sshd.clientConfigBlock("lab")));
    const PortForwardRule off{Uuid::generate(), PortForwardKind::local, "", 7861, "127.0.0.1", 7861, "later", false};
    SSHConfigEngine::saveForwardsStore({{"lab", {off}}}, home.file(".ssh/tidewatch_forwards.json"));
    auto store = makeStore(false);
    const SSHHostConfig lab = store->hosts().at(0);
    ASSERT_EQ(lab.portForwards, std::vector<PortForwardRule>{off});
    store->toggleTunnel(lab.id);
    ASSERT_TRUE(spinUntil([&] { return store->tunnelState(lab.id).isRunning; }, 30000)) << sshd.log();
    const pid_t pid = *store->tunnelState(lab.id).pid;

    ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json", "{\"lab\": [{\"id\": "));
    store->reloadConfigFromDisk();
    EXPECT_EQ(eventsTitled(*store, "附属文件已损坏，已移到一旁"), 1u);
    EXPECT_EQ(store->hosts().at(0), lab);
    EXPECT_EQ(store->tunnelState(lab.id).pid, pid);
    EXPECT_TRUE(running(pid));
    // Written back in place: the next read finds them without a word.
    store->reloadConfigFromDisk();
    EXPECT_EQ(eventsTitled(*store, "附属文件已损坏，已移到一旁"), 1u);
    EXPECT_EQ(store->hosts().at(0), lab);
    EXPECT_EQ(SSHConfigEngine::loadForwardsStore(home.file(".ssh/tidewatch_forwards.json")).at("lab"),
              std::vector<PortForwardRule>{off});
    store->shutdown();
}

// The side file damaged while the store runs, and nothing reads it before
// the next save of another host: the save sets it aside and says so before
// it writes, and writes back what the store holds, with what the damaged
// file still gives for hosts the store never read; the backup of the file
// is never the damage.
TEST_F(StateSurvival, ASideFileDamagedWhileRunningIsSetAsideByTheNextSave)
{
    const std::string forwardsPath = home.file(".ssh/tidewatch_forwards.json");
    const PortForwardRule web{Uuid::generate(), PortForwardKind::local, "127.0.0.1", 8080, "localhost", 80, "web", true};
    const PortForwardRule off{Uuid::generate(), PortForwardKind::local, "", 7860, "127.0.0.1", 7860, "webui", false};
    const PortForwardRule old{Uuid::generate(), PortForwardKind::local, "", 7000, "127.0.0.1", 22, "old", false};
    const std::string oldEntry = "\"old\": [" + encodeJson(Json(old), JsonStyle::compact) + "]";
    struct Case {
        const char* name;
        std::string damage;
        bool inPlace;                         // an editor's or shell's write, else a replace
        std::vector<std::string> keys;        // the side file's keys after the save
    };
    const Case cases[] = {
        {"truncated", "", true, {"lab"}},
        {"random bytes", std::string("\x1f\x8b\x08\0\xde\xad\x99", 7), false, {"lab"}},
        {"one entry unreadable", "{\"lab\": [], \"nas\": [{\"id\": 5}], " + oldEntry + "}", true, {"lab", "old"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeTree(home.sshDir());
        ASSERT_TRUE(home.write(".ssh/config", "Host lab\n    HostName 10.2.0.1\n    LocalForward 127.0.0.1:8080 localhost:80\n\n"
                                              "Host other\n    HostName 10.2.0.2\n"));
        SSHConfigEngine::saveForwardsStore({{"lab", {web, off}}}, forwardsPath);
        auto store = makeStore(false);
        const SSHHostConfig lab = *hostNamed(*store, "lab");
        ASSERT_EQ(describe(lab.portForwards), (std::vector<std::string>{"8080 web on", "7860 webui off"}));

        if (c.inPlace)
            writeInPlace(forwardsPath, c.damage);
        else
            replaceFile(forwardsPath, c.damage);
        SSHHostConfig other = *hostNamed(*store, "other");
        other.user = "ops";
        store->saveHost(other);

        EXPECT_EQ(eventsTitled(*store, "附属文件已损坏，已移到一旁"), 1u);
        const std::string toast = store->toastMessage().value_or("");
        EXPECT_NE(toast.find("tidewatch_forwards.json"), std::string::npos) << toast;
        EXPECT_NE(toast.find("已保存配置到 ~/.ssh/config"), std::string::npos) << toast;
        EXPECT_EQ(*hostNamed(*store, "lab"), lab);
        const SSHConfigEngine::ForwardsStore saved = SSHConfigEngine::loadForwardsStore(forwardsPath);
        std::vector<std::string> keys;
        for (const auto& [key, rules] : saved)
            keys.push_back(key);
        EXPECT_EQ(keys, c.keys);
        if (saved.count("lab")) {
            EXPECT_EQ(describe(saved.at("lab")), (std::vector<std::string>{"8080 web on", "7860 webui off"}));
        }
        std::vector<std::string> aside;
        for (const std::string& name : folderEntries(home.sshDir()))
            if (name.find(".damaged-") != std::string::npos)
                aside.push_back(name);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(home.read(".ssh/" + aside.front()), c.damage);
        EXPECT_NE(home.read(".ssh/tidewatch_forwards.json.tidewatch.bak"), c.damage);

        // Taken in once: the next read finds the file sound and says nothing.
        store->reloadConfigFromDisk();
        EXPECT_EQ(eventsTitled(*store, "附属文件已损坏，已移到一旁"), 1u);
        EXPECT_EQ(*hostNamed(*store, "lab"), lab);
    }
}

// Notes found under another alias of a host (its Host line reordered outside)
// are saved under its primary alias, and leave no twin behind.
TEST_F(StateSurvival, ANotesSaveMovesTheEntryToThePrimaryAlias)
{
    ASSERT_TRUE(home.write(".ssh/config", "Host lab2 lab\n    HostName 10.3.0.1\n"));
    ASSERT_TRUE(home.write(".ssh/tidewatch_hosts_meta.json", R"({"lab": {"wolMACAddress": "AA:BB:CC:00:00:04", "notes": "desk"}})"));
    auto store = makeStore(false);
    store->setWOLMAC("AA:BB:CC:00:00:05", store->hosts().at(0));
    EXPECT_EQ(HostMetaStore::load(home.file(".ssh/tidewatch_hosts_meta.json")),
              (HostMetaMap{{"lab2", {"AA:BB:CC:00:00:05", "desk"}}}));
}

// The notes file is written whole: a save goes onto what it holds now, so
// what another program (or a second copy of this one) wrote there stays.
TEST_F(StateSurvival, ANotesSaveKeepsWhatAnotherProgramWroteThere)
{
    ASSERT_TRUE(home.write(".ssh/config", "Host lab\n    HostName 10.0.0.1\n\nHost nas\n    HostName 10.0.0.2\n"));
    ASSERT_TRUE(home.write(".ssh/tidewatch_hosts_meta.json",
                           R"({"lab": {"wolMACAddress": "AA:BB:CC:DD:EE:FF", "notes": "rack 2"}})"));
    auto store = makeStore(false);
    const SSHHostConfig lab = store->hosts().at(0);
    const SSHHostConfig nas = store->hosts().at(1);
    ASSERT_TRUE(home.write(".ssh/tidewatch_hosts_meta.json",
                           R"({"lab": {"wolMACAddress": "AA:BB:CC:DD:EE:FF", "notes": "rack 3"},)"
                           R"( "nas": {"wolMACAddress": "11:22:33:44:55:66", "notes": ""}})"));

    store->setWOLMAC("AA:BB:CC:DD:EE:01", lab);
    EXPECT_FALSE(store->toastIsError()) << store->toastMessage().value_or("");
    const HostMetaMap saved = HostMetaStore::load(home.file(".ssh/tidewatch_hosts_meta.json"));
    ASSERT_EQ(saved.count("nas"), 1u);
    EXPECT_EQ(saved.at("nas").wolMACAddress, "11:22:33:44:55:66");
    EXPECT_EQ(saved.at("lab").wolMACAddress, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(saved.at("lab").notes, "rack 3");
    EXPECT_EQ(store->wolMAC(nas), "11:22:33:44:55:66");
}

TEST_F(StateSurvival, StaleTemporaryFilesGoAtStart)
{
    // Probed by the monitoring store: a loopback port nobody listens on.
    ASSERT_TRUE(home.write(".ssh/config", "Host lab\n    HostName 127.0.0.1\n    Port 1\n"));
    const std::string stale = home.file(".ssh/.config.tmp.0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    const std::string fresh = home.file(".ssh/.tidewatch_forwards.json.tmp.0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    ASSERT_TRUE(writeFile(stale, std::string(1 << 20, 'x')));
    ASSERT_TRUE(writeFile(fresh, "{}"));
    const timespec old{::time(nullptr) - 120, 0};
    const timespec times[2] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
    auto store = makeStore(true);
    EXPECT_FALSE(pathExists(stale));
    EXPECT_TRUE(pathExists(fresh));
    store->shutdown();
}

TEST_F(StateSurvival, SettingsWriteFailuresAreToastedAndABadFieldCostsOnlyItself)
{
    {
        QSettings stored(QString::fromStdString(rig.environment.paths.settingsFilePath), QSettings::IniFormat);
        stored.setValue(QString::fromUtf8(AppStore::settingsDefaultsKey),
                        QStringLiteral(R"({"authVerifyIntervalSeconds":45,"hideDockWhenClosed":true,"notifyOnDrop":false,)"
                                       R"("preferredEditor":"vscode","probeIntervalSeconds":"fast","showFloatingHUD":true,"showMenuBarItem":false})"));
        stored.sync();
    }
    auto store = makeStore(false);
    const TidewatchSettings read = store->settings();
    const TidewatchSettings defaults = AppStore::defaultSettings();
    EXPECT_EQ(read.probeIntervalSeconds, defaults.probeIntervalSeconds);
    EXPECT_EQ(read.preferredEditor, defaults.preferredEditor);
    EXPECT_EQ(read.authVerifyIntervalSeconds, 45);
    EXPECT_TRUE(read.hideDockWhenClosed);
    EXPECT_FALSE(read.notifyOnDrop);
    EXPECT_TRUE(read.showFloatingHUD);
    EXPECT_FALSE(read.showMenuBarItem);
    store.reset();

    // The INI file's place taken by a folder: the write fails, and says so.
    removeTree(rig.environment.paths.settingsFilePath);
    ASSERT_TRUE(makeDirectories(rig.environment.paths.settingsFilePath));
    store = makeStore(false);
    TidewatchSettings changed = store->settings();
    changed.showFloatingHUD = !changed.showFloatingHUD;
    store->setSettings(changed);
    EXPECT_TRUE(store->toastIsError());
    EXPECT_NE(store->toastMessage().value_or("").find("设置保存失败"), std::string::npos);
}

} // namespace
} // namespace tw::test
