// One round of host probes against loopback peers: which step hands each host
// its TCP result, the login check an open port asks for, and the snapshot the
// round finishes with.

#include "TidewatchCore/Probe/HostProbeRound.h"

#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

using namespace tw;
namespace CPS = tw::ConnectionProbeService;
using tw::test::TcpTestServer;

namespace {

SSHHostConfig loopbackHost(const std::string& alias, const std::string& address, int port)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {alias};
    host.hostName = address;
    host.port = port;
    return host;
}

} // namespace

// Each host has exactly one TCP result, from the step that fits it: a host
// behind an offline peer is never contacted, every other one is probed. An
// open port's check is keyed, timed and located as the round says, and goes
// ahead of silent hosts only when the server greeted as SSH.
TEST(HostProbeRound, EveryHostGetsOneResultFromTheStepThatFitsIt)
{
    TcpTestServer sshServer(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9\r\n"));
    TcpTestServer mailServer(TcpTestServer::withBanner("220 mail ESMTP\r\n"));
    TcpTestServer behindOfflinePeer(TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9\r\n"));
    ASSERT_TRUE(sshServer.listening() && mailServer.listening() && behindOfflinePeer.listening());

    enum class Step { offline, reachable };
    struct Case {
        SSHHostConfig host;
        Step step;
        ProbeHealth health; // with no verdict, as the host's first probe
        bool greeted;
    };
    // The offline peer answers to 127.0.0.2; the other hosts go to 127.0.0.1.
    const Case cases[] = {
        {loopbackHost("gpu", "127.0.0.2", behindOfflinePeer.port()), Step::offline, ProbeHealth::unreachable, false},
        {loopbackHost("ssh", "127.0.0.1", sshServer.port()), Step::reachable, ProbeHealth::tcpReadyAuthPending, true},
        {loopbackHost("mail", "127.0.0.1", mailServer.port()), Step::reachable, ProbeHealth::tcpReadyAuthPending, false},
        {loopbackHost("closed", "127.0.0.1", test::freeLoopbackPort()), Step::reachable, ProbeHealth::portRefused,
         false},
    };
    std::vector<SSHHostConfig> hosts;
    for (const Case& c : cases)
        hosts.push_back(c.host);
    TailscalePeer peer;
    peer.id = "n1";
    peer.hostName = "gpu";
    peer.tailscaleIPs = {"127.0.0.2"};
    peer.online = false;
    TailscaleSnapshot tailscale;
    tailscale.cliInstalled = true;
    tailscale.backendState = "Running";
    tailscale.peers = {peer};
    tailscale.fetchedAt = std::chrono::system_clock::now();
    CPS::ProbeTimings timings;
    timings.authCheckTimeoutSeconds = 7;
    const HostProbeRound round(hosts, tailscale, "/tmp/tidewatch-test/config", timings);

    std::multimap<std::size_t, std::pair<Step, TCPProbeResult>> results;
    round.probeOffline([&](std::size_t index, TCPProbeResult tcp) { results.emplace(index, std::pair{Step::offline, tcp}); });
    round.probeReachable(
        [&](std::size_t index, TCPProbeResult tcp) { results.emplace(index, std::pair{Step::reachable, tcp}); });

    EXPECT_EQ(behindOfflinePeer.acceptedCount(), 0);
    ASSERT_EQ(results.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.host.primaryAlias());
        ASSERT_EQ(results.count(i), 1u);
        const auto& [step, tcp] = results.find(i)->second;
        EXPECT_EQ(step, c.step);

        const HostProbeSnapshot snapshot = round.complete(i, std::nullopt, tcp, std::nullopt);
        EXPECT_EQ(snapshot.hostID, c.host.id);
        EXPECT_EQ(snapshot.health, c.health);
        if (c.step == Step::offline) {
            EXPECT_EQ(snapshot.errorHint, "Tailscale 显示设备「gpu」当前离线（可能已休眠或关机）。");
        }

        const Uuid key = Uuid::generate();
        const LoginCheckQueue::Check check = round.loginCheck(i, key, tcp);
        EXPECT_EQ(check.key, key);
        EXPECT_EQ(check.host.id, c.host.id);
        EXPECT_EQ(check.configPath, "/tmp/tidewatch-test/config");
        EXPECT_EQ(check.timeoutSeconds, 7);
        EXPECT_EQ(check.urgency, LoginCheckQueue::Urgency::due);
        EXPECT_FALSE(check.firstTrySeconds);
        EXPECT_EQ(check.greeted, c.greeted);
        EXPECT_FALSE(round.loginCheck(i, key).greeted) << "without a probe nothing greeted";
    }
}

TEST(HostProbeRound, ARoundWithoutReachableHostsProbesNothing)
{
    const HostProbeRound empty({}, TailscaleSnapshot::empty());
    EXPECT_FALSE(empty.hasReachable());
    bool called = false;
    empty.probeOffline([&](std::size_t, TCPProbeResult) { called = true; });
    empty.probeReachable([&](std::size_t, TCPProbeResult) { called = true; });
    EXPECT_FALSE(called);
}
