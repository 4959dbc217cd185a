#pragma once

// The live telemetry tab: the selected host's identity, figures, tunnel,
// network environment, repair banner, diagnostic stages, latency curve and
// the newest events. The widgets are built once; each store signal refreshes
// only the cards it concerns, a card only touches widgets whose value
// changed, and signals about hosts other than the shown one are ignored.

#include "Ui/Views/LiveTelemetryModel.h"

#include <QElapsedTimer>
#include <QWidget>

#include <functional>
#include <QWidget>

#include <optional>
#include <vector>

class QBoxLayout;
class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace tw {

class AppStore;
class ConcentricContentCard;
class ElidedLabel;
class GlassBadgePill;
class HeroIconTile;
class LatencyChartWidget;
class LiquidGlassButton;
class MetricReadoutTile;
class RoundedPanel;
class SymbolView;
class ColorDot;

class LiveTelemetryView final : public QWidget {
    Q_OBJECT

public:
    explicit LiveTelemetryView(AppStore& store, QWidget* parent = nullptr);
    ~LiveTelemetryView() override;

    // How often each card's widgets were changed, and how often the stage
    // cells had to be made anew; for tests and benchmarks.
    struct UpdateCounts {
        int hero = 0;
        int network = 0;
        int banner = 0;
        int pipeline = 0;
        int chart = 0;
        int events = 0;
        int stageCellBuilds = 0;

        int total() const { return hero + network + banner + pipeline + chart + events + stageCellBuilds; }
        bool operator==(const UpdateCounts&) const = default;
    };
    const UpdateCounts& updateCounts() const { return m_counts; }
    LatencyChartWidget* latencyChart() const { return m_chart; }

private:
    struct StageCell;
    struct EventRow;
    struct NetworkCell;

    void buildEmptyCard(QVBoxLayout* column);
    void buildHeroCard(QVBoxLayout* column);
    void buildNetworkCard(QVBoxLayout* column);
    void buildBannerCard(QVBoxLayout* column);
    void buildPipelineCard(QVBoxLayout* column);
    void buildChartCard(QVBoxLayout* column);
    void buildEventsCard(QVBoxLayout* column);
    void connectStore();

    // The shown host and what stands in for its missing data.
    std::optional<SSHHostConfig> shownHost() const;
    HostProbeSnapshot probeFor(const SSHHostConfig& host) const;
    bool showsHost(const Uuid& hostID) const;
    bool hasRemoteDesktopClient();

    // Refreshes; each returns at once when its card's values did not change.
    void refreshAll();
    void refreshHostCards();
    void refreshHero(const SSHHostConfig& host, const HostProbeSnapshot& probe);
    void refreshNetwork();
    void refreshBanner(const SSHHostConfig& host, const HostProbeSnapshot& probe);
    void refreshPipeline(const HostProbeSnapshot& probe);
    void refreshChart(const HostProbeSnapshot& probe);
    void refreshEvents();

    // The actions, on the host selected when the button is clicked.
    void withSelectedHost(const std::function<void(AppStore&, const SSHHostConfig&)>& action);

    AppStore& m_store;
    UpdateCounts m_counts;
    std::optional<Uuid> m_shownHostID;
    std::optional<Date> m_placeholderSince;

    // No host.
    ConcentricContentCard* m_emptyCard = nullptr;

    // Hero card.
    ConcentricContentCard* m_heroCard = nullptr;
    HeroIconTile* m_heroIcon = nullptr;
    QLabel* m_heroTitle = nullptr;
    GlassBadgePill* m_healthPill = nullptr;
    GlassBadgePill* m_pathPill = nullptr;
    ElidedLabel* m_heroSubtitle = nullptr;
    std::vector<LiquidGlassButton*> m_heroButtons; // in the row's order, by heroAction id
    std::vector<MetricReadoutTile*> m_tiles;
    std::optional<telemetry::HeroModel> m_heroModel;
    std::optional<ProbeHealth> m_heroHealth;
    bool m_hasRemoteDesktopClient = false;
    QElapsedTimer m_remoteDesktopLookedUp;

    // Network card.
    ConcentricContentCard* m_networkCard = nullptr;
    GlassBadgePill* m_verdictPill = nullptr;
    std::vector<NetworkCell*> m_networkCells;
    QLabel* m_networkSummary = nullptr;
    QLabel* m_networkCheckedAt = nullptr;
    std::optional<telemetry::NetworkModel> m_networkModel;

    // Fault-fix banner.
    ConcentricContentCard* m_bannerCard = nullptr;
    SymbolView* m_bannerSymbol = nullptr;
    QLabel* m_bannerTitle = nullptr;
    QLabel* m_bannerDetail = nullptr;
    QWidget* m_bannerButtonColumn = nullptr;
    std::vector<LiquidGlassButton*> m_bannerButtons; // by bannerAction id, in the column's order
    std::optional<telemetry::BannerModel> m_bannerModel;
    std::optional<ProbeHealth> m_bannerHealth;
    bool m_bannerShown = false;

    // Diagnostic pipeline.
    ConcentricContentCard* m_pipelineCard = nullptr;
    QLabel* m_pipelineHeader = nullptr;
    QHBoxLayout* m_stageRow = nullptr;
    std::vector<StageCell*> m_stageCells;
    std::vector<QWidget*> m_stageChevrons;
    std::optional<std::vector<telemetry::StageCellSpec>> m_stageModel;

    // Latency chart.
    ConcentricContentCard* m_chartCard = nullptr;
    QLabel* m_sampleWindowLabel = nullptr;
    LatencyChartWidget* m_chart = nullptr;
    QWidget* m_chartEmptyState = nullptr;

    // Event stream.
    ConcentricContentCard* m_eventsCard = nullptr;
    QLabel* m_eventCount = nullptr;
    QLabel* m_noEvents = nullptr;
    std::vector<EventRow*> m_eventRows;
    std::optional<std::vector<telemetry::EventRowSpec>> m_eventModel;
};

} // namespace tw
