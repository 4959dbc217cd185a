/*
 * Turns a hardware address into a Wake-on-LAN magic packet and sends it by UDP broadcast.
 * normalizeMAC fixes the address's text form, and buildMagicPacket reads its bytes back from that
 * form. activeBroadcastAddresses picks the IPv4 broadcast addresses to aim at, and sendMagicPacket
 * sends one copy per address and port through sendUDP, each send on a socket of its own. Nothing
 * is kept between calls.
 */
#include "TidewatchCore/Probe/WakeOnLANService.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tw::WakeOnLANService {
namespace {

// Knows only upper-case letters; normalizeMAC passes every character through upper first, so 'a'
// counts only after that.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

// Example: "aa-bb-cc-dd-ee-ff" and "AABB.CCDD.EEFF" both keep the twelve digits AABBCCDDEEFF and
// give "AA:BB:CC:DD:EE:FF"; separators of any kind are dropped, not checked.
std::optional<std::string> normalizeMAC(std::string_view text)
{
    std::string digits;
    for (char c : text) {
        const char u = upper(c);
        if (hexValue(u) >= 0)
            digits.push_back(u);
    }
    if (digits.size() != 12)
        return std::nullopt;
    std::string normal;
    // i steps over the digit pairs 0, 2, ... 10; a colon goes before every pair but the first.
    for (std::size_t i = 0; i < 12; i += 2) {
        if (i)
            normal.push_back(':');
        normal.append(digits, i, 2);
    }
    return normal;
}

std::optional<std::vector<std::uint8_t>> buildMagicPacket(std::string_view mac)
{
    const auto normal = normalizeMAC(mac);
    if (!normal)
        return std::nullopt;
    // Each byte sits at a fixed place in the normal form: pair i starts at i*3, so "AA:BB:..."
    // gives 0xAA from positions 0 and 1.
    std::array<std::uint8_t, 6> address{};
    for (std::size_t i = 0; i < 6; ++i) {
        const char high = (*normal)[i * 3];
        const char low = (*normal)[i * 3 + 1];
        address[i] = static_cast<std::uint8_t>(hexValue(high) * 16 + hexValue(low));
    }
    // 6 bytes of 0xFF plus 16 copies of the 6 address bytes make 102, magicPacketSize, so the
    // reserve is exact.
    std::vector<std::uint8_t> packet(6, 0xFF);
    packet.reserve(magicPacketSize);
    for (int repeat = 0; repeat < 16; ++repeat)
        packet.insert(packet.end(), address.begin(), address.end());
    return packet;
}

std::vector<std::string> activeBroadcastAddresses()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // On failure the list is still null and there is nothing to free.
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK))
            continue;
        if (entry->ifa_addr->sa_family != AF_INET)
            continue;
        const sockaddr* broadcast = entry->ifa_broadaddr;
        if (!broadcast || broadcast->sa_family != AF_INET)
            continue;
        // Linux reports an address configured without a broadcast (a /32, or a
        // /24 added without "brd") with the address itself in this slot; that
        // would wake nobody but this machine.
        if (reinterpret_cast<const sockaddr_in*>(broadcast)->sin_addr.s_addr
            == reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr)
            continue;
        // Large enough for any numeric host text getnameinfo writes.
        char host[1025] = {};
        if (::getnameinfo(broadcast, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        // Two interfaces on the same network share a broadcast address; that address is sent to
        // once.
        if (std::find(addresses.begin(), addresses.end(), host) == addresses.end())
            addresses.emplace_back(host);
    }
    ::freeifaddrs(list);
    return addresses;
}

bool sendUDP(const std::vector<std::uint8_t>& datagram, const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* resolved = nullptr;
    const std::string service = std::to_string(port);
    // The host may be a name or a number; only the first resolved address is used. A list left
    // behind by a failed call is freed too.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &resolved) != 0 || !resolved) {
        if (resolved)
            ::freeaddrinfo(resolved);
        return false;
    }
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) {
        ::freeaddrinfo(resolved);
        return false;
    }
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    const ssize_t sent = ::sendto(sock, datagram.data(), datagram.size(), 0, resolved->ai_addr, resolved->ai_addrlen);
    ::close(sock);
    ::freeaddrinfo(resolved);
    // A short send counts as a failure.
    return sent >= 0 && static_cast<std::size_t>(sent) == datagram.size();
}

int sendMagicPacket(std::string_view mac, const std::optional<std::vector<std::string>>& broadcastAddresses)
{
    const auto packet = buildMagicPacket(mac);
    if (!packet)
        return 0;
    // A list that is given, even an empty one, is used as it is; an empty list sends nothing and
    // gives 0.
    const std::vector<std::string> targets = broadcastAddresses ? *broadcastAddresses : activeBroadcastAddresses();
    int successes = 0;
    // Each address gets one send per port in defaultPorts, so two addresses give at most 4
    // successes.
    for (const std::string& target : targets)
        for (const std::uint16_t port : defaultPorts)
            if (sendUDP(*packet, target, port))
                ++successes;
    return successes;
}

int sendMagicPacketAsync(std::string_view mac)
{
    return sendMagicPacket(mac, std::nullopt);
}

} // namespace tw::WakeOnLANService
