#pragma once

// Everything Tidewatch learns about the tailnet comes from the Tailscale
// command-line tool: its status, its network check and a ping. Each call looks
// the tool up again, runs it as a child under a time-out and folds every
// failure into the value it returns. The calls block their thread (the store
// runs them off the main thread) and share no state, so any number may run at
// once.

#include "TidewatchCore/Model/Models.h"
#include "TidewatchCore/Process/ProcessRunner.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::TailscaleService {

// Time-outs the callers use for each command.
inline constexpr double statusTimeoutSeconds = 4.5;
inline constexpr double netcheckTimeoutSeconds = 8.0;
// The ping gives the tool 4 s of its own ("--timeout 4s") and ends the child after this.
inline constexpr double pingProcessTimeoutSeconds = 5.5;

// What the tool's output may be; no real tailnet comes near these. Past them
// the output is refused as undecodable, and the bytes past a size limit are
// not even kept (the tool is still read to its end, so it never blocks).
inline constexpr std::size_t statusOutputByteLimit = 16 * 1024 * 1024;
inline constexpr std::size_t netcheckOutputByteLimit = 1024 * 1024;
inline constexpr std::size_t pingOutputByteLimit = 64 * 1024;
inline constexpr std::size_t maxJSONDepth = 64;
inline constexpr std::size_t maxPeers = 10'000;
inline constexpr std::size_t maxAddressesPerNode = 16;
// A node's HostName and DNSName are cut to this many characters (the longest
// DNS name), its OS to the second; the rest is dropped as it is read.
inline constexpr std::size_t peerNameCharacterLimit = 253;
inline constexpr std::size_t peerSystemCharacterLimit = 64;

// The fixed places the tool is looked for, in order: the macOS application
// and package-manager paths, then the Linux package paths. PATH is never
// searched, so a stray "tailscale" earlier in PATH is never run.
const std::vector<std::string>& defaultBinaryCandidates();

// The first candidate that is a regular file we may execute (symlinks are
// followed); none when the tool is not installed. Checked anew on every call.
std::optional<std::string> resolveBinaryPath(const std::vector<std::string>& candidates = defaultBinaryCandidates());

// ---------------------------------------------------------------------------
// Status

// The tool's `status --json` output as it is read. Every field is optional: a
// missing key or a null is absent, unknown keys are ignored, and a value of
// the wrong JSON type fails the whole decode.
struct RawTailscaleNode {
    std::optional<std::string> ID;
    std::optional<std::string> HostName;
    std::optional<std::string> DNSName;
    std::optional<std::string> OS;
    std::optional<std::vector<std::string>> TailscaleIPs;
    std::optional<bool> Online;
    std::optional<bool> Active;
    std::optional<std::string> CurAddr;
    std::optional<std::string> Relay;
    // Byte counters: a float, a negative or a number past 64 bits fails the decode.
    std::optional<std::int64_t> RxBytes;
    std::optional<std::int64_t> TxBytes;
    // RFC 3339 texts as the tool writes them, up to nine fractional digits.
    std::optional<std::string> LastHandshake;
    std::optional<std::string> LastSeen;
    std::optional<std::string> KeyExpiry;
};

struct RawTailscaleStatus {
    std::optional<std::string> BackendState;
    std::optional<std::string> MagicDNSSuffix;
    std::optional<RawTailscaleNode> SelfNode; // the "Self" key
    std::optional<std::map<std::string, RawTailscaleNode>> Peer;
};

// Throws JsonDecodeError when the text is not JSON, a value has the wrong
// type, or it passes the limits above (size, nesting, peers, addresses). Keys
// not listed are passed over unread.
RawTailscaleStatus decodeRawStatus(std::string_view bytes);

// A status output as a snapshot (peers in display order, fetchedAt now).
// Throws JsonDecodeError.
TailscaleSnapshot decodeStatusJSON(std::string_view bytes);

// One node with the defaults for what the tool left out; fallbackKey is the
// id when the node has none.
TailscalePeer mapRawPeer(RawTailscaleNode node, const std::string& fallbackKey);

// Online peers first, then Windows peers, then by short DNS name ignoring case.
// Stable, so peers that tie keep their order.
void sortPeers(std::vector<TailscalePeer>& peers);

// A Go timestamp: none for absent or empty text and for the tool's zero time
// ("0001-01-01..."); fractions are kept to the millisecond.
std::optional<Date> parseGoTimestamp(const std::optional<std::string>& text);

// Runs `status --json` and never fails: a missing tool, a time-out, a failing
// tool and undecodable output each come back as a snapshot with its
// backendState ("NotInstalled", "Timeout", "Error", "DecodeError") and errorMessage.
TailscaleSnapshot fetchSnapshot(double timeoutSeconds = statusTimeoutSeconds,
                                const std::vector<std::string>& candidates = defaultBinaryCandidates());

// ---------------------------------------------------------------------------
// Network check

// The network-check output holds no JSON object.
class NetcheckDecodeError : public std::exception {
public:
    enum class Kind { invalidPayload };

    explicit NetcheckDecodeError(Kind kind = Kind::invalidPayload) : m_kind(kind) { }
    Kind kind() const { return m_kind; }
    // It carries no text of its own, only this generic description.
    const char* what() const noexcept override;

private:
    Kind m_kind;
};

// The tool's `netcheck --format=json` object as it is read; same rules as the status.
struct RawNetcheck {
    std::optional<bool> UDP;
    std::optional<bool> IPv4;
    std::optional<bool> IPv6;
    std::optional<bool> MappingVariesByDestIP;
    std::optional<bool> CaptivePortal;
    std::optional<std::int64_t> PreferredDERP;
    // Region id (a number written as text) to latency in nanoseconds. The
    // latencies must be JSON integers that fit 64 bits; a value below 1 is
    // skipped later, not refused.
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> RegionLatency;
};

// Throws JsonDecodeError, also past the nesting limit.
RawNetcheck decodeRawNetcheck(std::string_view jsonObjectBytes);

// The JSON object between the first "{" and the last "}" of the output (the
// tool may print lines around it) as a snapshot with the nearest relay.
// Throws NetcheckDecodeError when there is no such object, else JsonDecodeError
// (also for output past netcheckOutputByteLimit).
TailscaleNetworkSnapshot decodeNetcheckJSON(std::string_view bytes);

// Runs `netcheck --format=json` and never fails: every failure is a snapshot
// with available false and the reason in errorMessage.
TailscaleNetworkSnapshot fetchNetworkSnapshot(double timeoutSeconds = netcheckTimeoutSeconds,
                                              const std::vector<std::string>& candidates = defaultBinaryCandidates());

// ---------------------------------------------------------------------------
// Ping

struct PingResult {
    bool success = false;
    std::string summary; // the first non-empty output line, else "ping timeout"

    bool operator==(const PingResult&) const = default;
};

// False for a target the tool would read as an option (it starts with "-")
// or one holding whitespace or control characters.
bool isSafePingTarget(std::string_view target);

// One ping of a tailnet address or name; never fails. An unsafe target is
// refused before any child starts.
PingResult pingPeer(const std::string& target,
                    const std::vector<std::string>& candidates = defaultBinaryCandidates(),
                    double processTimeoutSeconds = pingProcessTimeoutSeconds);

// ---------------------------------------------------------------------------
// Restarting the tailnet connection (the store runs down, waits, then up)

enum class StackCommand { down, up };

// The tool at toolPath with the single argument "down" or "up". Output is
// discarded; nothing reads it.
ProcessSpec stackCommandSpec(const std::string& toolPath, StackCommand command);

// Runs the command and waits for it without a time-out. Its result (even a
// launch failure) is not looked at by the caller, but is returned for logs.
ProcessResult runStackCommand(const std::string& toolPath, StackCommand command);

} // namespace tw::TailscaleService
