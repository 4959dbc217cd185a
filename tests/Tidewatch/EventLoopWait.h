#pragma once

// Waiting for the Qt event loop in tests.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <functional>

namespace tw::test {

// Runs the event loop until condition holds or the time is up. The loop
// sleeps until the next event and looks at the condition again at least every
// recheckMs, for conditions that no event announces. It never wakes every few
// milliseconds: on a kernel with session autogroups, a test that did, sharing
// saturated cores with busy processes, kept sshd's per-connection children
// (each in a new session) from running for tens of seconds.
inline constexpr int recheckMs = 20;

inline bool spinUntil(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    QTimer recheck;
    recheck.start(recheckMs);
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the event loop for a while, whatever happens.
inline void spinFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    QTimer recheck;
    recheck.start(std::min(recheckMs, std::max(ms, 1)));
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace tw::test
