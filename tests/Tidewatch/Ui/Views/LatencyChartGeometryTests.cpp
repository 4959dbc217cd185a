// The latency chart's computed geometry: where the curve, the area, the
// dashed rules and the axis marks go for a sample window.

#include "Ui/Views/LatencyChartGeometry.h"
#include "Ui/Views/LatencyChartWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cmath>

namespace tw {
namespace {

QApplication& app()
{
    static int argc = 1;
    static char name[] = "chart-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

const Date start = Date(std::chrono::seconds(1'800'000'000));
const QSizeF chartSize(560, LatencyChartWidget::chartHeight);

LatencySample sample(int second, std::optional<double> rtt, bool success = true)
{
    return LatencySample{Uuid::generate(), start + std::chrono::seconds(second), rtt, success && rtt.has_value(), "lan"};
}

LatencyChartGeometry computeFor(const std::vector<LatencySample>& samples)
{
    app();
    QFont font = QApplication::font();
    font.setPointSizeF(10);
    return LatencyChartGeometry::compute(samples, chartSize, font);
}

// The curve's points as the stretches draw them, oldest first, without the midpoints.
double distanceTo(const QPainterPath& path, QPointF point)
{
    double best = 1e9;
    for (int i = 0; i <= 200; ++i) {
        const QPointF p = path.pointAtPercent(i / 200.0);
        best = std::min(best, std::hypot(p.x() - point.x(), p.y() - point.y()));
    }
    return best;
}

TEST(LatencyChartGeometry, GapsBecomeDashedRulesAtTheirTimesAndTheCurveJoinsAcrossThem)
{
    const std::vector<LatencySample> samples{sample(0, 12), sample(4, 18), sample(8, std::nullopt), sample(12, 15),
                                             sample(16, std::nullopt), sample(20, 11)};
    const LatencyChartGeometry g = computeFor(samples);

    // The x domain spans every sample, answered or not.
    EXPECT_DOUBLE_EQ(g.timeFrom, chartmath::secondsOf(samples.front().timestamp));
    EXPECT_DOUBLE_EQ(g.timeTo, chartmath::secondsOf(samples.back().timestamp));
    EXPECT_DOUBLE_EQ(g.xFor(g.timeFrom), g.plot.left());
    EXPECT_DOUBLE_EQ(g.xFor(g.timeTo), g.plot.right());

    ASSERT_EQ(g.ruleXs.size(), 2u);
    EXPECT_NEAR(g.ruleXs[0], g.plot.left() + g.plot.width() * 8 / 20, 1e-9);
    EXPECT_NEAR(g.ruleXs[1], g.plot.left() + g.plot.width() * 16 / 20, 1e-9);

    ASSERT_EQ(g.points.size(), 4u);
    EXPECT_NEAR(g.points[2].x(), g.plot.left() + g.plot.width() * 12 / 20, 1e-9);
    EXPECT_NEAR(g.points[1].y(), g.yFor(18), 1e-9);
    // One stretch in one colour runs through every answered point, across both gaps.
    ASSERT_EQ(g.stretches.size(), 1u);
    EXPECT_FALSE(g.stretches[0].failed);
    EXPECT_EQ(g.stretches[0].path.elementAt(0), g.points.front());
    const QPointF end = g.stretches[0].path.currentPosition();
    EXPECT_NEAR(end.x(), g.points.back().x(), 1e-9);
    EXPECT_NEAR(end.y(), g.points.back().y(), 1e-9);
    for (const QPointF& point : g.points)
        EXPECT_LT(distanceTo(g.stretches[0].path, point), 0.75);
    // The area closes down to the plot's floor under the first and last points.
    const QRectF area = g.area.boundingRect();
    EXPECT_NEAR(area.left(), g.points.front().x(), 1e-6);
    EXPECT_NEAR(area.right(), g.points.back().x(), 1e-6);
    EXPECT_NEAR(area.bottom(), g.plot.bottom(), 1e-6);
}

TEST(LatencyChartGeometry, AnsweredButFailedSampleIsMarkedAroundItsPoint)
{
    // A refused port answers (an RTT) without success.
    const LatencyChartGeometry g =
        computeFor({sample(0, 10), sample(4, 12), sample(8, 3, false), sample(12, 14), sample(16, 9)});
    ASSERT_EQ(g.stretches.size(), 3u);
    EXPECT_FALSE(g.stretches[0].failed);
    EXPECT_TRUE(g.stretches[1].failed);
    EXPECT_FALSE(g.stretches[2].failed);
    // The failed stretch runs from halfway after the previous point to halfway before the next.
    const QRectF failed = g.stretches[1].path.boundingRect();
    EXPECT_LT(failed.left(), g.points[2].x());
    EXPECT_GT(failed.left(), g.points[1].x());
    EXPECT_GT(failed.right(), g.points[2].x());
    EXPECT_LT(failed.right(), g.points[3].x());
    EXPECT_LT(distanceTo(g.stretches[1].path, g.points[2]), 0.75);
    EXPECT_TRUE(g.ruleXs.empty());
}

TEST(LatencyChartGeometry, OneSampleIsADotInTheMiddleOfAPaddedSpan)
{
    const LatencyChartGeometry g = computeFor({sample(0, 7.5)});
    ASSERT_EQ(g.points.size(), 1u);
    EXPECT_NEAR(g.points[0].x(), g.plot.center().x(), 1e-9);
    EXPECT_GT(g.timeTo, g.timeFrom);
    EXPECT_TRUE(g.stretches.empty()); // the lone point is drawn as a round-capped dot
    EXPECT_TRUE(g.area.isEmpty());
    EXPECT_FALSE(g.xMarks.empty());
}

TEST(LatencyChartGeometry, FullWindowOfSixtySamplesWithNiceAxes)
{
    std::vector<LatencySample> samples;
    for (int i = 0; i < 60; ++i)
        samples.push_back(sample(i * 4, i == 30 ? std::nullopt : std::optional<double>(20 + 15 * std::sin(i / 5.0))));
    const LatencyChartGeometry g = computeFor(samples);
    EXPECT_EQ(g.points.size(), 59u);
    EXPECT_EQ(g.ruleXs.size(), 1u);
    EXPECT_EQ(g.stretches.size(), 1u);
    EXPECT_EQ(g.stretches[0].path.elementCount(), 1 + 58 * 2 * 3); // two cubic halves per segment

    // y: from 0 ms to a round top at or above the largest RTT, the marks evenly spaced.
    ASSERT_GE(g.yMarks.size(), 3u);
    EXPECT_EQ(g.yMarks.front().value, 0);
    EXPECT_EQ(g.yMarks.front().label, QStringLiteral("0"));
    EXPECT_DOUBLE_EQ(g.yMarks.front().position, g.plot.bottom());
    EXPECT_GE(g.rttTo, 35);
    EXPECT_EQ(g.yMarks.back().value, g.rttTo);
    EXPECT_DOUBLE_EQ(g.yMarks.back().position, g.plot.top());
    for (const QPointF& p : g.points) {
        EXPECT_GE(p.y(), g.plot.top() - 1e-9);
        EXPECT_LE(p.y(), g.plot.bottom() + 1e-9);
    }
    // x: time marks inside the plot, on whole steps, labelled, left to right.
    ASSERT_GE(g.xMarks.size(), 2u);
    for (std::size_t i = 0; i < g.xMarks.size(); ++i) {
        EXPECT_GE(g.xMarks[i].position, g.plot.left() - 1e-9);
        EXPECT_LE(g.xMarks[i].position, g.plot.right() + 1e-9);
        if (i > 0) {
            EXPECT_GT(g.xMarks[i].position, g.xMarks[i - 1].position);
        }
    }
    EXPECT_TRUE(std::any_of(g.xMarks.begin(), g.xMarks.end(), [](const auto& m) { return !m.label.isEmpty(); }));
    // The "ms" label sits above the y marks' column.
    EXPECT_LT(g.yAxisLabelAnchor.y(), g.plot.top());
    EXPECT_LT(g.yAxisLabelAnchor.x(), g.plot.left());
}

TEST(LatencyChartMath, NiceScalesAndTimeSteps)
{
    struct Case {
        double maximum;
        int marks;
        double step;
        double top;
    };
    for (const Case& c : std::vector<Case>{{35, 4, 10, 40}, {40, 4, 10, 40}, {0.8, 4, 0.2, 0.8}, {0, 4, 1, 1},
                                           {1234, 5, 250, 1250}, {7.5, 3, 2.5, 7.5}}) {
        const auto scale = chartmath::niceScale(c.maximum, c.marks);
        EXPECT_DOUBLE_EQ(scale.step, c.step) << c.maximum;
        EXPECT_DOUBLE_EQ(scale.top, c.top) << c.maximum;
    }
    EXPECT_EQ(chartmath::timeStep(236, 5), 60);
    EXPECT_EQ(chartmath::timeStep(20, 5), 5);
    EXPECT_EQ(chartmath::timeStep(60, 10), 10);
}

TEST(LatencyChartMath, CentripetalCatmullRomPassesThroughItsPoints)
{
    // Evenly spaced points on a line give control points on that line, a third of the way along.
    const auto line = chartmath::catmullRom({{0, 0}, {10, 10}, {20, 20}, {30, 30}});
    ASSERT_EQ(line.size(), 3u);
    EXPECT_NEAR(line[1].control1.x(), 13.333333, 1e-5);
    EXPECT_NEAR(line[1].control2.y(), 16.666667, 1e-5);
    // The ends repeat their end points.
    EXPECT_EQ(line.front().control1, QPointF(0, 0));
    EXPECT_EQ(line.back().control2, QPointF(30, 30));
    EXPECT_TRUE(chartmath::catmullRom({{1, 1}}).empty());
    // Coincident neighbours do not divide by zero.
    for (const auto& c : chartmath::catmullRom({{0, 0}, {0, 0}, {5, 5}, {5, 5}})) {
        EXPECT_TRUE(std::isfinite(c.control1.x()) && std::isfinite(c.control2.y()));
    }
    const auto [first, second] = chartmath::splitHalf(line[0]);
    EXPECT_EQ(first.to, second.from);
    EXPECT_EQ(first.from, line[0].from);
    EXPECT_EQ(second.to, line[0].to);
}

TEST(LatencyChartWidget, RecomputesOnlyForANewWindowOrSize)
{
    app();
    LatencyChartWidget chart;
    chart.resize(560, LatencyChartWidget::chartHeight);
    const std::vector<LatencySample> samples{sample(0, 10), sample(4, 12)};
    EXPECT_TRUE(chart.setSamples(samples));
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    chart.render(&image);
    chart.render(&image);
    EXPECT_EQ(chart.paintCount(), 2);
    EXPECT_EQ(chart.layoutCount(), 1);
    EXPECT_FALSE(chart.setSamples(samples));
    chart.render(&image);
    EXPECT_EQ(chart.layoutCount(), 1);
    chart.resize(400, LatencyChartWidget::chartHeight);
    chart.render(&image);
    EXPECT_EQ(chart.layoutCount(), 2);
    EXPECT_EQ(chart.geometry().points.size(), 2u);
}

} // namespace
} // namespace tw
