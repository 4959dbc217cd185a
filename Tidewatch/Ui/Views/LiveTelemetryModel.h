#pragma once

// What the live telemetry tab shows, worked out from the store's values
// without any widget: the cards' texts, symbols, colours by palette name and
// which buttons exist. The view turns these into widgets and only touches a
// widget whose value changed.

#include "TidewatchCore/Model/Models.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tw::telemetry {

// A colour named by its palette entry; `health` stands for the palette's
// colour of the shown probe's health, resolved by the view.
enum class Tint {
    health,
    connectedPrimary,
    warningPrimary,
    dangerPrimary,
    accentCyan,
    accentIndigo,
    secondary,
};

// --- Fall-backs -------------------------------------------------------------------

// The stand-in before a host's first probe: unknown health, no figures, no
// stages, no samples, checked "now".
HostProbeSnapshot placeholderProbe(const SSHHostConfig& host, Date now);
// The stand-in for a host that never had a tunnel: nothing wanted, nothing running.
TunnelRuntimeState placeholderTunnel(const Uuid& hostID);

// --- Times ------------------------------------------------------------------------

// The locale's time of day without a date: hours, minutes and seconds (lists,
// update times) or hours and minutes (the network check).
std::string standardTimeText(Date date);
std::string shortTimeText(Date date);

// --- Tunnel state ---------------------------------------------------------------------

// When a wanted tunnel that waits out its back-off tries next: "下次重试 "
// and the time of day; none while no try is scheduled.
std::optional<std::string> nextRetryText(const TunnelRuntimeState& tunnel);
// What a wanted tunnel that neither connects nor runs is waiting for: its
// last word (what failed, what holds a port) and when it tries next; none
// for any other tunnel, or when there is nothing to say.
std::optional<std::string> tunnelWaitText(const TunnelRuntimeState& tunnel);

// --- Buttons ------------------------------------------------------------------------

struct ButtonSpec {
    // Names the action and the button's objectName.
    std::string id;
    std::string text;
    std::optional<Symbol> symbol;
    bool prominent = false;
    Tint tint = Tint::accentCyan;
    bool compact = false;

    bool operator==(const ButtonSpec&) const = default;
};

struct PillSpec {
    std::string text;
    Symbol symbol;
    Tint tint = Tint::health;

    bool operator==(const PillSpec&) const = default;
};

struct TileSpec {
    std::string title;
    std::string value;
    std::string subtitle;
    Symbol symbol;
    Tint accent = Tint::accentCyan;

    bool operator==(const TileSpec&) const = default;
};

// --- Hero card ------------------------------------------------------------------------

// Button ids, in the row's order.
namespace heroAction {
inline constexpr const char* terminal = "heroTerminalButton";
inline constexpr const char* editor = "heroEditorButton";
inline constexpr const char* tunnel = "heroTunnelButton";
inline constexpr const char* ping = "heroPingButton";
inline constexpr const char* diagnostics = "heroDiagnosticsButton";
inline constexpr const char* remoteDesktop = "heroRemoteDesktopButton";
} // namespace heroAction

struct HeroModel {
    Symbol iconSymbol;
    std::string title;
    PillSpec healthPill;
    std::optional<PillSpec> pathPill;
    std::string subtitle;
    // Only the buttons shown, in order.
    std::vector<ButtonSpec> buttons;
    std::array<TileSpec, 4> tiles;

    bool operator==(const HeroModel&) const = default;
};

HeroModel heroModel(const SSHHostConfig& host, const HostProbeSnapshot& probe, const TunnelRuntimeState& tunnel,
                    PreferredEditor editor, bool remoteDesktopAvailable);

// --- Network environment card -----------------------------------------------------------

struct NetworkCellSpec {
    std::string title;
    Symbol symbol;
    std::string value;
    Tint iconTint = Tint::secondary;

    bool operator==(const NetworkCellSpec&) const = default;
};

struct NetworkModel {
    Tint tint = Tint::secondary;
    std::string verdict;
    Symbol verdictSymbol;
    std::array<NetworkCellSpec, 4> cells;
    std::string summary;
    std::string checkedAt;

    bool operator==(const NetworkModel&) const = default;
};

NetworkModel networkModel(const TailscaleNetworkSnapshot& network);

// --- Fault-fix banner -----------------------------------------------------------------------

namespace bannerAction {
inline constexpr const char* wake = "bannerWakeButton";
inline constexpr const char* setUpWake = "bannerSetUpWakeButton";
inline constexpr const char* copyPairingScript = "bannerCopyPairingScriptButton";
inline constexpr const char* makeKey = "bannerMakeKeyButton";
inline constexpr const char* guide = "bannerGuideButton";
} // namespace bannerAction

// The banner shows for a host that is not healthy but has been probed.
bool showsFaultFixBanner(ProbeHealth health);

struct BannerModel {
    Symbol symbol;
    std::string title;
    std::string detail;
    // Empty for a host that is not a Windows machine.
    std::vector<ButtonSpec> buttons;

    bool operator==(const BannerModel&) const = default;
};

BannerModel bannerModel(const SSHHostConfig& host, const HostProbeSnapshot& probe, bool hasMacPublicKey,
                        bool hasWakeAddress);
// Every button the banner can show, as it shows it, in the column's order.
std::vector<ButtonSpec> allBannerButtons();

// --- Diagnostic pipeline ---------------------------------------------------------------------

struct StageCellSpec {
    std::string id;
    std::string title;
    std::string detail;
    Symbol symbol;
    Tint tint = Tint::secondary;

    bool operator==(const StageCellSpec&) const = default;
};

Symbol stageSymbol(DiagnosticStepStatus status);
Tint stageTint(DiagnosticStepStatus status);
std::vector<StageCellSpec> pipelineCells(const std::vector<DiagnosticStage>& stages);
std::string pipelineHeaderText(Date lastCheckedAt);

// --- Latency chart card ------------------------------------------------------------------------

std::string sampleWindowText(const std::vector<LatencySample>& samples);
// The chart is drawn only when something answered at least once.
bool hasAnyRTT(const std::vector<LatencySample>& samples);

// --- Event stream ---------------------------------------------------------------------------------

inline constexpr std::size_t eventRowLimit = 6;

struct EventRowSpec {
    Uuid id;
    Tint dotTint = Tint::accentCyan;
    std::string time;
    std::string host;
    std::string title;
    std::string detail;

    bool operator==(const EventRowSpec&) const = default;
};

Tint severityTint(EventSeverity severity);
std::string eventCountText(std::size_t count);
// The newest rows of the whole log, of every host.
std::vector<EventRowSpec> eventRows(const std::vector<ConnectionEvent>& events);

} // namespace tw::telemetry
