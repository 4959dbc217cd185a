/*
 * Tests LocalPortService against a real listener in this process, an sshd fixture, and shell
 * scripts passed as the lsof path. A port counts as occupied only when something accepts on IPv4
 * loopback. The owner comes from lsof's field output as "name (PID n)", and it is marked as SSH
 * when the command name starts with "ssh". Calls to lsof that stall, fail or print output that
 * can't be decoded give no owner, and they must return within their time limit.
 */
#include "TidewatchCore/Probe/LocalPortService.h"

#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using namespace tw;
using Clock = std::chrono::steady_clock;

namespace {

// lsof reports the kernel's command name: at most 15 bytes of the executable's name.
std::string ownCommandName()
{
    // The kernel's command name here is what lsof prints in its "c" field, so it matches the
    // expected owner description.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The steady clock keeps wall-clock changes from affecting the timing checks.
double elapsedSeconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A stand-in lsof: a shell script with the given body.
std::string writeStandIn(const test::TempDir& dir, const std::string& body)
{
    // Every call writes over the same "lsof" file in the folder, so each case runs its own script;
    // mode 0700 makes it executable.
    const std::string path = dir.file("lsof");
    test::writeFile(path, "#!/bin/sh\n" + body + "\n", 0700);
    return path;
}

} // namespace

TEST(LocalPortService, ListenerInThisProcessIsTakenAndNamed)
{
    test::TcpTestServer server(test::TcpTestServer::withBanner("hello\r\n"));
    ASSERT_TRUE(server.listening()) << server.error();

    EXPECT_TRUE(LocalPortService::isPortOccupied(server.port(), 0.6));
    EXPECT_TRUE(LocalPortService::isPortOccupiedAsync(server.port(), 0.6));

    // The owner is this test process, and its name doesn't start with "ssh", so isSSH is false.
    const auto owner = LocalPortService::identifyOwner(server.port(), 2.5);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->description, ownCommandName() + " (PID " + std::to_string(::getpid()) + ")");
    EXPECT_FALSE(owner->isSSH);

    const PortOccupancy occupancy = LocalPortService::check(server.port());
    // check gathers port, occupancy, owner description and the SSH flag into one value that must
    // match the separate calls.
    EXPECT_EQ(occupancy, (PortOccupancy{server.port(), true, owner->description, false}));
}

TEST(LocalPortService, SshdListenerIsSSHOwned)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    const PortOccupancy occupancy = LocalPortService::check(sshd.port());
    EXPECT_TRUE(occupancy.isOccupied);
    EXPECT_EQ(occupancy.ownerDescription, "sshd (PID " + std::to_string(sshd.pid()) + ")");
    EXPECT_TRUE(occupancy.isSSHOwned);
}

TEST(LocalPortService, FreeAndClosedPortsHaveNoOwner)
{
    const int freePort = test::freeLoopbackPort();
    EXPECT_EQ(LocalPortService::check(freePort), (PortOccupancy{freePort, false, std::nullopt, false}));
    // lsof exits 1 when it finds nothing: no owner either.
    EXPECT_FALSE(LocalPortService::syncIdentifyOwner(freePort, 2.5));

    // After the inner scope ends the server's socket is closed, so the same port must then read as
    // free with no owner.
    int closedPort = 0;
    {
        test::TcpTestServer server(test::TcpTestServer::silent());
        ASSERT_TRUE(server.listening());
        closedPort = server.port();
        EXPECT_TRUE(LocalPortService::isPortOccupied(closedPort, 0.6));
    }
    EXPECT_EQ(LocalPortService::check(closedPort), (PortOccupancy{closedPort, false, std::nullopt, false}));
}

TEST(LocalPortService, SilentListenerIsTakenAfterTheGreetingWait)
{
    test::TcpTestServer server(test::TcpTestServer::silent());
    ASSERT_TRUE(server.listening());
    const auto start = Clock::now();
    EXPECT_TRUE(LocalPortService::isPortOccupied(server.port(), 0.6));
    // A listener that sends nothing is still counted as taken, but only after a greeting wait that
    // lasts at least 0.85 s.
    EXPECT_GE(elapsedSeconds(start), 0.85);
}

TEST(LocalPortService, ListenerOnlyOnIPv6LoopbackCountsAsFree)
{
    // The port number is the kernel's choice, so another test running at the
    // same time may listen on it over IPv4; holding it bound (not listening)
    // on 127.0.0.1 as well keeps it ours on both families.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        const int one = 1;
        ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        // The address has port 0, so the kernel picks a free port; getsockname below reads it
        // back.
        if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(sock, 4) != 0) {
            ::close(sock);
            GTEST_SKIP() << "no IPv6 loopback here";
        }
        socklen_t length = sizeof address;
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
        const int guard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(guard, 0);
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The IPv4 guard uses the same port number, copied in network byte order.
        v4.sin_port = address.sin6_port;
        // If another process already holds the port on IPv4, the test tries a new kernel-chosen
        // port, up to 20 attempts.
        if (::bind(guard, reinterpret_cast<sockaddr*>(&v4), sizeof v4) != 0) {
            ::close(guard);
            ::close(sock);
            continue;
        }
        EXPECT_FALSE(LocalPortService::isPortOccupied(ntohs(address.sin6_port), 0.6));
        ::close(guard);
        ::close(sock);
        return;
    }
    FAIL() << "no port was free on both loopback families";
}

TEST(LocalPortService, ParseLsofFieldsTable)
{
    struct Case {
        const char* name;
        std::string output;
        std::optional<PortOwner> owner;
    };
    // Only the first "p" and the first "c" lines count; isSSH holds when the command starts with
    // "ssh" ("sshd", "ssh-agent"), not "autossh". A command alone gives just its name, while a PID
    // alone or an empty command gives no owner.
    const Case cases[] = {
        {"usual output", "p4242\ncpython3\nf5\nn127.0.0.1:8000\n", PortOwner{"python3 (PID 4242)", false}},
        {"several processes: first p and first c decide", "p1\nf3\nn*:22\np2\ncsshd\nc\n", PortOwner{"sshd (PID 1)", true}},
        {"command before pid", "cssh-agent\np77\n", PortOwner{"ssh-agent (PID 77)", true}},
        {"ssh prefix only", "p9\ncautossh\n", PortOwner{"autossh (PID 9)", false}},
        {"command without pid", "cnginx\n", PortOwner{"nginx", false}},
        {"pid without command", "p12\nn*:80\n", std::nullopt},
        {"empty command", "p12\nc\n", std::nullopt},
        {"empty output", "", std::nullopt},
        {"blank lines are skipped", "\n\np5\n\ncx\n", PortOwner{"x (PID 5)", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalPortService::parseLsofFields(c.output), c.owner);
    }
}

TEST(LocalPortService, LsofThatStallsOrFailsGivesNoOwnerInTime)
{
    test::TempDir dir;
    // A stand-in that ends on its own is given all the time a loaded machine
    // could need; one that stalls gets half a second, and must be given up
    // on long before its 30 s sleep ends.
    constexpr double ends = 60, stalls = 0.5, givenUpWithin = 20;
    struct Case {
        const char* name;
        std::string body;
        std::optional<PortOwner> owner;
        double timeout;
    };
    // Scripts that end on their own get the long limit; stalling ones get 0.5 s and must give no
    // owner, even when complete output was already printed. Exit status 1 also gives no owner
    // despite readable output, and 2 MB sent to standard error must not keep the owner from being
    // found.
    const Case cases[] = {
        {"prints and exits", "printf 'p7\\ncfoo\\n'", PortOwner{"foo (PID 7)", false}, ends},
        {"prints, then never exits", "printf 'p7\\ncfoo\\n'; exec sleep 30", std::nullopt, stalls},
        {"stalls before printing everything", "printf 'p7\\n'; sleep 30; printf 'cfoo\\n'", std::nullopt, stalls},
        {"a grandchild keeps the output open", "printf 'p7\\ncfoo\\n'; sleep 30 & exec sleep 30", std::nullopt, stalls},
        {"exit status 1 with output", "printf 'p7\\ncfoo\\n'; exit 1", std::nullopt, ends},
        {"floods standard error", "head -c 2000000 /dev/zero >&2; printf 'p8\\ncbar\\n'", PortOwner{"bar (PID 8)", false},
         ends},
        {"undecodable output", "printf 'p7\\ncf\\377\\n'", std::nullopt, ends},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lsof = writeStandIn(dir, c.body);
        const auto start = Clock::now();
        EXPECT_EQ(LocalPortService::syncIdentifyOwner(8080, c.timeout, lsof), c.owner);
        // Stalling cases must return within 20 s, long before their 30 s sleeps end, including
        // when a background child keeps the output pipe open.
        EXPECT_LT(elapsedSeconds(start), c.timeout == stalls ? givenUpWithin : ends);
    }
    // An lsof path that doesn't exist gives no owner.
    EXPECT_FALSE(LocalPortService::syncIdentifyOwner(8080, 0.5, dir.file("missing-lsof")));
}

TEST(LocalPortService, StandInSeesTheExactArguments)
{
    test::TempDir dir;
    // The script writes each argument it receives on its own line to "args", then prints a minimal
    // owner.
    const std::string lsof = writeStandIn(dir, "printf '%s\\n' \"$@\" > " + dir.file("args") + "; printf 'p1\\ncx\\n'");
    ASSERT_TRUE(LocalPortService::syncIdentifyOwner(2222, 2.5, lsof));
    // The exact argument list is -nP, -iTCP:<port>, -sTCP:LISTEN, -F and pcn, passed as five
    // separate arguments.
    EXPECT_EQ(test::readFile(dir.file("args")), "-nP\n-iTCP:2222\n-sTCP:LISTEN\n-F\npcn\n");
}

TEST(LocalPortService, FindsTheSystemLsof)
{
    // lsofPath must resolve to one of the two standard system locations.
    const auto path = LocalPortService::lsofPath();
    ASSERT_TRUE(path) << "lsof is installed in /usr/bin or /usr/sbin here";
    EXPECT_TRUE(*path == "/usr/sbin/lsof" || *path == "/usr/bin/lsof");
}
