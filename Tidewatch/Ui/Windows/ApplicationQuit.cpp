/*
 * Ends the program through a process-wide handler: when one is set, quitApplication calls it
 * instead of leaving the event loop with code 0.
 */
#include "Ui/Windows/ApplicationQuit.h"

#include <QCoreApplication>

namespace tw {

namespace {

std::function<void()>& quitHandler()
{
    static std::function<void()> handler;
    return handler;
}

} // namespace

void quitApplication()
{
    if (quitHandler()) {
        quitHandler()();
        return;
    }
    QCoreApplication::exit(0);
}

void setQuitHandler(std::function<void()> handler)
{
    quitHandler() = std::move(handler);
}

} // namespace tw
