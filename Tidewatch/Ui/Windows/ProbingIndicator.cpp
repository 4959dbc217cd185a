#include "Ui/Windows/ProbingIndicator.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/DesignSystem/WindowStateWatch.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include <cmath>

namespace tw {

namespace {

// A small indeterminate progress ring; its angle comes from the indicator.
class Spinner final : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent) { setFixedSize(12, 12); }
    double angle = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF ring = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        painter.setPen(QPen(TWPalette::withOpacity(TWPalette::secondary(), 0.35), 1.6));
        painter.drawEllipse(ring);
        painter.setPen(QPen(TWPalette::secondary(), 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(ring, int(-angle * 16), 100 * 16);
    }
};

} // namespace

ProbingIndicator::ProbingIndicator(QWidget* parent)
    : QWidget(parent), m_label(new QLabel(QStringLiteral("实时探测中"), this)), m_spinner(new Spinner(this)),
      m_spin(new QTimer(this))
{
    setObjectName(QStringLiteral("probingIndicator"));
    m_label->setObjectName(QStringLiteral("probingText"));
    m_label->setFont(DarkLook::designFont(11.5, QFont::Medium));
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, TWPalette::secondary());
    m_label->setPalette(palette);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(Padding::panel, Padding::capsule, Padding::panel, Padding::capsule);
    row->setSpacing(Spacing::tight);
    row->addWidget(m_spinner);
    row->addWidget(m_label);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // One turn in 0.9 s in twelve steps: a ring this small reads as spinning at
    // that rate, and the probe cycle does not keep the display's frame rate busy.
    m_spin->setInterval(75);
    m_spin->setTimerType(Qt::CoarseTimer);
    connect(m_spin, &QTimer::timeout, this, [this] {
        auto* spinner = static_cast<Spinner*>(m_spinner);
        spinner->angle = std::fmod(spinner->angle + 30.0, 360.0);
        m_spinner->update();
    });
}

void ProbingIndicator::followScreen()
{
    // A minimised window keeps its widgets "visible": the spinner turns only where it can be seen.
    const bool onScreen = isVisible() && !window()->isMinimized();
    if (onScreen && !m_spin->isActive())
        m_spin->start();
    else if (!onScreen)
        m_spin->stop();
}

bool ProbingIndicator::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_watchedWindow && event->type() == QEvent::WindowStateChange)
        followScreen();
    return QWidget::eventFilter(watched, event);
}

void ProbingIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    watchTopLevelWindow(this, m_watchedWindow);
    followScreen();
}

void ProbingIndicator::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    followScreen();
}

void ProbingIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Glass::fillMaterial(painter, QRectF(rect()), -1, Glass::Material::regular);
}

} // namespace tw
