#include "TidewatchCore/Probe/NetworkChangeMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace tw {

bool SleepDetector::update(double bootTimeSeconds, double monotonicSeconds)
{
    const double gap = bootTimeSeconds - monotonicSeconds;
    const bool slept = m_seen && gap - m_gap >= thresholdSeconds;
    // The gap only grows; a reading that went back (one clock read late) must not hide the next sleep.
    if (!m_seen || gap > m_gap)
        m_gap = gap;
    m_seen = true;
    return slept;
}

bool tailscaleNetworkChanged(const TailscaleSnapshot& before, const TailscaleSnapshot& after)
{
    auto selfAddresses = [](const TailscaleSnapshot& snapshot) {
        return snapshot.selfNode ? snapshot.selfNode->tailscaleIPs : std::vector<std::string>{};
    };
    auto reachablePeers = [](const TailscaleSnapshot& snapshot) {
        std::set<std::tuple<std::string, std::string, std::string>> peers;
        for (const TailscalePeer& peer : snapshot.peers)
            if (peer.online)
                peers.emplace(peer.id, peer.curAddr, peer.relay);
        return peers;
    };
    return before.backendState != after.backendState || selfAddresses(before) != selfAddresses(after) ||
           reachablePeers(before) != reachablePeers(after);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto defaultClockReadInterval = std::chrono::seconds(3);
// Messages of one change arrive over a few milliseconds; they make one notice.
constexpr auto burstWindow = std::chrono::milliseconds(150);
constexpr auto noticeSpacing = std::chrono::seconds(1);

double secondsOn(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int openRouteSocket()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// NLMSG_NEXT without its C casts.
nlmsghdr* nextMessage(nlmsghdr* message, int& length)
{
    const int step = static_cast<int>(NLMSG_ALIGN(message->nlmsg_len));
    length -= step;
    return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(message) + step);
}

// Reads everything waiting; true when any of it is an address or route change.
// An overrun socket lost messages, which counts as a change too.
bool drainRouteSocket(int fd)
{
    bool changed = false;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS)
                changed = true;
            return changed;
        }
        if (received == 0)
            return changed;
        int length = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = nextMessage(message, length)) {
            switch (message->nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR:
                changed = true;
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE: {
                // Cached per-destination routes come and go with traffic, not with the network.
                const auto* route = reinterpret_cast<const rtmsg*>(reinterpret_cast<const char*>(message) + NLMSG_HDRLEN);
                if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) && !(route->rtm_flags & RTM_F_CLONED))
                    changed = true;
                break;
            }
            default:
                break;
            }
        }
    }
}

} // namespace

struct NetworkChangeMonitor::Shared {
    Clocks clocks;
    std::mutex mutex;
    Handler handler;
    std::thread thread;
    int routeSocket = -1;
    int stopEvent = -1;

    ~Shared()
    {
        if (routeSocket >= 0)
            ::close(routeSocket);
        if (stopEvent >= 0)
            ::close(stopEvent);
    }

    void notify(NetworkChange change)
    {
        std::lock_guard lock(mutex);
        if (handler)
            handler(change);
    }

    void run()
    {
        SleepDetector sleep;
        sleep.update(clocks.bootTime(), clocks.monotonic());
        auto nextClockCheck = Clock::now() + clocks.readEvery;
        std::optional<Clock::time_point> pendingSince; // a change seen, its notice not given yet
        Clock::time_point lastNotice = Clock::now() - noticeSpacing;

        for (;;) {
            const auto now = Clock::now();
            Clock::time_point wakeAt = nextClockCheck;
            if (pendingSince)
                wakeAt = std::min(wakeAt, std::max(*pendingSince + burstWindow, lastNotice + noticeSpacing));
            const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
            pollfd polled[2] = {{stopEvent, POLLIN, 0}, {routeSocket, POLLIN, 0}};
            const int ready = ::poll(polled, routeSocket >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(waitMs, 0)));
            if (ready < 0 && errno != EINTR)
                return;
            if (polled[0].revents)
                return;
            if (routeSocket >= 0 && polled[1].revents && drainRouteSocket(routeSocket) && !pendingSince)
                pendingSince = Clock::now();

            const auto after = Clock::now();
            if (after >= nextClockCheck) {
                nextClockCheck = after + clocks.readEvery;
                if (sleep.update(clocks.bootTime(), clocks.monotonic()))
                    notify(NetworkChange::wakeFromSleep);
            }
            if (pendingSince && after >= *pendingSince + burstWindow && after >= lastNotice + noticeSpacing) {
                pendingSince.reset();
                lastNotice = after;
                notify(NetworkChange::addressOrRoute);
            }
        }
    }
};

NetworkChangeMonitor::NetworkChangeMonitor() : NetworkChangeMonitor(Clocks{}) {}

NetworkChangeMonitor::NetworkChangeMonitor(Clocks clocks) : m_shared(std::make_shared<Shared>())
{
    if (!clocks.bootTime)
        clocks.bootTime = [] { return secondsOn(CLOCK_BOOTTIME); };
    if (!clocks.monotonic)
        clocks.monotonic = [] { return secondsOn(CLOCK_MONOTONIC); };
    if (clocks.readEvery <= std::chrono::milliseconds(0))
        clocks.readEvery = std::chrono::duration_cast<std::chrono::milliseconds>(defaultClockReadInterval);
    m_shared->clocks = std::move(clocks);
    m_shared->routeSocket = openRouteSocket();
    m_shared->stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

NetworkChangeMonitor::~NetworkChangeMonitor()
{
    if (m_shared->thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_shared->stopEvent, &one, sizeof one);
        m_shared->thread.join();
    }
}

void NetworkChangeMonitor::setHandler(Handler handler)
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->handler = std::move(handler);
    }
    if (!m_shared->thread.joinable() && m_shared->stopEvent >= 0)
        m_shared->thread = std::thread([shared = m_shared.get()] { shared->run(); });
}

bool NetworkChangeMonitor::watchesNetlink() const
{
    return m_shared->routeSocket >= 0;
}

} // namespace tw
