#include "Ui/Windows/StatusBarController.h"

#include "Ui/Views/MenuBarPopoverView.h"
#include "Ui/DesignSystem/DesignSystem.h"

#include <QCursor>
#include <QDateTime>
#include <QFrame>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>

#include <algorithm>

namespace tw {

namespace {

// The frameless popup around the popover's content; it closes on an outside click.
class PopoverWindow final : public QFrame {
public:
    explicit PopoverWindow(std::function<void()> onHidden)
        : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint), m_onHidden(std::move(onHidden))
    {
        setObjectName(QStringLiteral("menuBarPopover"));
        setAttribute(Qt::WA_DeleteOnClose);
    }

    // Grown or shrunk with its content: placed again at its anchor.
    std::function<void()> onResized;

protected:
    // Popups have no compositor to blend with everywhere: a dark backdrop of
    // their own, for the glass pieces to sit on.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Glass::diagonalGradient(QColor(24, 28, 38), QColor(14, 16, 24)));
        painter.setPen(QColor(255, 255, 255, 40));
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

    void hideEvent(QHideEvent* event) override
    {
        if (m_onHidden)
            m_onHidden();
        QFrame::hideEvent(event);
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QFrame::resizeEvent(event);
        if (onResized)
            onResized();
    }

private:
    std::function<void()> m_onHidden;
};

// Trays scale the icon to their own height; drawn large enough not to blur.
constexpr double trayGlyphPoints = 32;

} // namespace

StatusBarController::Label StatusBarController::label(const AppStore& store)
{
    Label label;
    label.status = store.overallSummaryStatus();
    const auto host = store.selectedHost();
    const std::string alias = host ? host->primaryAlias() : std::string("SSH");

    std::string value;
    const auto probe = store.selectedProbe();
    if (probe && probe->latestRTTMs) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.0fms", *probe->latestRTTMs);
        value = buffer;
    } else if (label.status == ProbeHealth::portRefused) {
        value = "22关";
    } else if (label.status == ProbeHealth::unreachable) {
        value = "离线";
    } else {
        value = "--";
    }

    switch (label.status) {
    case ProbeHealth::connected:
        label.symbol = Symbol::linkCircleFill;
        break;
    case ProbeHealth::portRefused:
    case ProbeHealth::unreachable:
        label.symbol = Symbol::exclamationmarkTriangleFill;
        break;
    case ProbeHealth::tcpReadyAuthPending:
    case ProbeHealth::probing:
    case ProbeHealth::unknown:
        label.symbol = Symbol::linkCircle;
        break;
    }
    label.title = " " + alias + " \u00B7 " + value;
    label.colour = TWPalette::color(label.status);
    return label;
}

StatusBarController::StatusBarController(std::function<bool()> trayAvailable, QObject* parent)
    : QObject(parent), m_trayAvailable(std::move(trayAvailable)), m_trayWatch(new QTimer(this))
{
    if (!m_trayAvailable)
        m_trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // Qt tells nobody when a tray appears later (a panel started after the
    // program, a restarted shell): look again now and then while it is wanted.
    m_trayWatch->setInterval(trayPollMs);
    connect(m_trayWatch, &QTimer::timeout, this, [this] {
        // A desktop without a tray is the usual reason for none: asking the display every
        // two seconds for good costs a wake-up and a round trip each time.
        m_trayWatch->setInterval(std::min(m_trayWatch->interval() * 2, m_trayPollMs * trayPollSlowdown));
        sync();
    });
}

void StatusBarController::setTrayPollInterval(int ms)
{
    m_trayPollMs = ms;
    m_trayWatch->setInterval(ms);
}

bool StatusBarController::isWaitingForTray() const { return m_trayWatch->isActive(); }

StatusBarController::~StatusBarController()
{
    delete m_popover;
}

void StatusBarController::attach(AppStore* store)
{
    m_store = store;
    if (!store)
        return;
    connect(store, &AppStore::probeChanged, this, [this](const Uuid& hostID) {
        // Another host's probe matters only while the selected one has none
        // (the state then falls back to all probes).
        const auto selected = m_store ? m_store->selectedHost() : std::nullopt;
        if (!selected || selected->id == hostID || !m_store->selectedProbe())
            scheduleSync();
    });
    connect(store, &AppStore::selectedHostIDChanged, this, &StatusBarController::scheduleSync);
    connect(store, &AppStore::settingsChanged, this, &StatusBarController::scheduleSync);
    // A renamed or removed host changes the alias shown.
    connect(store, &AppStore::hostsChanged, this, &StatusBarController::scheduleSync);
    sync();
}

bool StatusBarController::isTrayIconVisible() const
{
    return m_trayIcon && m_trayIcon->isVisible();
}

void StatusBarController::scheduleSync()
{
    // Several changes in one pass of the event loop relabel once.
    if (m_syncQueued)
        return;
    // While the item is wanted and no tray exists there is nothing to relabel,
    // and asking the display about a tray on every probe result costs a round
    // trip each: the watch asks in its own time.
    if (!m_trayIcon && m_trayWatch->isActive() && m_store && m_store->settings().showMenuBarItem)
        return;
    m_syncQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_syncQueued = false;
        sync();
    });
}

void StatusBarController::sync()
{
    if (!m_store)
        return;
    const bool wanted = m_store->settings().showMenuBarItem;
    if (!wanted || !m_trayAvailable()) {
        // An open popover stays open.
        m_trayIcon.reset();
        if (wanted && !m_trayWatch->isActive())
            m_trayWatch->start(m_trayPollMs);
        else if (!wanted)
            m_trayWatch->stop();
        return;
    }
    m_trayWatch->stop();
    const bool created = !m_trayIcon;
    if (created) {
        m_trayIcon = std::make_unique<QSystemTrayIcon>();
        connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                togglePopover();
        });
    }
    applyLabel(label(*m_store));
    if (created)
        m_trayIcon->show();
}

void StatusBarController::applyLabel(const Label& label)
{
    const bool fresh = m_trayIcon->icon().isNull();
    if (fresh || label.symbol != m_label.symbol || label.colour != m_label.colour) {
        const QIcon icon = Symbols::icon(label.symbol, trayGlyphPoints, label.colour);
        // Keep the last glyph when this one cannot be drawn.
        if (!icon.isNull())
            m_trayIcon->setIcon(icon);
    }
    const QString tooltip = PlainText::trayToolTip(QString::fromStdString(label.title));
    if (m_trayIcon->toolTip() != tooltip)
        m_trayIcon->setToolTip(tooltip);
    m_label = label;
}

QRect StatusBarController::anchorRect() const
{
    if (m_trayIcon) {
        const QRect geometry = m_trayIcon->geometry();
        if (geometry.isValid() && !geometry.isEmpty())
            return geometry;
    }
    return QRect(QCursor::pos(), QSize(1, 1));
}

QRect StatusBarController::popoverGeometry(const QRect& anchor, const QSize& size, const QRect& available)
{
    QRect frame(QPoint(0, 0), size);
    frame.moveTop(anchor.bottom() + 1);
    if (frame.bottom() > available.bottom())
        frame.moveBottom(anchor.top() - 1);
    frame.moveLeft(anchor.center().x() - size.width() / 2);
    if (frame.right() > available.right())
        frame.moveRight(available.right());
    if (frame.left() < available.left())
        frame.moveLeft(available.left());
    if (frame.bottom() > available.bottom())
        frame.moveBottom(available.bottom());
    if (frame.top() < available.top())
        frame.moveTop(available.top());
    return frame;
}

void StatusBarController::togglePopover()
{
    if (!m_trayIcon || !m_store)
        return;
    if (m_popover && m_popover->isVisible()) {
        m_popover->close();
        m_popoverClosedAtMs = -1;
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_popoverClosedAtMs >= 0 && now - m_popoverClosedAtMs < 250) {
        m_popoverClosedAtMs = -1;
        return;
    }

    QPointer<StatusBarController> self(this);
    auto* window = new PopoverWindow([self] {
        if (self)
            self->m_popoverClosedAtMs = QDateTime::currentMSecsSinceEpoch();
    });
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    auto* content = new MenuBarPopoverView(*m_store);
    connect(content, &MenuBarPopoverView::closeRequested, window, &QWidget::close);
    // The content holds the store by reference: it must not outlive it.
    connect(m_store, &QObject::destroyed, this, [window = QPointer<QWidget>(window)] { delete window; });
    layout->addWidget(content);
    // The window is always as tall as its content: a hint or a recovery button
    // that shows later grows it instead of squashing the buttons.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    window->setFixedWidth(popoverWidth);
    window->adjustSize();
    window->onResized = [self] {
        if (self)
            self->placePopover();
    };

    delete m_popover;
    m_popover = window;
    placePopover();
    window->show();
    window->activateWindow();
}

void StatusBarController::placePopover()
{
    if (!m_popover)
        return;
    const QRect anchor = anchorRect();
    const QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), m_popover->size());
    const QRect frame = popoverGeometry(anchor, m_popover->size(), available);
    if (frame.topLeft() != m_popover->pos())
        m_popover->move(frame.topLeft());
}

} // namespace tw
