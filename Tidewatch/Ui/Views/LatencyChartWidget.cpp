/*
 * Paints the latency chart from a geometry that is computed lazily. setSamples, a resize and a
 * font change only mark the cached geometry stale. The next geometry() call, normally from
 * paintEvent, recomputes it from the current samples, size and font. Setting colours stores them
 * and asks for a repaint without touching the geometry. Each paint draws grid lines, then axis
 * labels, then the area, the rules and the curve clipped near the plot.
 */
#include "Ui/Views/LatencyChartWidget.h"

#include "Ui/DesignSystem/TWPalette.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>

namespace tw {

namespace {

constexpr double lineWidth = 2.5;
constexpr double ruleWidth = 1.5;
constexpr double ruleOpacity = 0.45;
constexpr double areaTopOpacity = 0.32;
constexpr double areaBottomOpacity = 0.02;
constexpr double axisFontPoints = 10;

} // namespace

LatencyChartWidget::LatencyChartWidget(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("latencyChart"));
    setFixedHeight(chartHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The widget's own font is the one geometry() measures labels with, so a font change must
    // invalidate it.
    QFont axisFont = font();
    axisFont.setPointSizeF(axisFontPoints);
    setFont(axisFont);
}

void LatencyChartWidget::setColors(const Colors& colors)
{
    m_colors = colors;
    update();
}

bool LatencyChartWidget::setSamples(const std::vector<LatencySample>& samples)
{
    // An equal window returns false, with no repaint and no recompute.
    if (samples == m_samples)
        return false;
    m_samples = samples;
    m_geometryValid = false;
    update();
    return true;
}

const LatencyChartGeometry& LatencyChartWidget::geometry() const
{
    // The cache is mutable so that const callers can recompute it; m_layoutCount counts each
    // recomputation.
    if (!m_geometryValid) {
        m_geometry = LatencyChartGeometry::compute(m_samples, QSizeF(size()), font());
        m_geometryValid = true;
        ++m_layoutCount;
    }
    return m_geometry;
}

QSize LatencyChartWidget::sizeHint() const
{
    return {480, chartHeight};
}

QSize LatencyChartWidget::minimumSizeHint() const
{
    return {160, chartHeight};
}

void LatencyChartWidget::resizeEvent(QResizeEvent* event)
{
    // The next paint recomputes the layout at the new size.
    m_geometryValid = false;
    QWidget::resizeEvent(event);
}

void LatencyChartWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        m_geometryValid = false;
    QWidget::changeEvent(event);
}

void LatencyChartWidget::paintEvent(QPaintEvent*)
{
    ++m_paintCount;
    const LatencyChartGeometry& g = geometry();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF plot = g.plot;

    // Grid and axes.
    QPen gridPen(m_colors.grid, 0.5);
    painter.setPen(gridPen);
    for (const auto& mark : g.yMarks)
        painter.drawLine(QPointF(plot.left(), mark.position), QPointF(plot.right(), mark.position));
    for (const auto& mark : g.xMarks)
        painter.drawLine(QPointF(mark.position, plot.top()), QPointF(mark.position, plot.bottom()));

    painter.setPen(m_colors.axisText);
    const QFontMetricsF metrics(font());
    for (const auto& mark : g.yMarks) {
        // The box ends 6 points left of the plot, the gap the layout reserved, and labels align
        // right against it.
        const QRectF box(0, mark.position - metrics.height() / 2, plot.left() - 6, metrics.height());
        painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, mark.label);
    }
    painter.drawText(g.yAxisLabelAnchor, QStringLiteral("ms"));
    for (const auto& mark : g.xMarks) {
        if (mark.label.isEmpty())
            continue;
        const double width = metrics.horizontalAdvance(mark.label);
        // Starts 4 points below the plot, the gap the layout reserved for time labels.
        const QRectF box(mark.position - width / 2 - 1, plot.bottom() + 4, width + 2, metrics.height());
        painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop, mark.label);
    }

    // Marks, kept inside the plot (the smoothed curve may swing past its edges).
    painter.save();
    // Widened by the line width at the left, top and right so thick strokes at the edges stay
    // whole; the bottom stays at 0 ms so the smoothed curve cannot dip below it.
    painter.setClipRect(plot.adjusted(-lineWidth, -lineWidth, lineWidth, 0));
    if (!g.area.isEmpty()) {
        QLinearGradient fill(plot.topLeft(), plot.bottomLeft());
        fill.setColorAt(0, TWPalette::withOpacity(m_colors.curve, areaTopOpacity));
        fill.setColorAt(1, TWPalette::withOpacity(m_colors.curve, areaBottomOpacity));
        painter.fillPath(g.area, fill);
    }

    QPen rulePen(TWPalette::withOpacity(m_colors.failed, ruleOpacity), ruleWidth, Qt::CustomDashLine, Qt::FlatCap);
    // Qt counts dashes in pen widths: 4 on, 3 off in points.
    rulePen.setDashPattern({4 / ruleWidth, 3 / ruleWidth});
    painter.setPen(rulePen);
    for (const double x : g.ruleXs)
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));

    painter.setBrush(Qt::NoBrush);
    for (const auto& stretch : g.stretches) {
        painter.setPen(QPen(stretch.failed ? m_colors.failed : m_colors.curve, lineWidth, Qt::SolidLine, Qt::RoundCap,
                            Qt::RoundJoin));
        painter.drawPath(stretch.path);
    }
    // A lone point has no stretches, so a round-capped point of line width stands in for it.
    if (g.points.size() == 1) {
        painter.setPen(QPen(g.pointFailed.front() ? m_colors.failed : m_colors.curve, lineWidth, Qt::SolidLine,
                            Qt::RoundCap));
        painter.drawPoint(g.points.front());
    }
    painter.restore();
}

} // namespace tw
