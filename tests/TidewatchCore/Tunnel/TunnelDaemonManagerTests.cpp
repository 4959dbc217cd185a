#include "TidewatchCore/Tunnel/TunnelDaemonManager.h"
#include "TidewatchCore/Config/BackgroundConfig.h"
#include "TidewatchCore/Config/KnownHostsLookup.h"

#include "TidewatchCore/Model/TextUtil.h"

#include "support/HostKeyFiles.h"
#include "support/LoopExecutor.h"
#include "support/LoopbackServer.h"
#include "support/ProcessTable.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tw {
namespace {

using test::LoopExecutor;
using test::SshdFixture;
using test::TcpTestServer;

// ---------------------------------------------------------------------------
// Process table: the ssh children of this test process.

struct ChildProcess {
    pid_t pid = 0;
    char state = '?';
    std::string command;
};

std::vector<ChildProcess> childProcesses(const std::string& command)
{
    std::vector<ChildProcess> children;
    for (const test::ProcessInfo& process : test::childrenOf(::getpid()))
        if (process.name == command)
            children.push_back({process.pid, process.state, process.name});
    return children;
}

std::vector<std::string> commandLineOf(pid_t pid)
{
    return test::processCommandLine(pid).value_or(std::vector<std::string>{});
}

bool processExists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// ---------------------------------------------------------------------------
// Traffic through a forward.

class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    int fd() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

    bool sendAll(const std::string& data) const
    {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Exactly size bytes within timeoutMs, else none.
    std::optional<std::string> receive(std::size_t size, int timeoutMs = 2000) const
    {
        std::string data;
        while (data.size() < size) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, timeoutMs) <= 0)
                return std::nullopt;
            char buffer[512];
            const ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, size - data.size()), 0);
            if (n <= 0)
                return std::nullopt;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }

private:
    int m_fd;
};

Socket connectTo(const std::string& address, int port)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return Socket();
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd);
        ::freeaddrinfo(found);
        return Socket();
    }
    ::freeaddrinfo(found);
    return Socket(fd);
}

bool echoes(const Socket& socket)
{
    const std::string probe = "tidewatch tunnel probe\n";
    return socket.valid() && socket.sendAll(probe) && socket.receive(probe.size()) == probe;
}

// One echo round trip through address:port.
bool echoThrough(const std::string& address, int port)
{
    return echoes(connectTo(address, port));
}

// One echo round trip to 127.0.0.1:targetPort through a SOCKS5 proxy (no authentication, CONNECT).
bool echoThroughSocks(int proxyPort, int targetPort)
{
    Socket socket = connectTo("127.0.0.1", proxyPort);
    if (!socket.valid() || !socket.sendAll(std::string("\x05\x01\x00", 3)) ||
        socket.receive(2) != std::string("\x05\x00", 2))
        return false;
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += static_cast<char>((targetPort >> 8) & 0xff);
    request += static_cast<char>(targetPort & 0xff);
    if (!socket.sendAll(request))
        return false;
    const auto reply = socket.receive(10);
    if (!reply || (*reply)[0] != 0x05 || (*reply)[1] != 0x00)
        return false;
    return echoes(socket);
}

// The forward may need a moment after confirmation; give it a few tries.
bool eventually(const std::function<bool()>& check, double seconds = 30)
{
    return test::waitUntil(check, std::chrono::milliseconds(static_cast<int>(seconds * 1000)),
                           std::chrono::milliseconds(50));
}

// A client block with its Port line (port from) saying to instead.
std::string withPort(std::string block, int from, int to)
{
    const std::string line = "    Port " + std::to_string(from) + "\n";
    const std::size_t at = block.find(line);
    EXPECT_NE(at, std::string::npos) << block;
    if (at != std::string::npos)
        block.replace(at, line.size(), "    Port " + std::to_string(to) + "\n");
    return block;
}

// A helper of ssh's that outlives it for a moment and ignores SIGTERM (as a
// proxy command's child may), so ssh is reaped a while after it was told to end.
const std::vector<std::string> lingeringHelper = {"PermitLocalCommand yes", "LocalCommand trap '' TERM; sleep 5 &"};

PortForwardRule rule(PortForwardKind kind, std::string bind, int localPort, std::string remoteHost, int remotePort,
                     bool enabled = true)
{
    return PortForwardRule{Uuid::generate(), kind, std::move(bind), localPort, std::move(remoteHost), remotePort,
                           "test", enabled};
}

// Holds the pre-flight's answers back from the supervisor while closed, so
// that whatever launches a tunnel meanwhile is known to be something else.
// Opening lets them through; a time-out only guards against a hang.
class AnswerGate {
public:
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = false;
        }
        m_changed.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(120), [this] { return !m_closed; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closed = false;
};

// ---------------------------------------------------------------------------

class TunnelDaemonManagerTest : public ::testing::Test {
protected:
    test::TempHome home;
    SshdFixture sshd;
    std::unique_ptr<LoopExecutor> loop;
    std::unique_ptr<TunnelDaemonManager> manager;
    std::vector<ConnectionEvent> events;
    std::vector<TunnelRuntimeState> published;
    double jitter = 0;
    std::atomic<int> probeCount{0};
    // Every probe of the first-port watch, in the order their results came.
    std::mutex watchMutex;
    std::vector<TCPProbeResult> watchResults;
    double watchInterval = 0; // 0: one second, or 50 ms of real time where that is longer
    // Added to the supervisor's clock, so a healthy period can pass at once.
    std::atomic<int> clockOffsetSeconds{0};
    // Pre-flight answers pass it on their way back; shared, as a held one
    // may outlive the test by a moment.
    std::shared_ptr<AnswerGate> preflightGate = std::make_shared<AnswerGate>();
    // Pre-flight answers handed to the supervisor that found the port open.
    std::shared_ptr<std::atomic<int>> preflightOpens = std::make_shared<std::atomic<int>>(0);

    // timeScale shortens every delay the supervisor asks for (back-off, confirmation).
    void makeManager(double timeScale, TunnelDaemonManager::PreflightProbe probe = {})
    {
        loop = std::make_unique<LoopExecutor>(timeScale);
        TunnelDaemonManager::Dependencies dependencies;
        dependencies.jitterUnit = [this] { return jitter; };
        dependencies.now = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(clockOffsetSeconds.load()); };
        dependencies.probe = [this, probe, gate = preflightGate,
                              opens = preflightOpens](const std::string& host, int port, double timeout) {
            ++probeCount;
            TCPProbeResult result =
                probe ? probe(host, port, timeout) : ConnectionProbeService::syncProbeTCP(host, port, timeout);
            gate->pass();
            if (result.isOpen())
                ++*opens;
            return result;
        };
        // The watch asks the same probe as the pre-flight, so a test's stand-in answers both.
        dependencies.probeBatch = [this, probe](const std::vector<TCPProbeTarget>& targets,
                                                const TCPProbeBatch::ResultHandler& onResult) {
            for (std::size_t i = 0; i < targets.size(); ++i) {
                const TCPProbeTarget& target = targets[i];
                TCPProbeResult result = probe ? probe(target.host, target.port, target.timeoutSeconds)
                                              : ConnectionProbeService::syncProbeTCP(target.host, target.port,
                                                                                     target.timeoutSeconds);
                {
                    std::lock_guard lock(watchMutex);
                    watchResults.push_back(result);
                }
                onResult(i, std::move(result));
            }
        };
        // Never quicker than 50 ms of real time between two checks of one port.
        dependencies.hostWatchIntervalSeconds = watchInterval > 0 ? watchInterval : std::max(1.0, 0.05 / timeScale);
        manager = std::make_unique<TunnelDaemonManager>(*loop, dependencies);
        manager->onStateChanged = [this](const Uuid& id, const TunnelRuntimeState& state) {
            EXPECT_EQ(id, state.hostID);
            published.push_back(state);
        };
        manager->onLogEvent = [this](const ConnectionEvent& event) { events.push_back(event); };
    }

    void TearDown() override
    {
        preflightGate->open();
        manager.reset();
        const auto left = childProcesses("ssh");
        EXPECT_TRUE(left.empty()) << left.size() << " ssh child(ren) left";
    }

    SSHHostConfig hostRecord(const std::string& alias, std::vector<PortForwardRule> forwards = {}) const
    {
        SSHHostConfig host;
        host.id = Uuid::generate();
        host.aliases = {alias};
        host.hostName = "127.0.0.1";
        host.port = sshd.port();
        host.serverAliveInterval = 10;
        host.serverAliveCountMax = 2;
        host.connectTimeout = 4;
        host.portForwards = std::move(forwards);
        return host;
    }

    std::string configPath() const { return home.sshConfigPath(); }

    void writeConfig(const std::string& text) const { ASSERT_TRUE(home.write(".ssh/config", text)); }

    TunnelRuntimeState stateOf(const SSHHostConfig& host) const { return manager->state(host.id); }

    // The limits only guard against a hang: a busy machine can take many seconds
    // for one ssh login.
    bool runUntil(const std::function<bool()>& condition, double seconds = 60)
    {
        return loop->runUntil(condition, seconds);
    }
    bool runUntilRunning(const SSHHostConfig& host, double seconds = 60)
    {
        return runUntil([&] { return stateOf(host).isRunning; }, seconds);
    }
    // Runs the loop while a blocking check waits, so exit notices keep being handled.
    bool eventuallyWhileRunning(const std::function<bool()>& check, double seconds = 30)
    {
        for (int i = 0; i < static_cast<int>(seconds * 10); ++i) {
            if (check())
                return true;
            loop->runFor(0.1);
        }
        return check();
    }

    bool everRunning() const
    {
        return std::any_of(published.begin(), published.end(), [](const TunnelRuntimeState& s) { return s.isRunning; });
    }

    std::vector<std::string> titles(EventSeverity severity) const
    {
        std::vector<std::string> result;
        for (const auto& event : events)
            if (event.severity == severity)
                result.push_back(event.title);
        return result;
    }
    std::string describeEvents() const
    {
        std::string text;
        for (const auto& event : events)
            text += std::string(rawValue(event.severity)) + " | " + event.title + " | " + event.detail + "\n";
        return text;
    }
};

// ---------------------------------------------------------------------------
// Pure pieces

TEST(TunnelDaemonManagerRules, RetryDelayOverReconnectCounts)
{
    struct Case {
        std::int64_t count;
        double jitter;
        double delay;
    };
    const Case cases[] = {
        {0, 0, 2},    {0, 1, 2.3},  {1, 0, 4},   {1, 0.5, 4.3}, {1, 1, 4.6},  {2, 0, 8},    {2, 1, 9.2},
        {3, 0, 16},   {3, 1, 18},   {4, 0, 32},  {4, 1, 34},    {5, 0, 60},   {5, 1, 62},   {6, 0.5, 61},
        {40, 1, 62},  {-3, 0, 2},   {1, 7, 4.6}, {1, -2, 4},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(TunnelDaemonManager::retryDelay(c.count, c.jitter), c.delay)
            << "count " << c.count << ", jitter " << c.jitter;

    LoopExecutor loop;
    TunnelDaemonManager::Dependencies dependencies;
    dependencies.jitterUnit = [] { return 0.5; };
    TunnelDaemonManager manager(loop, dependencies);
    EXPECT_DOUBLE_EQ(manager.retryDelay(2), 8.6);
    EXPECT_DOUBLE_EQ(manager.retryDelay(9), 61);
}

TEST(TunnelDaemonManagerRules, DefaultJitterStaysInItsRange)
{
    LoopExecutor loop;
    TunnelDaemonManager manager(loop);
    for (int i = 0; i < 200; ++i) {
        const double first = manager.retryDelay(1);
        EXPECT_GE(first, 4);
        EXPECT_LE(first, 4.6);
        const double late = manager.retryDelay(8);
        EXPECT_GE(late, 60);
        EXPECT_LE(late, 62);
    }
}

TEST(TunnelDaemonManagerRules, CommandLine)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {"gpu-box", "gpu"};
    host.hostName = "10.0.0.5";
    host.port = 2222;
    host.serverAliveInterval = 30;
    host.serverAliveCountMax = 3;
    host.connectTimeout = 6;
    host.portForwards = {rule(PortForwardKind::local, "", 8888, "127.0.0.1", 8888),
                         rule(PortForwardKind::remote, "", 8080, "127.0.0.1", 9000, false),
                         rule(PortForwardKind::dynamic, "", 1080, "", 0)};

    // The program's file beside the tunnel's private copy, which it includes (BackgroundConfig).
    const std::string standIn = "/run/user/1000/tidewatch-tunnel-4242.77-AbC123/ssh_config";
    const std::vector<std::string> expected = {
        "-N", "-F", standIn, "-o", "BatchMode=yes", "-o", "UpdateHostKeys=no", "-o", "ExitOnForwardFailure=yes",
        "-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=3", "-o", "TCPKeepAlive=yes",
        "-o", "ConnectTimeout=6", "-o", "ControlMaster=no", "-o", "ControlPath=none",
        "-o", "ClearAllForwardings=no", "-o", "LogLevel=DEBUG1", "-L", "8888:127.0.0.1:8888", "-D", "1080",
        "--", "gpu-box"};
    // No -p, whatever the port: ssh takes its own from the configuration.
    EXPECT_EQ(TunnelDaemonManager::tunnelArguments(host, standIn), expected);

    // Floors, a host addressed by its name, IPv6 literals in brackets.
    host.aliases.clear();
    host.port = 22;
    host.serverAliveInterval = 5;
    host.serverAliveCountMax = 1;
    host.connectTimeout = 1;
    host.portForwards = {rule(PortForwardKind::local, "::1", 8080, "::1", 80),
                         rule(PortForwardKind::remote, "", 3000, "fe80::2", 9000)};
    const std::vector<std::string> floors = {
        "-N", "-F", "/c", "-o", "BatchMode=yes", "-o", "UpdateHostKeys=no", "-o", "ExitOnForwardFailure=yes",
        "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=2", "-o", "TCPKeepAlive=yes",
        "-o", "ConnectTimeout=4", "-o", "ControlMaster=no", "-o", "ControlPath=none",
        "-o", "ClearAllForwardings=no", "-o", "LogLevel=DEBUG1", "-L", "[::1]:8080:[::1]:80", "-R", "9000:[fe80::2]:3000",
        "--", "10.0.0.5"};
    EXPECT_EQ(TunnelDaemonManager::tunnelArguments(host, "/c"), floors);
}

TEST(TunnelDaemonManagerRules, ExitMessageIsSshsLastLine)
{
    struct Case {
        std::string errorText;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"", 255, "退出码 255"},
        {" \n\t\n", 1, "退出码 1"},
        {"first\n\nsecond\n", 255, "second"},
        {"Warning: Permanently added host\nConnection closed by 127.0.0.1 port 22\n", 255,
         "Connection closed by 127.0.0.1 port 22"},
        {"  only line  ", 0, "only line"},
        {"", 15, "退出码 15"},
        // What the tunnel's log level adds around ssh's own word.
        {"debug1: Connecting to 127.0.0.1 port 22.\r\nAuthenticated to 127.0.0.1 ([127.0.0.1]:22) using \"publickey\".\r\n"
         "Connection to 127.0.0.1 closed by remote host.\r\nTransferred: sent 3360, received 3136 bytes, in 1.2 seconds\r\n"
         "Bytes per second: sent 2834.2, received 2645.3\r\ndebug1: Exit status -1\r\n",
         255, "Connection to 127.0.0.1 closed by remote host."},
        {"debug1: Local connections to LOCALHOST:8080 forwarded to remote address 127.0.0.1:80\n"
         "bind [127.0.0.1]:8080: Address already in use\nchannel_setup_fwd_listener_tcpip: cannot listen to port: 8080\n"
         "Could not request local forwarding.\n", 255, "Could not request local forwarding."},
        {"Authenticated to box ([10.0.0.5]:22) using \"publickey\".\ndebug1: channel 0: free: port listener\n", 9,
         "退出码 9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TunnelDaemonManager::exitMessage(c.errorText, c.status), c.message) << c.errorText;
}

// The file ssh reads must hold no forward of its own in any spelling, and
// keep everything else exactly where it was.
// What ssh's log says of a forward it could not set up, and what the state then says holds the port.
TEST(TunnelDaemonManagerRules, ForwardFailuresNameWhatHoldsThePort)
{
    using Local = TunnelDaemonManager::ForwardFailure::LocalPort;
    struct Case {
        const char* name;
        std::string errorText;
        std::vector<std::int64_t> remotePorts;
        std::vector<std::pair<std::int64_t, bool>> localPorts; // port, in use
        bool unnamedLocal;
        std::string holders; // with python3 (PID 77) on 8080
    };
    const Case cases[] = {
        {"the server refused", "debug1: remote forward failure for: listen 43101, connect 127.0.0.1:43080\r\n"
                               "Error: remote port forwarding failed for listen port 43101\r\n",
         {43101}, {}, false, "远端端口 43101 已被占用或不允许监听"},
        {"a local port taken", "bind [127.0.0.1]:8080: Address already in use\r\n"
                               "channel_setup_fwd_listener_tcpip: cannot listen to port: 8080\r\n"
                               "Could not request local forwarding.\r\n",
         {}, {{8080, true}}, false, "本机端口 8080 被 python3 (PID 77) 占用"},
        {"another local port taken, owner unknown",
         "bind [::1]:9090: Address already in use\nbind [127.0.0.1]:9090: Address already in use\n"
         "channel_setup_fwd_listener_tcpip: cannot listen to port: 9090\nCould not request local forwarding.\n",
         {}, {{9090, true}}, false, "本机端口 9090 被其它进程占用"},
        // Not held by anyone: ssh's own word is all there is to say.
        {"a local port refused otherwise", "bind [127.0.0.1]:80: Permission denied\n"
                                           "channel_setup_fwd_listener_tcpip: cannot listen to port: 80\n"
                                           "Could not request local forwarding.\n",
         {}, {{80, false}}, false, ""},
        {"ssh named no port", "Could not request local forwarding.", {}, {}, true, ""},
        // One address of two taken, the other listening: no failure of the forward.
        {"a drop after one address was taken", "bind [::1]:8080: Address already in use\n"
                                               "Connection to 127.0.0.1 closed by remote host.\n",
         {}, {}, false, ""},
        {"a plain drop", "Connection to 127.0.0.1 closed by remote host.", {}, {}, false, ""},
    };
    const std::map<std::int64_t, PortOwner> owners{{8080, PortOwner{"python3 (PID 77)", false}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TunnelDaemonManager::ForwardFailure failure = TunnelDaemonManager::forwardFailure(c.errorText);
        EXPECT_EQ(failure.remotePorts, c.remotePorts);
        std::vector<std::pair<std::int64_t, bool>> locals;
        for (const Local& local : failure.localPorts)
            locals.emplace_back(local.port, local.inUse);
        EXPECT_EQ(locals, c.localPorts);
        EXPECT_EQ(failure.unnamedLocal, c.unnamedLocal);
        EXPECT_EQ(TunnelDaemonManager::portHoldersText(failure, owners), c.holders);
    }
}

TEST(TunnelDaemonManagerRules, ForwardFreeCopyOfTheConfiguration)
{
    struct Case {
        std::string line;
        bool commented;
    };
    const Case cases[] = {
        {"    LocalForward 127.0.0.1:8888 127.0.0.1:8888", true},
        {"\tlocalforward 8888 localhost:8888", true},
        {"REMOTEFORWARD 9000 localhost:3000", true},
        {"    RemoteForward=9001 localhost:3000", true},
        {"    DynamicForward = 1080", true},
        {"  = DynamicForward 1081", true},
        {"    \"LocalForward\" 8889 localhost:8888", true},
        {"    LocalForward\r", true},
        {"    # LocalForward 1 a:1", false},
        {"    LocalForwarding 1 a:1", false},
        {"    HostName localforward", false},
        {"    ClearAllForwardings yes", false},
        {"", false},
    };
    std::string input;
    std::string expected;
    for (const Case& c : cases) {
        input += c.line + "\n";
        expected += (c.commented ? "#" : "") + c.line + "\n";
    }
    EXPECT_EQ(TunnelDaemonManager::withoutForwardDirectives(input), expected);
    EXPECT_EQ(TunnelDaemonManager::withoutForwardDirectives("LocalForward 1 a:1"), "#LocalForward 1 a:1");
    EXPECT_EQ(TunnelDaemonManager::withoutForwardDirectives(""), "");

    // ssh itself, reading the copy, sees no forward and the same host.
    test::TempDir dir;
    const std::string config = "Host box\n"
                               "    HostName 127.0.0.1\n"
                               "    Port 2200\n"
                               "    User alice\n"
                               "    LocalForward 127.0.0.1:8888 127.0.0.1:8888\n"
                               "    localforward=8887 [::1]:80\n"
                               "    RemoteForward 9000 localhost:3000\n"
                               "    \"DynamicForward\" 1080\n"
                               "Host *\n"
                               "    DynamicForward 1081\n";
    ASSERT_TRUE(dir.write("original", config));
    ASSERT_TRUE(dir.write("copy", TunnelDaemonManager::withoutForwardDirectives(config)));
    auto resolved = [&](const std::string& file) {
        const auto result = test::runCommand({"ssh", "-G", "-F", dir.file(file), "box"});
        EXPECT_TRUE(result.succeeded()) << result.describe();
        return result.standardOutput;
    };
    const std::string original = resolved("original");
    const std::string copy = resolved("copy");
    for (const char* key : {"localforward ", "remoteforward ", "dynamicforward "}) {
        EXPECT_TRUE(text::contains(original, std::string("\n") + key)) << key;
        EXPECT_FALSE(text::contains(copy, std::string("\n") + key)) << copy;
    }
    for (const char* line : {"\nhostname 127.0.0.1\n", "\nport 2200\n", "\nuser alice\n"})
        EXPECT_TRUE(text::contains(copy, line)) << line;
}


TEST(TunnelDaemonManagerRules, IncludeArgumentsAndWhereTheyPoint)
{
    using Words = std::vector<std::string>;
    EXPECT_EQ(TunnelDaemonManager::configArguments("a.conf  \"b c.conf\" 'd e' f\\ g # h"),
              (Words{"a.conf", "b c.conf", "d e", "f g"}));
    EXPECT_EQ(TunnelDaemonManager::configArguments(""), Words{});
    EXPECT_EQ(TunnelDaemonManager::configArguments("\"a\\\"b\""), Words{"a\"b"});
    // A CR inside a value is part of the word to ssh, not a separator.
    EXPECT_EQ(TunnelDaemonManager::configArguments("a.conf\rb.conf"), Words{"a.conf\rb.conf"});
    EXPECT_EQ(TunnelDaemonManager::configArguments("a.conf \"b c"), (Words{"a.conf", "b c"}));

    EXPECT_EQ(TunnelDaemonManager::includePattern("conf.d/*.conf", "/home/u"), "/home/u/.ssh/conf.d/*.conf");
    EXPECT_EQ(TunnelDaemonManager::includePattern("~/extra", "/home/u"), "/home/u/extra");
    EXPECT_EQ(TunnelDaemonManager::includePattern("/etc/ssh/x", "/home/u"), "/etc/ssh/x");
    EXPECT_EQ(TunnelDaemonManager::includePattern("~bob/x", "/home/u"), "~bob/x");

    // Include lines go to the rewriter with their indentation; forward lines are still commented.
    std::vector<Words> seen;
    const std::string rewritten = TunnelDaemonManager::withoutForwardDirectives(
        "Include a b\nHost x\n    include=\"c d\"\n    LocalForward 1 a:1\n",
        [&](std::string_view indentation, const Words& arguments) {
            seen.push_back(arguments);
            return std::string(indentation) + "Include NEW";
        });
    EXPECT_EQ(rewritten, "Include NEW\nHost x\n    Include NEW\n#    LocalForward 1 a:1\n");
    EXPECT_EQ(seen, (std::vector<Words>{{"a", "b"}, {"c d"}}));
}

TEST(TunnelDaemonManagerRules, FirstJumpHop)
{
    struct Case {
        std::string list;
        bool valid;
        std::string user;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"bastion", true, "", "bastion", 0},
        {"alice@bastion:2201,inner", true, "alice", "bastion", 2201},
        {"ssh://alice@bastion:2202", true, "alice", "bastion", 2202},
        {"[::1]:2203", true, "", "::1", 2203},
        {"a@b@bastion", true, "a@b", "bastion", 0},
        {"bastion:0", false, "", "", 0},
        {"bastion:99999", false, "", "", 0},
        {"bastion:x", false, "", "", 0},
        {"-oProxyCommand=x", false, "", "", 0},
        {"", false, "", "", 0},
    };
    for (const Case& c : cases) {
        const auto hop = TunnelDaemonManager::firstJumpHop(c.list);
        ASSERT_EQ(hop.has_value(), c.valid) << c.list;
        if (!hop)
            continue;
        EXPECT_EQ(hop->user, c.user) << c.list;
        EXPECT_EQ(hop->host, c.host) << c.list;
        EXPECT_EQ(hop->port, c.port) << c.list;
    }
}

// ---------------------------------------------------------------------------
// Real tunnels through a real sshd

struct ForwardCase {
    const char* name;
    PortForwardKind kind;
    const char* address; // of the backend and of the forward's ends
};

void PrintTo(const ForwardCase& forwardCase, std::ostream* out)
{
    *out << forwardCase.name;
}

class TunnelForwardTest : public TunnelDaemonManagerTest, public ::testing::WithParamInterface<ForwardCase> {};

// Each kind reaches its backend, with the host's own block also listing the
// same forward in another spelling (which collides when ssh reads both).
TEST_P(TunnelForwardTest, CarriesTrafficAndIsConfirmed)
{
    const ForwardCase& param = GetParam();
    TcpTestServer backend({TcpTestServer::Mode::echo, {}, param.address, 0});
    ASSERT_TRUE(backend.listening()) << backend.error();
    const int listenPort = test::freeLoopbackPort();
    const std::string address = param.address;
    const bool v6 = address == "::1";

    PortForwardRule forward;
    std::string configLine;
    switch (param.kind) {
    case PortForwardKind::local:
        forward = rule(param.kind, v6 ? "::1" : "", listenPort, address, backend.port());
        configLine = "LocalForward " + std::string(v6 ? "[::1]:" : "") + std::to_string(listenPort) + " " +
                     (v6 ? "[::1]" : "localhost") + ":" + std::to_string(backend.port());
        break;
    case PortForwardKind::remote:
        forward = rule(param.kind, "", backend.port(), address, listenPort);
        configLine = "RemoteForward " + std::to_string(listenPort) + " localhost:" + std::to_string(backend.port());
        break;
    case PortForwardKind::dynamic:
        forward = rule(param.kind, "", listenPort, "", 0);
        configLine = "DynamicForward localhost:" + std::to_string(listenPort);
        break;
    }
    const SSHHostConfig host = hostRecord("box", {forward});
    writeConfig(sshd.clientConfigBlock("box", {configLine}));
    makeManager(1.0);

    manager->startTunnel(host, configPath());
    EXPECT_TRUE(stateOf(host).isDesiredActive);
    EXPECT_TRUE(stateOf(host).isConnecting);
    ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();

    const TunnelRuntimeState running = stateOf(host);
    ASSERT_TRUE(running.pid);
    EXPECT_FALSE(running.isConnecting);
    EXPECT_TRUE(running.connectedSince);
    ASSERT_EQ(events.size(), 1u) << describeEvents();
    EXPECT_EQ(events[0].severity, EventSeverity::success);
    EXPECT_EQ(events[0].title, "后台隧道连接已确认");
    EXPECT_EQ(events[0].detail, "1 条端口映射隧道 · PID " + std::to_string(*running.pid));
    EXPECT_EQ(events[0].hostAlias, "box");

    switch (param.kind) {
    case PortForwardKind::local:
        EXPECT_TRUE(eventually([&] { return echoThrough(address, listenPort); }));
        break;
    case PortForwardKind::remote:
        // The server side is this machine too: its end listens on the sshd host's loopback.
        EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", listenPort); }));
        break;
    case PortForwardKind::dynamic:
        EXPECT_TRUE(eventually([&] { return echoThroughSocks(listenPort, backend.port()); }));
        break;
    }
    EXPECT_GE(backend.acceptedCount(), 1);
    EXPECT_EQ(childProcesses("ssh").size(), 1u);
    manager->stopTunnel(host.id);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TunnelForwardTest,
                         ::testing::Values(ForwardCase{"local", PortForwardKind::local, "127.0.0.1"},
                                           ForwardCase{"remote", PortForwardKind::remote, "127.0.0.1"},
                                           ForwardCase{"dynamic", PortForwardKind::dynamic, "127.0.0.1"},
                                           ForwardCase{"localIPv6", PortForwardKind::local, "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every enabled rule exactly once, nothing else: not the block's own lines, not
// a disabled rule, and not dropped by the user's ClearAllForwardings.
TEST_F(TunnelDaemonManagerTest, CarriesExactlyTheEnabledRules)
{
    TcpTestServer backend(TcpTestServer::echo());
    ASSERT_TRUE(backend.listening());
    const int local = test::freeLoopbackPort();
    const int remote = test::freeLoopbackPort();
    const int socks = test::freeLoopbackPort();
    const int disabled = test::freeLoopbackPort();
    const int configOnly = test::freeLoopbackPort();
    const std::string b = std::to_string(backend.port());

    const SSHHostConfig host = hostRecord(
        "box", {rule(PortForwardKind::local, "", local, "127.0.0.1", backend.port()),
                rule(PortForwardKind::remote, "", backend.port(), "127.0.0.1", remote),
                rule(PortForwardKind::dynamic, "", socks, "", 0),
                rule(PortForwardKind::local, "", disabled, "127.0.0.1", backend.port(), false)});
    const auto lines = std::vector<std::string>{
        // As the configuration writer puts them, and once more as a person might.
        host.portForwards[0].configLine().substr(4), host.portForwards[1].configLine().substr(4),
        host.portForwards[2].configLine().substr(4), "LocalForward " + std::to_string(local) + " localhost:" + b,
        "LocalForward " + std::to_string(configOnly) + " 127.0.0.1:" + b, "ClearAllForwardings yes"};
    writeConfig(sshd.clientConfigBlock("box", lines) + "Host *\n    DynamicForward " + std::to_string(configOnly + 1) +
                "\n");
    makeManager(1.0);

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, "3 条端口映射隧道 · PID " + std::to_string(*stateOf(host).pid));

    EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", local); }));
    EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", remote); }));
    EXPECT_TRUE(eventually([&] { return echoThroughSocks(socks, backend.port()); }));
    for (int port : {disabled, configOnly, configOnly + 1})
        EXPECT_FALSE(test::canConnect("127.0.0.1", port, std::chrono::milliseconds(300))) << port;

    // Held for seconds, not just past the confirmation.
    loop->runFor(1.5);
    EXPECT_TRUE(stateOf(host).isRunning);
    EXPECT_EQ(titles(EventSeverity::warning).size(), 0u) << describeEvents();
    manager->stopTunnel(host.id);
}

// The tunnel reads the user's known-hosts files as ssh does but records a key
// they don't know in the program's own file; a key that contradicts them stops it.
TEST_F(TunnelDaemonManagerTest, HostKeysGoToTheProgramsOwnFile)
{
    const std::string userFile = home.file(".ssh/known_hosts");
    const std::string ownFile = KnownHostsLookup::ownFilePath();
    const SSHHostConfig host = hostRecord("box");
    writeConfig(test::userConfigBlock(sshd, "box", userFile));
    makeManager(1.0);

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();
    manager->stopTunnel(host.id);
    EXPECT_FALSE(test::FileState::of(userFile).content);
    const auto own = test::FileState::of(ownFile);
    ASSERT_TRUE(own.content);
    EXPECT_NE(own.content->find("[" + sshd.address() + "]:" + std::to_string(sshd.port()) + " "), std::string::npos);
    EXPECT_EQ(own.mode, 0600);

    // Another key for the host in the user's file, none in the program's: ssh's
    // own refusal, and neither file changed.
    const test::TempDir keys;
    ASSERT_TRUE(home.write(".ssh/known_hosts", test::knownHostsLine(sshd, test::strangerPublicKey(keys)) + "\n"));
    ASSERT_EQ(::truncate(ownFile.c_str(), 0), 0);
    const auto userBefore = test::FileState::of(userFile);
    const auto ownBefore = test::FileState::of(ownFile);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return stateOf(host).reconnectCount >= 1; })) << describeEvents();
    EXPECT_FALSE(stateOf(host).isRunning);
    EXPECT_NE(describeEvents().find("Host key verification failed"), std::string::npos) << describeEvents();
    manager->stopTunnel(host.id);
    EXPECT_EQ(test::FileState::of(userFile), userBefore);
    EXPECT_EQ(test::FileState::of(ownFile), ownBefore);
}

// A live connection-sharing master must not take the tunnel in as its client.
TEST_F(TunnelDaemonManagerTest, SharedMasterDoesNotCaptureTheTunnel)
{
    TcpTestServer backend(TcpTestServer::echo());
    const int local = test::freeLoopbackPort();
    const std::string socketPath = home.file("cm-%C");
    writeConfig(sshd.clientConfigBlock("box", {"ControlMaster auto", "ControlPath " + socketPath, "ControlPersist 60"}));
    const auto master = test::runCommand(sshd.sshCommand(configPath(), "box", {"true"}));
    ASSERT_TRUE(master.succeeded()) << master.describe();
    const auto check = [&] {
        return test::runCommand({"ssh", "-F", configPath(), "-O", "check", "box"}).succeeded();
    };
    ASSERT_TRUE(check()) << "no master running";

    const SSHHostConfig host = hostRecord("box", {rule(PortForwardKind::local, "", local, "127.0.0.1", backend.port())});
    makeManager(1.0);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();
    EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", local); }));

    manager->stopTunnel(host.id);
    ASSERT_TRUE(runUntil([&] { return childProcesses("ssh").empty(); }, 30));
    // The forward went with the tunnel's own process; the master lives on.
    EXPECT_TRUE(eventually([&] { return !test::canConnect("127.0.0.1", local, std::chrono::milliseconds(300)); }));
    EXPECT_TRUE(check());
    test::runCommand({"ssh", "-F", configPath(), "-O", "exit", "box"});
}

TEST_F(TunnelDaemonManagerTest, ComesBackAfterSshdIsKilledAndRestarted)
{
    TcpTestServer backend(TcpTestServer::echo());
    const int local = test::freeLoopbackPort();
    const SSHHostConfig host = hostRecord("box", {rule(PortForwardKind::local, "", local, "127.0.0.1", backend.port())});
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(0.1);

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    ASSERT_TRUE(eventually([&] { return echoThrough("127.0.0.1", local); }));

    sshd.stop();
    ASSERT_TRUE(runUntil([&] { return !titles(EventSeverity::warning).empty(); })) << describeEvents();
    const ConnectionEvent& dropped = events.back();
    EXPECT_EQ(dropped.title, "隧道中断，4s 后自动重连 (#1)");
    const TunnelRuntimeState afterExit = stateOf(host);
    ASSERT_TRUE(afterExit.lastExitMessage);
    EXPECT_FALSE(afterExit.lastExitMessage->empty());
    EXPECT_EQ(dropped.detail, *afterExit.lastExitMessage);
    EXPECT_FALSE(afterExit.isRunning);
    EXPECT_FALSE(afterExit.isConnecting);
    EXPECT_FALSE(afterExit.pid);
    EXPECT_EQ(afterExit.reconnectCount, 1);
    RecordProperty("exitMessage", *afterExit.lastExitMessage);

    // While sshd is down the pre-flight check finds the port closed, and the tunnel waits for it.
    const std::string refused = "SSH " + std::to_string(sshd.port()) + " 端口拒绝连接";
    ASSERT_TRUE(runUntil([&] { return titles(EventSeverity::warning).size() >= 2; })) << describeEvents();
    EXPECT_EQ(events.back().title, "目标不可达，8s 后重试 (#2)");
    EXPECT_EQ(events.back().detail, refused);
    EXPECT_EQ(stateOf(host).lastExitMessage, TunnelDaemonManager::waitingForHostText);
    EXPECT_TRUE(childProcesses("ssh").empty());

    ASSERT_TRUE(sshd.restart());
    ASSERT_TRUE(runUntilRunning(host, 60)) << describeEvents();
    EXPECT_TRUE(eventuallyWhileRunning([&] { return echoThrough("127.0.0.1", local); }));
    EXPECT_EQ(stateOf(host).reconnectCount, 2);
    EXPECT_EQ(events.back().title, "后台隧道连接已确认");
    manager->stopTunnel(host.id);
}

TEST_F(TunnelDaemonManagerTest, TakenLocalPortGivesSshsOwnMessage)
{
    TcpTestServer occupant(TcpTestServer::silent());
    ASSERT_TRUE(occupant.listening());
    const SSHHostConfig host =
        hostRecord("box", {rule(PortForwardKind::local, "127.0.0.1", occupant.port(), "127.0.0.1", 9)});
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(1.0);

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return !titles(EventSeverity::warning).empty(); })) << describeEvents();
    EXPECT_EQ(events.back().title, "隧道中断，4s 后自动重连 (#1)");
    EXPECT_EQ(events.back().detail, "Could not request local forwarding.");
    // lsof names the port's owner a moment later, in the state the views show.
    const std::string owner = "Could not request local forwarding. · 本机端口 " + std::to_string(occupant.port()) + " 被 ";
    ASSERT_TRUE(runUntil([&] { return stateOf(host).lastExitMessage.value_or("").rfind(owner, 0) == 0; }))
        << stateOf(host).lastExitMessage.value_or("");
    const TunnelRuntimeState state = stateOf(host);
    EXPECT_TRUE(text::contains(*state.lastExitMessage, "(PID " + std::to_string(::getpid()) + ") 占用"))
        << *state.lastExitMessage;
    EXPECT_TRUE(state.isDesiredActive);
    ASSERT_TRUE(state.nextRetryAt);
    const double wait = std::chrono::duration<double>(*state.nextRetryAt - events.back().timestamp).count();
    EXPECT_GE(wait, 3.9);
    EXPECT_LE(wait, 4.7);
    // It failed before the confirmation could see it running.
    EXPECT_TRUE(titles(EventSeverity::success).empty()) << describeEvents();
    manager->stopTunnel(host.id);
    EXPECT_FALSE(stateOf(host).nextRetryAt);
}

// ssh reads a private copy, but its complaints name the user's own file.
TEST_F(TunnelDaemonManagerTest, ConfigurationErrorsNameTheUsersFile)
{
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box", {"NoSuchOption yes"}));
    makeManager(1.0);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return !titles(EventSeverity::warning).empty(); }, 30)) << describeEvents();
    EXPECT_EQ(stateOf(host).lastExitMessage, configPath() + ": terminating, 1 bad configuration options");
    manager->stopTunnel(host.id);
}

// A restart must not leave the old process's exit to count as a drop, and the
// new process starts only once the old one is reaped.
TEST_F(TunnelDaemonManagerTest, RestartWhileRunningLeavesOneChild)
{
    TcpTestServer backend(TcpTestServer::echo());
    const int before = test::freeLoopbackPort();
    const int after = test::freeLoopbackPort();
    SSHHostConfig host = hostRecord("box", {rule(PortForwardKind::local, "", before, "127.0.0.1", backend.port())});
    writeConfig(sshd.clientConfigBlock("box", lingeringHelper));
    makeManager(1.0);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host));
    const pid_t oldPid = *stateOf(host).pid;

    // Looked at when the new process is first published, i.e. right after its launch.
    std::optional<bool> oldGoneAtNewLaunch;
    manager->onStateChanged = [&](const Uuid&, const TunnelRuntimeState& state) {
        if (state.pid && *state.pid != oldPid && !oldGoneAtNewLaunch)
            oldGoneAtNewLaunch = !processExists(oldPid);
    };
    host.portForwards = {rule(PortForwardKind::local, "", after, "127.0.0.1", backend.port())};
    manager->restartTunnelIfActive(host, configPath());
    ASSERT_TRUE(runUntil([&] { return stateOf(host).isRunning && *stateOf(host).pid != oldPid; }))
        << describeEvents();
    loop->runFor(1.0); // room for any late notice

    EXPECT_EQ(oldGoneAtNewLaunch, true);
    EXPECT_EQ(childProcesses("ssh").size(), 1u);
    EXPECT_TRUE(stateOf(host).isRunning);
    EXPECT_EQ(stateOf(host).reconnectCount, 0);
    EXPECT_TRUE(titles(EventSeverity::warning).empty()) << describeEvents();
    EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", after); }));
    EXPECT_FALSE(test::canConnect("127.0.0.1", before, std::chrono::milliseconds(300)));
    manager->stopTunnel(host.id);
}

TEST_F(TunnelDaemonManagerTest, StopThenStartAtOnceIgnoresTheOldExit)
{
    TcpTestServer backend(TcpTestServer::echo());
    const int local = test::freeLoopbackPort();
    const SSHHostConfig host = hostRecord("box", {rule(PortForwardKind::local, "", local, "127.0.0.1", backend.port())});
    writeConfig(sshd.clientConfigBlock("box", lingeringHelper));
    makeManager(1.0);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host));
    const pid_t oldPid = *stateOf(host).pid;

    // Looked at when the new process is first published, i.e. right after its launch.
    std::optional<bool> oldGoneAtNewLaunch;
    manager->onStateChanged = [&](const Uuid&, const TunnelRuntimeState& state) {
        if (state.pid && *state.pid != oldPid && !oldGoneAtNewLaunch)
            oldGoneAtNewLaunch = !processExists(oldPid);
    };
    manager->stopTunnel(host.id);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return stateOf(host).isRunning; })) << describeEvents();
    loop->runFor(1.0);

    EXPECT_NE(*stateOf(host).pid, oldPid);
    EXPECT_EQ(oldGoneAtNewLaunch, true);
    EXPECT_EQ(childProcesses("ssh").size(), 1u);
    EXPECT_EQ(stateOf(host).reconnectCount, 0);
    EXPECT_FALSE(stateOf(host).lastExitMessage);
    EXPECT_TRUE(titles(EventSeverity::warning).empty()) << describeEvents();
    EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", local); }));
    manager->stopTunnel(host.id);
}

TEST_F(TunnelDaemonManagerTest, StopEndsTheProcessAndKeepsItsLastWord)
{
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(1.0);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host));
    EXPECT_EQ(events.back().detail, "纯保活守护隧道 · PID " + std::to_string(*stateOf(host).pid));

    // ssh reads a private forward-free copy, through the program's lines for
    // every hop beside it (no shared master, for the tunnel nor its hop);
    // both go away with the process.
    const auto argv = commandLineOf(*stateOf(host).pid);
    const auto flag = std::find(argv.begin(), argv.end(), "-F");
    ASSERT_NE(flag, argv.end());
    const std::string standIn = *(flag + 1);
    const std::string copy = standIn.substr(0, standIn.rfind('/')) + "/config";
    EXPECT_NE(standIn, configPath());
    EXPECT_EQ(test::readFile(standIn), BackgroundConfig::text(copy, BackgroundConfig::Sharing::never));
    EXPECT_EQ(test::fileMode(standIn), 0600);
    EXPECT_EQ(test::fileMode(copy), 0600);
    EXPECT_EQ(test::readFile(copy), test::readFile(configPath()));

    manager->stopTunnel(host.id);
    const TunnelRuntimeState stopped = stateOf(host);
    EXPECT_FALSE(stopped.isDesiredActive);
    EXPECT_FALSE(stopped.isRunning);
    EXPECT_FALSE(stopped.pid);
    EXPECT_FALSE(stopped.connectedSince);
    EXPECT_EQ(events.back().severity, EventSeverity::info);
    EXPECT_EQ(events.back().title, "保活隧道已手动停止");
    EXPECT_EQ(events.back().detail, "已关闭背景 ssh -N 常驻守护进程");

    ASSERT_TRUE(runUntil([&] { return stateOf(host).lastExitMessage.has_value(); }, 60));
    EXPECT_FALSE(stateOf(host).isDesiredActive);
    EXPECT_TRUE(childProcesses("ssh").empty());
    EXPECT_FALSE(test::pathExists(copy));
    EXPECT_FALSE(test::pathExists(standIn));
    loop->runFor(0.5);
    EXPECT_EQ(events.size(), 2u) << describeEvents();
    EXPECT_EQ(probeCount.load(), 1);
}

// A host gone from the configuration: its ssh ends and nothing of it is
// left, no callback, no event and no retry, also once its exit comes in.
TEST_F(TunnelDaemonManagerTest, ForgetEndsTheTunnelQuietlyAndKeepsNothing)
{
    const int down = test::freeLoopbackPort();
    SSHHostConfig waiting = hostRecord("gone");
    waiting.port = down;
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box") + "\n" + withPort(sshd.clientConfigBlock("gone"), sshd.port(), down));
    makeManager(1.0);
    manager->startTunnel(host, configPath());
    manager->startTunnel(waiting, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    ASSERT_TRUE(runUntil([&] { return stateOf(waiting).nextRetryAt.has_value(); })) << describeEvents();
    const pid_t pid = *stateOf(host).pid;
    const std::size_t publishedBefore = published.size();
    const std::size_t eventsBefore = events.size();

    manager->forgetTunnel(host.id);
    manager->forgetTunnel(waiting.id);
    EXPECT_TRUE(manager->states().empty());
    EXPECT_FALSE(stateOf(host).isDesiredActive);
    EXPECT_EQ(stateOf(waiting).reconnectCount, 0);
    EXPECT_EQ(loop->pendingTimerCount(), 0u) << "no retry waits";
    ASSERT_TRUE(eventuallyWhileRunning([&] { return !processExists(pid) && childProcesses("ssh").empty(); }));
    loop->runFor(0.5);
    EXPECT_TRUE(manager->states().empty()) << "the exit notice found nothing to keep";
    EXPECT_EQ(published.size(), publishedBefore);
    EXPECT_EQ(events.size(), eventsBefore) << describeEvents();
}

TEST_F(TunnelDaemonManagerTest, StopDuringBackOffStartsNothing)
{
    sshd.stop();
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(0.1);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return !events.empty(); }, 60));
    EXPECT_EQ(events.back().title, "目标不可达，4s 后重试 (#1)");
    EXPECT_EQ(probeCount.load(), 1);

    manager->stopTunnel(host.id);
    const std::size_t publishedAtStop = published.size();
    EXPECT_EQ(loop->pendingTimerCount(), 0u);
    loop->runFor(1.5); // well past the shortened 4 s
    EXPECT_EQ(probeCount.load(), 1);
    EXPECT_EQ(published.size(), publishedAtStop);
    EXPECT_EQ(events.size(), 2u) << describeEvents();
    EXPECT_EQ(stateOf(host).reconnectCount, 1);
    EXPECT_TRUE(childProcesses("ssh").empty());
}

TEST_F(TunnelDaemonManagerTest, StopDuringPreflightProbeLaunchesNothing)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> entered{false};
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(1.0, [&](const std::string& target, int port, double timeout) {
        entered = true;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return ConnectionProbeService::syncProbeTCP(target, port, timeout);
    });
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return entered.load(); }, 60));
    manager->stopTunnel(host.id);
    const std::size_t publishedAtStop = published.size();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    loop->runFor(1.0);
    EXPECT_EQ(published.size(), publishedAtStop);
    EXPECT_TRUE(childProcesses("ssh").empty());
    EXPECT_EQ(events.size(), 1u) << describeEvents();
}

TEST_F(TunnelDaemonManagerTest, TerminateAllChangesNoStateAndCallsNothing)
{
    const SSHHostConfig first = hostRecord("box");
    const SSHHostConfig second = hostRecord("box2");
    const SSHHostConfig waiting = hostRecord("box3");
    writeConfig(sshd.clientConfigBlock("box") + sshd.clientConfigBlock("box2"));
    makeManager(1.0);
    manager->startTunnel(first, configPath());
    manager->startTunnel(second, configPath());
    ASSERT_TRUE(runUntil([&] { return stateOf(first).isRunning && stateOf(second).isRunning; }));
    EXPECT_EQ(childProcesses("ssh").size(), 2u);
    manager->startTunnel(waiting, configPath()); // its attempt is still pending

    const auto statesBefore = manager->states();
    const std::size_t publishedBefore = published.size();
    const std::size_t eventsBefore = events.size();
    manager->terminateAll();
    EXPECT_TRUE(childProcesses("ssh").empty()) << "terminateAll returned before reaping";
    loop->runFor(1.5);
    EXPECT_EQ(manager->states(), statesBefore);
    EXPECT_EQ(published.size(), publishedBefore);
    EXPECT_EQ(events.size(), eventsBefore);
    EXPECT_TRUE(stateOf(first).isDesiredActive);
    EXPECT_TRUE(childProcesses("ssh").empty());
}

TEST_F(TunnelDaemonManagerTest, DestructionReapsEverything)
{
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(1.0);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host));
    const pid_t pid = *stateOf(host).pid;
    const std::size_t publishedBefore = published.size();
    manager.reset();
    EXPECT_TRUE(childProcesses("ssh").empty());
    EXPECT_FALSE(processExists(pid));
    loop->runFor(0.5); // whatever was still queued finds the supervisor gone
    EXPECT_EQ(published.size(), publishedBefore);
}

TEST_F(TunnelDaemonManagerTest, DestinationThatLooksLikeAnOptionIsRefused)
{
    const std::string marker = home.file("proxy-command-ran");
    SSHHostConfig host = hostRecord("-oProxyCommand=touch " + marker);
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(1.0);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return !stateOf(host).isConnecting; }, 60));
    loop->runFor(1.0);

    const TunnelRuntimeState state = stateOf(host);
    EXPECT_TRUE(state.isDesiredActive);
    EXPECT_FALSE(state.isRunning);
    EXPECT_FALSE(state.pid);
    ASSERT_TRUE(state.lastExitMessage);
    EXPECT_TRUE(text::contains(*state.lastExitMessage, "拒绝启动 ssh")) << *state.lastExitMessage;
    EXPECT_EQ(state.reconnectCount, 0);
    EXPECT_TRUE(events.empty()) << describeEvents();
    EXPECT_TRUE(childProcesses("ssh").empty());
    EXPECT_FALSE(test::pathExists(marker));
}

// ---------------------------------------------------------------------------
// Pre-flight and back-off, with the probe stood in for

// The address, port and time-out come from the configuration; the record's
// own values (here all wrong) are not what ssh uses.
TEST_F(TunnelDaemonManagerTest, PreflightProbesTheHostAddressWithAClampedTimeOut)
{
    struct Case {
        std::vector<std::string> aliases;
        std::string config; // the lines under "Host <primary alias>"
        std::string target;
        double timeout;
        std::string eventAlias;
    };
    const Case cases[] = {
        {{"alias-only"}, "HostName 10.1.2.3\nPort 2222\nConnectTimeout 1\n", "10.1.2.3", 2, "alias-only"},
        {{"alias-only"}, "HostName 10.1.2.3\nPort 2222\nConnectTimeout 3\n", "10.1.2.3", 3, "alias-only"},
        {{"alias-only"}, "Port 2222\nConnectTimeout 30\n", "alias-only", 4.5, "alias-only"},
        // None of its own: ssh waits for the system's time-out, the check its longest.
        {{"alias-only"}, "HostName 10.1.2.3\nPort 2222\n", "10.1.2.3", 4.5, "alias-only"},
        {{}, "Port 2222\nConnectTimeout 4\n", "10.9.8.7", 4, "10.9.8.7"}};
    struct Seen {
        std::string host;
        int port;
        double timeout;
    };
    std::vector<Seen> seen;
    std::mutex mutex;
    makeManager(0.01, [&](const std::string& target, int port, double timeout) {
        std::lock_guard lock(mutex);
        seen.push_back({target, port, timeout});
        return TCPProbeResult::unreachable("No route to host");
    });
    for (const Case& c : cases) {
        SSHHostConfig host = hostRecord("alias-only");
        host.aliases = c.aliases;
        host.hostName = c.aliases.empty() ? "10.9.8.7" : "10.0.0.99";
        host.port = 2200;
        host.connectTimeout = 10;
        writeConfig("Host " + host.primaryAlias() + "\n" + c.config);
        events.clear();
        manager->startTunnel(host, configPath());
        ASSERT_TRUE(runUntil([&] { return !events.empty(); }, 60));
        manager->stopTunnel(host.id);
        std::lock_guard lock(mutex);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().host, c.target);
        EXPECT_EQ(seen.back().port, 2222);
        EXPECT_DOUBLE_EQ(seen.back().timeout, c.timeout);
        EXPECT_EQ(stateOf(host).lastExitMessage, TunnelDaemonManager::waitingForHostText);
        EXPECT_EQ(events.front().title, "目标不可达，4s 后重试 (#1)");
        EXPECT_EQ(events.front().detail, "No route to host");
        EXPECT_EQ(events.front().hostAlias, c.eventAlias);
    }
}

// The count never resets: after a stop and a new start the wait stays at the top.
TEST_F(TunnelDaemonManagerTest, BackOffGrowsAndNeverResets)
{
    jitter = 1.0;
    makeManager(0.01, [](const std::string&, int, double) { return TCPProbeResult::refused(0.1); });
    const SSHHostConfig host = hostRecord("box");
    writeConfig("Host box\n    HostName 127.0.0.1\n    Port 2222\n");
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return events.size() >= 6; }, 60)) << describeEvents();
    const std::vector<std::string> expected = {
        "目标不可达，4s 后重试 (#1)",  "目标不可达，9s 后重试 (#2)",  "目标不可达，18s 后重试 (#3)",
        "目标不可达，34s 后重试 (#4)", "目标不可达，62s 后重试 (#5)", "目标不可达，62s 后重试 (#6)"};
    const std::vector<std::string> warnings = titles(EventSeverity::warning);
    EXPECT_EQ(std::vector<std::string>(warnings.begin(), warnings.begin() + 6), expected);
    EXPECT_EQ(events.front().detail, "SSH 2222 端口拒绝连接");
    EXPECT_FALSE(stateOf(host).isConnecting);

    manager->stopTunnel(host.id);
    const std::int64_t count = stateOf(host).reconnectCount;
    events.clear();
    manager->startTunnel(host, configPath());
    EXPECT_EQ(stateOf(host).reconnectCount, count);
    ASSERT_TRUE(runUntil([&] { return !events.empty(); }, 60));
    EXPECT_EQ(events.front().title, "目标不可达，62s 后重试 (#" + std::to_string(count + 1) + ")");
    manager->stopTunnel(host.id);
}


// ---------------------------------------------------------------------------
// Confirmed only once ssh says its session and forwards are up

// A port that accepts and never speaks: ssh gives up in its banner exchange.
TEST_F(TunnelDaemonManagerTest, SilentListenerIsNeverConfirmed)
{
    TcpTestServer silent(TcpTestServer::silent());
    ASSERT_TRUE(silent.listening());
    SSHHostConfig host = hostRecord("box");
    host.port = silent.port();
    writeConfig(withPort(sshd.clientConfigBlock("box"), sshd.port(), silent.port()));
    makeManager(1.0);

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return !titles(EventSeverity::warning).empty(); }, 30)) << describeEvents();
    const TunnelRuntimeState state = stateOf(host);
    manager->stopTunnel(host.id);

    EXPECT_FALSE(everRunning());
    EXPECT_TRUE(titles(EventSeverity::success).empty()) << describeEvents();
    EXPECT_EQ(events.front().title, "隧道中断，4s 后自动重连 (#1)");
    ASSERT_TRUE(state.lastExitMessage);
    EXPECT_TRUE(text::contains(*state.lastExitMessage, "timed out")) << *state.lastExitMessage;
    EXPECT_GE(silent.acceptedCount(), 2) << "the pre-flight probe and ssh";
}

// A login slower than any fixed wait, then a forward that cannot be set up.
TEST_F(TunnelDaemonManagerTest, SlowLoginWithATakenPortLogsOnlyTheFailure)
{
    TcpTestServer occupant(TcpTestServer::silent());
    ASSERT_TRUE(occupant.listening());
    const SSHHostConfig host =
        hostRecord("box", {rule(PortForwardKind::local, "127.0.0.1", occupant.port(), "127.0.0.1", 9)});
    writeConfig(sshd.clientConfigBlock(
        "box", {"ProxyCommand sh -c 'sleep 1.5; exec nc 127.0.0.1 " + std::to_string(sshd.port()) + "'"}));
    makeManager(1.0);

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return !titles(EventSeverity::warning).empty(); }, 60)) << describeEvents();
    EXPECT_EQ(stateOf(host).lastExitMessage, "Could not request local forwarding.");
    ASSERT_EQ(events.size(), 1u) << describeEvents();
    EXPECT_EQ(events[0].title, "隧道中断，4s 后自动重连 (#1)");
    EXPECT_FALSE(everRunning());
    manager->stopTunnel(host.id);
}

// ---------------------------------------------------------------------------
// Only the enabled rules, wherever the configuration keeps forward lines

TEST_F(TunnelDaemonManagerTest, ForwardsInIncludedFilesAreNotCarried)
{
    TcpTestServer backend(TcpTestServer::echo());
    const int local = test::freeLoopbackPort();
    const int disabled = test::freeLoopbackPort();
    const int topLevel = test::freeLoopbackPort();
    const int inBlock = test::freeLoopbackPort();
    const int socks = test::freeLoopbackPort();
    const std::string b = std::to_string(backend.port());
    ASSERT_TRUE(home.write("extra/top.conf", "Host box\n    LocalForward " + std::to_string(topLevel) + " 127.0.0.1:" + b + "\n"));
    // The disabled rule's line stays in the user's files; a nested include too.
    ASSERT_TRUE(home.write("extra dir/block-1.conf", "LocalForward " + std::to_string(inBlock) + " 127.0.0.1:" + b +
                                                         "\nLocalForward " + std::to_string(disabled) + " 127.0.0.1:" + b +
                                                         "\nInclude " + home.file("extra/nested.conf") + "\n"));
    ASSERT_TRUE(home.write("extra/nested.conf", "DynamicForward " + std::to_string(socks) + "\n"));
    writeConfig("Include " + home.file("extra/top.conf") + "\n\n" +
                sshd.clientConfigBlock("box", {"Include \"" + home.file("extra dir") + "/block-*.conf\""}));
    const SSHHostConfig host = hostRecord("box", {rule(PortForwardKind::local, "", local, "127.0.0.1", backend.port()),
                                                  rule(PortForwardKind::local, "", disabled, "127.0.0.1", backend.port(), false)});
    makeManager(1.0);

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();
    EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", local); }));
    for (int port : {disabled, topLevel, inBlock, socks})
        EXPECT_FALSE(test::canConnect("127.0.0.1", port, std::chrono::milliseconds(300))) << port;

    // ssh itself sees every one of them in the user's files and none in what the tunnel reads.
    const auto argv = commandLineOf(*stateOf(host).pid);
    const auto flag = std::find(argv.begin(), argv.end(), "-F");
    ASSERT_NE(flag, argv.end());
    auto forwardsIn = [&](const std::string& file) {
        const auto result = test::runCommand({"ssh", "-G", "-F", file, "box"});
        EXPECT_TRUE(result.succeeded()) << result.describe();
        std::vector<std::string> lines;
        for (const std::string& line : text::split(result.standardOutput, '\n'))
            if (text::contains(line, "forward ") && !text::contains(line, "clearallforwardings"))
                lines.push_back(line);
        return lines;
    };
    EXPECT_EQ(forwardsIn(configPath()).size(), 4u);
    EXPECT_EQ(forwardsIn(*(flag + 1)), std::vector<std::string>{});
    manager->stopTunnel(host.id);
}

// ---------------------------------------------------------------------------
// Hosts reached through a proxy. On loopback nothing is reachable from a jump
// host alone, so the records name an address where nobody listens, standing
// for a private address behind the proxy; ssh takes the way its configuration gives.

TEST_F(TunnelDaemonManagerTest, ReachesAHostThroughItsProxyCommand)
{
    TcpTestServer backend(TcpTestServer::echo());
    const int local = test::freeLoopbackPort();
    SSHHostConfig host = hostRecord("box", {rule(PortForwardKind::local, "", local, "127.0.0.1", backend.port())});
    host.hostName = "127.0.0.3";
    // From an included file, which ssh reads as if it stood in the block.
    ASSERT_TRUE(home.write("extra/proxy.conf", "ProxyCommand nc 127.0.0.1 " + std::to_string(sshd.port()) + "\n"));
    writeConfig(sshd.clientConfigBlock("box", {"Include " + home.file("extra/proxy.conf")}));
    makeManager(1.0);

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();
    EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", local); }));
    EXPECT_EQ(probeCount.load(), 0) << "where a command connects is not known, so nothing is probed";
    manager->stopTunnel(host.id);
}

TEST_F(TunnelDaemonManagerTest, ReachesAHostThroughItsJumpHost)
{
    SshdFixture jump;
    TcpTestServer backend(TcpTestServer::echo());
    const int local = test::freeLoopbackPort();
    SSHHostConfig host = hostRecord("box", {rule(PortForwardKind::local, "", local, "127.0.0.1", backend.port())});
    host.hostName = "127.0.0.3";
    writeConfig(sshd.clientConfigBlock("box", {"ProxyJump jumpbox"}) + "\n" + jump.clientConfigBlock("jumpbox"));
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> probed;
    makeManager(0.01, [&](const std::string& target, int port, double timeout) {
        {
            std::lock_guard lock(mutex);
            probed.emplace_back(target, port);
        }
        return ConnectionProbeService::syncProbeTCP(target, port, timeout);
    });

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();
    EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", local); }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(probed, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", jump.port()}}));
    }

    // With the jump host down the pre-flight check says so.
    jump.stop();
    const std::string refused = "SSH " + std::to_string(jump.port()) + " 端口拒绝连接";
    ASSERT_TRUE(runUntil([&] {
        const auto warnings = titles(EventSeverity::warning);
        return !warnings.empty() && text::contains(warnings.back(), "目标不可达") && events.back().detail == refused;
    })) << describeEvents();
    EXPECT_EQ(stateOf(host).lastExitMessage, TunnelDaemonManager::waitingForHostText);
    manager->stopTunnel(host.id);
}

// ssh starts the hop to the jump host itself, from the configuration file
// alone: none of the tunnel's own options reach it, yet it too leaves the
// user's file as it was.
TEST_F(TunnelDaemonManagerTest, AJumpHostLeavesTheUsersKnownHostsAsTheyWere)
{
    test::JumpedHost hosts;
    TcpTestServer backend(TcpTestServer::echo());
    const int local = test::freeLoopbackPort();
    const std::string userFile = home.file(".ssh/known_hosts");
    ASSERT_TRUE(hosts.write(configPath(), userFile));
    const test::FileState before = test::FileState::of(userFile);
    SSHHostConfig host = hostRecord("target", {rule(PortForwardKind::local, "", local, "127.0.0.1", backend.port())});
    host.port = hosts.target.port();
    makeManager(1.0);

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();
    EXPECT_TRUE(eventually([&] { return echoThrough("127.0.0.1", local); }));
    manager->stopTunnel(host.id);
    ASSERT_TRUE(runUntil([&] { return childProcesses("ssh").empty(); }, 30));
    EXPECT_EQ(test::FileState::of(userFile), before);
}

// ---------------------------------------------------------------------------
// Where ssh goes: the values ssh takes for the host, from any block, Match or
// included file, never the record's own (here all what the configuration
// reader gives a block without those lines).

// A client block without the lines given.
std::string withoutLines(std::string block, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        const std::size_t at = block.find("    " + line + "\n");
        EXPECT_NE(at, std::string::npos) << line << " in\n" << block;
        if (at != std::string::npos)
            block.erase(at, line.size() + 5);
    }
    return block;
}

TEST_F(TunnelDaemonManagerTest, TheTunnelAndItsChecksGoWhereSshGoes)
{
    const std::string port = std::to_string(sshd.port());
    const std::string address = "HostName 127.0.0.1";
    const std::string portLine = "Port " + port;
    const int refused = test::freeLoopbackPort();
    ASSERT_TRUE(home.write("extra/inc-name.conf", address + "\n"));
    struct Case {
        const char* name;
        std::string alias;
        std::string config;
        int recordPort; // what the block itself says, or the reader's 22
        std::string interval; // the options the tunnel passes
        std::string countMax;
        std::string timeOut;
    };
    const Case cases[] = {
        {"host name from an included file, port and keep-alive from Host *", "inc",
         withoutLines(sshd.clientConfigBlock("inc", {"Include " + home.file("extra/inc-name.conf")}), {address, portLine}) +
             "Host *\n    " + portLine + "\n    ServerAliveInterval 10\n    ServerAliveCountMax 2\n",
         22, "ServerAliveInterval=10", "ServerAliveCountMax=2", "ConnectTimeout=4"},
        {"port from Host *, keep-alive below the floors", "deflt",
         withoutLines(sshd.clientConfigBlock("deflt"), {portLine}) + "Host *\n    " + portLine +
             "\n    ServerAliveInterval 5\n    ServerAliveCountMax 1\n    ConnectTimeout 7\n",
         22, "ServerAliveInterval=10", "ServerAliveCountMax=2", "ConnectTimeout=7"},
        {"a Match above the block sets the port first", "db",
         "Match originalhost db\n    " + portLine + "\n    ServerAliveInterval 1m\n\n" +
             withPort(sshd.clientConfigBlock("db"), sshd.port(), refused),
         refused, "ServerAliveInterval=60", "ServerAliveCountMax=3", "ConnectTimeout=4"},
        // Only ssh can tell what a Match exec decides; on the command line the
        // tunnel's values would beat the lines it sets.
        {"keep-alive and time-out under a Match exec", "mexec",
         sshd.clientConfigBlock("mexec") +
             "\nMatch originalhost mexec exec true\n    ServerAliveInterval 25\n    ServerAliveCountMax 4\n"
             "    ConnectTimeout 9\n",
         sshd.port(), "ServerAliveInterval=25", "ServerAliveCountMax=4", "ConnectTimeout=9"},
    };
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> probed;
    // Only loopback is really probed; anything else would be the record's guess.
    makeManager(1.0, [&](const std::string& target, int targetPort, double timeout) {
        {
            std::lock_guard lock(mutex);
            probed.emplace_back(target, targetPort);
        }
        return target == "127.0.0.1" ? ConnectionProbeService::syncProbeTCP(target, targetPort, timeout)
                                     : TCPProbeResult::unreachable("No route to host");
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(c.config);
        SSHHostConfig host = hostRecord(c.alias);
        host.hostName = c.alias;
        host.port = c.recordPort;
        host.serverAliveInterval = 30;
        host.serverAliveCountMax = 3;
        host.connectTimeout = 6;
        {
            std::lock_guard lock(mutex);
            probed.clear();
        }
        manager->startTunnel(host, configPath());
        ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();
        const auto argv = commandLineOf(*stateOf(host).pid);
        EXPECT_EQ(std::find(argv.begin(), argv.end(), "-p"), argv.end()) << "the port is ssh's own";
        EXPECT_NE(std::find(argv.begin(), argv.end(), c.interval), argv.end());
        EXPECT_NE(std::find(argv.begin(), argv.end(), c.countMax), argv.end());
        EXPECT_NE(std::find(argv.begin(), argv.end(), c.timeOut), argv.end());

        // The check after a network change looks where the pre-flight did.
        const auto watched = [&] {
            std::lock_guard lock(watchMutex);
            return watchResults.size();
        };
        const std::size_t watchedBefore = watched();
        manager->networkChanged();
        ASSERT_TRUE(runUntil([&] { return watched() > watchedBefore; })) << describeEvents();
        EXPECT_TRUE(stateOf(host).isRunning);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(probed, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", sshd.port()},
                                                                         {"127.0.0.1", sshd.port()}}));
        }
        manager->stopTunnel(host.id);
        ASSERT_TRUE(runUntil([&] { return childProcesses("ssh").empty(); }, 30));
    }
}

// ---------------------------------------------------------------------------
// A running tunnel restarts only when what it runs changes: its forwards, its
// arguments, or anything ssh takes for the host from any file it reads.

TEST_F(TunnelDaemonManagerTest, RunningTunnelRestartsOnlyWhenWhatItRunsChanges)
{
    TcpTestServer backend(TcpTestServer::echo());
    ASSERT_TRUE(backend.listening());
    ASSERT_TRUE(home.write("extra/box.conf", "# box's own\n"));
    // The Match exec leaves the count to ssh's own reading, at launch and at each check.
    const std::string matchExec = "\nMatch originalhost box exec true\n    ServerAliveCountMax 4\n";
    const std::string base = sshd.clientConfigBlock("box", {"Include " + home.file("extra/box.conf")}) +
                             "\nHost other\n    HostName 127.0.0.1\n    Port 1\n" + matchExec;
    enum class Call { configurationChanged, restartTunnelIfActive };
    struct Case {
        const char* name;
        Call call;
        std::string config;                                   // empty: as it was
        std::function<void(SSHHostConfig&)> editRecord;       // none: the same record
        std::string includedFile;                             // empty: as it was
        bool restarts;
    };
    const auto relabel = [](SSHHostConfig& host) {
        // What a reload gives a rule the side file names differently.
        host.portForwards[0].id = Uuid::generate();
        host.portForwards[0].label = "renamed";
    };
    const auto bindSpeltOut = [](SSHHostConfig& host) {
        // A rule saved with the default bind reads back from the file with it written out.
        host.portForwards[0].bindAddress = "127.0.0.1";
        host.portForwards[0].bindAddressAsRead = "127.0.0.1";
        host.portForwards[0].listenPrefixAsRead = "127.0.0.1:";
    };
    const auto addDisabled = [&](SSHHostConfig& host) {
        host.portForwards.push_back(rule(PortForwardKind::local, "", test::freeLoopbackPort(), "127.0.0.1", 9, false));
    };
    const auto enableAnother = [&](SSHHostConfig& host) {
        host.portForwards.push_back(rule(PortForwardKind::local, "", test::freeLoopbackPort(), "127.0.0.1", 9));
    };
    const Case cases[] = {
        {"nothing changed", Call::configurationChanged, "", {}, "", false},
        {"a comment appended", Call::configurationChanged, base + "# a note\n", {}, "", false},
        {"another host edited", Call::configurationChanged,
         sshd.clientConfigBlock("box", {"Include " + home.file("extra/box.conf")}) +
             "\nHost other\n    HostName 127.0.0.2\n    Port 2\n" + matchExec,
         {}, "", false},
        {"a forward relabelled", Call::configurationChanged, "", relabel, "", false},
        {"a forward relabelled, saved", Call::restartTunnelIfActive, base + "# saved\n", relabel, "", false},
        {"a forward read back with its bind spelt out", Call::configurationChanged, base + "# edited\n", bindSpeltOut,
         "", false},
        {"a disabled forward added", Call::restartTunnelIfActive, "", addDisabled, "", false},
        {"a keep-alive from Host *", Call::configurationChanged, base + "\nHost *\n    ServerAliveInterval 20\n", {}, "",
         true},
        {"an option only ssh reads, in an included file", Call::configurationChanged, "", {}, "Compression yes\n", true},
        {"the count under the Match exec", Call::configurationChanged,
         base.substr(0, base.size() - matchExec.size()) + "\nMatch originalhost box exec true\n    ServerAliveCountMax 5\n",
         {}, "", true},
        {"a forward enabled", Call::restartTunnelIfActive, "", enableAnother, "", true},
    };
    makeManager(1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(base);
        ASSERT_TRUE(home.write("extra/box.conf", "# box's own\n"));
        const int local = test::freeLoopbackPort();
        SSHHostConfig host = hostRecord("box", {rule(PortForwardKind::local, "", local, "127.0.0.1", backend.port())});
        manager->startTunnel(host, configPath());
        ASSERT_TRUE(runUntilRunning(host)) << stateOf(host).lastExitMessage.value_or("") << "\n" << describeEvents();
        const std::int32_t pid = *stateOf(host).pid;
        std::optional<Socket> live;
        ASSERT_TRUE(eventually([&] {
            live.emplace(connectTo("127.0.0.1", local));
            return echoes(*live);
        }));

        if (!c.config.empty())
            writeConfig(c.config);
        if (!c.includedFile.empty()) {
            ASSERT_TRUE(home.write("extra/box.conf", c.includedFile));
        }
        if (c.editRecord)
            c.editRecord(host);
        if (c.call == Call::configurationChanged)
            manager->configurationChanged({host}, configPath());
        else
            manager->restartTunnelIfActive(host, configPath());
        ASSERT_TRUE(runUntil([&] { return !manager->isCheckingTunnels(); })) << describeEvents();

        if (c.restarts) {
            EXPECT_TRUE(runUntil([&] { return stateOf(host).isRunning && stateOf(host).pid != pid; }))
                << describeEvents();
        } else {
            EXPECT_TRUE(stateOf(host).isRunning);
            EXPECT_EQ(stateOf(host).pid, pid);
            EXPECT_TRUE(echoes(*live)) << "the live connection was cut";
        }
        EXPECT_EQ(stateOf(host).reconnectCount, 0);
        EXPECT_TRUE(titles(EventSeverity::warning).empty()) << describeEvents();
        manager->stopTunnel(host.id);
        ASSERT_TRUE(runUntil([&] { return childProcesses("ssh").empty(); }, 30));
    }
}

// Many wanted tunnels, each behind a jump host of its own that refuses: a
// Match exec that could change each jump host's own jump leaves the way to
// ssh, so every attempt asks ssh -G twice (the Match exec holds each call
// for a second) and then probes. They queue for a few threads, and a tunnel
// started again while its check runs never gets a second one beside it.
TEST_F(TunnelDaemonManagerTest, ManyTunnelsAreAttemptedAFewAtATimeAndEachOnce)
{
    constexpr std::size_t tunnelCount = 3 * TunnelDaemonManager::attemptsAtOnce;
    const int refused = test::freeLoopbackPort();
    std::string config;
    std::vector<SSHHostConfig> hosts;
    for (std::size_t i = 0; i < tunnelCount; ++i) {
        const std::string index = std::to_string(i);
        config += "Host t" + index + "\n    HostName 127.0.0.1\n    Port " + std::to_string(sshd.port()) +
                  "\n    ProxyJump j" + index + "\n\nHost j" + index + "\n    HostName 127.0.0.1\n    Port " +
                  std::to_string(refused) + "\n\n";
        hosts.push_back(hostRecord("t" + index));
    }
    writeConfig(config + "Match exec \"sleep 1\"\n    ProxyJump none\n");
    makeManager(0.05);
    const int threadsBefore = test::processThreadCount();

    struct Peaks {
        std::size_t resolving = 0;
        std::size_t mostOfOneTunnel = 0;
        int threads = 0;
    } peaks;
    const auto sample = [&] {
        std::map<std::string, std::size_t> perTunnel;
        std::size_t resolving = 0;
        for (const test::ProcessInfo& child : test::childrenOf(::getpid())) {
            if (child.name != "ssh" || child.isZombie())
                continue;
            const std::vector<std::string> argv = commandLineOf(child.pid);
            if (argv.empty() || std::find(argv.begin(), argv.end(), "-G") == argv.end())
                continue;
            ++resolving;
            // t7 and j7 both belong to tunnel 7's check.
            peaks.mostOfOneTunnel = std::max(peaks.mostOfOneTunnel, ++perTunnel[argv.back().substr(1)]);
        }
        peaks.resolving = std::max(peaks.resolving, resolving);
        peaks.threads = std::max(peaks.threads, test::processThreadCount());
        return resolving;
    };

    for (const SSHHostConfig& host : hosts)
        manager->startTunnel(host, configPath());
    // Two failed attempts each, the second after the back-off; once checks
    // are running, every tunnel is started again.
    bool startedAgain = false;
    const auto allFailedTwice = [&] {
        return std::all_of(hosts.begin(), hosts.end(), [&](const SSHHostConfig& host) {
            return stateOf(host).reconnectCount >= 2;
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!allFailedTwice() && std::chrono::steady_clock::now() < deadline) {
        if (sample() >= 2 && !startedAgain) {
            for (const SSHHostConfig& host : hosts)
                manager->startTunnel(host, configPath());
            startedAgain = true;
        }
        loop->runFor(0.05);
    }
    ASSERT_TRUE(allFailedTwice()) << describeEvents();
    EXPECT_TRUE(startedAgain);
    for (const SSHHostConfig& host : hosts)
        manager->stopTunnel(host.id);
    // Checks still running finish on their own, and with them their ssh.
    EXPECT_TRUE(eventuallyWhileRunning(
        [&] {
            sample();
            return !manager->hasAttemptsInFlight() && childProcesses("ssh").empty();
        },
        60));

    EXPECT_GE(peaks.resolving, 2u) << "the checks run side by side";
    EXPECT_LE(peaks.resolving, TunnelDaemonManager::attemptsAtOnce);
    EXPECT_EQ(peaks.mostOfOneTunnel, 1u);
    // A worker that has finished its last job may still be on its way out
    // when the next one starts, so on a busy machine the count runs a few over
    // the limit for a moment; what must never happen is a thread per tunnel.
    EXPECT_LT(peaks.threads - threadsBefore, static_cast<int>(tunnelCount));
}

// ---------------------------------------------------------------------------
// Back-off after a healthy period

TEST_F(TunnelDaemonManagerTest, BackOffStartsOverAfterAHealthyPeriod)
{
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(0.01);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();

    auto dropAndComeBack = [&] {
        const std::size_t before = titles(EventSeverity::warning).size();
        EXPECT_GE(sshd.killSessions(), 1);
        EXPECT_TRUE(runUntil([&] { return titles(EventSeverity::warning).size() > before; })) << describeEvents();
        EXPECT_TRUE(runUntilRunning(host)) << describeEvents();
        return titles(EventSeverity::warning).back();
    };
    EXPECT_EQ(dropAndComeBack(), "隧道中断，4s 后自动重连 (#1)");
    EXPECT_EQ(dropAndComeBack(), "隧道中断，8s 后自动重连 (#2)");
    clockOffsetSeconds += static_cast<int>(TunnelDaemonManager::healthyPeriodSeconds) + 1;
    EXPECT_EQ(dropAndComeBack(), "隧道中断，4s 后自动重连 (#3)");
    EXPECT_EQ(dropAndComeBack(), "隧道中断，8s 后自动重连 (#4)");
    EXPECT_EQ(stateOf(host).reconnectCount, 4);
    manager->stopTunnel(host.id);
}

// ---------------------------------------------------------------------------
// A configuration that is not a file

// ---------------------------------------------------------------------------
// What a killed run left: its tunnels' private copies go at the next start,
// however soon after the kill, unless a live process still reads one, the
// run that made it still runs, or it is another user's.

bool setAgeInHours(const std::string& path, int hours)
{
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= hours * 3600;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder name a copy of that run gets.
std::string copyNameOf(const TunnelChildRecords::ProcessStamp& run, const std::string& suffix)
{
    return "tidewatch-tunnel-" + std::to_string(run.pid) + "." + std::to_string(run.startTime) + "-" + suffix;
}

TEST(TunnelDaemonManagerStart, RemovesTheCopiesOfRunsThatAreGone)
{
    test::TempHome home;
    test::TempDir base;
    // A run that has ended, and one that runs (and reads a copy, as a tunnel of another run would).
    test::BackgroundCommand gone({"true"});
    ASSERT_TRUE(gone.launched()) << gone.launchError();
    const std::optional<TunnelChildRecords::ProcessStamp> goneRun = TunnelChildRecords::stampOf(gone.pid());
    ASSERT_TRUE(gone.waitForExit(30));
    const std::string read = base.file("tidewatch-tunnel-Ef34Gh");
    test::BackgroundCommand live({"sh", "-c", "sleep 600", "tidewatch", read + "/config"});
    ASSERT_TRUE(live.launched()) << live.launchError();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto argv = test::processCommandLine(live.pid()).value_or(std::vector<std::string>{});
            return std::find(argv.begin(), argv.end(), read + "/config") != argv.end();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10)));
    const std::optional<TunnelChildRecords::ProcessStamp> liveRun = TunnelChildRecords::stampOf(live.pid());
    ASSERT_TRUE(goneRun && liveRun);

    struct Case {
        std::string name;
        int ageHours;
        bool removed;
        bool otherUser = false;
    };
    const Case cases[] = {
        {"tidewatch-tunnel-Ab12Cd", 1, true},             // an older build's, left long ago
        {"tidewatch-tunnel-Ij56Kl", 0, false},            // an older build's, maybe being handed to its ssh
        {"tidewatch-tunnel-Ef34Gh", 1, false},            // read by a live process
        {copyNameOf(*goneRun, "Mn78Op"), 0, true},        // its run is gone, however recent
        {copyNameOf(*liveRun, "Qr90St"), 1, false},       // its run still runs
        {copyNameOf(*goneRun, "Uv12Wx"), 1, false, true}, // another user's
        {"other-folder", 1, false},
    };
    const bool asRoot = ::geteuid() == 0;
    for (const Case& c : cases) {
        if (c.otherUser && !asRoot)
            continue;
        const std::string folder = base.file(c.name);
        ASSERT_TRUE(test::writeFile(folder + "/config", "Host lab\n"));
        ASSERT_TRUE(test::writeFile(folder + "/include-1", "User me\n"));
        if (c.otherUser) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << std::strerror(errno);
        }
        if (c.ageHours) {
            ASSERT_TRUE(setAgeInHours(folder, c.ageHours)) << folder << ": " << std::strerror(errno);
        }
    }
    const std::string link = base.file("tidewatch-tunnel-link");
    ASSERT_TRUE(test::writeFile(base.file("outside/keep"), "not ours to remove\n"));
    ASSERT_EQ(::symlink(base.file("outside").c_str(), link.c_str()), 0);
    for (const std::string& path : {link, base.file("outside")})
        ASSERT_TRUE(setAgeInHours(path, 1)) << path << ": " << std::strerror(errno);

    LoopExecutor loop;
    TunnelDaemonManager::Dependencies dependencies;
    dependencies.privateCopyFolder = base.path();
    // A run that keeps no record of its tunnels owns none of this user's copies.
    std::make_unique<TunnelDaemonManager>(loop, dependencies).reset();
    EXPECT_TRUE(test::pathExists(base.file(cases[0].name) + "/config"));

    dependencies.childRecordsPath = home.file(".cache/tidewatch-runtime/tunnel-children");
    TunnelDaemonManager manager(loop, dependencies);

    for (const Case& c : cases) {
        if (c.otherUser && !asRoot)
            continue;
        EXPECT_EQ(test::pathExists(base.file(c.name)), !c.removed) << c.name;
        if (!c.removed) {
            EXPECT_TRUE(test::pathExists(base.file(c.name) + "/config")) << c.name;
        }
    }
    EXPECT_TRUE(test::pathExists(link));
    EXPECT_TRUE(test::pathExists(base.file("outside/keep")));
    live.signalGroup(SIGKILL);
}

// Nothing that could hold ssh up (a FIFO, a device) or that ssh would refuse
// (a folder, no file) is handed to it; the launch fails before ssh runs and
// waits out its back-off like any failure, never left without a retry.
TEST_F(TunnelDaemonManagerTest, ConfigurationThatCannotBeReadIsRetriedWithoutSsh)
{
    const std::string fifo = home.file(".ssh/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_TRUE(test::makeDirectories(home.file(".ssh/folder")));
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {{fifo, EINVAL},
                          {"/dev/zero", EINVAL},
                          {home.file(".ssh/folder"), EISDIR},
                          {home.file(".ssh/missing"), ENOENT}};
    makeManager(1.0);
    for (const Case& c : cases) {
        const SSHHostConfig host = hostRecord("box");
        events.clear();
        manager->startTunnel(host, c.path);
        ASSERT_TRUE(runUntil([&] { return stateOf(host).lastExitMessage.has_value(); }, 60)) << c.path;
        const TunnelRuntimeState state = stateOf(host);
        EXPECT_EQ(state.lastExitMessage, c.path + ": " + std::strerror(c.error));
        EXPECT_TRUE(state.isDesiredActive);
        EXPECT_FALSE(state.isConnecting);
        EXPECT_FALSE(state.pid);
        EXPECT_EQ(state.reconnectCount, 1);
        ASSERT_EQ(events.size(), 1u) << describeEvents();
        EXPECT_EQ(events[0].title, "隧道无法启动，4s 后重试 (#1)");
        EXPECT_EQ(events[0].detail, state.lastExitMessage);
        EXPECT_EQ(loop->pendingTimerCount(), 1u) << "the retry waits";
        EXPECT_EQ(probeCount.load(), 0);
        EXPECT_TRUE(childProcesses("ssh").empty());
        manager->stopTunnel(host.id);
    }
}

} // namespace
} // namespace tw

namespace tw {
namespace {

// ---------------------------------------------------------------------------
// Back as soon as the host is

class TunnelRecoveryTest : public TunnelDaemonManagerTest {
protected:
    // Every process the supervisor launched, in order.
    std::vector<std::int32_t> launches() const
    {
        std::vector<std::int32_t> pids;
        for (const TunnelRuntimeState& state : published)
            if (state.pid && (pids.empty() || pids.back() != *state.pid))
                pids.push_back(*state.pid);
        return pids;
    }
    std::size_t launchCount() const { return launches().size(); }

    std::size_t watchGreetings()
    {
        std::lock_guard lock(watchMutex);
        return static_cast<std::size_t>(std::count_if(watchResults.begin(), watchResults.end(), [](const TCPProbeResult& r) {
            return r.isOpen() && r.asOpen()->banner;
        }));
    }
    std::size_t watchProbes()
    {
        std::lock_guard lock(watchMutex);
        return watchResults.size();
    }

    // Remembers, at the moment of each launch, how many greetings the watch
    // had seen, how many pre-flights had started, and how many had handed the
    // supervisor an open port.
    std::vector<std::size_t> greetingsAtLaunch;
    std::vector<int> preflightsAtLaunch;
    std::vector<int> preflightOpensAtLaunch;
    void recordLaunchCauses()
    {
        auto previous = manager->onStateChanged;
        manager->onStateChanged = [this, previous](const Uuid& id, const TunnelRuntimeState& state) {
            const bool launched = state.pid && (launches().empty() || launches().back() != *state.pid);
            if (launched) {
                greetingsAtLaunch.push_back(watchGreetings());
                preflightsAtLaunch.push_back(probeCount.load());
                preflightOpensAtLaunch.push_back(preflightOpens->load());
            }
            previous(id, state);
        };
    }

    std::size_t warningCount() const { return titles(EventSeverity::warning).size(); }
};

struct OutageCase {
    const char* name;
    double outageSeconds; // on the supervisor's clock
    double timeScale;     // the outage spans this many back-off steps in a moment
};

void PrintTo(const OutageCase& outage, std::ostream* os)
{
    *os << outage.name;
}

class TunnelOutageTest : public TunnelRecoveryTest, public ::testing::WithParamInterface<OutageCase> {};

INSTANTIATE_TEST_SUITE_P(Outages, TunnelOutageTest,
                         ::testing::Values(OutageCase{"OneSecond", 1, 1.0}, OutageCase{"TenSeconds", 10, 0.5},
                                           OutageCase{"FortySeconds", 40, 0.1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TunnelOutageTest, LaunchesAtTheFirstAnswerAndNeverBefore)
{
    const OutageCase& outage = GetParam();
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(outage.timeScale);
    recordLaunchCauses();
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();

    sshd.stop();
    ASSERT_TRUE(runUntil([&] { return stateOf(host).lastExitMessage == TunnelDaemonManager::waitingForHostText; }))
        << describeEvents();
    EXPECT_EQ(titles(EventSeverity::warning).front(), "隧道中断，4s 后自动重连 (#1)");
    EXPECT_FALSE(stateOf(host).isRunning);
    loop->runFor(outage.outageSeconds * outage.timeScale);
    EXPECT_EQ(launchCount(), 1u) << "no launch while the port does not answer\n" << describeEvents();
    EXPECT_EQ(watchGreetings(), 0u);
    EXPECT_GE(watchProbes(), 1u);

    // The back-off's next attempt may come at any moment now; its answer is
    // held back until the launch, so that the launch is known to be the
    // watch's (were the watch to miss the answer, the attempts would wait and
    // nothing would launch).
    preflightGate->close();
    const int opensAtRestart = preflightOpens->load();
    ASSERT_TRUE(sshd.restart());
    ASSERT_TRUE(runUntil([&] { return launchCount() == 2; })) << describeEvents();
    preflightGate->open();
    EXPECT_EQ(greetingsAtLaunch.back(), 1u) << "launched by the watch's first answer";
    EXPECT_EQ(preflightOpensAtLaunch.back(), opensAtRestart) << "no pre-flight had found the port open";
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    ASSERT_EQ(launchCount(), 2u) << describeEvents();
    EXPECT_EQ(events.back().title, "后台隧道连接已确认");
    // The watch's probes are no reconnects: the count is the exit and the failed pre-flights.
    EXPECT_EQ(stateOf(host).reconnectCount, static_cast<std::int64_t>(warningCount()));
    manager->stopTunnel(host.id);
}

// A host that greets and then refuses the login: every launch waits out its back-off.
TEST_F(TunnelRecoveryTest, AnsweringHostThatRefusesTheLoginKeepsItsBackOff)
{
    test::SshdOptions options;
    options.extraConfig = {"DenyUsers *"};
    SshdFixture refusing(options);
    ASSERT_TRUE(refusing.isRunning());
    SSHHostConfig host = hostRecord("box");
    host.port = refusing.port();
    writeConfig(refusing.clientConfigBlock("box"));
    makeManager(0.1);
    recordLaunchCauses();

    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return warningCount() >= 3; })) << describeEvents();
    manager->stopTunnel(host.id);

    const std::vector<std::string> warnings = titles(EventSeverity::warning);
    EXPECT_EQ(std::vector<std::string>(warnings.begin(), warnings.begin() + 3),
              (std::vector<std::string>{"隧道中断，4s 后自动重连 (#1)", "隧道中断，8s 后自动重连 (#2)",
                                        "隧道中断，16s 后自动重连 (#3)"}));
    EXPECT_TRUE(text::contains(events.front().detail, "Permission denied")) << events.front().detail;
    EXPECT_GE(watchGreetings(), 1u) << "the port was watched while the tunnel waited";
    // Each launch followed a pre-flight of its own, none a greeting of the watch.
    ASSERT_EQ(preflightsAtLaunch.size(), launchCount());
    for (std::size_t i = 0; i < preflightsAtLaunch.size(); ++i)
        EXPECT_EQ(preflightsAtLaunch[i], static_cast<int>(i + 1)) << "launch " << i + 1;
    EXPECT_FALSE(everRunning());
}

// The watch follows the first hop: once the jump host greets, one launch; the
// target still down, that launch fails and the back-off holds until it is up.
TEST_F(TunnelRecoveryTest, JumpHostBackBeforeTheTarget)
{
    SshdFixture jump;
    SSHHostConfig host = hostRecord("box");
    host.hostName = "127.0.0.3";
    writeConfig(sshd.clientConfigBlock("box", {"ProxyJump jumpbox"}) + "\n" + jump.clientConfigBlock("jumpbox"));
    makeManager(0.1);
    recordLaunchCauses();
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();

    sshd.stop();
    jump.stop();
    ASSERT_TRUE(runUntil([&] { return stateOf(host).lastExitMessage == TunnelDaemonManager::waitingForHostText; }))
        << describeEvents();
    EXPECT_EQ(launchCount(), 1u);

    ASSERT_TRUE(jump.restart());
    ASSERT_TRUE(runUntil([&] { return launchCount() == 2; })) << describeEvents();
    EXPECT_EQ(greetingsAtLaunch.back(), 1u) << "launched by the jump host's first answer";
    const int preflightsAtJumpLaunch = preflightsAtLaunch.back();
    const std::size_t warningsBefore = warningCount();
    ASSERT_TRUE(runUntil([&] { return warningCount() > warningsBefore; })) << describeEvents();
    EXPECT_TRUE(text::contains(titles(EventSeverity::warning).back(), "隧道中断")) << describeEvents();
    // The jump host greets all along now; only the back-off's next attempt may launch.
    const std::size_t greetingsNow = watchGreetings();
    ASSERT_TRUE(runUntil([&] { return watchGreetings() > greetingsNow + 1; })) << describeEvents();
    EXPECT_EQ(launchCount(), 2u);

    ASSERT_TRUE(sshd.restart());
    // On a loaded machine a login through the jump host can run past ssh's
    // connect time-out and wait out a back-off or two before one gets through.
    ASSERT_TRUE(runUntilRunning(host, 300)) << describeEvents();
    EXPECT_GT(preflightsAtLaunch.back(), preflightsAtJumpLaunch) << "the target's launch came from the back-off";
    manager->stopTunnel(host.id);
}

// A network change checks every tunnel at once: a running one whose first port
// no longer answers at all is ended; a waiting one launches at the answer.
TEST_F(TunnelRecoveryTest, NetworkChangeChecksEveryTunnelAtOnce)
{
    std::atomic<bool> linkDown{false};
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(1.0, [&](const std::string& target, int port, double timeout) {
        return linkDown ? TCPProbeResult::unreachable("Network is unreachable")
                        : ConnectionProbeService::syncProbeTCP(target, port, timeout);
    });
    recordLaunchCauses();
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    const std::int32_t firstPid = *stateOf(host).pid;

    // The host still answers: the running tunnel is left alone.
    manager->networkChanged();
    ASSERT_TRUE(runUntil([&] { return watchProbes() == 1; })) << describeEvents();
    EXPECT_TRUE(stateOf(host).isRunning);
    EXPECT_EQ(stateOf(host).pid, firstPid);

    // The link is gone: two misses end the tunnel long before ssh's keep-alives would.
    linkDown = true;
    manager->networkChanged();
    ASSERT_TRUE(runUntil([&] { return warningCount() >= 1; })) << describeEvents();
    EXPECT_EQ(events.back().title, "隧道中断，4s 后自动重连 (#1)");
    EXPECT_EQ(events.back().detail, "Network is unreachable");
    EXPECT_GE(watchProbes(), 3u);
    EXPECT_TRUE(eventuallyWhileRunning([&] { return !processExists(firstPid); }));
    ASSERT_TRUE(runUntil([&] { return stateOf(host).lastExitMessage == TunnelDaemonManager::waitingForHostText; }))
        << describeEvents();

    linkDown = false;
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    EXPECT_EQ(launchCount(), 2u);
    EXPECT_EQ(greetingsAtLaunch.back(), watchGreetings()) << "launched at the watch's answer";
    manager->stopTunnel(host.id);
}

// The link goes while the check of an earlier change is still out: that
// check's answer is older than the change and must not close the matter.
TEST_F(TunnelRecoveryTest, NetworkChangeDuringACheckChecksAgain)
{
    std::atomic<bool> linkDown{false};
    std::atomic<bool> holdNextProbe{false};
    std::atomic<bool> probeHeld{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(1.0, [&](const std::string& target, int port, double timeout) {
        const bool down = linkDown;
        if (holdNextProbe.exchange(false)) {
            probeHeld = true;
            released.wait();
        }
        return down ? TCPProbeResult::unreachable("Network is unreachable")
                    : ConnectionProbeService::syncProbeTCP(target, port, timeout);
    });
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();

    holdNextProbe = true;
    manager->networkChanged();
    ASSERT_TRUE(runUntil([&] { return probeHeld.load(); }));
    linkDown = true;
    manager->networkChanged();
    release.set_value();

    ASSERT_TRUE(runUntil([&] { return warningCount() >= 1; })) << describeEvents();
    EXPECT_EQ(events.back().detail, "Network is unreachable");
    EXPECT_FALSE(stateOf(host).isRunning);
    manager->stopTunnel(host.id);
}

TEST_F(TunnelRecoveryTest, NetworkChangeChecksAWaitingTunnelAtOnce)
{
    const SSHHostConfig host = hostRecord("box");
    writeConfig(sshd.clientConfigBlock("box"));
    watchInterval = 1000; // only the exit and the change make a round
    makeManager(1.0);
    recordLaunchCauses();
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();

    sshd.stop();
    ASSERT_TRUE(runUntil([&] { return stateOf(host).lastExitMessage == TunnelDaemonManager::waitingForHostText; }))
        << describeEvents();
    ASSERT_TRUE(sshd.restart());
    const std::size_t probesBefore = watchProbes();
    const int preflightsAtRestart = probeCount.load();
    manager->networkChanged();
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    EXPECT_EQ(greetingsAtLaunch.back(), 1u);
    EXPECT_EQ(preflightsAtLaunch.back(), preflightsAtRestart) << "launched by the change's check, not the back-off";
    EXPECT_GE(watchProbes(), probesBefore + 1);
    manager->stopTunnel(host.id);
}

// A forward's port held by another process once the session drops (as a
// server does while it still holds the old session's port): the tunnel is
// retried past any count, at most the back-off's cap apart, its state says
// what holds the port and when the next try comes, and once the port is
// free the tunnel comes back and carries traffic.
struct SquatCase {
    const char* name;
    PortForwardKind kind;
};

void PrintTo(const SquatCase& squat, std::ostream* os)
{
    *os << squat.name;
}

class TunnelPortSquatTest : public TunnelRecoveryTest, public ::testing::WithParamInterface<SquatCase> {};

INSTANTIATE_TEST_SUITE_P(Forwards, TunnelPortSquatTest,
                         ::testing::Values(SquatCase{"RemotePort", PortForwardKind::remote},
                                           SquatCase{"LocalPort", PortForwardKind::local}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TunnelPortSquatTest, RetriedUntilThePortIsFreeAgain)
{
    const bool remote = GetParam().kind == PortForwardKind::remote;
    TcpTestServer backend(TcpTestServer::echo());
    ASSERT_TRUE(backend.listening());
    const int port = test::freeLoopbackPort();
    const SSHHostConfig host =
        hostRecord("box", {remote ? rule(PortForwardKind::remote, "127.0.0.1", backend.port(), "127.0.0.1", port)
                                  : rule(PortForwardKind::local, "127.0.0.1", port, "127.0.0.1", backend.port())});
    writeConfig(sshd.clientConfigBlock("box"));
    makeManager(0.01);
    recordLaunchCauses();
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    ASSERT_TRUE(eventually([&] { return echoThrough("127.0.0.1", port); }));

    // No attempt gets past its pre-flight until the squatter has the port.
    preflightGate->close();
    ASSERT_GE(sshd.killSessions(), 1);
    ASSERT_TRUE(runUntil([&] { return warningCount() >= 1; })) << describeEvents();
    std::unique_ptr<TcpTestServer> squatter;
    ASSERT_TRUE(eventually([&] {
        // The old holder lets go of the port when it is reaped.
        squatter = std::make_unique<TcpTestServer>(TcpTestServer::Options{TcpTestServer::Mode::silent, {}, "127.0.0.1", port});
        return squatter->listening();
    })) << squatter->error();
    preflightGate->open();

    // More failures than any limit, the later ones at the cap.
    const std::string sshSays = remote ? "Error: remote port forwarding failed for listen port " + std::to_string(port)
                                       : std::string("Could not request local forwarding.");
    ASSERT_TRUE(runUntil([&] { return warningCount() >= 8; }, 120)) << describeEvents();
    const std::vector<std::string> warnings = titles(EventSeverity::warning);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].rfind("隧道中断，", 0), 0u) << warnings[i];
        EXPECT_TRUE(text::contains(warnings[i], "(#" + std::to_string(i + 1) + ")")) << warnings[i];
    }
    EXPECT_EQ(warnings.back(), "隧道中断，60s 后自动重连 (#" + std::to_string(warnings.size()) + ")");
    // The first launch carried the tunnel; each failure since was a launch of its own.
    EXPECT_EQ(launchCount(), warnings.size());

    // Each failure's state: still wanted, what holds the port, and the next try at most the cap away.
    const std::string holder = remote ? "远端端口 " + std::to_string(port) + " 已被占用或不允许监听"
                                      : "本机端口 " + std::to_string(port) + " 被 ";
    // The server's port is said with ssh's word; a local port's owner follows once lsof has answered.
    std::size_t failures = 0;
    std::size_t holderSaid = 0;
    bool ownerNamed = false;
    for (const TunnelRuntimeState& state : published) {
        if (state.pid || !state.lastExitMessage || state.lastExitMessage->rfind(sshSays, 0) != 0)
            continue;
        ++failures;
        EXPECT_TRUE(state.isDesiredActive);
        ASSERT_TRUE(state.nextRetryAt) << *state.lastExitMessage;
        if (*state.lastExitMessage == sshSays)
            continue;
        ++holderSaid;
        EXPECT_EQ(state.lastExitMessage->rfind(sshSays + " · " + holder, 0), 0u) << *state.lastExitMessage;
        ownerNamed = ownerNamed || text::contains(*state.lastExitMessage, "(PID " + std::to_string(::getpid()) + ") 占用");
    }
    EXPECT_GE(failures, 7u);
    if (remote) {
        EXPECT_EQ(holderSaid, failures);
    } else {
        EXPECT_TRUE(ownerNamed) << "lsof named the squatter";
    }
    const ConnectionEvent& last = events.back();
    ASSERT_EQ(last.title, warnings.back()) << describeEvents();
    const TunnelRuntimeState waiting = stateOf(host);
    ASSERT_TRUE(waiting.nextRetryAt);
    const double wait = std::chrono::duration<double>(*waiting.nextRetryAt - last.timestamp).count();
    EXPECT_GE(wait, 59.9);
    EXPECT_LE(wait, 62.1);
    EXPECT_GE(loop->pendingTimerCount(), 1u) << "the next try waits";

    // The port is free again: the next try brings the tunnel back.
    squatter.reset();
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    EXPECT_FALSE(stateOf(host).nextRetryAt);
    EXPECT_TRUE(eventuallyWhileRunning([&] { return echoThrough("127.0.0.1", port); }));
    EXPECT_EQ(stateOf(host).reconnectCount, static_cast<std::int64_t>(warningCount()));
    manager->stopTunnel(host.id);
}

// ---------------------------------------------------------------------------
// A wanted tunnel always has a retry, also when the launch fails before ssh
// runs. A folder stands in for the unreadable file: root reads a chmod 000 one.

class TunnelConfigurationTest : public TunnelRecoveryTest {
protected:
    std::string aside() const { return configPath() + ".aside"; }
    void makeUnreadable() const
    {
        ASSERT_EQ(std::rename(configPath().c_str(), aside().c_str()), 0) << std::strerror(errno);
        ASSERT_TRUE(test::makeDirectories(configPath()));
    }
    void makeReadable() const
    {
        ASSERT_EQ(::rmdir(configPath().c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(std::rename(aside().c_str(), configPath().c_str()), 0) << std::strerror(errno);
    }
    std::string unreadableMessage() const { return configPath() + ": " + std::strerror(EISDIR); }
    std::size_t launchFailures() const
    {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const ConnectionEvent& event) {
            return event.title.rfind("隧道无法启动", 0) == 0;
        }));
    }
};

TEST_F(TunnelConfigurationTest, RelaunchWhileTheConfigurationCannotBeReadKeepsRetrying)
{
    const SSHHostConfig host = hostRecord("lab");
    writeConfig(sshd.clientConfigBlock("lab"));
    makeManager(0.05);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();

    makeUnreadable();
    ASSERT_GE(sshd.killSessions(), 1);
    ASSERT_TRUE(runUntil([&] { return launchFailures() >= 2; })) << describeEvents();
    const TunnelRuntimeState waiting = stateOf(host);
    EXPECT_EQ(waiting.lastExitMessage, unreadableMessage());
    EXPECT_TRUE(waiting.isDesiredActive);
    EXPECT_FALSE(waiting.pid);
    EXPECT_EQ(events.back().title, "隧道无法启动，16s 后重试 (#3)") << describeEvents();
    EXPECT_EQ(events.back().detail, unreadableMessage());
    EXPECT_EQ(launchCount(), 1u) << "no ssh was given a folder to read";
    EXPECT_EQ(loop->pendingTimerCount(), 1u) << "the next retry waits";

    // Nobody tells the supervisor: its own back-off finds the file again.
    makeReadable();
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    EXPECT_EQ(launchCount(), 2u);
    EXPECT_EQ(stateOf(host).reconnectCount, static_cast<std::int64_t>(warningCount()));
    manager->stopTunnel(host.id);
}

// Told that the configuration may have changed, a waiting tunnel tries at once
// when it did (the back-off here would take far longer than the test) and not
// while it still can't be read, nor when nothing changed.
TEST_F(TunnelConfigurationTest, ReadableAgainRetriesAtOnceAndOnlyThen)
{
    const SSHHostConfig host = hostRecord("lab");
    writeConfig(sshd.clientConfigBlock("lab"));
    makeUnreadable();
    makeManager(1000);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return launchFailures() == 1; })) << describeEvents();
    EXPECT_EQ(stateOf(host).lastExitMessage, unreadableMessage());

    // Still a folder: the back-off's wait stays the only step.
    ASSERT_EQ(loop->pendingTimerCount(), 1u);
    manager->configurationChanged({host}, configPath());
    ASSERT_TRUE(runUntil([&] { return !manager->isCheckingTunnels(); }));
    EXPECT_EQ(loop->pendingTimerCount(), 1u) << "an attempt would have taken the wait's place";
    EXPECT_EQ(launchFailures(), 1u) << describeEvents();

    makeReadable();
    manager->configurationChanged({host}, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    EXPECT_EQ(launchCount(), 1u);
    EXPECT_EQ(stateOf(host).reconnectCount, 1);
    manager->stopTunnel(host.id);
}

// A host that is down waits for its host, not for the file: a change notice
// with nothing changed starts no attempt, one with a new host name does.
TEST_F(TunnelConfigurationTest, WaitingForItsHostRetriesOnlyForAChangedConfiguration)
{
    const int down = test::freeLoopbackPort();
    const SSHHostConfig host = hostRecord("lab");
    writeConfig(withPort(sshd.clientConfigBlock("lab"), sshd.port(), down));
    makeManager(1000);
    manager->startTunnel(host, configPath());
    ASSERT_TRUE(runUntil([&] { return warningCount() == 1; })) << describeEvents();
    EXPECT_EQ(events.back().detail, "SSH " + std::to_string(down) + " 端口拒绝连接");
    const int preflights = probeCount.load();
    const std::size_t timers = loop->pendingTimerCount();

    manager->configurationChanged({host}, configPath());
    ASSERT_TRUE(runUntil([&] { return !manager->isCheckingTunnels(); }));
    EXPECT_EQ(loop->pendingTimerCount(), timers) << "an attempt would have taken the back-off's place";
    EXPECT_EQ(probeCount.load(), preflights);

    // The user fixes the port in an editor: no waiting for the back-off.
    writeConfig(sshd.clientConfigBlock("lab"));
    manager->configurationChanged({host}, configPath());
    ASSERT_TRUE(runUntilRunning(host)) << describeEvents();
    EXPECT_EQ(probeCount.load(), preflights + 1);
    manager->stopTunnel(host.id);
}

} // namespace
} // namespace tw
