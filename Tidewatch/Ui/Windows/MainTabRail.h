#pragma once

// The tab rail of the main window: one button per workspace tab on a glass
// capsule, the selected one on a cyan pill that glides (spring 0.32 / 0.82)
// when the rail itself is clicked and jumps for every other writer.

#include "TidewatchCore/Model/Models.h"

#include <QAbstractButton>
#include <QWidget>

#include <array>

class QVariantAnimation;

namespace tw {

class MainTabRailButton : public QAbstractButton {
    Q_OBJECT

public:
    MainTabRailButton(WorkspaceTab tab, QWidget* parent);
    WorkspaceTab tab() const { return m_tab; }
    void setCurrent(bool current);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    WorkspaceTab m_tab;
    bool m_current = false;
};

class MainTabRail : public QWidget {
    Q_OBJECT

public:
    explicit MainTabRail(QWidget* parent = nullptr);

    // Moves the selection; animated only when asked to (rail clicks).
    void setSelectedTab(WorkspaceTab tab, bool animated);
    WorkspaceTab selectedTab() const { return m_selected; }
    MainTabRailButton* button(WorkspaceTab tab) const { return m_buttons[std::size_t(tab)]; }
    // Where the pill is drawn now, in the rail's coordinates.
    QRectF pillRect() const { return m_pill; }
    bool isPillMoving() const;

signals:
    // Every click on a tab button, the selected one too.
    void tabClicked(tw::WorkspaceTab tab);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRectF targetPill() const;

    std::array<MainTabRailButton*, 5> m_buttons{};
    WorkspaceTab m_selected = WorkspaceTab::telemetry;
    QRectF m_pill;
    QVariantAnimation* m_pillAnimation;
};

} // namespace tw
