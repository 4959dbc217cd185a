#pragma once

// Wake-on-LAN: the magic packet for a network-card address, broadcast by UDP
// on every active IPv4 broadcast interface, to port 9 and then port 7.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::WakeOnLANService {

inline constexpr std::array<std::uint16_t, 2> defaultPorts{9, 7};
inline constexpr std::size_t magicPacketSize = 102;

// Upper-cases text and keeps only its hexadecimal digits; exactly 12 of them
// give "AA:BB:CC:DD:EE:FF", anything else none.
std::optional<std::string> normalizeMAC(std::string_view text);

// Six 0xFF bytes, then the address's six bytes sixteen times; none for an invalid address.
std::optional<std::vector<std::uint8_t>> buildMagicPacket(std::string_view mac);

// The numeric broadcast address of every interface that is up, broadcast-capable,
// not loopback and IPv4, each listed once in interface order.
std::vector<std::string> activeBroadcastAddresses();

// Sends datagram to host:port in one sendto with SO_BROADCAST; true when all of it went.
bool sendUDP(const std::vector<std::uint8_t>& datagram, const std::string& host, std::uint16_t port);

// The number of successful sends (two per address); 0 for an invalid address.
// No list means activeBroadcastAddresses().
int sendMagicPacket(std::string_view mac, const std::optional<std::vector<std::string>>& broadcastAddresses = std::nullopt);
// sendMagicPacket to the active broadcast addresses; the store runs it off the main thread.
int sendMagicPacketAsync(std::string_view mac);

} // namespace tw::WakeOnLANService
