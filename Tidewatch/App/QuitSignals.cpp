#include "App/QuitSignals.h"

#include "TidewatchCore/Process/ProcessRunner.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tw {

namespace {

std::atomic<int> writeEnd{-1};
std::atomic<bool> eventLoopRunning{false};

void forwardSignal(int signalNumber)
{
    if (!eventLoopRunning.load()) {
        // The start may be busy for a while yet (a slow display, a large
        // file), and nothing of it needs more of an end than this: no
        // tunnel is launched before the loop runs, and what else was
        // started ends here. So the quit happens now, with a quit's status.
        tw::endLiveChildGroups();
        ::_exit(0);
    }
    const int saved = errno;
    const int fd = writeEnd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe means a quit is already on its way.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_fds) != 0)
        return;
    writeEnd.store(m_fds[1]);
    m_notifier = new QSocketNotifier(m_fds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(m_fds[0], &byte, 1) == 1)
            emit quitRequested(byte);
    });

    // A timer of no delay fires once the event loop runs.
    QTimer::singleShot(0, this, [] { eventLoopRunning.store(true); });

    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

QuitSignals::~QuitSignals()
{
    if (m_fds[1] >= 0) {
        int expected = m_fds[1];
        if (writeEnd.compare_exchange_strong(expected, -1)) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGTERM, &action, nullptr);
            ::sigaction(SIGINT, &action, nullptr);
        }
    }
    delete m_notifier;
    for (int fd : m_fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

} // namespace tw
