/*
 * Builds each palette colour as a function-local static on its first call and hands it out by
 * reference. It maps probe health and diagnostic step status onto those colours. The gradient
 * lookup pairs the same primary colours with their secondaries, and states without a colour of
 * their own fall back to the secondary foreground.
 */
#include "Ui/DesignSystem/TWPalette.h"

#include <array>

namespace tw::TWPalette {

namespace {

QColor rgb(double r, double g, double b)
{
    // Channels are fractions of full intensity, and the result is always opaque.
    return QColor::fromRgbF(float(r), float(g), float(b), 1.0f);
}

QLinearGradient twoStops(const QColor& first, const QColor& second)
{
    // Runs from (0,0) to (1,1) in object mode, which is the top-left to the bottom-right corner of
    // any shape it fills, whatever its size.
    QLinearGradient gradient(0, 0, 1, 1);
    gradient.setCoordinateMode(QGradient::ObjectMode);
    gradient.setColorAt(0, first);
    gradient.setColorAt(1, second);
    return gradient;
}

} // namespace

const QColor& connectedPrimary() { static const QColor c = rgb(0.10, 0.86, 0.64); return c; }
const QColor& connectedSecondary() { static const QColor c = rgb(0.14, 0.72, 0.98); return c; }
const QColor& warningPrimary() { static const QColor c = rgb(0.98, 0.66, 0.16); return c; }
const QColor& warningSecondary() { static const QColor c = rgb(0.98, 0.48, 0.18); return c; }
const QColor& dangerPrimary() { static const QColor c = rgb(0.98, 0.34, 0.40); return c; }
const QColor& dangerSecondary() { static const QColor c = rgb(0.92, 0.22, 0.50); return c; }
const QColor& accentCyan() { static const QColor c = rgb(0.18, 0.76, 0.98); return c; }
const QColor& accentIndigo() { static const QColor c = rgb(0.38, 0.54, 0.98); return c; }

// White at alpha 217, about 85 % opacity. Secondary's 153 is 60 %, and tertiary's 76 is about 30
// %.
const QColor& primary() { static const QColor c(255, 255, 255, 217); return c; }
const QColor& secondary() { static const QColor c(235, 235, 245, 153); return c; }
const QColor& tertiary() { static const QColor c(235, 235, 245, 76); return c; }

const QColor& color(ProbeHealth health)
{
    switch (health) {
    case ProbeHealth::connected:
        return connectedPrimary();
    // tcpReadyAuthPending and probing share the warning colour.
    case ProbeHealth::tcpReadyAuthPending:
    case ProbeHealth::probing:
        return warningPrimary();
    case ProbeHealth::portRefused:
    case ProbeHealth::unreachable:
        return dangerPrimary();
    case ProbeHealth::unknown:
        break;
    }
    // ProbeHealth::unknown, and any value the switch does not list, gets the secondary foreground
    // colour.
    return secondary();
}

const QColor& color(DiagnosticStepStatus status)
{
    switch (status) {
    case DiagnosticStepStatus::passed:
        return connectedPrimary();
    case DiagnosticStepStatus::warning:
        return warningPrimary();
    case DiagnosticStepStatus::failed:
        return dangerPrimary();
    case DiagnosticStepStatus::pending:
        break;
    }
    // Pending steps, and any value the switch does not list, get the secondary colour.
    return secondary();
}

const QLinearGradient& gradient(ProbeHealth health)
{
    static const QLinearGradient healthy = twoStops(connectedPrimary(), connectedSecondary());
    static const QLinearGradient warning = twoStops(warningPrimary(), warningSecondary());
    static const QLinearGradient danger = twoStops(dangerPrimary(), dangerSecondary());
    // Fades secondary's alpha of 153 to about 92 at the start and 61 at the end.
    static const QLinearGradient unknown = twoStops(withOpacity(secondary(), 0.6), withOpacity(secondary(), 0.4));
    switch (health) {
    case ProbeHealth::connected:
        return healthy;
    case ProbeHealth::tcpReadyAuthPending:
    case ProbeHealth::probing:
        return warning;
    case ProbeHealth::portRefused:
    case ProbeHealth::unreachable:
        return danger;
    case ProbeHealth::unknown:
        break;
    }
    return unknown;
}

QColor withOpacity(const QColor& colour, double opacity)
{
    QColor result = colour;
    // Multiplies the existing alpha rather than replacing it, so withOpacity(primary(), 0.05)
    // gives 217 × 0.05 ≈ 11, not 13.
    result.setAlphaF(float(colour.alphaF() * opacity));
    return result;
}

} // namespace tw::TWPalette
