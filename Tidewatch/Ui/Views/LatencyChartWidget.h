#pragma once

// The latency chart: the sample window's round-trip times as a smoothed
// curve over time with the area under it, a dashed rule at each sample that
// got no answer, and both axes. It paints from a geometry computed only when
// the window or the size changes.

#include "Ui/Views/LatencyChartGeometry.h"

#include <QColor>
#include <QWidget>

#include <vector>

namespace tw {

class LatencyChartWidget final : public QWidget {
    Q_OBJECT

public:
    // The colours come from the palette through the view that owns the chart.
    struct Colors {
        QColor curve;        // answered samples, and the area's gradient
        QColor failed;       // samples with an RTT but no success, and the rules
        QColor axisText;
        QColor grid;
    };

    static constexpr int chartHeight = 165;

    explicit LatencyChartWidget(QWidget* parent = nullptr);

    void setColors(const Colors& colors);
    // Returns whether anything changed (and a repaint was asked for).
    bool setSamples(const std::vector<LatencySample>& samples);
    const std::vector<LatencySample>& samples() const { return m_samples; }

    // The geometry of the current window at the current size.
    const LatencyChartGeometry& geometry() const;

    // For tests and benchmarks: how often the chart was painted and its geometry computed.
    int paintCount() const { return m_paintCount; }
    int layoutCount() const { return m_layoutCount; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::vector<LatencySample> m_samples;
    Colors m_colors;
    mutable LatencyChartGeometry m_geometry;
    mutable bool m_geometryValid = false;
    mutable int m_layoutCount = 0;
    int m_paintCount = 0;
};

} // namespace tw
