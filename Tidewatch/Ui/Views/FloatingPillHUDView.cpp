/*
 * Floating pill that shows the selected host's health dot, alias and one status line, plus buttons
 * to open a terminal on it or bring up the main window. refresh() reads the selection and its
 * probe snapshot from the store, updates the labels, shows the terminal button only when a host is
 * selected, and on a change of health recolours the dot, switches its pulse and asks for a
 * repaint. Store signals for the host list, the selection, and probes of the selected host all
 * lead to refresh(). The glass background is cached as a pixmap per health and pixel ratio. Mouse
 * events drag the window, through the system move where the platform offers one.
 */
#include "Ui/Views/FloatingPillHUDView.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/ViewText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>

namespace tw {

std::string FloatingPillHUDView::statusSubtitle(const std::optional<HostProbeSnapshot>& probe, ProbeHealth health)
{
    if (probe && probe->latestRTTMs) {
        const std::string path =
            probe->tailscalePeer ? std::string(badgeText(probe->tailscalePeer->pathMode())) : std::string("TCP");
        char latency[32];
        // snprintf keeps the write within the buffer; the latency gets one decimal.
        std::snprintf(latency, sizeof latency, "%.1f ms", *probe->latestRTTMs);
        return path + " \u00B7 " + latency;
    }
    return std::string(displayTitle(health));
}

FloatingPillHUDView::FloatingPillHUDView(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("floatingPillHUDView"));
    // The widget is the pill plus a shadow margin on every side: (320 + 8) × (52 + 8) = 328 × 60.
    setFixedSize(pillWidth + 2 * shadowMargin, pillHeight + 2 * shadowMargin);
    setAttribute(Qt::WA_TranslucentBackground);

    auto* row = new QHBoxLayout(this);
    // Each margin is the shadow margin plus the pill's own padding (14 sideways, 9 vertically), so
    // the content lines up with the painted pill, not the widget's edge.
    row->setContentsMargins(shadowMargin + 14, shadowMargin + 9, shadowMargin + 14, shadowMargin + 9);
    row->setSpacing(Spacing::regular);

    m_dot = new LivePulseDot(TWPalette::color(ProbeHealth::unknown), false, this);
    m_dot->setObjectName(QStringLiteral("healthDot"));
    row->addWidget(m_dot);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(Spacing::hairline);
    // The pill has a fixed width: a long alias or status line is cut with "…".
    m_alias = new TextLabel(this);
    m_alias->setObjectName(QStringLiteral("hostAlias"));
    // A minimum width of 1 lets each label shrink below its text's width inside the fixed pill
    // instead of pushing the buttons out.
    m_alias->setMinimumWidth(1);
    m_alias->setFont(DarkLook::designFont(12.5, QFont::Bold, DarkLook::FontDesign::rounded));
    m_status = new TextLabel(this);
    m_status->setObjectName(QStringLiteral("statusLine"));
    m_status->setMinimumWidth(1);
    m_status->setFont(DarkLook::designFont(10.5, QFont::Normal, DarkLook::FontDesign::monospaced));
    QPalette secondary = m_status->palette();
    secondary.setColor(QPalette::WindowText, TWPalette::secondary());
    m_status->setPalette(secondary);
    texts->addWidget(m_alias);
    texts->addWidget(m_status);
    row->addLayout(texts, 1);
    row->addSpacing(Spacing::tight);

    const LiquidGlassButtonStyle style{.prominent = false, .tint = TWPalette::accentCyan(), .compact = true};
    m_terminalButton = new LiquidGlassButton(QString(), Symbol::terminalFill, style, this);
    m_terminalButton->setObjectName(QStringLiteral("terminalButton"));
    m_terminalButton->setToolTip(QStringLiteral("打开终端 SSH"));
    m_terminalButton->setFocusPolicy(Qt::NoFocus);
    m_expandButton = new LiquidGlassButton(QString(), Symbol::arrowUpLeftAndArrowDownRight, style, this);
    m_expandButton->setObjectName(QStringLiteral("expandButton"));
    m_expandButton->setToolTip(QStringLiteral("展开 Tidewatch 控制台"));
    m_expandButton->setFocusPolicy(Qt::NoFocus);
    row->addWidget(m_terminalButton);
    row->addWidget(m_expandButton);

    connect(m_terminalButton, &QAbstractButton::clicked, this, [this] {
        // With nothing selected the click does nothing; the button is hidden in that state anyway.
        if (const auto host = m_store.selectedHost())
            m_store.openTerminalSSH(*host);
    });
    connect(m_expandButton, &QAbstractButton::clicked, this, [this] {
        // The callback may be empty; it is only called once it is set.
        if (m_store.onOpenMainWindowRequested())
            m_store.onOpenMainWindowRequested()();
    });

    connect(&store, &AppStore::hostsChanged, this, &FloatingPillHUDView::refresh);
    connect(&store, &AppStore::selectedHostIDChanged, this, &FloatingPillHUDView::refresh);
    // A probe result for any other host is dropped here, so the pill refreshes only for the host
    // it shows.
    connect(&store, &AppStore::probeChanged, this, [this](const Uuid& hostID) {
        const auto host = m_store.selectedHost();
        if (host && host->id == hostID)
            refresh();
    });
    m_health = ProbeHealth::probing; // anything but the first value, so refresh applies it
    // With no host selected, health comes out unknown, which differs from the probing set just
    // above, so the dot gets unknown's colour and no pulse on this first call.
    refresh();
}

void FloatingPillHUDView::refresh()
{
    const auto host = m_store.selectedHost();
    std::optional<HostProbeSnapshot> probe;
    if (host) {
        const auto found = m_store.probesByHostID().find(host->id);
        if (found != m_store.probesByHostID().end())
            probe = found->second;
    }
    const ProbeHealth health = probe ? probe->health : ProbeHealth::unknown;
    const QString alias = host ? QString::fromStdString(host->primaryAlias()) : QStringLiteral("Tidewatch");
    const QString status = QString::fromStdString(statusSubtitle(probe, health));
    ViewText::setText(m_alias, alias);
    ViewText::setText(m_status, status);
    // Only a selected host has a terminal to open.
    m_terminalButton->setVisible(host.has_value());
    // The dot and the cached background only change with health. The alias and status text are set
    // on every refresh.
    if (health != m_health) {
        m_health = health;
        m_dot->setColor(TWPalette::color(health));
        m_dot->setAnimating(pulses(health));
        // Repaints so paintEvent notices the new health and rebuilds the background tint.
        update();
    }
}

void FloatingPillHUDView::paintEvent(QPaintEvent*)
{
    // The pulsing dot repaints its corner of the pill many times a second:
    // the glass beneath it comes from a picture made once per health.
    const qreal ratio = devicePixelRatioF();
    // The picture is rebuilt on the first paint, on a new health, or on a new device pixel ratio
    // (for example after moving to another screen). It is sized in device pixels and tagged with
    // the ratio, so the drawing below works in logical coordinates and stays sharp.
    if (m_background.isNull() || m_backgroundHealth != m_health || m_background.devicePixelRatio() != ratio) {
        m_background = QPixmap(size() * ratio);
        m_background.setDevicePixelRatio(ratio);
        m_background.fill(Qt::transparent);
        QPainter painter(&m_background);
        painter.setRenderHint(QPainter::Antialiasing);
        // The pill is drawn inset by the shadow margin, leaving room around it for the shadow.
        const QRectF pill = QRectF(rect()).adjusted(shadowMargin, shadowMargin, -shadowMargin, -shadowMargin);
        Glass::drawShadow(painter, pill, -1, QColor::fromRgbF(0, 0, 0, 0.24f), 14, QPointF(0, 6));
        Glass::fillMaterial(painter, pill, -1, Glass::Material::ultraThin);
        Glass::fillShape(painter, pill, -1, TWPalette::withOpacity(TWPalette::color(m_health), 0.10));
        Glass::strokeInner(painter, pill, -1, 0.9,
                           Glass::verticalGradient(QColor::fromRgbF(1, 1, 1, 0.45f), QColor::fromRgbF(1, 1, 1, 0.12f)));
        m_backgroundHealth = m_health;
    }
    QPainter painter(this);
    // Only the cached picture is drawn here; the child widgets paint on top of it.
    painter.drawPixmap(0, 0, m_background);
}

void FloatingPillHUDView::mousePressEvent(QMouseEvent* event)
{
    // Only the left button drags; other buttons go to QWidget's default handling.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    QWindow* handle = window()->windowHandle();
    // When the platform takes over the move, no offset is stored and mouseMoveEvent does nothing.
    if (handle && handle->startSystemMove())
        return;
    // The offset is from the window frame's top-left to the cursor. A press at (500,300) on a
    // frame at (450,280) stores (50,20).
    m_dragOffset = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void FloatingPillHUDView::mouseMoveEvent(QMouseEvent* event)
{
    // Moves only while a manual drag is under way and the left button is held. With the offset
    // (50,20), a cursor at (600,320) puts the window at (550,300).
    if (m_dragOffset && (event->buttons() & Qt::LeftButton))
        window()->move(event->globalPosition().toPoint() - *m_dragOffset);
}

void FloatingPillHUDView::mouseReleaseEvent(QMouseEvent*)
{
    // Clearing the offset stops later moves without a press from dragging the window.
    m_dragOffset.reset();
}

} // namespace tw
