/*
 * Lays out one button per workspace tab in a row on a glass capsule and paints a tinted pill
 * behind the selected button. A button click only emits tabClicked; the selection, the buttons'
 * current flags and the pill move only when the owner calls setSelectedTab. The pill rectangle
 * m_pill is either tweened by m_pillAnimation from where it is drawn now to the selected button's
 * geometry, or set there at once. Resizes and paints re-sync it whenever it is not moving. The
 * capsule sits inside shadow margins, so the layout margins include them.
 */
#include "Ui/Windows/MainTabRail.h"

#include "Ui/DesignSystem/DesignSystem.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace tw {

namespace {
constexpr double labelPoints = 12.5;
constexpr double horizontalPadding = 14;
constexpr double verticalPadding = 7;
constexpr double iconSpacing = 6;
constexpr int railInset = 4;
constexpr double shadowBlur = 10;
const QPointF shadowOffset(0, 4);
constexpr double pillResponse = 0.32;
constexpr double pillDamping = 0.82;

QFont labelFont(bool current)
{
    return DarkLook::designFont(labelPoints, current ? QFont::DemiBold : QFont::Medium);
}

QMargins railShadowMargins() { return Glass::shadowMargins(shadowBlur, shadowOffset); }
} // namespace

MainTabRailButton::MainTabRailButton(WorkspaceTab tab, QWidget* parent) : QAbstractButton(parent), m_tab(tab)
{
    static constexpr const char* names[] = {"telemetry", "control", "config", "tunnels", "pairing"};
    // The object name is looked up in names by the enum's underlying value, so the table's order
    // has to follow WorkspaceTab's.
    setObjectName(QStringLiteral("tabButton_") + QString::fromLatin1(names[std::size_t(tab)]));
    setText(QString::fromUtf8(rawValue(tab).data(), qsizetype(rawValue(tab).size())));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MainTabRailButton::setCurrent(bool current)
{
    if (current == m_current)
        return;
    m_current = current;
    update();
}

QSize MainTabRailButton::sizeHint() const
{
    // Sized for the semibold face so the rail does not shift as the selection moves.
    const QFontMetricsF metrics(labelFont(true));
    // Room for the symbol (labelPoints wide), the gap, the text and both paddings: a 40-point
    // advance gives 12.5 + 6 + 40 + 28 = 86.5, rounded up to 87.
    const double width = labelPoints + iconSpacing + metrics.horizontalAdvance(text()) + 2 * horizontalPadding;
    const double height = std::max(metrics.height(), labelPoints) + 2 * verticalPadding;
    return QSize(int(std::ceil(width)), int(std::ceil(height)));
}

void MainTabRailButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QColor colour = m_current ? TWPalette::primary() : TWPalette::secondary();
    const QFont font = labelFont(m_current);
    const QFontMetricsF metrics(font);
    const double width = labelPoints + iconSpacing + metrics.horizontalAdvance(text());
    // Centres the symbol plus label in the button using the face actually drawn, so a narrower
    // Medium label is still centred.
    double x = (this->width() - width) / 2;
    Symbols::draw(painter, QRectF(x, 0, labelPoints, height()), systemImage(m_tab), labelPoints, colour);
    x += labelPoints + iconSpacing;
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(QRectF(x, 0, this->width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

MainTabRail::MainTabRail(QWidget* parent) : QWidget(parent), m_pillAnimation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("tabRail"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    const QMargins shadow = railShadowMargins();
    row->setContentsMargins(shadow.left() + railInset, shadow.top() + railInset, shadow.right() + railInset,
                            shadow.bottom() + railInset);
    row->setSpacing(Spacing::label);
    for (const auto& [tab, title] : EnumTraits<WorkspaceTab>::table) {
        auto* button = new MainTabRailButton(tab, this);
        // Buttons are indexed by the enum's value, which button() and targetPill rely on.
        m_buttons[std::size_t(tab)] = button;
        row->addWidget(button);
        // The init-capture copies the structured binding, which a lambda cannot capture directly
        // before C++20.
        connect(button, &QAbstractButton::clicked, this, [this, tab = tab] {
            emit tabClicked(tab);
        });
    }
    // The first button starts marked current; m_pill stays empty until the first resize or paint
    // fills it from targetPill.
    m_buttons[0]->setCurrent(true);
    m_pillAnimation->setEasingCurve(springCurve(pillResponse, pillDamping));
    m_pillAnimation->setDuration(springDurationMs(pillResponse, pillDamping));
    // Each frame copies the interpolated rectangle into m_pill and repaints, so painting never
    // reads the animation itself.
    connect(m_pillAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_pill = value.toRectF();
        update();
    });
}

bool MainTabRail::isPillMoving() const { return m_pillAnimation->state() == QAbstractAnimation::Running; }

QRectF MainTabRail::targetPill() const
{
    const MainTabRailButton* button = m_buttons[std::size_t(m_selected)];
    // Buttons are children of the rail, so their geometry is already in the rail's coordinates.
    return QRectF(button->geometry());
}

void MainTabRail::setSelectedTab(WorkspaceTab tab, bool animated)
{
    const bool changed = tab != m_selected;
    m_selected = tab;
    for (auto* button : m_buttons)
        button->setCurrent(button->tab() == tab);
    // Re-selecting the current tab with the pill at rest only refreshes the buttons; while the
    // pill is moving it is re-aimed or snapped.
    if (!changed && !isPillMoving())
        return;
    m_pillAnimation->stop();
    // An empty m_pill means nothing has been placed yet; tweening from it would grow the pill out
    // of the corner, so it is set directly.
    if (animated && !m_pill.isEmpty()) {
        m_pillAnimation->setStartValue(m_pill);
        m_pillAnimation->setEndValue(targetPill());
        m_pillAnimation->start();
    } else {
        m_pill = targetPill();
        update();
    }
}

void MainTabRail::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A running animation owns m_pill; only a resting pill follows the selected button's new
    // geometry.
    if (!isPillMoving())
        m_pill = targetPill();
}

void MainTabRail::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule(rect().marginsRemoved(railShadowMargins()));
    Glass::drawShadow(painter, capsule, -1, QColor(0, 0, 0, 26), shadowBlur, shadowOffset);
    Glass::fillMaterial(painter, capsule, -1, Glass::Material::regular);
    Glass::strokeInner(painter, capsule, -1, 0.75, QColor(255, 255, 255, 61));
    // Fills the pill lazily for a paint that comes before any resize or selection.
    if (m_pill.isEmpty())
        m_pill = targetPill();
    Glass::fillShape(painter, m_pill, -1, TWPalette::withOpacity(TWPalette::accentCyan(), 0.22));
    Glass::strokeInner(painter, m_pill, -1, 0.85,
                       Glass::verticalGradient(QColor(255, 255, 255, 115),
                                               TWPalette::withOpacity(TWPalette::accentCyan(), 0.30)));
}

} // namespace tw
