#pragma once

// The value records every part of Tidewatch passes around, with their derived
// texts. Their JSON forms live in ModelsJson.h.

#include "TidewatchCore/Model/EnumTraits.h"
#include "TidewatchCore/Model/Symbol.h"
#include "TidewatchCore/Model/Uuid.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tw {

using Date = std::chrono::system_clock::time_point;

// A value that every copy of its owner shares until one of them changes it.
// A host's block as read can hold a whole file's worth of comment lines, and
// host lists are copied for every view, probe cycle and save: each copy must
// not copy those lines again. Reading goes through the const members
// (iteration only reads); a changing member (edit, and those named after the
// container's own) first gives this copy its own value when another copy
// still shares it.
template <typename T>
class SharedValue {
public:
    SharedValue() = default;
    SharedValue(T value) : m_value(std::make_shared<T>(std::move(value))) {}
    SharedValue& operator=(T value)
    {
        m_value = std::make_shared<T>(std::move(value));
        return *this;
    }

    const T& get() const { return m_value ? *m_value : emptyValue(); }
    operator const T&() const { return get(); }
    T& edit()
    {
        if (!m_value)
            m_value = std::make_shared<T>();
        else if (m_value.use_count() > 1)
            m_value = std::make_shared<T>(*m_value);
        return *m_value;
    }

    bool empty() const { return get().empty(); }
    std::size_t size() const { return get().size(); }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }
    decltype(auto) operator[](std::size_t index) const { return get()[index]; }
    decltype(auto) back() const { return get().back(); }
    void reserve(std::size_t size) { edit().reserve(size); }
    template <typename... Args>
    decltype(auto) emplace_back(Args&&... args) { return edit().emplace_back(std::forward<Args>(args)...); }
    template <typename Item>
    void push_back(Item&& item) { edit().push_back(std::forward<Item>(item)); }
    template <typename Piece>
    void append(Piece&& piece) { edit().append(std::forward<Piece>(piece)); }
    // For text: the same as the string's own.
    operator std::string_view() const requires std::is_same_v<T, std::string> { return get(); }
    std::string substr(std::size_t at, std::size_t count = std::string::npos) const
        requires std::is_same_v<T, std::string>
    {
        return get().substr(at, count);
    }

    bool operator==(const SharedValue& other) const { return m_value == other.m_value || get() == other.get(); }
    bool operator==(const T& other) const { return get() == other; }

private:
    static const T& emptyValue()
    {
        static const T empty{};
        return empty;
    }

    std::shared_ptr<T> m_value;
};

// ---------------------------------------------------------------------------
// SSH host and forward records

enum class PortForwardKind { local, remote, dynamic };

template <>
struct EnumTraits<PortForwardKind> {
    static constexpr std::array<std::pair<PortForwardKind, std::string_view>, 3> table{{
        {PortForwardKind::local, "local"},
        {PortForwardKind::remote, "remote"},
        {PortForwardKind::dynamic, "dynamic"},
    }};
};

std::string_view displayName(PortForwardKind kind);
std::string_view shortBadge(PortForwardKind kind);
std::string_view configDirective(PortForwardKind kind);

struct PortForwardRule {
    Uuid id;
    PortForwardKind kind = PortForwardKind::local;
    std::string bindAddress;
    std::int64_t localPort = 0;
    std::string remoteHost;
    std::int64_t remotePort = 0;
    std::string label;
    bool isEnabled = true;
    // How the listen side read in the configuration ("" for a bare port,
    // ":", "localhost:", "[::1]:" ...) and the bind address it gave; while
    // bindAddress is still that address the line is written back as read, so
    // a forward on both loopback families or every interface stays one.
    // Not part of the JSON form.
    std::optional<std::string> listenPrefixAsRead;
    std::string bindAddressAsRead;

    // The flag and its argument for the ssh command line.
    std::array<std::string, 2> sshFlagPair() const;
    // The line inside a Host block, four blanks first, no line end.
    std::string configLine() const;
    std::string displayFlow() const;
    bool isHTTPBrowsable() const;
    std::optional<std::string> localBrowserURL() const;

    // Six built-in suggestions, built once per run with stable ids.
    static const std::vector<PortForwardRule>& presets();

    bool operator==(const PortForwardRule&) const = default;
};

struct SSHDirective {
    std::string key;
    std::string value;

    bool operator==(const SSHDirective&) const = default;
};

// What a read forward line gives, as ssh reads it: a save keeps the line as
// written while the host's rule still says the same.
struct SSHForwardAsRead {
    PortForwardKind kind = PortForwardKind::local;
    std::string bindAddress;
    std::int64_t localPort = 0;
    std::string remoteHost;
    std::int64_t remotePort = 0;

    bool operator==(const SSHForwardAsRead&) const = default;
};

// One line of a managed block as read (the lines after its Host line, comments
// and blank lines included), and what it gives: a save writes every line whose
// field, forward or directive the user did not change as it stood. A block
// can hold a file's worth of comment lines, one record each: what only a
// forward line needs is kept apart, so the record of any other line stays small.
struct SSHBlockLine {
    enum class Kind : std::uint8_t {
        verbatim,  // a comment, a blank line, or a line that gives the host nothing
        field,     // gives field its value
        repeat,    // names field again, which ssh ignores after the first
        forward,   // gives the rule forwardID
        directive, // one of extraDirectives, as read from the line itself
    };
    Kind kind = Kind::verbatim;
    unsigned field = 0;       // field, repeat: the SSHHostField bit
    std::uint32_t begin = 0;  // the line within SSHHostConfig::blockText
    std::uint32_t size = 0;
    Uuid forwardID;                        // forward: the rule's id
    SharedValue<SSHForwardAsRead> forward; // forward: what the line says

    bool operator==(const SSHBlockLine&) const = default;
};

// The values of a managed block's fields when it was read (the reader's
// starting values where no line gives one): a field whose value differs from
// these is one the user changed.
struct SSHHostFieldsAsRead {
    std::string hostName;
    std::string user;
    std::int64_t port = 0;
    std::string identityFile;
    std::int64_t serverAliveInterval = 0;
    std::int64_t serverAliveCountMax = 0;
    std::int64_t connectTimeout = 0;
    bool controlMaster = false;
    std::string controlPath;
    std::string controlPersist;
    std::string proxyJump;

    bool operator==(const SSHHostFieldsAsRead&) const = default;
};

// One bit per field of a managed Host block, for the sets of fields a host
// record carries.
namespace SSHHostField {
enum : unsigned {
    hostName = 1,
    user = 2,
    port = 4,
    identityFile = 8,
    serverAliveInterval = 16,
    serverAliveCountMax = 32,
    connectTimeout = 64,
    controlMaster = 128,
    controlPath = 256,
    controlPersist = 512,
    proxyJump = 1024,
    proxyCommand = 2048,
};
} // namespace SSHHostField

struct SSHHostConfig {
    Uuid id;
    std::vector<std::string> aliases;
    std::string hostName;
    std::string user;
    std::int64_t port = 0;
    std::string identityFile;
    std::int64_t serverAliveInterval = 0;
    std::int64_t serverAliveCountMax = 0;
    std::int64_t connectTimeout = 0;
    bool controlMaster = false;
    std::string controlPath;
    std::string controlPersist;
    std::string proxyJump;
    std::vector<PortForwardRule> portForwards;
    std::vector<std::string> leadingComments;
    std::vector<SSHDirective> extraDirectives;
    bool isWindowsHint = false;
    // The block as it was read: its Host line and every line after it (each
    // ended by LF, CRs at line ends dropped), what each line gives, and the
    // fields' values then. A save writes the lines of what the user did not
    // change as they stood, and only the lines of changed fields anew. Empty
    // for a host made in code: it is written in the fixed form with the
    // program's defaults. Not part of the JSON form.
    SharedValue<std::string> blockText;
    std::uint32_t hostLineSize = 0;
    SharedValue<std::vector<SSHBlockLine>> blockLines;
    SSHHostFieldsAsRead fieldsAsRead;
    // SSHHostField bits: the fields the block's own lines give (the reader
    // sets them), and the fields the user set in an edit not saved yet, whose
    // lines a save writes even where the value is the one read (a keep-alive
    // left to Host * set to the program's default). Not part of the JSON form.
    unsigned fieldsInBlock = 0;
    unsigned fieldsSetByUser = 0;

    // The first alias, else the host name: the key of every per-host file and
    // list, and the destination every ssh command line names.
    std::string primaryAlias() const;
    // The host name, else the first alias, else empty: the address that is probed.
    std::string effectiveTargetHost() const;
    std::string displayTitle() const;
    std::string aliasesJoined() const;

    bool operator==(const SSHHostConfig&) const = default;
};

struct SSHRawBlock {
    std::vector<std::string> lines;

    bool operator==(const SSHRawBlock&) const = default;
};

// Either a managed host or a block of lines kept verbatim.
struct SSHConfigEntry {
    std::variant<SSHHostConfig, SSHRawBlock> payload;
    // The blank lines between the part above and this entry as read, each
    // as it stood (blanks and tabs kept) and ended by LF, so a save keeps the
    // file's spacing byte for byte; none for an entry added since: one empty line.
    std::optional<std::string> blankLinesBefore;

    static SSHConfigEntry host(SSHHostConfig host) { return {std::move(host), std::nullopt}; }
    static SSHConfigEntry rawBlock(std::vector<std::string> lines)
    {
        return {SSHRawBlock{std::move(lines)}, std::nullopt};
    }

    bool isHost() const { return std::holds_alternative<SSHHostConfig>(payload); }
    const SSHHostConfig* hostConfig() const { return std::get_if<SSHHostConfig>(&payload); }
    SSHHostConfig* hostConfig() { return std::get_if<SSHHostConfig>(&payload); }
    const SSHRawBlock* raw() const { return std::get_if<SSHRawBlock>(&payload); }

    bool operator==(const SSHConfigEntry&) const = default;
};

struct SSHConfigDocument {
    std::vector<std::string> preambleLines;
    std::vector<SSHConfigEntry> entries;
    // The blank lines at the end of the file as read, each ended by LF.
    std::string trailingBlankLines;

    // The managed hosts in entry order.
    std::vector<SSHHostConfig> hosts() const;

    bool operator==(const SSHConfigDocument&) const = default;
};

// ---------------------------------------------------------------------------
// Tailscale records

enum class TailscalePathMode { directP2P, derpRelay, idleOnline, offline, notInTailnet };

template <>
struct EnumTraits<TailscalePathMode> {
    static constexpr std::array<std::pair<TailscalePathMode, std::string_view>, 5> table{{
        {TailscalePathMode::directP2P, "directP2P"},
        {TailscalePathMode::derpRelay, "derpRelay"},
        {TailscalePathMode::idleOnline, "idleOnline"},
        {TailscalePathMode::offline, "offline"},
        {TailscalePathMode::notInTailnet, "notInTailnet"},
    }};
};

std::string_view badgeText(TailscalePathMode mode);

struct TailscalePeer {
    std::string id;
    std::string hostName;
    std::string dnsName;
    std::string os;
    std::vector<std::string> tailscaleIPs;
    bool online = false;
    bool active = false;
    std::string curAddr;
    std::string relay;
    std::int64_t rxBytes = 0;
    std::int64_t txBytes = 0;
    std::optional<Date> lastHandshake;
    std::optional<Date> lastSeen;
    std::optional<Date> keyExpiry;

    TailscalePathMode pathMode() const;
    std::string shortDNSName() const;
    // The preferred address, IPv4 first.
    std::string ipv4() const;
    bool isWindows() const;

    bool operator==(const TailscalePeer&) const = default;
};

struct TailscaleSnapshot {
    bool cliInstalled = false;
    std::string backendState;
    std::optional<TailscalePeer> selfNode;
    std::string magicDNSSuffix;
    std::vector<TailscalePeer> peers;
    Date fetchedAt;
    std::optional<std::string> errorMessage;

    // The value before any query has run; built once, fetchedAt included.
    static const TailscaleSnapshot& empty();

    bool operator==(const TailscaleSnapshot&) const = default;
};

struct TailscaleNetworkSnapshot {
    bool available = false;
    bool udp = false;
    bool ipv4 = false;
    bool ipv6 = false;
    bool mappingVariesByDestination = false;
    bool captivePortal = false;
    std::optional<std::int64_t> preferredDERP;
    std::optional<std::int64_t> nearestDERP;
    std::optional<double> nearestDERPLatencyMs;
    Date fetchedAt;
    std::optional<std::string> errorMessage;

    static const TailscaleNetworkSnapshot& empty();

    bool isHealthy() const;
    std::string summary() const;

    bool operator==(const TailscaleNetworkSnapshot&) const = default;
};

// ---------------------------------------------------------------------------
// Probe, event and tunnel-state records

enum class ProbeHealth { connected, tcpReadyAuthPending, portRefused, unreachable, probing, unknown };

template <>
struct EnumTraits<ProbeHealth> {
    static constexpr std::array<std::pair<ProbeHealth, std::string_view>, 6> table{{
        {ProbeHealth::connected, "connected"},
        {ProbeHealth::tcpReadyAuthPending, "tcpReadyAuthPending"},
        {ProbeHealth::portRefused, "portRefused"},
        {ProbeHealth::unreachable, "unreachable"},
        {ProbeHealth::probing, "probing"},
        {ProbeHealth::unknown, "unknown"},
    }};
};

std::string_view displayTitle(ProbeHealth health);

enum class DiagnosticStepStatus { passed, warning, failed, pending };

template <>
struct EnumTraits<DiagnosticStepStatus> {
    static constexpr std::array<std::pair<DiagnosticStepStatus, std::string_view>, 4> table{{
        {DiagnosticStepStatus::passed, "passed"},
        {DiagnosticStepStatus::warning, "warning"},
        {DiagnosticStepStatus::failed, "failed"},
        {DiagnosticStepStatus::pending, "pending"},
    }};
};

struct DiagnosticStage {
    std::string id;
    std::string title;
    std::string detail;
    DiagnosticStepStatus status = DiagnosticStepStatus::pending;

    bool operator==(const DiagnosticStage&) const = default;
};

struct LatencySample {
    Uuid id;
    Date timestamp;
    std::optional<double> rttMs;
    bool success = false;
    std::string pathLabel;

    bool operator==(const LatencySample&) const = default;
};

struct HostProbeSnapshot {
    Uuid hostID;
    std::string alias;
    ProbeHealth health = ProbeHealth::unknown;
    std::optional<TailscalePeer> tailscalePeer;
    std::optional<double> latestRTTMs;
    std::optional<double> avgRTTMs;
    std::optional<double> jitterMs;
    double packetLossPercent = 0;
    double uptimePercent = 0;
    std::optional<std::string> sshBanner;
    bool authVerified = false;
    std::string authMessage;
    std::optional<std::string> remoteSystemSummary;
    Date lastCheckedAt;
    std::optional<std::string> errorHint;
    std::vector<DiagnosticStage> stages;
    std::vector<LatencySample> samples;

    bool operator==(const HostProbeSnapshot&) const = default;
};

enum class EventSeverity { info, success, warning, error };

template <>
struct EnumTraits<EventSeverity> {
    static constexpr std::array<std::pair<EventSeverity, std::string_view>, 4> table{{
        {EventSeverity::info, "info"},
        {EventSeverity::success, "success"},
        {EventSeverity::warning, "warning"},
        {EventSeverity::error, "error"},
    }};
};

struct ConnectionEvent {
    Uuid id;
    Date timestamp;
    std::string hostAlias;
    EventSeverity severity = EventSeverity::info;
    std::string title;
    std::string detail;

    bool operator==(const ConnectionEvent&) const = default;
};

struct TunnelRuntimeState {
    Uuid hostID;
    bool isDesiredActive = false;
    bool isConnecting = false;
    bool isRunning = false;
    std::optional<std::int32_t> pid;
    std::int64_t reconnectCount = 0;
    std::optional<Date> connectedSince;
    std::optional<std::string> lastExitMessage;
    // When the next attempt of a wanted tunnel that waits out its back-off is
    // due; absent while none is scheduled (running, connecting, stopped, or a
    // launch that can't work as the record stands).
    std::optional<Date> nextRetryAt;

    bool operator==(const TunnelRuntimeState&) const = default;
};

// ---------------------------------------------------------------------------
// Settings, workspace tabs and the telemetry report

enum class PreferredEditor { antigravity, vscode, cursor };

template <>
struct EnumTraits<PreferredEditor> {
    static constexpr std::array<std::pair<PreferredEditor, std::string_view>, 3> table{{
        {PreferredEditor::antigravity, "Antigravity"},
        {PreferredEditor::vscode, "VS Code"},
        {PreferredEditor::cursor, "Cursor"},
    }};
};

std::string_view urlSchemePrefix(PreferredEditor editor);

enum class WorkspaceTab { telemetry, control, config, tunnels, pairing };

template <>
struct EnumTraits<WorkspaceTab> {
    static constexpr std::array<std::pair<WorkspaceTab, std::string_view>, 5> table{{
        {WorkspaceTab::telemetry, "实时监控"},
        {WorkspaceTab::control, "远程操控"},
        {WorkspaceTab::config, "SSH 配置"},
        {WorkspaceTab::tunnels, "端口隧道"},
        {WorkspaceTab::pairing, "配对与防掉线"},
    }};
};

Symbol systemImage(WorkspaceTab tab);

struct TidewatchSettings {
    // No defaults of its own: the store owns the default settings.
    double probeIntervalSeconds = 0;
    double authVerifyIntervalSeconds = 0;
    bool showMenuBarItem = false;
    bool showFloatingHUD = false;
    bool notifyOnDrop = false;
    bool hideDockWhenClosed = false;
    PreferredEditor preferredEditor = PreferredEditor::antigravity;

    bool operator==(const TidewatchSettings&) const = default;
};

struct TelemetryDumpReport {
    Date generatedAt;
    std::string sshConfigPath;
    std::optional<std::string> macPublicKey;
    TailscaleSnapshot tailscale;
    TailscaleNetworkSnapshot network;
    std::vector<SSHHostConfig> hosts;
    std::vector<HostProbeSnapshot> probes;
};

} // namespace tw
