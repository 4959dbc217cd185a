#pragma once

// Pieces the store's benchmarks share: the one core application of a bench
// binary, waiting in its event loop, and the host blocks they monitor.

#include "support/SshdFixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <string>

namespace tw::bench {

inline QCoreApplication& coreApplication()
{
    static int argc = 1;
    static char name[] = "tidewatch-bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Sleeps in the event loop (never spins) until condition holds; the store's
// changes arrive as events, and a tick of tickMs bounds the reading error.
inline void spinUntil(const std::function<bool()>& condition, int tickMs = 50)
{
    QTimer tick;
    tick.start(tickMs);
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Runs the event loop for a while, sleeping whenever nothing is due.
inline void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

inline std::string hostBlock(const std::string& alias, int port, const std::string& tail = {})
{
    return "Host " + alias + "\n    HostName 127.0.0.1\n    Port " + std::to_string(port) + "\n" + tail + "\n";
}

// The lines of the sshd fixture's client block after Host, HostName and Port.
inline std::string loginLines(const test::SshdFixture& sshd)
{
    const std::string block = sshd.clientConfigBlock("x");
    std::string tail;
    std::size_t start = 0;
    int line = 0;
    while (start < block.size()) {
        const std::size_t end = block.find('\n', start);
        if (line >= 3)
            tail += block.substr(start, end - start + 1);
        start = end + 1;
        ++line;
    }
    return tail;
}

} // namespace tw::bench
