#pragma once

// Pieces the store's benchmarks share: the one core application of a bench
// binary, waiting in its event loop, the host blocks they monitor and the
// hosts that stall beside them, and how a host's health is read.

#include "Store/AppStore.h"

#include "support/LoopbackServer.h"
#include "support/SshdFixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A monitoring store reads the configuration in the background: its hosts
// are there once that reading has been taken in.
inline std::vector<SSHHostConfig> loadedHosts(const AppStore& store)
{
    spinUntil([&] { return !store.hosts().empty(); });
    return store.hosts();
}

// Runs the event loop for a while, sleeping whenever nothing is due.
inline void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Hundreds of listeners and their connections need more than the usual 1,024.
inline void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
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

enum class Stall {
    afterBanner, // the port sends an SSH banner, then says nothing
    silent,      // the port accepts and never says a word
};

// Host blocks of `count` hosts whose port stalls as `stall` says, so every
// login check against them runs to its time-out; the listeners are added to
// `listeners`.
inline std::string stallingHostBlocks(int count, std::vector<std::unique_ptr<test::TcpTestServer>>& listeners,
                                      Stall stall = Stall::afterBanner)
{
    std::string config;
    for (int i = 0; i < count; ++i) {
        listeners.push_back(std::make_unique<test::TcpTestServer>(
            stall == Stall::silent ? test::TcpTestServer::silent()
                                   : test::TcpTestServer::withBanner("SSH-2.0-OpenSSH_9.9 stall\r\n")));
        config +=
            hostBlock("stall" + std::to_string(i), listeners.back()->port(), "    UserKnownHostsFile /dev/null\n");
    }
    return config;
}

// The health the store shows for a host; none before its first probe.
inline std::optional<ProbeHealth> healthOf(const AppStore& store, const Uuid& id)
{
    const auto found = store.probesByHostID().find(id);
    if (found == store.probesByHostID().end())
        return std::nullopt;
    return found->second.health;
}

} // namespace tw::bench
