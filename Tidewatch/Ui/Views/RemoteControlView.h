#pragma once

// The remote-control tab: the selected host's remote metrics as four gauges,
// the preset commands, a typed command and the console of the latest result.
// Widgets are built once and updated in place from the store's signals.

#include "TidewatchCore/Remote/RemoteCommandService.h"

#include <QColor>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;
class QMenu;

namespace tw {

class AppStore;
class ConcentricContentCard;
class ElidedLabel;
class GlassBadgePill;
class LiquidGlassButton;

class RemoteControlView : public QWidget {
    Q_OBJECT
public:
    explicit RemoteControlView(AppStore& store, QWidget* parent = nullptr);

    // The texts and colour of the gauge tiles.
    static QString memSubtitle(const std::optional<RemoteSystemMetrics>& metrics);
    static QString diskSubtitle(const std::optional<RemoteSystemMetrics>& metrics);
    static QString gpuValueText(const std::optional<RemoteSystemMetrics>& metrics);
    static QString gpuSubtitle(const std::optional<RemoteSystemMetrics>& metrics);
    static QColor gaugeAccent(std::optional<double> percent);

    // What the run button and the main menu's Ctrl+Return do: the typed command
    // can run when a host is connected, the field holds more than blanks and no
    // command is in flight. The field's Return uses runTypedCommand() too.
    bool canRunTypedCommand() const;
    // Hands the trimmed typed command to the store; empties the field only when
    // the store took it. Returns whether it did.
    bool runTypedCommand();
    // The remote-control view that holds the keyboard focus, if any.
    static RemoteControlView* focusedView();

    static constexpr const char* commandFieldName = "customCommandField";

private:
    struct Gauge {
        QWidget* tile = nullptr;
        QLabel* icon = nullptr;
        QLabel* value = nullptr;
        QLabel* subtitle = nullptr;
        QWidget* bar = nullptr;
        Symbol symbol;
        QColor accent;
    };
    struct Tile {
        std::string command;
        QWidget* button = nullptr;
        QLabel* icon = nullptr;
        QWidget* spinner = nullptr;
        bool disruptive = false;
    };

    void buildPlaceholder();
    void buildMetricsCard(QWidget* parent);
    void buildQuickCommandsCard(QWidget* parent);
    void buildCustomCommandCard(QWidget* parent);
    void buildConsoleCard(QWidget* parent);
    QWidget* makeGauge(Gauge& gauge, const QString& title, Symbol icon, const char* name);
    void setGauge(Gauge& gauge, std::optional<double> percent, const QString& value, const QString& subtitle);

    bool eventFilter(QObject* watched, QEvent* event) override;
    void layoutTiles();
    void refreshAll();
    void refreshMetrics();
    void refreshShell();
    void refreshCommandState();
    void refreshConsole();

    std::optional<SSHHostConfig> host() const;
    bool connected() const;
    void copyOutput(const RemoteCommandResult& result, const char* toast);

    AppStore& m_store;
    QWidget* m_placeholder = nullptr;
    QWidget* m_content = nullptr;

    ConcentricContentCard* m_metricsCard = nullptr;
    GlassBadgePill* m_uptimeBadge = nullptr;
    QWidget* m_fetching = nullptr;
    QLabel* m_updatedAt = nullptr;
    LiquidGlassButton* m_refresh = nullptr;
    QWidget* m_warningRow = nullptr;
    QWidget* m_errorRow = nullptr;
    ElidedLabel* m_errorText = nullptr;
    QWidget* m_gaugeRow = nullptr;
    Gauge m_gauges[4];

    QLabel* m_shellLabel = nullptr;
    QGridLayout* m_tileGrid = nullptr;
    QWidget* m_tileArea = nullptr;
    std::optional<bool> m_tilesForWindows;
    std::vector<Tile> m_tiles;
    int m_tileColumns = 0;

    QLabel* m_prompt = nullptr;
    QLineEdit* m_field = nullptr;
    LiquidGlassButton* m_run = nullptr;

    QLabel* m_exitLine = nullptr;
    LiquidGlassButton* m_copy = nullptr;
    QToolButton* m_history = nullptr;
    QMenu* m_historyMenu = nullptr;
    std::vector<RemoteCommandResult> m_historyShown;
    QWidget* m_consoleEmpty = nullptr;
    QWidget* m_consoleBody = nullptr;
    QLabel* m_commandLine = nullptr;
    QPlainTextEdit* m_output = nullptr;
    std::optional<RemoteCommandResult> m_shownLatest;
};

} // namespace tw
