/*
 * Tests three layers of network-change detection: SleepDetector on paired boot-time and monotonic
 * readings, tailscaleNetworkChanged on two snapshots, and NetworkChangeMonitor driven either by
 * injected clocks or by real address and route changes in a test namespace. The monitor reports
 * through a handler that may run on a thread of its own, so each monitor test collects notices
 * under a mutex and waits on a condition variable for at most 30 s. The handler is set before the
 * change that should fire it, so an early notice is not lost.
 */
#include "TidewatchCore/Probe/NetworkChangeMonitor.h"

#include "support/NetNamespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tw {
namespace {

using test::NetNamespace;

// By these cases, the measure is how much boot minus monotonic grew since the previous reading,
// with growth from 2 s up counting as a sleep: 400 to 401.9 is noise, 0 to 2 is a sleep, and 430
// staying 430 after a suspend is not a second one.
TEST(SleepDetector, OnlyAGrowingGapBetweenTheClocksIsASleep)
{
    // One pair of clock readings in seconds and whether update must report a sleep for it.
    struct Reading {
        double boot;
        double monotonic;
        bool slept;
    };
    struct Case {
        const char* name;
        std::vector<Reading> readings;
    };
    const Case cases[] = {
        {"first reading is never a sleep", {{500, 100, false}}},
        {"both clocks ran together", {{500, 100, false}, {503, 103, false}, {600, 200, false}}},
        {"below the threshold is noise", {{500, 100, false}, {504.9, 103, false}}},
        {"a suspend of 30 s", {{500, 100, false}, {533, 103, true}, {536, 106, false}}},
        {"exactly the threshold", {{0, 0, false}, {5, 3, true}}},
        {"a gap that shrank (a late read) hides no later sleep",
         {{500, 100, false}, {500.5, 101, false}, {540, 103, true}}},
        {"two sleeps in a row", {{0, 0, false}, {10, 1, true}, {30, 2, true}}},
    };
    for (const Case& c : cases) {
        // A fresh detector for each case, so its first reading is only the starting point.
        SleepDetector detector;
        for (std::size_t i = 0; i < c.readings.size(); ++i)
            EXPECT_EQ(detector.update(c.readings[i].boot, c.readings[i].monotonic), c.readings[i].slept)
                << c.name << ", reading " << i;
    }
}

// Only the backend state, the own addresses and the online flag and path of an existing peer
// count; traffic counters, the handshake time, the fetch time and a newly listed offline peer do
// not.
TEST(TailscaleNetworkChange, WhatAConnectionDependsOn)
{
    TailscaleSnapshot base;
    base.backendState = "Running";
    base.selfNode = TailscalePeer{};
    base.selfNode->tailscaleIPs = {"100.64.0.1"};
    TailscalePeer peer;
    peer.id = "n1";
    peer.online = true;
    peer.curAddr = "192.0.2.7:41641";
    base.peers = {peer};

    struct Case {
        const char* name;
        std::function<void(TailscaleSnapshot&)> change;
        bool changed;
    };
    const Case cases[] = {
        {"nothing", [](TailscaleSnapshot&) {}, false},
        {"traffic counters and handshake", [](TailscaleSnapshot& s) { s.peers[0].rxBytes += 100; s.peers[0].lastHandshake = Date{}; }, false},
        {"fetched again", [](TailscaleSnapshot& s) { s.fetchedAt += std::chrono::seconds(5); }, false},
        {"backend stopped", [](TailscaleSnapshot& s) { s.backendState = "Stopped"; }, true},
        {"own address", [](TailscaleSnapshot& s) { s.selfNode->tailscaleIPs = {"100.64.0.2"}; }, true},
        {"peer went offline", [](TailscaleSnapshot& s) { s.peers[0].online = false; }, true},
        {"peer path changed", [](TailscaleSnapshot& s) { s.peers[0].curAddr = ""; s.peers[0].relay = "fra"; }, true},
        {"an offline peer came", [](TailscaleSnapshot& s) { TailscalePeer p; p.id = "n2"; s.peers.push_back(p); }, false},
    };
    for (const Case& c : cases) {
        // Each case edits a copy, so every case is compared against the same unchanged base.
        TailscaleSnapshot after = base;
        c.change(after);
        EXPECT_EQ(tailscaleNetworkChanged(base, after), c.changed) << c.name;
    }
}

// The monitor reads the clocks on its own: a boot-time clock that leaps ahead
// of the monotonic one is a wake from sleep.
TEST(NetworkChangeMonitor, NoticesAWakeFromSleep)
{
    // The first reading is the monitor's starting point; by the next one the machine has slept 30 s.
    std::atomic<int> reads{0};
    // Monotonic time stands still at 100 while boot time goes from 150 to 180 after the first
    // read, so the gap grows by 30 s between two readings.
    NetworkChangeMonitor::Clocks clocks;
    clocks.monotonic = [] { return 100.0; };
    // The counter is atomic because the monitor calls the clocks from its own reading loop.
    clocks.bootTime = [&] { return ++reads > 1 ? 180.0 : 150.0; };
    clocks.readEvery = std::chrono::milliseconds(50);
    NetworkChangeMonitor monitor(clocks);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<NetworkChange> notices;
    monitor.setHandler([&](NetworkChange change) {
        std::lock_guard lock(mutex);
        notices.push_back(change);
        arrived.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate counts wakeFromSleep notices only, so some other notice arriving first does
    // not end the wait.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::count(notices.begin(), notices.end(), NetworkChange::wakeFromSleep) > 0;
    }));
}

// A real route socket in a namespace of the test's own: adding a test host
// (its addresses and routes) gives a notice.
TEST(NetworkChangeMonitor, NoticesAnAddressAndRouteChange)
{
    NetNamespace::run([](NetNamespace& ns) {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<NetworkChange> notices;
        NetworkChangeMonitor monitor;
        // Without a netlink route socket no address or route notice could come, so the test stops
        // here instead of waiting out the 30 s.
        ASSERT_TRUE(monitor.watchesNetlink());
        monitor.setHandler([&](NetworkChange change) {
            std::lock_guard lock(mutex);
            notices.push_back(change);
            arrived.notify_all();
        });
        ns.addVethHost();
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !notices.empty(); }));
        // The first notice must be the address or route kind, not just any notice.
        EXPECT_EQ(notices.front(), NetworkChange::addressOrRoute);
    });
}

} // namespace
} // namespace tw
