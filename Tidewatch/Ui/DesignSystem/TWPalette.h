#pragma once

// The interface's colours. Views take health and stage colours only from here,
// never mix their own. Every colour is built once, on first use, and handed out
// by reference, so a lookup costs no allocation and no colour construction.
//
//   painter.setBrush(TWPalette::color(probe.health));
//   painter.fillRect(r, TWPalette::gradient(probe.health)); // top-leading -> bottom-trailing
//
// The gradients are in object-bounding mode: they stretch over whatever shape
// they fill, so one cached gradient serves every size.

#include "TidewatchCore/Model/Models.h"

#include <QColor>
#include <QLinearGradient>

namespace tw {

namespace TWPalette {

const QColor& connectedPrimary();
const QColor& connectedSecondary();
const QColor& warningPrimary();
const QColor& warningSecondary();
const QColor& dangerPrimary();
const QColor& dangerSecondary();
const QColor& accentCyan();
const QColor& accentIndigo();

// The dark look's semantic foreground colours (the platform's primary and
// secondary label colours of a dark appearance).
const QColor& primary();
const QColor& secondary();
// The dark look's tertiary label colour, for the least important texts and marks.
const QColor& tertiary();

const QColor& color(ProbeHealth health);
const QColor& color(DiagnosticStepStatus status);
const QLinearGradient& gradient(ProbeHealth health);

// colour with its alpha multiplied by opacity: how "tint at 0.08" is meant.
QColor withOpacity(const QColor& colour, double opacity);

} // namespace TWPalette

} // namespace tw
