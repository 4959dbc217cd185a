/*
 * Shows and hides a frameless, focusless, always-on-top pill window that follows the store's
 * showFloatingHUD setting. attach subscribes to settingsChanged and applies the current value at
 * once. updateVisibility builds the window on its first show, places it and keeps it, so later
 * shows reuse the same window.
 */
#include "Ui/Windows/FloatingHUDController.h"

#include "Ui/DesignSystem/Metrics.h"

#include "Ui/Views/FloatingPillHUDView.h"
#include "Ui/Windows/DesktopWindowTraits.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace tw {

namespace {

constexpr int topGap = 14;

} // namespace

FloatingHUDController::FloatingHUDController(QObject* parent) : QObject(parent) {}

FloatingHUDController::~FloatingHUDController()
{
    // The panel is a top-level window with no parent, so nothing else deletes it; m_panel is a
    // guarded pointer, so a window already destroyed leaves it null.
    delete m_panel;
}

void FloatingHUDController::attach(AppStore* store)
{
    m_store = store;
    // Dropping the previous subscription first means a second attach leaves one connection, not
    // two; attaching null only stops following.
    disconnect(m_subscription);
    if (!store)
        return;
    m_subscription = connect(store, &AppStore::settingsChanged, this, [this] {
        if (m_store)
            updateVisibility(m_store->settings().showFloatingHUD);
    });
    updateVisibility(store->settings().showFloatingHUD);
}

void FloatingHUDController::updateVisibility(bool show)
{
    if (!show) {
        if (m_panel)
            m_panel->hide();
        return;
    }
    if (!m_store)
        return;
    if (!m_panel) {
        auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                               | Qt::WindowDoesNotAcceptFocus);
        panel->setObjectName(QStringLiteral("floatingHUD"));
        panel->setWindowTitle(QStringLiteral("Tidewatch HUD"));
        panel->setAttribute(Qt::WA_ShowWithoutActivating);
        panel->setAttribute(Qt::WA_TranslucentBackground);
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
        layout->addWidget(new FloatingPillHUDView(*m_store, panel));
        panel->adjustSize();
        // Fixing the size to the hint keeps the pill from growing or shrinking with its content
        // later.
        panel->setFixedSize(panel->sizeHint());
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect available = screen->availableGeometry();
            // Centred horizontally, 14 px below the top of the primary screen's available area.
            // For an area spanning x 0 to 1919 (centre 959) and a 300-wide pill, the left edge
            // lands at 809.
            panel->move(available.center().x() - panel->width() / 2, available.top() + topGap);
        }
        // Without a compositor the pill's transparent corners would show black.
        DesktopWindowTraits::keepOutlineMask(panel, [](QSize size) {
            const int margin = FloatingPillHUDView::shadowMargin;
            QPainterPath outline;
            // The pill sits inside the shadow margin and has a radius of half its height, so both
            // ends are full semicircles.
            const QRectF pill = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(margin, margin, -margin, -margin);
            outline.addRoundedRect(pill, pill.height() / 2, pill.height() / 2);
            return outline;
        });
        m_panel = panel;
    }
    // show and the workspace request happen only while the window is hidden, but raise runs on
    // every call, so each settings change while shown brings the pill back on top.
    if (!m_panel->isVisible()) {
        m_panel->show();
        // After the map request: a window manager takes the request for a window it manages.
        DesktopWindowTraits::setOnAllWorkspaces(m_panel);
    }
    m_panel->raise();
}

} // namespace tw
