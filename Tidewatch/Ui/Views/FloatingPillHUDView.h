#pragma once

// The floating pill: the selected host's health dot, its alias, one status
// line, and buttons to open a terminal on it and to bring up the main window.

#include "Store/AppStore.h"

#include <QPixmap>
#include <QWidget>

class QLabel;

namespace tw {

class LiquidGlassButton;
class LivePulseDot;

class FloatingPillHUDView : public QWidget {
    Q_OBJECT

public:
    static constexpr int pillWidth = 320;
    static constexpr int pillHeight = 52;
    // Room around the pill for its shadow.
    static constexpr int shadowMargin = 4;

    explicit FloatingPillHUDView(AppStore& store, QWidget* parent = nullptr);

    // The status line for a probe (none: not probed yet, or no host).
    static std::string statusSubtitle(const std::optional<HostProbeSnapshot>& probe, ProbeHealth health);
    // The dot pulses only while something is alive or happening.
    static bool pulses(ProbeHealth health) { return health == ProbeHealth::connected || health == ProbeHealth::probing; }

    ProbeHealth health() const { return m_health; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();

    AppStore& m_store;
    ProbeHealth m_health = ProbeHealth::unknown;
    LivePulseDot* m_dot = nullptr;
    QLabel* m_alias = nullptr;
    QLabel* m_status = nullptr;
    LiquidGlassButton* m_terminalButton = nullptr;
    LiquidGlassButton* m_expandButton = nullptr;
    QPixmap m_background;
    ProbeHealth m_backgroundHealth = ProbeHealth::unknown;
    // Dragging by hand where the window manager cannot move the window.
    std::optional<QPoint> m_dragOffset;
};

} // namespace tw
