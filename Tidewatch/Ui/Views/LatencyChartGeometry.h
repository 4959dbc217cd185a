#pragma once

// Where everything of the latency chart goes, computed once per sample window
// and size so that painting only draws: the plot area, both axes with their
// marks and labels, the RTT points, the centripetal Catmull-Rom curve through
// them cut into stretches by colour, the area under it, and one dashed rule
// for each sample that got no answer.

#include "TidewatchCore/Model/Models.h"

#include <QFont>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <vector>

namespace tw {

struct LatencyChartGeometry {
    struct AxisMark {
        double value = 0;     // ms on the y axis, seconds since the epoch on the x axis
        double position = 0;  // y (for the y axis) or x (for the x axis) in widget coordinates
        QString label;
    };
    // A run of the curve in one colour; failed stretches are those around a
    // sample that has an RTT but no success.
    struct Stretch {
        QPainterPath path;
        bool failed = false;
    };

    QRectF plot;
    double timeFrom = 0;  // seconds since the epoch at the plot's left edge
    double timeTo = 0;    // ... and at its right edge
    double rttTo = 1;     // ms at the plot's top; the bottom is 0 ms

    std::vector<QPointF> points;   // one per sample with an RTT, oldest first
    std::vector<bool> pointFailed; // beside points
    std::vector<Stretch> stretches; // empty for a lone point, which is drawn as a dot
    QPainterPath area;             // the curve closed down to the plot's bottom
    std::vector<double> ruleXs;    // one per sample without an RTT, oldest first

    std::vector<AxisMark> yMarks;
    std::vector<AxisMark> xMarks;
    QPointF yAxisLabelAnchor; // baseline-left of the "ms" label

    // The geometry of samples (oldest first) in a widget of size, with labels
    // measured in font.
    static LatencyChartGeometry compute(const std::vector<LatencySample>& samples, QSizeF size, const QFont& font);

    double xFor(double seconds) const;
    double yFor(double rttMs) const;
};

namespace chartmath {

// Seconds since the epoch, with the sub-second part.
double secondsOf(Date date);
// Round values from 0 to at least maximum: the step and the top.
struct NiceScale {
    double step = 1;
    double top = 1;
};
NiceScale niceScale(double maximum, int wantedMarks);
// The step in seconds of time marks over a span, so that at most maxMarks fit.
double timeStep(double spanSeconds, int maxMarks);

// The cubic Bézier segments of a centripetal (alpha 0.5) Catmull-Rom spline
// through points; segment i runs from points[i] to points[i + 1] with the two
// control points given. The ends repeat their end point.
struct Cubic {
    QPointF from, control1, control2, to;
};
std::vector<Cubic> catmullRom(const std::vector<QPointF>& points, double alpha = 0.5);
// The two halves of a cubic, split at its parameter midpoint.
std::pair<Cubic, Cubic> splitHalf(const Cubic& cubic);

} // namespace chartmath

} // namespace tw
