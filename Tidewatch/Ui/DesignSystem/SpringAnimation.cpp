/*
 * Evaluates a damped spring in closed form and turns it into easing curves and durations.
 * QEasingCurve takes only a plain function pointer, so springCurve stores each distinct (response,
 * damping) pair, with its settle time, in one of 32 process-wide slots, each bound to its own
 * slotCurve instantiation. Slots are never freed. Once all are taken, new springs get OutCubic
 * instead.
 */
#include "Ui/DesignSystem/SpringAnimation.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <numbers>

namespace tw {

namespace {

struct SpringSlot {
    double response = 0;
    double damping = 0;
    double durationSeconds = 0;
};

constexpr std::size_t slotCount = 32;
std::array<SpringSlot, slotCount> springSlots;
std::size_t usedSlots = 0;

// QEasingCurve takes a plain function pointer, so each spring gets its own
// instantiation reading its parameters from its slot.
template <std::size_t I>
qreal slotCurve(qreal progress)
{
    if (progress >= 1.0)
        return 1.0;
    const SpringSlot& s = springSlots[I];
    // Progress is scaled to seconds by the slot's settle time: progress 0.5 of a 0.55 s settle
    // reads the spring at about 0.27 s.
    return springValue(s.response, s.damping, progress * s.durationSeconds);
}

template <std::size_t... I>
constexpr std::array<QEasingCurve::EasingFunction, slotCount> makeFunctions(std::index_sequence<I...>)
{
    return {&slotCurve<I>...};
}

const std::array<QEasingCurve::EasingFunction, slotCount> functions =
    makeFunctions(std::make_index_sequence<slotCount>());

double settleSeconds(double response, double dampingFraction)
{
    // Natural angular frequency, with responses under 0.01 s taken as 0.01: a response of 0.5 s
    // gives 2π / 0.5 ≈ 12.57 rad/s.
    const double omega = 2 * std::numbers::pi / std::max(response, 0.01);
    const double zeta = std::clamp(dampingFraction, 0.05, 4.0);
    // The envelope of the underdamped case; slower decay when overdamped.
    const double rate = zeta <= 1 ? zeta * omega : omega * (zeta - std::sqrt(zeta * zeta - 1));
    // Time for exp(-rate·t) to fall to 1/1000: ln 1000 ≈ 6.91, so zeta 1 and omega 12.57 settle in
    // about 0.55 s.
    return std::log(1000.0) / rate;
}

} // namespace

double springValue(double response, double dampingFraction, double t)
{
    const double omega = 2 * std::numbers::pi / std::max(response, 0.01);
    const double zeta = std::clamp(dampingFraction, 0.05, 4.0);
    // Underdamped: a decaying cosine and sine at the damped frequency wd, which overshoots 1.
    if (zeta < 1) {
        const double wd = omega * std::sqrt(1 - zeta * zeta);
        return 1 - std::exp(-zeta * omega * t) * (std::cos(wd * t) + zeta * omega / wd * std::sin(wd * t));
    }
    if (zeta == 1)
        return 1 - std::exp(-omega * t) * (1 + omega * t);
    // Overdamped: two negative real roots, r1 slow and r2 fast, and no overshoot.
    const double root = std::sqrt(zeta * zeta - 1);
    const double r1 = -omega * (zeta - root);
    const double r2 = -omega * (zeta + root);
    // x(0) = 0, x'(0) = 0
    const double c2 = r1 / (r2 - r1);
    // From c1 + c2 = -1 and c1·r1 + c2·r2 = 0.
    const double c1 = -1 - c2;
    return 1 + c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
}

int springDurationMs(double response, double dampingFraction)
{
    // The settle time rounded to whole milliseconds, so 0.5496 s gives 550.
    return int(std::lround(settleSeconds(response, dampingFraction) * 1000));
}

QEasingCurve springCurve(double response, double dampingFraction)
{
    // An exact match on both values reuses its slot, so repeated calls with one spring take no new
    // slot.
    std::size_t index = 0;
    for (; index < usedSlots; ++index)
        if (springSlots[index].response == response && springSlots[index].damping == dampingFraction)
            break;
    if (index == usedSlots) {
        // The fallback curve ignores the spring, but springDurationMs still gives the spring's own
        // duration.
        if (usedSlots == slotCount)
            return QEasingCurve(QEasingCurve::OutCubic);
        springSlots[index] = {response, dampingFraction, settleSeconds(response, dampingFraction)};
        ++usedSlots;
    }
    QEasingCurve curve;
    curve.setCustomType(functions[index]);
    return curve;
}

} // namespace tw
