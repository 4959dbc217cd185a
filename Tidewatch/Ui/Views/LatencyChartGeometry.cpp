/*
 * Lays out the latency chart for one sample window and widget size. compute picks the value scale
 * first, because the widest y label sets the plot's left edge, then the plot rectangle, the time
 * span, the marks on both axes, the sample positions and finally the curve. The chartmath helpers
 * are pure functions that compute calls in that order. xFor and yFor read plot, timeFrom, timeTo
 * and rttTo, so compute sets those before it places any mark or point.
 */
#include "Ui/Views/LatencyChartGeometry.h"

#include "Ui/Views/LiveTelemetryModel.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace tw {

namespace chartmath {

double secondsOf(Date date)
{
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

NiceScale niceScale(double maximum, int wantedMarks)
{
    // Zero, negative, NaN (which fails the > test) or infinite maxima get the unit scale; a window
    // with no RTT lands here with maximum 0.
    if (!(maximum > 0) || !std::isfinite(maximum))
        return {1, 1};
    wantedMarks = std::max(1, wantedMarks);
    const double rough = maximum / wantedMarks;
    // Example: maximum 87 with 4 marks gives rough 21.75 and magnitude 10. The first factor
    // reaching 21.75 is 2.5, so step is 25, and top is ceil(3.48) * 25 = 100.
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    // Magnitude never exceeds rough, so factor 10 always reaches it; this default matters only if
    // rounding makes every factor fall short.
    double step = magnitude * 10;
    for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        if (magnitude * factor >= rough) {
            step = magnitude * factor;
            break;
        }
    }
    // A value that sits a rounding error above a mark does not earn another mark.
    const double top = std::ceil(maximum / step - 1e-9) * step;
    // Keeps at least one step above zero.
    return {step, std::max(top, step)};
}

double timeStep(double spanSeconds, int maxMarks)
{
    // Takes the first step giving at most maxMarks marks. Example: a 600 s span with 6 marks
    // rejects 60 (10 marks) and takes 120 (5 marks).
    static constexpr double steps[] = {1,    2,    5,    10,    15,    30,    60,    120,   300,
                                       600,  900,  1800, 3600,  7200,  10800, 21600, 43200, 86400};
    maxMarks = std::max(1, maxMarks);
    for (const double step : steps) {
        if (spanSeconds / step <= maxMarks)
            return step;
    }
    // Spans too long even for daily steps use whole days; 10 days with 3 marks gives ceil(3.33) =
    // 4 days.
    return std::ceil(spanSeconds / maxMarks / 86400) * 86400;
}

std::vector<Cubic> catmullRom(const std::vector<QPointF>& points, double alpha)
{
    std::vector<Cubic> cubics;
    if (points.size() < 2)
        return cubics;
    cubics.reserve(points.size() - 1);
    const auto distance = [](QPointF a, QPointF b) { return std::hypot(b.x() - a.x(), b.y() - a.y()); };
    constexpr double epsilon = 1e-12;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const QPointF p1 = points[i];
        const QPointF p2 = points[i + 1];
        // At the ends the missing neighbour repeats the end point, so its distance is 0. The
        // epsilon tests below then keep the control on the end point rather than dividing by zero;
        // coincident points take the same path.
        const QPointF p0 = i == 0 ? p1 : points[i - 1];
        const QPointF p3 = i + 2 < points.size() ? points[i + 2] : p2;
        const double l01 = std::pow(distance(p0, p1), alpha);
        const double l12 = std::pow(distance(p1, p2), alpha);
        const double l23 = std::pow(distance(p2, p3), alpha);
        const double l01sq = l01 * l01;
        const double l12sq = l12 * l12;
        const double l23sq = l23 * l23;

        QPointF c1 = p1;
        if (l01 > epsilon) {
            const double a = 2 * l01sq + 3 * l01 * l12 + l12sq;
            const double n = 3 * l01 * (l01 + l12);
            // The weights sum to n (a - l12sq + l01sq = 3 l01 (l01 + l12)), so c1 is an affine
            // combination of p0, p1 and p2.
            c1 = (p1 * a - p0 * l12sq + p2 * l01sq) / n;
        }
        QPointF c2 = p2;
        if (l23 > epsilon) {
            const double b = 2 * l23sq + 3 * l23 * l12 + l12sq;
            const double m = 3 * l23 * (l23 + l12);
            // Likewise b + l23sq - l12sq equals m.
            c2 = (p2 * b + p1 * l23sq - p3 * l12sq) / m;
        }
        cubics.push_back({p1, c1, c2, p2});
    }
    return cubics;
}

std::pair<Cubic, Cubic> splitHalf(const Cubic& c)
{
    // De Casteljau at t = 0.5; mid is the curve's point at half its parameter.
    const QPointF ab = (c.from + c.control1) / 2;
    const QPointF bc = (c.control1 + c.control2) / 2;
    const QPointF cd = (c.control2 + c.to) / 2;
    const QPointF abc = (ab + bc) / 2;
    const QPointF bcd = (bc + cd) / 2;
    const QPointF mid = (abc + bcd) / 2;
    return {Cubic{c.from, ab, abc, mid}, Cubic{mid, bcd, cd, c.to}};
}

} // namespace chartmath

namespace {

// Room around the plot, in points.
constexpr double yLabelGap = 6;
constexpr double xLabelGap = 4;
constexpr double rightPadding = 8;
constexpr double topPadding = 4;
// The span drawn around a window whose samples all share one time.
constexpr double singleTimeHalfSpan = 30;

QString numberLabel(double value, double step)
{
    if (step >= 1)
        return QString::number(static_cast<long long>(std::llround(value)));
    // Example: step 0.05 gives ceil(1.3) = 2 decimals; the count is clamped to 1 to 3.
    const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step))), 1, 3);
    return QString::number(value, 'f', decimals);
}

QString timeLabel(double seconds, double step)
{
    const Date date{std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds))};
    // Steps under a minute use standardTimeText, longer ones shortTimeText.
    return QString::fromStdString(step < 60 ? telemetry::standardTimeText(date) : telemetry::shortTimeText(date));
}

} // namespace

double LatencyChartGeometry::xFor(double seconds) const
{
    const double span = timeTo - timeFrom;
    // An empty window leaves timeFrom = timeTo = 0, so every x falls at the plot's centre.
    if (span <= 0)
        return plot.center().x();
    return plot.left() + (seconds - timeFrom) / span * plot.width();
}

double LatencyChartGeometry::yFor(double rttMs) const
{
    // rttTo comes from niceScale and is at least one step, so it is never 0; 0 ms maps to the
    // plot's bottom.
    return plot.bottom() - rttMs / rttTo * plot.height();
}

LatencyChartGeometry LatencyChartGeometry::compute(const std::vector<LatencySample>& samples, QSizeF size,
                                                   const QFont& font)
{
    LatencyChartGeometry g;
    const QFontMetricsF metrics(font);
    const double lineHeight = metrics.height();

    // Value scale first: the widest y label decides where the plot starts.
    double maxRTT = 0;
    double firstTime = 0;
    double lastTime = 0;
    bool anyTime = false;
    for (const LatencySample& sample : samples) {
        const double t = chartmath::secondsOf(sample.timestamp);
        // Min and max keep the span right even if samples arrive out of order.
        firstTime = anyTime ? std::min(firstTime, t) : t;
        lastTime = anyTime ? std::max(lastTime, t) : t;
        anyTime = true;
        // Samples without an RTT do not raise the scale.
        if (sample.rttMs)
            maxRTT = std::max(maxRTT, *sample.rttMs);
    }
    // The plot's height estimated before layout. Example: height 165 with line height 15 gives
    // 127, and 127 / 27 gives 4 marks; the clamp keeps the count between 2 and 5.
    const double plotHeightGuess = std::max(1.0, size.height() - 2 * lineHeight - topPadding - xLabelGap);
    const int wantedYMarks = std::clamp(static_cast<int>(plotHeightGuess / (lineHeight * 1.8)), 2, 5);
    const chartmath::NiceScale scale = chartmath::niceScale(maxRTT, wantedYMarks);
    g.rttTo = scale.top;

    std::vector<std::pair<double, QString>> yValues;
    // Starting from the "ms" width keeps the left margin wide enough for that label too.
    double widestY = metrics.horizontalAdvance(QStringLiteral("ms"));
    // The tolerance keeps the top mark when i * step rounds just above top.
    for (int i = 0; i * scale.step <= scale.top + scale.step * 1e-6; ++i) {
        const double value = i * scale.step;
        QString label = numberLabel(value, scale.step);
        widestY = std::max(widestY, metrics.horizontalAdvance(label));
        yValues.emplace_back(value, std::move(label));
    }

    const double left = std::ceil(widestY + yLabelGap);
    const double top = std::ceil(topPadding + lineHeight + 2);
    const double bottom = std::floor(size.height() - lineHeight - xLabelGap);
    const double right = std::floor(size.width() - rightPadding);
    // The max calls keep the plot at least one point wide and tall in a tiny widget.
    g.plot = QRectF(QPointF(left, top), QPointF(std::max(left + 1, right), std::max(top + 1, bottom)));
    g.yAxisLabelAnchor = QPointF(0, topPadding + metrics.ascent());

    // Samples within a millisecond of each other get a 60 s span centred on them, so their x
    // positions and the time marks have room.
    if (anyTime && lastTime - firstTime < 1e-3) {
        g.timeFrom = firstTime - singleTimeHalfSpan;
        g.timeTo = lastTime + singleTimeHalfSpan;
    } else {
        g.timeFrom = firstTime;
        g.timeTo = lastTime;
    }

    for (const auto& [value, label] : yValues)
        g.yMarks.push_back({value, g.yFor(value), label});

    // Time marks on whole multiples of a step that leaves room for each label.
    if (anyTime) {
        // Spacing is the width of a sub-minute label at the right edge plus 16 points.
        const double labelWidth = metrics.horizontalAdvance(timeLabel(g.timeTo, 1)) + 16;
        const int maxMarks = std::max(1, static_cast<int>(g.plot.width() / labelWidth));
        const double step = chartmath::timeStep(g.timeTo - g.timeFrom, maxMarks);
        // Marks start at the first multiple of step at or after timeFrom; the tolerance keeps a
        // mark that lands on timeTo.
        for (double t = std::ceil(g.timeFrom / step) * step; t <= g.timeTo + 1e-6; t += step) {
            QString label = timeLabel(t, step);
            const double x = g.xFor(t);
            const double half = metrics.horizontalAdvance(label) / 2;
            // A label that would stick out of the widget is left off; its grid line stays.
            if (x - half < 0 || x + half > size.width())
                label.clear();
            g.xMarks.push_back({t, x, std::move(label)});
        }
    }

    // points and pointFailed grow together; a sample without an RTT gets only a rule.
    for (const LatencySample& sample : samples) {
        const double x = g.xFor(chartmath::secondsOf(sample.timestamp));
        if (sample.rttMs) {
            g.points.emplace_back(x, g.yFor(*sample.rttMs));
            g.pointFailed.push_back(!sample.success);
        } else {
            g.ruleXs.push_back(x);
        }
    }

    // A lone point has no curve: the painter draws it as a dot.
    const std::vector<chartmath::Cubic> cubics = chartmath::catmullRom(g.points);
    // Fewer than two points leave area and stretches empty.
    if (cubics.empty())
        return g;

    // Up from the bottom under the first point, along the curve, then down under the last point.
    g.area.moveTo(g.points.front().x(), g.plot.bottom());
    g.area.lineTo(g.points.front());
    for (const chartmath::Cubic& c : cubics)
        g.area.cubicTo(c.control1, c.control2, c.to);
    g.area.lineTo(g.points.back().x(), g.plot.bottom());
    g.area.closeSubpath();

    // Each segment's first half takes its start point's colour, its second
    // half its end point's, so a failed sample is marked around its point.
    const auto append = [&g](const chartmath::Cubic& half, bool failed) {
        // A new stretch starts where the failed flag changes; neighbouring halves with the same
        // flag extend one path.
        if (g.stretches.empty() || g.stretches.back().failed != failed) {
            g.stretches.push_back({QPainterPath(half.from), failed});
        }
        g.stretches.back().path.cubicTo(half.control1, half.control2, half.to);
    };
    for (std::size_t i = 0; i < cubics.size(); ++i) {
        const auto [first, second] = chartmath::splitHalf(cubics[i]);
        // cubics[i] runs from points[i] to points[i + 1], so index i + 1 is always in range.
        append(first, g.pointFailed[i]);
        append(second, g.pointFailed[i + 1]);
    }
    return g;
}

} // namespace tw
