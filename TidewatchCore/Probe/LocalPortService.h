#pragma once

// Whether a local TCP port is taken, and by which process. The test is a
// connect to 127.0.0.1 (never a bind); the owner comes from lsof.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// One local port's findings.
struct PortOccupancy {
    std::int64_t port = 0;
    bool isOccupied = false;
    // "command (PID n)"; none when no look-up was made or it found nothing.
    std::optional<std::string> ownerDescription;
    // The listening command's name begins with "ssh".
    bool isSSHOwned = false;

    bool operator==(const PortOccupancy&) const = default;
};

struct PortOwner {
    std::string description;
    bool isSSH = false;

    bool operator==(const PortOwner&) const = default;
};

namespace LocalPortService {

// True when something on 127.0.0.1 accepts a TCP connection at port. Blocking.
bool isPortOccupied(std::int64_t port, double timeoutSeconds);
// The same test; the store runs it off the main thread.
bool isPortOccupiedAsync(std::int64_t port, double timeoutSeconds);

// The process listening on the TCP port, from lsof; none when lsof is missing,
// fails, finds nothing or does not finish within timeoutSeconds (which covers
// reading its output too). Blocking.
std::optional<PortOwner> syncIdentifyOwner(std::int64_t port, double timeoutSeconds);
std::optional<PortOwner> identifyOwner(std::int64_t port, double timeoutSeconds);
// The same look-up with a given lsof executable.
std::optional<PortOwner> syncIdentifyOwner(std::int64_t port, double timeoutSeconds, const std::string& lsofExecutable);

// The owner from lsof's field output ("p" and "c" lines): none without a command.
std::optional<PortOwner> parseLsofFields(std::string_view output);

// The lsof executable to run: the first of /usr/sbin/lsof and /usr/bin/lsof that
// can be executed; none when neither can.
std::optional<std::string> lsofPath();

// The occupancy test with 0.6 s and, for a taken port, the owner with 2.5 s.
PortOccupancy check(std::int64_t port);

} // namespace LocalPortService
} // namespace tw
