// The probe against real peers: loopback listeners, a real sshd with real ssh,
// and unreachable targets inside a network namespace of the test's own.

#include "TidewatchCore/Config/KnownHostsLookup.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Probe/ConnectionProbeService.h"

#include "support/HostKeyFiles.h"
#include "support/LoopbackServer.h"
#include "support/NetNamespace.h"
#include "support/SignalStorm.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <thread>

using namespace tw;
using namespace std::chrono_literals;
namespace CPS = tw::ConnectionProbeService;
using tw::test::NetNamespace;
using Clock = std::chrono::steady_clock;

namespace {

// Measures time on the steady clock, so the tests can bound a probe's duration both from below and
// from above.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Renders any result as one line for failure output. A result that is neither open nor refused is
// read as unreachable.
std::string describe(const TCPProbeResult& result)
{
    if (const auto* open = result.asOpen())
        return "open " + std::to_string(open->rttMs) + " ms, banner " + open->banner.value_or("(none)");
    if (const auto* refused = result.asRefused())
        return "refused " + std::to_string(refused->rttMs) + " ms";
    return "unreachable: " + result.asUnreachable()->reason;
}

// Returns the reason for an unreachable result. Any other result is given a prefix and described,
// so a failed EXPECT_EQ shows what came back instead.
std::string reasonOf(const TCPProbeResult& result)
{
    const auto* unreachable = result.asUnreachable();
    return unreachable ? unreachable->reason : "(not unreachable) " + describe(result);
}

// Builds a host with a fresh id, one alias and a 3-second connect time-out. The windows flag
// selects the Windows wording of the refused-port hint in RefusedPortOnPosixAndWindowsHosts.
SSHHostConfig makeHost(const std::string& alias, const std::string& hostName, std::int64_t port, bool windows = false)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {alias};
    host.hostName = hostName;
    host.port = port;
    host.connectTimeout = 3;
    host.isWindowsHint = windows;
    return host;
}

// Builds a Tailscale snapshot that has its CLI installed, is in state "Running" and is stamped
// now. With no peers, the probed address matches none, and the tests then expect the direct-route
// labels.
TailscaleSnapshot runningTailnet(std::vector<TailscalePeer> peers = {})
{
    TailscaleSnapshot snapshot;
    snapshot.cliInstalled = true;
    snapshot.backendState = "Running";
    snapshot.peers = std::move(peers);
    snapshot.fetchedAt = std::chrono::system_clock::now();
    return snapshot;
}

std::string localHostName()
{
    // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if
    // gethostname truncates it. The login tests expect this name in the remote summary because the
    // fixture sshd runs on this machine.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// A second key pair, unknown to the fixture's sshd.
std::string makeStrangerKey(const test::TempDir& dir)
{
    const std::string key = dir.file("stranger");
    // ssh-keygen writes the private key at this path and the public key beside it with ".pub". -N
    // "" gives the key no passphrase, so ssh can use it without asking.
    const auto result = test::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "stranger", "-f", key});
    EXPECT_TRUE(result.succeeded()) << result.describe();
    return key;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // matched again and the loop ends.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Finds this process's socket connected to peerPort and tells whether it is close-on-exec.
std::optional<bool> clientSocketIsCloseOnExec(int peerPort)
{
    // /proc/self/fd has one entry per open descriptor. "." and "..", which atoi turns into 0, and
    // the three standard streams are skipped by the fd <= 2 test.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return std::nullopt;
    std::optional<bool> found;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2)
            continue;
        sockaddr_storage peer{}, local{};
        socklen_t peerLength = sizeof peer, localLength = sizeof local;
        // Descriptors that are not connected sockets fail getpeername and are skipped, including
        // the descriptor that opendir itself holds.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || peer.ss_family != AF_INET)
            continue;
        const int peerPortHere = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        const int localPortHere = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        // Only a socket whose peer is on peerPort and whose own port differs from it counts. If
        // several match, the last one read decides the answer.
        if (peerPortHere == peerPort && localPortHere != peerPort)
            found = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    ::closedir(dir);
    return found;
}

} // namespace

// ---------------------------------------------------------------------------
// TCP probe on loopback

TEST(TCPProbe, BannerTable)
{
    // Each row pairs the bytes a loopback server sends on accept with the banner the probe should
    // report. The probe trims surrounding whitespace and CR LF, replaces invalid bytes, and keeps
    // at most 255 bytes; when only whitespace arrives, it reports no banner at all.
    struct Case {
        const char* name;
        std::string sent;
        std::optional<std::string> banner;
    };
    const Case cases[] = {
        {"ssh identification line", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", "SSH-2.0-OpenSSH_9.2p1 Debian-2"},
        {"surrounding whitespace", " \t hello \r\n", "hello"},
        {"whitespace only", " \r\n\t", std::nullopt},
        {"invalid UTF-8 becomes replacement characters", "ab\xff\xfe" "cd\n", "ab\xEF\xBF\xBD\xEF\xBF\xBD" "cd"},
        {"only the first 255 bytes", std::string(300, 'A'), std::string(255, 'A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TcpTestServer server(test::TcpTestServer::withBanner(c.sent));
        ASSERT_TRUE(server.listening()) << server.error();
        // The arguments are host, port and a time-out in seconds. On loopback, the round trip
        // stays far below 500 ms.
        const TCPProbeResult result = CPS::syncProbeTCP("127.0.0.1", server.port(), 2.0);
        ASSERT_TRUE(result.isOpen()) << describe(result);
        EXPECT_EQ(result.asOpen()->banner, c.banner);
        EXPECT_GE(result.asOpen()->rttMs, 0.0);
        EXPECT_LT(result.asOpen()->rttMs, 500.0);
    }
}

TEST(TCPProbe, RealSshdBannerAndNameResolution)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
        SCOPED_TRACE(host);
        // Both a literal address and a name that needs resolving must reach the fixture's sshd.
        // The banner must arrive without its trailing CR.
        const TCPProbeResult result = CPS::probeTCP(host, sshd.port(), 4.5);
        ASSERT_TRUE(result.isOpen()) << describe(result);
        ASSERT_TRUE(result.asOpen()->banner);
        EXPECT_TRUE(result.asOpen()->banner->starts_with("SSH-2.0-OpenSSH")) << *result.asOpen()->banner;
        EXPECT_EQ(result.asOpen()->banner->find('\r'), std::string::npos);
    }
}

TEST(TCPProbe, RefusedPortAnswersAtOnceWithSmallRoundTrip)
{
    // Nothing listens on this port, so the connect is refused at once, long before the 4.5 s
    // time-out.
    const int port = test::freeLoopbackPort();
    const auto start = Clock::now();
    const TCPProbeResult result = CPS::syncProbeTCP("127.0.0.1", port, 4.5);
    ASSERT_TRUE(result.isRefused()) << describe(result);
    EXPECT_LT(result.asRefused()->rttMs, 100.0);
    EXPECT_LT(secondsSince(start), 3.0); // well short of the 4.5 s time-out, however busy the machine
}

TEST(TCPProbe, SilentListenerIsOpenWithoutBannerAfterTheGreetingWait)
{
    test::TcpTestServer server(test::TcpTestServer::silent());
    ASSERT_TRUE(server.listening());
    const auto start = Clock::now();
    // The silent server accepts but never writes, so the probe reports open only after its
    // greeting wait, with no banner. The 0.85 s lower bound shows the wait was not skipped.
    const TCPProbeResult result = CPS::syncProbeTCP("127.0.0.1", server.port(), 4.5);
    const double elapsed = secondsSince(start);
    ASSERT_TRUE(result.isOpen()) << describe(result);
    EXPECT_FALSE(result.asOpen()->banner);
    // The round trip counts the connect only, not the 0.9 s greeting wait.
    EXPECT_LT(result.asOpen()->rttMs, 100.0);
    EXPECT_GE(elapsed, 0.85);
    EXPECT_LT(elapsed, 4.0); // ends with the greeting wait, not the 4.5 s time-out
}

TEST(TCPProbe, PeerThatClosesAtOnceIsOpenWithoutBanner)
{
    // Each connection is closed right after accept. An end of stream before any greeting still
    // counts as open.
    test::TcpTestServer server({test::TcpTestServer::Mode::closeAtOnce, {}, "127.0.0.1", 0});
    ASSERT_TRUE(server.listening());
    const TCPProbeResult result = CPS::syncProbeTCP("127.0.0.1", server.port(), 2.0);
    ASSERT_TRUE(result.isOpen()) << describe(result);
    EXPECT_FALSE(result.asOpen()->banner);
}

TEST(TCPProbe, SignalsDuringTheGreetingWaitDoNotCutItShort)
{
    test::TcpTestServer server(test::TcpTestServer::silent());
    ASSERT_TRUE(server.listening());
    const auto start = Clock::now();
    TCPProbeResult result = TCPProbeResult::unreachable("not run");
    {
        test::SignalStorm storm(::pthread_self());
        result = CPS::syncProbeTCP("127.0.0.1", server.port(), 2.0);
    }
    ASSERT_TRUE(result.isOpen()) << describe(result);
    EXPECT_GE(secondsSince(start), 0.85);
}

TEST(TCPProbe, SocketIsCloseOnExec)
{
    test::TcpTestServer server(test::TcpTestServer::silent());
    ASSERT_TRUE(server.listening());
    // The probe runs on another thread because it keeps its socket open through the greeting wait.
    // Meanwhile, this thread polls every 5 ms, for up to 800 ms, for the client socket.
    std::thread probe([&] { CPS::syncProbeTCP("127.0.0.1", server.port(), 2.0); });
    // The probe holds its socket open for the greeting wait.
    std::optional<bool> closeOnExec;
    // The assignment inside the predicate stores each lookup, so the close-on-exec flag is already
    // held once the socket is found.
    test::waitUntil([&] { return (closeOnExec = clientSocketIsCloseOnExec(server.port())).has_value(); }, 800ms, 5ms);
    probe.join();
    ASSERT_TRUE(closeOnExec) << "the probe's socket was not found";
    // Without FD_CLOEXEC, a program started through exec, such as ssh, would inherit the probe's
    // socket.
    EXPECT_TRUE(*closeOnExec);
}

// ---------------------------------------------------------------------------
// TCP probe against unreachable targets, inside the test's own namespace

TEST(TCPProbeUnreachable, SilentAddressTimesOutWithTheTimeoutText)
{
    // The body runs inside the test's own network namespace. silentAddress is an address from
    // which no answer comes, so only the time-out ends a connect to it.
    NetNamespace::run([](NetNamespace& ns) {
        const std::string silent = ns.silentAddress();
        struct Case {
            double timeout;
            int port;
            std::string reason;
            double minSeconds;
            double maxSeconds;
        };
        // Time-outs below 200 ms, NaN and negative values are all clamped to 200 ms. The text
        // shows whole seconds truncated, so 0.2 s reads "(0s)" and 1.5 s reads "(1s)", and it
        // names the probed port.
        const Case cases[] = {
            // The upper limits leave a busy machine room and still tell a
            // time-out that was ignored (the 4.5 s default, or none) apart.
            {0.1, 22, "TCP 22 端口超时 (0s)", 0.19, 1.7},   // clamped to 200 ms
            {std::numeric_limits<double>::quiet_NaN(), 22, "TCP 22 端口超时 (0s)", 0.19, 1.7},
            {-5, 2222, "TCP 2222 端口超时 (0s)", 0.19, 1.7},
            {1.5, 2222, "TCP 2222 端口超时 (1s)", 1.45, 3.0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.reason + " for a time-out of " + std::to_string(c.timeout));
            const auto start = Clock::now();
            const TCPProbeResult result = CPS::syncProbeTCP(silent, c.port, c.timeout);
            const double elapsed = secondsSince(start);
            EXPECT_EQ(reasonOf(result), c.reason);
            EXPECT_GE(elapsed, c.minSeconds);
            EXPECT_LT(elapsed, c.maxSeconds);
        }
    });
}

TEST(TCPProbeUnreachable, SignalsDuringTheConnectWaitDoNotEndIt)
{
    NetNamespace::run([](NetNamespace& ns) {
        const std::string silent = ns.silentAddress();
        const auto start = Clock::now();
        TCPProbeResult result = TCPProbeResult::unreachable("not run");
        {
            test::SignalStorm storm(::pthread_self());
            // The connect wait must also survive interruptions. With a 1 s time-out, the probe
            // still takes at least 0.95 s and reports the time-out text.
            result = CPS::syncProbeTCP(silent, 22, 1.0);
        }
        EXPECT_EQ(reasonOf(result), "TCP 22 端口超时 (1s)");
        EXPECT_GE(secondsSince(start), 0.95);
    });
}

TEST(TCPProbeUnreachable, RouteErrorsComeBackAtOnceWithTheSystemText)
{
    NetNamespace::run([](NetNamespace& ns) {
        // The veth host gives the namespace a route. Each typed route then makes the kernel fail a
        // connect at once with its own errno, and an address with no route at all fails with
        // ENETUNREACH.
        ns.addVethHost();
        ns.ip({"route", "add", "unreachable", "10.201.1.0/24"});
        ns.ip({"route", "add", "prohibit", "10.201.2.0/24"});
        ns.ip({"route", "add", "blackhole", "10.201.3.0/24"});
        const std::pair<std::string, int> cases[] = {
            {"10.201.1.5", EHOSTUNREACH},
            {"10.201.2.5", EACCES},
            {"10.201.3.5", EINVAL},
            {"10.202.0.5", ENETUNREACH}, // no route at all
        };
        for (const auto& [address, error] : cases) {
            SCOPED_TRACE(address);
            const auto start = Clock::now();
            const TCPProbeResult result = CPS::syncProbeTCP(address, 22, 4.5);
            // The reason is the plain strerror text of the connect error, and it must arrive long
            // before the 4.5 s time-out.
            EXPECT_EQ(reasonOf(result), std::strerror(error));
            EXPECT_LT(secondsSince(start), 3.0); // at once, not after the 4.5 s time-out
        }
    });
}

TEST(TCPProbeUnreachable, NameThatDoesNotResolve)
{
    NetNamespace::run([](NetNamespace&) {
        // The .invalid top-level name never resolves. The reason is a fixed prefix followed by a
        // non-empty resolver message.
        const TCPProbeResult result = CPS::syncProbeTCP("tidewatch-no-such-host.invalid", 22, 4.5);
        EXPECT_TRUE(reasonOf(result).starts_with("DNS/地址解析失败: ")) << reasonOf(result);
        EXPECT_GT(reasonOf(result).size(), std::string("DNS/地址解析失败: ").size());
    });
}

TEST(TCPProbeUnreachable, AddressesAreTriedInResolverOrder)
{
    NetNamespace::run([](NetNamespace& ns) {
        const auto veth = ns.addVethHost();
        const std::string silent = ns.silentAddress();
        // fd00:200::1 is assigned on the local end, so a connect to it is refused. fd00:200::99
        // gets a permanent neighbour entry with the host's MAC, so neighbour discovery cannot fail
        // first, and the connect is expected to go unanswered until the time-out. nodad makes the
        // address usable at once.
        ns.ip({"-6", "addr", "add", "fd00:200::1/64", "dev", veth.localInterface, "nodad"});
        ns.ip({"-6", "neigh", "replace", "fd00:200::99", "lladdr", veth.hostMac, "dev", veth.localInterface, "nud",
               "permanent"});

        // A private mount namespace lets this child give two names two addresses each.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
        // Making the mount tree private and recursive keeps the bind mount over /etc/hosts inside
        // this process and its children.
        test::TempDir dir;
        // Each name maps to two addresses. silent-then-refused lists the silent IPv6 address
        // before the veth's own IPv4 address, and refused-then-silent lists the refusing
        // fd00:200::1 before the namespace's silent address.
        ASSERT_TRUE(dir.write("hosts", "fd00:200::99 silent-then-refused.test\n" + veth.localAddress
                                           + " silent-then-refused.test\n"
                                             "fd00:200::1 refused-then-silent.test\n"
                                           + silent + " refused-then-silent.test\n",
                              0644));
        if (::mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "cannot bind /etc/hosts: " << std::strerror(errno);

        // Resolves as the probe does, with any family and a TCP stream. It returns the family of
        // the first entry only when at least two entries come back, and -1 otherwise.
        const auto firstFamily = [](const char* name) {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            addrinfo* list = nullptr;
            int family = -1;
            if (::getaddrinfo(name, "22", &hints, &list) == 0 && list && list->ai_next) {
                family = list->ai_family;
                ::freeaddrinfo(list);
            }
            return family;
        };
        // A resolver orders results by its own address-selection rules. The expectations below
        // need IPv6 first for both names, so the test skips otherwise.
        if (firstFamily("silent-then-refused.test") != AF_INET6 || firstFamily("refused-then-silent.test") != AF_INET6)
            GTEST_SKIP() << "the resolver here does not put the IPv6 address first";

        // Nothing listens on port 22 of the local addresses: they refuse.
        auto start = Clock::now();
        // The silent first address holds the probe for about its 0.5 s time-out before the next
        // address is tried. The reported round trip, under 100 ms, covers the refused attempt
        // alone.
        TCPProbeResult result = CPS::syncProbeTCP("silent-then-refused.test", 22, 0.5);
        ASSERT_TRUE(result.isRefused()) << describe(result);
        EXPECT_GE(secondsSince(start), 0.48);
        EXPECT_LT(result.asRefused()->rttMs, 100.0); // the second attempt alone

        start = Clock::now();
        // Here the refusing address comes first and ends the probe, so even with a 10 s time-out
        // it returns in under 5 s.
        result = CPS::syncProbeTCP("refused-then-silent.test", 22, 10.0);
        ASSERT_TRUE(result.isRefused()) << describe(result);
        EXPECT_LT(secondsSince(start), 5.0); // the silent address is never waited for
    });
}

// ---------------------------------------------------------------------------
// Login check against a real sshd

class LoginCheck : public testing::Test {
protected:
    test::TempHome home;
};

TEST_F(LoginCheck, KeyLoginGivesTheMarkerAndRemoteSummary)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    // The config block is written under the name "fixture", and the host below carries that same
    // alias.
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "fixture"));
    const SSHHostConfig host = makeHost("fixture", "127.0.0.1", sshd.port());
    const SSHAuthResult verdict = CPS::verifySSHAuth(host, home.sshConfigPath());
    EXPECT_TRUE(verdict.verified) << verdict.message << "\n" << sshd.log();
    EXPECT_EQ(verdict.message, "Ed25519 免密认证通过");
    // The summary joins the remote machine name and the user with a backslash. Both come from this
    // machine because the sshd runs locally.
    EXPECT_EQ(verdict.remoteSummary, localHostName() + "\\" + sshd.userName());
}

TEST_F(LoginCheck, LoginScriptOutputWithBarsDoesNotSpoilTheSummary)
{
    test::SshdOptions options;
    // The forced command prints lines with bars before and after running the requested command.
    // The marker line must therefore be picked out among other output that holds the same
    // separator.
    options.forceCommand = "/bin/sh -c 'echo \"motd | with | bars\"; eval \"$SSH_ORIGINAL_COMMAND\"; echo \"bye|x\"'";
    test::SshdFixture sshd(options);
    ASSERT_TRUE(sshd.isRunning());
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "fixture"));
    const SSHAuthResult verdict = CPS::verifySSHAuth(makeHost("fixture", "127.0.0.1", sshd.port()), home.sshConfigPath());
    EXPECT_TRUE(verdict.verified) << verdict.message;
    EXPECT_EQ(verdict.remoteSummary, localHostName() + "\\" + sshd.userName());
}

TEST_F(LoginCheck, WrongKeyGivesThePermissionDeniedLine)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    test::TempDir keys;
    const std::string stranger = makeStrangerKey(keys);
    // The client block stays as it was except that its identity file becomes the stranger key,
    // which the sshd does not accept.
    const std::string block = replaceAll(sshd.clientConfigBlock("fixture"), sshd.identityFile(), stranger);
    ASSERT_TRUE(test::writeFile(home.sshConfigPath(), block));
    const SSHAuthResult verdict = CPS::verifySSHAuth(makeHost("fixture", "127.0.0.1", sshd.port()), home.sshConfigPath());
    EXPECT_FALSE(verdict.verified);
    EXPECT_NE(verdict.message.find("Permission denied"), std::string::npos) << verdict.message;
    // The message is a single line from ssh's output, and a failed check gives no remote summary.
    EXPECT_EQ(verdict.message.find('\n'), std::string::npos);
    EXPECT_FALSE(verdict.remoteSummary);
}

TEST_F(LoginCheck, ChangedHostKeyIsRefused)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    test::TempDir keys;
    const std::string stranger = makeStrangerKey(keys);
    // "ssh-ed25519 AAAA... comment": the type and the key, as the known hosts file holds them.
    const std::string publicLine = *test::readFile(stranger + ".pub");
    // Keeps the text up to the second space, which is the key type and the base64 key without the
    // comment.
    const std::string strangerPublic = publicLine.substr(0, publicLine.find(' ', publicLine.find(' ') + 1));
    const std::string known = *test::readFile(sshd.knownHostsFile());
    const std::string hostKey = sshd.hostPublicKey();
    ASSERT_NE(known.find(hostKey), std::string::npos) << known;
    // The entry for the fixture now holds the stranger's public key, so the real host key no
    // longer matches and ssh rejects it before any login.
    ASSERT_TRUE(test::writeFile(sshd.knownHostsFile(), replaceAll(known, hostKey, strangerPublic)));
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "fixture"));

    const SSHAuthResult verdict = CPS::verifySSHAuth(makeHost("fixture", "127.0.0.1", sshd.port()), home.sshConfigPath());
    EXPECT_FALSE(verdict.verified);
    EXPECT_EQ(verdict.message, "Host key verification failed.");
}

TEST_F(LoginCheck, HangingRemoteCommandHitsTheCheckTimeout)
{
    test::SshdOptions options;
    // The remote command hangs after login. The check's own 1.5 s time-out ends it, and the
    // message shows whole seconds, "(1s)".
    options.forceCommand = "sleep 30";
    test::SshdFixture sshd(options);
    ASSERT_TRUE(sshd.isRunning());
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "fixture"));
    const auto start = Clock::now();
    const SSHAuthResult verdict =
        CPS::verifySSHAuth(makeHost("fixture", "127.0.0.1", sshd.port()), home.sshConfigPath(), 1.5);
    EXPECT_FALSE(verdict.verified);
    EXPECT_EQ(verdict.message, "SSH 握手超时 (1s)");
    EXPECT_LT(secondsSince(start), 20.0); // never waits for the remote sleep
}

TEST_F(LoginCheck, ListenerThatNeverSendsABannerHitsTheCheckTimeout)
{
    test::TcpTestServer server(test::TcpTestServer::silent());
    ASSERT_TRUE(server.listening());
    // UserKnownHostsFile /dev/null keeps the user's files out of the run. Because ssh never
    // receives a greeting, only the check's 1.2 s time-out ends it.
    ASSERT_TRUE(test::writeFile(home.sshConfigPath(), "Host quiet\n    HostName 127.0.0.1\n    Port "
                                                          + std::to_string(server.port())
                                                          + "\n    UserKnownHostsFile /dev/null\n"));
    const auto start = Clock::now();
    const SSHAuthResult verdict =
        CPS::verifySSHAuth(makeHost("quiet", "127.0.0.1", server.port()), home.sshConfigPath(), 1.2);
    EXPECT_EQ(verdict.message, "SSH 握手超时 (1s)");
    EXPECT_LT(secondsSince(start), 20.0); // the message above shows whose time-out struck
}

TEST_F(LoginCheck, RefusedPortGivesSshsOwnLine)
{
    const int port = test::freeLoopbackPort();
    // The block points at a port with no listener, and the message keeps ssh's own "Connection
    // refused" wording.
    ASSERT_TRUE(test::writeFile(home.sshConfigPath(), "Host gone\n    HostName 127.0.0.1\n    Port " + std::to_string(port)
                                                          + "\n    UserKnownHostsFile /dev/null\n"));
    const SSHAuthResult verdict = CPS::verifySSHAuth(makeHost("gone", "127.0.0.1", port), home.sshConfigPath());
    EXPECT_FALSE(verdict.verified);
    EXPECT_NE(verdict.message.find("Connection refused"), std::string::npos) << verdict.message;
}

TEST_F(LoginCheck, ConfigurationSshRefusesGivesSshsOwnLine)
{
    // An unknown option makes ssh reject its configuration before connecting, and its complaint
    // becomes the message.
    ASSERT_TRUE(home.write(".ssh/config", "Host box\n    NoSuchOption yes\n"));
    const SSHAuthResult verdict = CPS::verifySSHAuth(makeHost("box", "127.0.0.1", 22), home.sshConfigPath());
    EXPECT_FALSE(verdict.verified);
    EXPECT_TRUE(text::contains(verdict.message, "bad configuration option")) << verdict.message;
}

// A remote side that floods the check's output: the marker is read from the
// first loginOutputByteLimit bytes only, and its line from its first
// loginLineByteLimit bytes, however much comes around it.
TEST_F(LoginCheck, FloodedOutputIsReadWithinItsBounds)
{
    struct Case {
        const char* name;
        std::string script; // what the server runs instead of the marker command
        bool verified;
        std::string summary;
    };
    // Sixteen MiB of line feeds, far more than the check reads. With a 120 s time-out, the output
    // bounds decide each case, not the clock.
    const std::string flood = "head -c 16777216 /dev/zero | tr '\\0' '\\n'\n";
    // The first row buries the marker after 32 KiB of line feeds and is still verified. The third
    // row puts the marker after the flood, so it is never read, and the check reports the
    // command's exit status, "exit 0".
    const Case cases[] = {
        {"line feeds around the marker",
         "head -c 32768 /dev/zero | tr '\\0' '\\n'\necho 'TIDEWATCH_OK|box|ann'\n" + flood, true, "box\\ann"},
        // The line is cut before the user's name, so the target stands for both.
        {"a machine name of 1 MiB",
         "printf 'TIDEWATCH_OK|'\nhead -c 1048576 /dev/zero | tr '\\0' m\nprintf '|ann\\n'\n" + flood, true, "fixture"},
        {"a marker past what the check reads", flood + "echo 'TIDEWATCH_OK|box|ann'\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ASSERT_TRUE(dir.write("reply", "#!/bin/sh\n" + c.script, 0755));
        test::SshdOptions options;
        options.forceCommand = dir.file("reply");
        test::SshdFixture sshd(options);
        ASSERT_TRUE(sshd.isRunning());
        ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "fixture"));
        const SSHAuthResult verdict =
            CPS::verifySSHAuth(makeHost("fixture", "127.0.0.1", sshd.port()), home.sshConfigPath(), 120.0);
        EXPECT_EQ(verdict.verified, c.verified) << verdict.message;
        if (c.verified) {
            EXPECT_EQ(verdict.remoteSummary, c.summary);
        } else {
            EXPECT_EQ(verdict.message, "exit 0");
        }
    }
}

// An ssh whose proxy floods standard error: the check returns, with one
// bounded line, and this process never held the flood.
TEST_F(LoginCheck, FloodingSshGivesABoundedMessage)
{
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    test::TempDir dir;
    // The proxy command writes 100 MB of "x" to its standard error, which becomes ssh's error
    // output.
    ASSERT_TRUE(dir.write("flood", "#!/bin/sh\nhead -c 100000000 /dev/zero | tr '\\0' x >&2\n", 0755));
    ASSERT_TRUE(test::writeFile(home.sshConfigPath(), "Host noisy\n    HostName 127.0.0.1\n    ProxyCommand "
                                                          + dir.file("flood") + "\n    UserKnownHostsFile /dev/null\n"));
    const SSHAuthResult verdict =
        CPS::verifySSHAuth(makeHost("noisy", "127.0.0.1", 22), home.sshConfigPath(), 120.0);
    EXPECT_FALSE(verdict.verified);
    EXPECT_FALSE(verdict.message.empty());
    EXPECT_LE(verdict.message.size(), text::messageByteLimit);
    EXPECT_TRUE(text::isValidUTF8(verdict.message));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // On Linux, ru_maxrss is in KiB, so the peak may grow by under 50 MiB, about half the flood.
    // The check must read ssh's error output in bounded pieces rather than keep all of it.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 50 * 1024) << "peak resident size grew by that many KiB";
}

// ---------------------------------------------------------------------------
// Host keys: the user's known-hosts files are read as ssh reads them, never written

class LoginCheckHostKeys : public LoginCheck {
protected:
    // These members are built after the base's TempHome, so ownFilePath is read with the temporary
    // home already in place. SetUp then requires that file to lie inside that home but outside its
    // .ssh directory.
    test::SshdFixture sshd;
    test::TempDir scratch;
    const std::string ownFile = KnownHostsLookup::ownFilePath();

    void SetUp() override
    {
        ASSERT_TRUE(sshd.isRunning());
        ASSERT_TRUE(text::startsWith(ownFile, home.path() + "/")) << ownFile;
        ASSERT_FALSE(text::startsWith(ownFile, home.sshDir())) << ownFile;
    }
    SSHAuthResult check() const
    {
        return CPS::verifySSHAuth(makeHost("fixture", "127.0.0.1", sshd.port()), home.sshConfigPath());
    }
    // The user's own ssh as a terminal runs it, but unable to ask: it trusts
    // only what the user's files (and its own answers) hold.
    test::CommandResult usersOwnSsh() const
    {
        return test::runCommand(sshd.sshCommand(home.sshConfigPath(), "fixture", {"true"}));
    }
};

TEST_F(LoginCheckHostKeys, NewHostKeyLandsInTheProgramsOwnFileOnly)
{
    struct Case {
        const char* name;
        std::string userFiles;                                  // the config's UserKnownHostsFile value
        std::vector<std::pair<std::string, std::string>> files; // the user's files before the check
    };
    // A known-hosts line for a different name, so the user's file is not empty yet says nothing
    // about the fixture.
    const std::string other = "otherhost " + test::strangerPublicKey(scratch) + "\n";
    const Case cases[] = {
        {"no known-hosts file yet", home.file(".ssh/known_hosts"), {}},
        {"a file that knows other hosts", home.file(".ssh/known_hosts"), {{".ssh/known_hosts", other}}},
        {"two files, one named per host", home.file(".ssh/known_hosts") + " " + home.file(".ssh/known_hosts_%h"),
         {{".ssh/known_hosts", other}}},
        // Such a line matches every host, yet vouches for none.
        {"a key revoked for every host", home.file(".ssh/known_hosts"),
         {{".ssh/known_hosts", "@revoked * " + test::strangerPublicKey(scratch) + "\n"}}},
    };
    // These are the two user files a config could name for this host, including the %h expansion
    // for 127.0.0.1. Both are removed before each case and compared after it, whether or not the
    // case creates them.
    const std::string userFileNames[] = {".ssh/known_hosts", ".ssh/known_hosts_127.0.0.1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(ownFile.c_str());
        for (const std::string& name : userFileNames)
            std::remove(home.file(name).c_str());
        for (const auto& [name, content] : c.files)
            ASSERT_TRUE(home.write(name, content, 0644));
        ASSERT_TRUE(home.write(".ssh/config", test::userConfigBlock(sshd, "fixture", c.userFiles)));
        std::vector<test::FileState> before;
        for (const std::string& name : userFileNames)
            before.push_back(test::FileState::of(home.file(name)));

        const SSHAuthResult verdict = check();
        EXPECT_TRUE(verdict.verified) << verdict.message << "\n" << sshd.log();

        // The new key must be recorded in the program's own file, with mode 0600 in a 0700
        // directory, while both user files keep their exact earlier state.
        const std::string own = test::readFile(ownFile).value_or("");
        EXPECT_TRUE(text::contains(own, test::knownHostsLine(sshd, sshd.hostPublicKey()))) << own;
        EXPECT_EQ(test::fileMode(ownFile), 0600);
        EXPECT_EQ(test::fileMode(ownFile.substr(0, ownFile.rfind('/'))), 0700);
        for (std::size_t i = 0; i < std::size(userFileNames); ++i)
            EXPECT_EQ(test::FileState::of(home.file(userFileNames[i])), before[i]) << userFileNames[i];
        // The user's own ssh still refuses the host, which shows the key reached only the
        // program's file.
        const test::CommandResult users = usersOwnSsh();
        EXPECT_TRUE(text::contains(users.standardError, "Host key verification failed.")) << users.describe();

        // Known from now on: checked again, the key is neither asked for nor added twice.
        EXPECT_TRUE(check().verified);
        // A second check leaves the own file byte for byte as it was: the key is found there and
        // is not appended again.
        EXPECT_EQ(test::readFile(ownFile), own);
    }
}

TEST_F(LoginCheckHostKeys, ContradictingKeyFailsWithSshsMessageAndNothingIsWritten)
{
    struct Case {
        const char* name;
        std::string userFiles;
        std::vector<std::pair<std::string, std::string>> files; // relative to home; the own file by its path
    };
    // This line names the fixture's host and port but carries a stranger key, so it contradicts
    // the key the sshd presents.
    const std::string stranger = test::knownHostsLine(sshd, test::strangerPublicKey(scratch)) + "\n";
    const Case cases[] = {
        {"in the user's file", home.file(".ssh/known_hosts"), {{home.file(".ssh/known_hosts"), stranger}}},
        // Only ssh itself knows which file a host's lines are in.
        {"in the user's file for this host and port",
         home.file(".ssh/known_hosts") + " " + home.file(".ssh/hosts/%h_%p"),
         {{home.file(".ssh/known_hosts"), "otherhost " + test::strangerPublicKey(scratch) + "\n"},
          {home.file(".ssh/hosts/127.0.0.1_" + std::to_string(sshd.port())), stranger}}},
        // The program met the host before and the key has changed since.
        {"in the program's own file", home.file(".ssh/known_hosts"), {{ownFile, stranger}}},
        // The program met the host first; the user has confirmed another key since.
        {"in the user's file, the program having recorded the key shown",
         home.file(".ssh/known_hosts"),
         {{home.file(".ssh/known_hosts"), stranger},
          {ownFile, test::knownHostsLine(sshd, sshd.hostPublicKey()) + "\n"}}},
        {"in the system's file, the program having recorded the key shown",
         home.file(".ssh/known_hosts"),
         {{home.file(".ssh/system_known_hosts"), stranger},
          {ownFile, test::knownHostsLine(sshd, sshd.hostPublicKey()) + "\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(ownFile.c_str());
        std::remove(home.file(".ssh/known_hosts").c_str());
        std::remove(home.file(".ssh/system_known_hosts").c_str());
        // Each file is written by its full path with mode 0600. This covers the program's own file
        // and the per-host-and-port file that the %h_%p pattern names.
        for (const auto& [path, content] : c.files)
            ASSERT_TRUE(test::writeFile(path, content, 0600));
        // The system's file as this block names it, in place of the fixture's /dev/null.
        std::string block = test::userConfigBlock(sshd, "fixture", c.userFiles);
        // The fixture's block turns the system-wide file off. Swapping in a file under the home
        // lets the last case put the contradicting key there.
        const std::string noSystemFile = "GlobalKnownHostsFile /dev/null";
        ASSERT_NE(block.find(noSystemFile), std::string::npos) << block;
        block.replace(block.find(noSystemFile), noSystemFile.size(),
                      "GlobalKnownHostsFile " + home.file(".ssh/system_known_hosts"));
        ASSERT_TRUE(home.write(".ssh/config", block));
        // The states before the check let the test show afterwards that a failed verification
        // changed none of these files.
        const test::FileState ownBefore = test::FileState::of(ownFile);
        std::vector<test::FileState> before;
        for (const auto& file : c.files)
            before.push_back(test::FileState::of(file.first));

        const SSHAuthResult verdict = check();
        EXPECT_FALSE(verdict.verified);
        EXPECT_EQ(verdict.message, "Host key verification failed.");
        for (std::size_t i = 0; i < c.files.size(); ++i)
            EXPECT_EQ(test::FileState::of(c.files[i].first), before[i]) << c.files[i].first;
        // Nothing recorded: the own file at most appeared, empty and owner-only.
        const test::FileState ownAfter = test::FileState::of(ownFile);
        if (ownBefore.content)
            EXPECT_EQ(ownAfter, ownBefore);
        else
            EXPECT_EQ(ownAfter, (test::FileState{"", 0600}));
    }
}

// ssh starts the hop to a jump host itself, from the configuration file
// alone: none of the check's own options reach it, yet it too leaves the
// user's file as it was.
TEST_F(LoginCheck, AJumpHostLeavesTheUsersKnownHostsAsTheyWere)
{
    // hosts.jump and hosts.target are the two servers. write puts a config into the home that
    // names userFile as the user's known-hosts file.
    test::JumpedHost hosts;
    const std::string userFile = home.file(".ssh/known_hosts");
    ASSERT_TRUE(hosts.write(home.sshConfigPath(), userFile));
    const test::FileState before = test::FileState::of(userFile);

    // The target's greeting comes only after a whole login to the jump host,
    // which a busy machine may take seconds over: the connect time-out (and
    // so the check's) is far past any machine's.
    SSHHostConfig target = makeHost("target", "127.0.0.1", hosts.target.port());
    target.connectTimeout = 120;
    const SSHAuthResult verdict = CPS::verifySSHAuth(target, home.sshConfigPath());
    EXPECT_TRUE(verdict.verified) << verdict.message << "\n" << hosts.jump.log() << "\n" << hosts.target.log();
    EXPECT_EQ(test::FileState::of(userFile), before);

    // The user's own ssh, by contrast, takes the jump host's other key in.
    const test::CommandResult users =
        test::runCommand({"ssh", "-F", home.sshConfigPath(), "-o", "BatchMode=yes", "--", "target", "true"});
    ASSERT_TRUE(users.succeeded()) << users.describe();
    const std::string after = test::readFile(userFile).value_or("");
    // Because the port is not the default, the entry uses ssh's bracketed [host]:port form.
    EXPECT_TRUE(text::contains(after, "[127.0.0.1]:" + std::to_string(hosts.jump.port()) + " ecdsa-")) << after;
}

// ---------------------------------------------------------------------------
// The host probe end to end

class HostProbe : public testing::Test {
protected:
    test::TempHome home;
};

TEST_F(HostProbe, ConnectedHost)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "fixture"));
    const SSHHostConfig host = makeHost("fixture", "127.0.0.1", sshd.port());

    // The arguments after the host are the Tailscale snapshot, the previous snapshot, whether the
    // probe is forced, 30, and the ssh config path.
    const HostProbeSnapshot snapshot = CPS::probeHost(host, runningTailnet(), std::nullopt, false, 30, home.sshConfigPath());
    EXPECT_EQ(snapshot.health, ProbeHealth::connected) << snapshot.authMessage;
    EXPECT_EQ(snapshot.hostID, host.id);
    EXPECT_EQ(snapshot.alias, "fixture");
    EXPECT_FALSE(snapshot.tailscalePeer);
    ASSERT_TRUE(snapshot.latestRTTMs);
    EXPECT_TRUE(snapshot.sshBanner && snapshot.sshBanner->starts_with("SSH-2.0-OpenSSH"));
    EXPECT_TRUE(snapshot.authVerified);
    EXPECT_EQ(snapshot.authMessage, "Ed25519 免密认证通过");
    EXPECT_EQ(snapshot.remoteSystemSummary, localHostName() + "\\" + sshd.userName());
    EXPECT_FALSE(snapshot.errorHint);
    // A first probe gives one successful sample. The average therefore equals that round trip,
    // there is no jitter, uptime is 100% and loss is 0%.
    ASSERT_EQ(snapshot.samples.size(), 1u);
    EXPECT_TRUE(snapshot.samples[0].success);
    EXPECT_EQ(snapshot.samples[0].rttMs, snapshot.latestRTTMs);
    EXPECT_EQ(snapshot.samples[0].pathLabel, "直连路由");
    EXPECT_EQ(snapshot.avgRTTMs, snapshot.latestRTTMs);
    EXPECT_FALSE(snapshot.jitterMs);
    EXPECT_EQ(snapshot.uptimePercent, 100);
    EXPECT_EQ(snapshot.packetLossPercent, 0);

    // Stages come in the order tailscale, route, tcp, auth. Without a matching peer, the first
    // stage names the direct target, and the tcp stage shows the banner as its detail.
    ASSERT_EQ(snapshot.stages.size(), 4u);
    EXPECT_EQ(snapshot.stages[0], (DiagnosticStage{"tailscale", "网络目标", "直连 127.0.0.1", DiagnosticStepStatus::passed}));
    EXPECT_EQ(snapshot.stages[1].id, "route");
    EXPECT_TRUE(snapshot.stages[1].detail.starts_with("TCP 路由 · ")) << snapshot.stages[1].detail;
    EXPECT_EQ(snapshot.stages[2], (DiagnosticStage{"tcp", "SSH " + std::to_string(sshd.port()) + " 端口",
                                                  *snapshot.sshBanner, DiagnosticStepStatus::passed}));
    EXPECT_EQ(snapshot.stages[3], (DiagnosticStage{"auth", "Ed25519 免密", "免密认证成功", DiagnosticStepStatus::passed}));
}

TEST_F(HostProbe, OpenPortWithFailingLoginIsStillASuccessfulSample)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    test::TempDir keys;
    const std::string block = replaceAll(sshd.clientConfigBlock("fixture"), sshd.identityFile(), makeStrangerKey(keys));
    ASSERT_TRUE(test::writeFile(home.sshConfigPath(), block));
    const SSHHostConfig host = makeHost("fixture", "127.0.0.1", sshd.port());

    // This connected result is an hour old, far older than the 30 passed below, so its verdict is
    // not reused and the login check runs.
    HostProbeSnapshot previous;
    previous.health = ProbeHealth::connected;
    previous.remoteSystemSummary = "old\\summary";
    previous.lastCheckedAt = std::chrono::system_clock::now() - 1h;

    const HostProbeSnapshot snapshot = CPS::probeHost(host, runningTailnet(), previous, false, 30, home.sshConfigPath());
    EXPECT_EQ(snapshot.health, ProbeHealth::tcpReadyAuthPending);
    EXPECT_FALSE(snapshot.authVerified);
    EXPECT_NE(snapshot.authMessage.find("Permission denied"), std::string::npos) << snapshot.authMessage;
    // An open port with a failed login still counts as a successful sample. The hint puts ssh's
    // message after the port.
    EXPECT_EQ(snapshot.errorHint, "TCP " + std::to_string(sshd.port()) + " 已通，但密钥认证未通过：" + snapshot.authMessage);
    EXPECT_EQ(snapshot.remoteSystemSummary, "old\\summary"); // a failed check reports none, the old one stays
    ASSERT_EQ(snapshot.samples.size(), 1u);
    EXPECT_TRUE(snapshot.samples[0].success);
    EXPECT_TRUE(snapshot.samples[0].rttMs);
    EXPECT_EQ(snapshot.stages[3], (DiagnosticStage{"auth", "Ed25519 免密", snapshot.authMessage, DiagnosticStepStatus::warning}));
}

// A host whose key differs from the recorded one may not be the user's
// machine: its hint keeps ssh's words and points at the recorded key, never
// at a missing key of the user's.
TEST_F(HostProbe, AChangedHostKeyIsToldAsAChangedKeyNotAMissingOne)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    test::TempDir keys;
    // The fixture's known-hosts file now holds only a stranger key under the fixture's name, so
    // ssh refuses the real host key.
    ASSERT_TRUE(test::writeFile(sshd.knownHostsFile(), test::knownHostsLine(sshd, test::strangerPublicKey(keys)) + "\n"));
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "fixture"));
    const SSHHostConfig host = makeHost("fixture", "127.0.0.1", sshd.port());

    const HostProbeSnapshot snapshot = CPS::probeHost(host, runningTailnet(), std::nullopt, false, 30, home.sshConfigPath());
    EXPECT_EQ(snapshot.health, ProbeHealth::tcpReadyAuthPending);
    EXPECT_FALSE(snapshot.authVerified);
    EXPECT_EQ(snapshot.authMessage, "Host key verification failed.");
    EXPECT_EQ(snapshot.stages.at(3), (DiagnosticStage{"auth", "Ed25519 免密", "Host key verification failed.",
                                                     DiagnosticStepStatus::warning}));
    ASSERT_TRUE(snapshot.errorHint);
    const std::string& hint = *snapshot.errorHint;
    // ssh names a non-default port as [host]:port. The hint's ssh-keygen -R command quotes that
    // name, so the recorded key can be removed with it.
    const std::string name = "[127.0.0.1]:" + std::to_string(sshd.port());
    EXPECT_TRUE(hint.starts_with("TCP " + std::to_string(sshd.port()) + " 已通，但主机密钥与已记录的不一致："
                                 "Host key verification failed."))
        << hint;
    EXPECT_TRUE(text::contains(hint, "known_hosts")) << hint;
    EXPECT_TRUE(text::contains(hint, "ssh-keygen -R '" + name + "'")) << hint;
    EXPECT_FALSE(text::contains(hint, "密钥认证未通过")) << hint;
}

TEST_F(HostProbe, RefusedPortOnPosixAndWindowsHosts)
{
    const int port = test::freeLoopbackPort();
    // The same refused port is probed first as a POSIX host and then as a Windows host. Only the
    // hint text differs between the two.
    for (const bool windows : {false, true}) {
        SCOPED_TRACE(windows ? "Windows" : "POSIX");
        const SSHHostConfig host = makeHost("box", "127.0.0.1", port, windows);
        HostProbeSnapshot previous;
        previous.health = ProbeHealth::connected;
        previous.sshBanner = "SSH-2.0-old";
        previous.remoteSystemSummary = "box\\ann";
        // There is no greeting or login on a refused port, so the previous banner and summary must
        // survive.
        previous.lastCheckedAt = std::chrono::system_clock::now();

        const HostProbeSnapshot snapshot = CPS::probeHost(host, runningTailnet(), previous, false, 30, home.sshConfigPath());
        // A refused connect still has a round trip, so latestRTTMs is set, yet the sample fails
        // and loss is 100%.
        EXPECT_EQ(snapshot.health, ProbeHealth::portRefused);
        ASSERT_TRUE(snapshot.latestRTTMs);
        EXPECT_FALSE(snapshot.authVerified);
        EXPECT_EQ(snapshot.authMessage, "等待 OpenSSH 服务启动");
        EXPECT_EQ(snapshot.sshBanner, "SSH-2.0-old");
        EXPECT_EQ(snapshot.remoteSystemSummary, "box\\ann");
        EXPECT_EQ(snapshot.errorHint,
                  windows ? "Tailscale 已到达 127.0.0.1，但 Windows 的 OpenSSH Server (sshd) 尚未运行（22 端口 Connection refused）。请在 Windows 管理员终端运行配对脚本。"
                          : "主机已到达，但 " + std::to_string(port) + " 端口拒绝连接（sshd 未启动或监听端口不同）。");
        ASSERT_EQ(snapshot.samples.size(), 1u);
        EXPECT_FALSE(snapshot.samples[0].success);
        EXPECT_EQ(snapshot.samples[0].rttMs, snapshot.latestRTTMs);
        EXPECT_EQ(snapshot.packetLossPercent, 100);
        EXPECT_EQ(snapshot.avgRTTMs, snapshot.latestRTTMs);
        EXPECT_EQ(snapshot.stages[1].status, DiagnosticStepStatus::passed);
        EXPECT_EQ(snapshot.stages[2].detail, "拒绝连接 (sshd 未开启)");
        EXPECT_EQ(snapshot.stages[3].detail, "等待 " + std::to_string(port) + " 端口就绪");
    }
}

TEST_F(HostProbe, OfflinePeerShortCutsWithoutTraffic)
{
    test::TcpTestServer server(test::TcpTestServer::withBanner("SSH-2.0-x\r\n"));
    ASSERT_TRUE(server.listening());
    TailscalePeer peer;
    peer.id = "n1";
    peer.hostName = "gpu-box";
    peer.dnsName = "gpu.tail.ts.net";
    peer.os = "windows";
    peer.tailscaleIPs = {"127.0.0.1"};
    peer.online = false;
    peer.curAddr = "1.2.3.4:41641";

    // With the peer marked offline, the probe makes no connection even though it is forced, so the
    // listening server must count none. The last-seen time changes only the route stage's detail.
    for (const bool knownLastSeen : {false, true}) {
        SCOPED_TRACE(knownLastSeen ? "last seen known" : "last seen unknown");
        peer.lastSeen = knownLastSeen ? std::optional<Date>(std::chrono::system_clock::now() - 2h) : std::nullopt;
        const SSHHostConfig host = makeHost("gpu", "127.0.0.1", server.port(), true);
        const HostProbeSnapshot snapshot =
            CPS::probeHost(host, runningTailnet({peer}), std::nullopt, true, 30, home.sshConfigPath());

        EXPECT_EQ(server.acceptedCount(), 0);
        EXPECT_EQ(snapshot.health, ProbeHealth::unreachable);
        EXPECT_EQ(snapshot.tailscalePeer, peer);
        EXPECT_FALSE(snapshot.latestRTTMs);
        EXPECT_FALSE(snapshot.authVerified);
        EXPECT_EQ(snapshot.authMessage, "链路不通，无法握手");
        EXPECT_EQ(snapshot.errorHint, "Tailscale 显示设备「gpu」当前离线（可能已休眠或关机）。");
        ASSERT_EQ(snapshot.samples.size(), 1u);
        EXPECT_FALSE(snapshot.samples[0].rttMs);
        EXPECT_FALSE(snapshot.samples[0].success);
        EXPECT_EQ(snapshot.samples[0].pathLabel, "Tailscale 离线");
        ASSERT_EQ(snapshot.stages.size(), 4u);
        EXPECT_EQ(snapshot.stages[0], (DiagnosticStage{"tailscale", "Tailscale 组网", "gpu 当前离线", DiagnosticStepStatus::failed}));
        EXPECT_EQ(snapshot.stages[1].status, DiagnosticStepStatus::failed);
        EXPECT_EQ(snapshot.stages[1].detail, CPS::offlineReason(peer.lastSeen));
        // Without a last-seen time, the detail ends with the unknown-time text.
        EXPECT_EQ(snapshot.stages[1].detail.ends_with("未知"), !knownLastSeen);
        EXPECT_EQ(snapshot.stages[2].status, DiagnosticStepStatus::pending);
        EXPECT_EQ(snapshot.stages[3].status, DiagnosticStepStatus::pending);
    }
}

TEST_F(HostProbe, UnreachableHostInsideANamespace)
{
    NetNamespace::run([this](NetNamespace& ns) {
        const std::string silent = ns.silentAddress();
        const SSHHostConfig host = makeHost("far", silent, 22);
        CPS::ProbeTimings timings;
        // A 0.3 s time-out against the silent address gives the reason "(0s)". The hint adds
        // firewall and proxy advice after it.
        timings.tcpTimeoutSeconds = 0.3;
        const HostProbeSnapshot snapshot =
            CPS::probeHost(host, runningTailnet(), std::nullopt, false, 30, home.sshConfigPath(), timings);
        EXPECT_EQ(snapshot.health, ProbeHealth::unreachable);
        EXPECT_EQ(snapshot.authMessage, "链路不通，无法握手");
        EXPECT_EQ(snapshot.errorHint,
                  "TCP 22 端口超时 (0s)。若确认 Windows 在线，请检查 Windows 防火墙是否放行 22 端口，或 Clash/代理 TUN 是否拦截了 100.64.0.0/10。");
        EXPECT_FALSE(snapshot.latestRTTMs);
        ASSERT_EQ(snapshot.samples.size(), 1u);
        EXPECT_FALSE(snapshot.samples[0].success);
        // With no successful sample there is no average, uptime is 0% and loss is 100%.
        EXPECT_FALSE(snapshot.avgRTTMs);
        EXPECT_EQ(snapshot.uptimePercent, 0);
        EXPECT_EQ(snapshot.packetLossPercent, 100);
        EXPECT_EQ(snapshot.stages[1], (DiagnosticStage{"route", "链路往返", "TCP 22 端口超时 (0s)", DiagnosticStepStatus::failed}));
        EXPECT_EQ(snapshot.stages[2].detail, "未响应 (超时/拦截)");
    });
}

TEST_F(HostProbe, LoginCheckSkipRuleEndToEnd)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    ASSERT_TRUE(sshd.writeClientConfig(home.sshConfigPath(), "fixture"));
    const SSHHostConfig host = makeHost("fixture", "127.0.0.1", sshd.port());

    struct Case {
        bool forced;
        ProbeHealth previousHealth;
        std::chrono::seconds age;
        bool checkRuns;
    };
    // With 30 passed to probeHost, a connected result 10 s old keeps its verdict and summary,
    // while one 30 s old is checked again. A forced probe checks even at 10 s, and a pending login
    // is checked even at 1 s.
    const Case cases[] = {
        {false, ProbeHealth::connected, 10s, false},
        {false, ProbeHealth::connected, 30s, true},
        {true, ProbeHealth::connected, 10s, true},
        {false, ProbeHealth::tcpReadyAuthPending, 1s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "forced " << c.forced << ", previous " << rawValue(c.previousHealth) << ", age "
                                        << c.age.count() << " s");
        HostProbeSnapshot previous;
        previous.health = c.previousHealth;
        // Only the connected previous result carries a verified login. Its verdict and summary get
        // marker values that show whether they were reused.
        previous.authVerified = c.previousHealth == ProbeHealth::connected;
        previous.authMessage = "kept verdict";
        previous.remoteSystemSummary = "kept\\summary";
        previous.lastCheckedAt = std::chrono::system_clock::now() - c.age;
        previous.samples = {{Uuid::generate(), previous.lastCheckedAt, 5.0, true, "直连路由"}};

        const HostProbeSnapshot snapshot = CPS::probeHost(host, runningTailnet(), previous, c.forced, 30, home.sshConfigPath());
        if (c.checkRuns) {
            EXPECT_EQ(snapshot.authMessage, "Ed25519 免密认证通过");
            EXPECT_EQ(snapshot.remoteSystemSummary, localHostName() + "\\" + sshd.userName());
        } else {
            EXPECT_EQ(snapshot.authMessage, "kept verdict");
            EXPECT_EQ(snapshot.remoteSystemSummary, "kept\\summary");
        }
        EXPECT_EQ(snapshot.health, ProbeHealth::connected);
        // Each probe appends one sample after the previous ones, so the kept sample stays first
        // and the new one is second.
        ASSERT_EQ(snapshot.samples.size(), 2u);
        EXPECT_EQ(snapshot.samples[0], previous.samples[0]);
        EXPECT_TRUE(snapshot.samples[1].success);
    }
}

TEST_F(HostProbe, KeptBannerAndPeerPathLabel)
{
    // The silent server leaves the port open but sends no banner, so the previous banner is kept
    // and shown as the tcp stage's detail.
    test::TcpTestServer server(test::TcpTestServer::silent());
    ASSERT_TRUE(server.listening());
    TailscalePeer peer;
    peer.id = "n2";
    peer.hostName = "box";
    peer.dnsName = "box.tail.ts.net";
    peer.os = "linux";
    peer.tailscaleIPs = {"127.0.0.1"};
    peer.online = true;
    // An online peer whose Tailscale address is the probed one. With curAddr set, the path is
    // labelled as a direct peer-to-peer one.
    peer.curAddr = "192.168.1.4:41641";
    const SSHHostConfig host = makeHost("box", "127.0.0.1", server.port());

    HostProbeSnapshot previous;
    previous.health = ProbeHealth::connected;
    previous.authVerified = true;
    previous.authMessage = "Ed25519 免密认证通过";
    previous.sshBanner = "SSH-2.0-old";
    previous.lastCheckedAt = std::chrono::system_clock::now();

    // The previous result is connected and fresh, so the login is not checked against the silent
    // server.
    const HostProbeSnapshot snapshot = CPS::probeHost(host, runningTailnet({peer}), previous, false, 30, home.sshConfigPath());
    EXPECT_EQ(snapshot.health, ProbeHealth::connected);
    EXPECT_EQ(snapshot.sshBanner, "SSH-2.0-old");
    EXPECT_EQ(snapshot.stages[2].detail, "SSH-2.0-old");
    EXPECT_EQ(snapshot.samples.back().pathLabel, "P2P 直连");
    EXPECT_EQ(snapshot.stages[0], (DiagnosticStage{"tailscale", "Tailscale 组网", "box 在线 · 127.0.0.1", DiagnosticStepStatus::passed}));
    EXPECT_TRUE(snapshot.stages[1].detail.starts_with("P2P 直连 · "));
}

TEST_F(HostProbe, SampleWindowKeepsTheLastSixty)
{
    const int port = test::freeLoopbackPort();
    const SSHHostConfig host = makeHost("box", "127.0.0.1", port);
    HostProbeSnapshot previous;
    previous.health = ProbeHealth::portRefused;
    previous.lastCheckedAt = std::chrono::system_clock::now();
    // Sixty samples fill the window, with round trips of 10 to 69 ms.
    for (int i = 0; i < 60; ++i)
        previous.samples.push_back({Uuid::generate(), previous.lastCheckedAt, 10.0 + i, true, "直连路由"});

    const HostProbeSnapshot snapshot = CPS::probeHost(host, runningTailnet(), previous, false, 30, home.sshConfigPath());
    // The new, failed sample pushes out the oldest, so the window stays at 60 and now starts with
    // the former second sample. 59 successes out of 60 give an uptime of about 98.33%.
    ASSERT_EQ(snapshot.samples.size(), 60u);
    EXPECT_EQ(snapshot.samples.front(), previous.samples[1]);
    EXPECT_FALSE(snapshot.samples.back().success);
    // Average and jitter must equal computeStats over exactly the 60 kept samples.
    const LatencyStats expected = CPS::computeStats(snapshot.samples);
    EXPECT_EQ(snapshot.avgRTTMs, expected.avgMs);
    EXPECT_EQ(snapshot.jitterMs, expected.jitterMs);
    EXPECT_NEAR(snapshot.uptimePercent, 59.0 / 60 * 100, 1e-9);
}
