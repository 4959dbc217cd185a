// Every packet these tests send stays inside a network namespace the test
// makes itself: the sender takes its addresses from the interfaces it sees,
// and in there it sees only the test's veth pairs.

#include "TidewatchCore/Probe/WakeOnLANService.h"

#include "support/LoopbackServer.h"
#include "support/NetNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

using namespace tw;
namespace WOL = tw::WakeOnLANService;
using tw::test::NetNamespace;

namespace {

// How long a test waits for traffic that should come; only a fault lets it run out.
constexpr int guardMs = 20000;

// Milliseconds left until deadline, never below zero.
int msUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The datagrams on sock: waits (long) until expected have come, then takes
// whatever else is already queued, so one too many still shows.
std::vector<std::string> receiveDatagrams(int sock, std::size_t expected)
{
    std::vector<std::string> datagrams;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    pollfd entry{sock, POLLIN, 0};
    while (::poll(&entry, 1, datagrams.size() < expected ? msUntil(deadline) : 0) > 0) {
        char buffer[2048];
        const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
        if (got < 0)
            break;
        datagrams.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    return datagrams;
}

struct Departure {
    std::string destination;
    std::uint16_t port = 0;
    std::size_t payloadSize = 0;
    bool operator==(const Departure&) const = default;
};

// The UDP datagrams that left any interface, in the order they left, seen by a
// packet socket (only possible inside the namespace, where the test is root).
// Waits (long) until expected of them have been seen, then takes whatever
// else is already captured: a busy machine may let them leave late, never
// early.
std::vector<Departure> departures(int packetSocket, std::size_t expected)
{
    std::vector<Departure> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
    pollfd entry{packetSocket, POLLIN, 0};
    while (::poll(&entry, 1, seen.size() < expected ? msUntil(deadline) : 0) > 0) {
        unsigned char frame[2048];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(packetSocket, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)))
            continue;
        if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP))
            continue;
        iphdr ip{};
        std::memcpy(&ip, frame, sizeof ip);
        if (ip.protocol != IPPROTO_UDP)
            continue;
        udphdr udp{};
        std::memcpy(&udp, frame + ip.ihl * 4, sizeof udp);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &ip.daddr, text, sizeof text);
        seen.push_back({text, ntohs(udp.dest), static_cast<std::size_t>(ntohs(udp.len)) - sizeof(udphdr)});
    }
    return seen;
}

} // namespace

TEST(WakeOnLAN, NormalizeMACTable)
{
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"},
        {"AABB.CCDD.EEFF", "AA:BB:CC:DD:EE:FF"},
        {"aa bb cc dd ee ff", "AA:BB:CC:DD:EE:FF"},
        {"AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
        {"0123456789ab", "01:23:45:67:89:AB"},
        {"AA:BB:CC:DD:EE", std::nullopt},
        {"AA:BB:CC:DD:EE:FF:00", std::nullopt},
        {"AA:BB:CC:DD:EE:FG", std::nullopt},
        {"", std::nullopt},
        {"ＡＡ:BB:CC:DD:EE:FF", std::nullopt}, // full-width letters are not hexadecimal digits
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(WOL::normalizeMAC(input), expected);
    }
}

TEST(WakeOnLAN, MagicPacketLayout)
{
    const auto packet = WOL::buildMagicPacket("01-23-45-67-89-ab");
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 102u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ((*packet)[i], 0xFF) << i;
    const std::uint8_t address[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
    for (std::size_t i = 6; i < 102; ++i)
        EXPECT_EQ((*packet)[i], address[(i - 6) % 6]) << i;
    EXPECT_FALSE(WOL::buildMagicPacket("not a mac"));
    EXPECT_EQ(WOL::sendMagicPacket("not a mac", std::vector<std::string>{"127.255.255.255"}), 0);
}

TEST(WakeOnLAN, OnlyLoopbackMeansNothingToSendTo)
{
    NetNamespace::run([](NetNamespace&) {
        EXPECT_TRUE(WOL::activeBroadcastAddresses().empty());
        EXPECT_EQ(WOL::sendMagicPacket("AA:BB:CC:DD:EE:FF"), 0);
        EXPECT_EQ(WOL::sendMagicPacketAsync("AA:BB:CC:DD:EE:FF"), 0);
    });
}

TEST(WakeOnLAN, BroadcastsToEveryTestInterfacePortNineFirst)
{
    NetNamespace::run([](NetNamespace& ns) {
        const auto first = ns.addVethHost();
        const auto second = ns.addVethHost();
        ASSERT_EQ(WOL::activeBroadcastAddresses(),
                  (std::vector<std::string>{first.broadcastAddress, second.broadcastAddress}));

        const int nine = test::bindUDP(9);
        const int seven = test::bindUDP(7);
        ASSERT_GE(nine, 0) << std::strerror(errno);
        ASSERT_GE(seven, 0) << std::strerror(errno);
        // Outgoing frames reach only ETH_P_ALL taps.
        const int capture = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        ASSERT_GE(capture, 0) << std::strerror(errno);

        EXPECT_EQ(WOL::sendMagicPacket("aa:bb:cc:dd:ee:ff"), 4);

        const std::vector<Departure> expected{
            {first.broadcastAddress, 9, 102},
            {first.broadcastAddress, 7, 102},
            {second.broadcastAddress, 9, 102},
            {second.broadcastAddress, 7, 102},
        };
        EXPECT_EQ(departures(capture, expected.size()), expected);

        const auto packet = *WOL::buildMagicPacket("AA:BB:CC:DD:EE:FF");
        const std::string packetBytes(packet.begin(), packet.end());
        for (const int sock : {nine, seven}) {
            const auto received = receiveDatagrams(sock, 2);
            EXPECT_EQ(received, (std::vector<std::string>{packetBytes, packetBytes}));
        }
        ::close(capture);
        ::close(nine);
        ::close(seven);
    });
}

TEST(WakeOnLAN, SkipsDownAndIPv6OnlyInterfacesAndListsSharedBroadcastOnce)
{
    NetNamespace::run([](NetNamespace& ns) {
        const auto kept = ns.addVethHost();
        const auto down = ns.addVethHost();
        const auto ipv6Only = ns.addVethHost();
        const auto sharing = ns.addVethHost();
        ns.ip({"link", "set", down.localInterface, "down"});
        ns.ip({"-4", "addr", "flush", "dev", ipv6Only.localInterface});
        ns.ip({"-6", "addr", "add", "fd00:200::1/64", "dev", ipv6Only.localInterface});
        // A second interface on the first one's subnet reports the same broadcast address.
        ns.ip({"-4", "addr", "flush", "dev", sharing.localInterface});
        ns.ip({"addr", "add", "10.200." + std::to_string(kept.index) + ".77/24", "broadcast", kept.broadcastAddress,
               "dev", sharing.localInterface});

        EXPECT_EQ(WOL::activeBroadcastAddresses(), std::vector<std::string>{kept.broadcastAddress});
        EXPECT_EQ(WOL::sendMagicPacket("AA:BB:CC:DD:EE:FF"), 2);
    });
}

TEST(WakeOnLAN, GivenAddressesAreUsedInOrderAndFailuresCount)
{
    NetNamespace::run([](NetNamespace& ns) {
        const auto host = ns.addVethHost();
        const int nine = test::bindUDP(9);
        ASSERT_GE(nine, 0);
        // 10.9.9.255 has no route in here: both of its sends fail; the name doesn't resolve.
        EXPECT_EQ(WOL::sendMagicPacket("AA:BB:CC:DD:EE:FF",
                                       std::vector<std::string>{"10.9.9.255", host.broadcastAddress, "no-such-host.invalid"}),
                  2);
        EXPECT_EQ(receiveDatagrams(nine, 1).size(), 1u);
        ::close(nine);
    });
}
