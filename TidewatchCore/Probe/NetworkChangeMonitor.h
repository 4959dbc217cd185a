#pragma once

// Tells when this machine's view of the network may have changed under its
// connections: an address or route came or went (netlink), or the machine
// slept (the boot-time clock, which counts a suspend, ran ahead of the
// monotonic clock, which does not). Whoever keeps connections alive then
// checks them at once instead of waiting for their keep-alives to time out.
// A Tailscale state change is the store's to report; it polls Tailscale anyway.

#include "TidewatchCore/Model/Models.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tw {

enum class NetworkChange { addressOrRoute, wakeFromSleep, tailscale };

// Where the notices come from; tests hand in their own.
class NetworkChangeSource {
public:
    using Handler = std::function<void(NetworkChange change)>;
    virtual ~NetworkChangeSource() = default;
    // handler runs on a thread of the source's, never after the source is gone.
    virtual void setHandler(Handler handler) = 0;
};

// Notices a suspend from two clock readings at a time: the boot-time clock
// minus the monotonic one grows only while the machine sleeps.
class SleepDetector {
public:
    // A gap this much larger than the last one is a sleep, not clock noise.
    static constexpr double thresholdSeconds = 2;

    // True when the gap grew by the threshold or more since the last reading
    // (never for the first reading).
    bool update(double bootTimeSeconds, double monotonicSeconds);

private:
    bool m_seen = false;
    double m_gap = 0;
};

// Whether the Tailscale state a connection depends on differs: the backend's
// state, this node's addresses, or which peers are online and where.
bool tailscaleNetworkChanged(const TailscaleSnapshot& before, const TailscaleSnapshot& after);

// The real source: one thread reading a netlink route socket and, every few
// seconds, the two clocks. Bursts of netlink messages (an interface going
// down takes its addresses and routes with it) make one notice, and notices
// of one kind come at most once a second.
class NetworkChangeMonitor final : public NetworkChangeSource {
public:
    // The two clocks in seconds, and how often they are read; empty members: the system's, every 3 s.
    struct Clocks {
        std::function<double()> bootTime;
        std::function<double()> monotonic;
        std::chrono::milliseconds readEvery{0};
    };

    NetworkChangeMonitor();
    explicit NetworkChangeMonitor(Clocks clocks);
    // Ends and joins the thread.
    ~NetworkChangeMonitor() override;
    NetworkChangeMonitor(const NetworkChangeMonitor&) = delete;
    NetworkChangeMonitor& operator=(const NetworkChangeMonitor&) = delete;

    // Starts the thread on the first call.
    void setHandler(Handler handler) override;
    // False when no netlink socket could be opened; sleeps are still noticed.
    bool watchesNetlink() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace tw
