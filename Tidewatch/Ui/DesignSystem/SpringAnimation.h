#pragma once

// Springs, named like the design names them: (response in seconds, damping
// fraction). springCurve() is a QEasingCurve that follows a damped spring from
// rest at 0 to 1 (it overshoots when underdamped); springDurationMs() is how
// long the spring takes to settle within 0.1 % of its target, the duration to
// give the animation that uses the curve.
//
//   auto* anim = new QVariantAnimation(this);
//   anim->setEasingCurve(springCurve(0.32, 0.82));
//   anim->setDuration(springDurationMs(0.32, 0.82));

#include <QEasingCurve>

namespace tw {

// The spring's displacement at time t seconds, 0 at t = 0 and tending to 1.
double springValue(double response, double dampingFraction, double t);
int springDurationMs(double response, double dampingFraction);
// Up to 32 distinct springs per process (the design uses a handful).
QEasingCurve springCurve(double response, double dampingFraction);

} // namespace tw
