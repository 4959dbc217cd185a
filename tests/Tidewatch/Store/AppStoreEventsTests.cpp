// The event log, probe transitions, drop notifications and toasts.

#include "StoreTestSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// Tests how AppStore logs probe health transitions, posts desktop notifications for drops, caps
// its event log, and times out toasts. Transitions and appends go through AppStoreTestAccess.
// Results are read from store->events() and from the notifications the rig's platform records.
// Toast tests spin the Qt event loop with spinUntil and spinFor and measure the clear time against
// a QElapsedTimer. The snapshot helper gives every probe the alias gpu-box and a newly generated
// host id, and the fixture turns drop notifications on or off.
HostProbeSnapshot snapshot(ProbeHealth health, std::optional<std::string> errorHint = std::nullopt,
                           std::string authMessage = "auth message")
{
    HostProbeSnapshot probe;
    probe.hostID = Uuid::generate();
    probe.alias = "gpu-box";
    probe.health = health;
    probe.errorHint = std::move(errorHint);
    probe.authMessage = std::move(authMessage);
    return probe;
}

class AppStoreEvents : public ::testing::Test {
protected:
    TempHome home;
    StoreRig rig{home};
    std::unique_ptr<AppStore> store = std::make_unique<AppStore>(false, rig.environment);

    // Copies the current settings and changes only notifyOnDrop before writing them back, so every
    // other setting is kept.
    void setNotifyOnDrop(bool on)
    {
        TidewatchSettings settings = store->settings();
        settings.notifyOnDrop = on;
        store->setSettings(settings);
    }
};

// Rules from the table: with no previous probe the title reads as an initial probe and nothing is
// posted, and an unchanged health logs nothing. Severity follows the new health. A notification is
// posted only when connected or tcpReadyAuthPending falls to unreachable or portRefused.
TEST_F(AppStoreEvents, TransitionsLogAndNotifyAsTheTableSays)
{
    using H = ProbeHealth;
    struct Case {
        std::optional<H> previous;
        H current;
        const char* title; // nullptr: nothing logged
        EventSeverity severity;
        bool notifies;
    };
    const Case cases[] = {
        {std::nullopt, H::connected, "初始探测：SSH 已就绪", EventSeverity::success, false},
        {std::nullopt, H::tcpReadyAuthPending, "初始探测：端口畅通 · 待密钥", EventSeverity::warning, false},
        {std::nullopt, H::unreachable, "初始探测：主机不可达", EventSeverity::error, false},
        {std::nullopt, H::portRefused, "初始探测：SSH 服务未开启", EventSeverity::error, false},
        {std::nullopt, H::probing, "初始探测：探测中...", EventSeverity::warning, false},
        {H::connected, H::connected, nullptr, EventSeverity::info, false},
        {H::connected, H::unreachable, "状态变化：SSH 已就绪 → 主机不可达", EventSeverity::error, true},
        {H::connected, H::portRefused, "状态变化：SSH 已就绪 → SSH 服务未开启", EventSeverity::error, true},
        {H::tcpReadyAuthPending, H::portRefused, "状态变化：端口畅通 · 待密钥 → SSH 服务未开启", EventSeverity::error,
         true},
        {H::tcpReadyAuthPending, H::unreachable, "状态变化：端口畅通 · 待密钥 → 主机不可达", EventSeverity::error, true},
        {H::connected, H::tcpReadyAuthPending, "状态变化：SSH 已就绪 → 端口畅通 · 待密钥", EventSeverity::warning,
         false},
        {H::unreachable, H::connected, "状态变化：主机不可达 → SSH 已就绪", EventSeverity::success, false},
        {H::unknown, H::unreachable, "状态变化：等待探测 → 主机不可达", EventSeverity::error, false},
        {H::probing, H::portRefused, "状态变化：探测中... → SSH 服务未开启", EventSeverity::error, false},
        {H::portRefused, H::unreachable, "状态变化：SSH 服务未开启 → 主机不可达", EventSeverity::error, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.current)) + (c.previous ? " from " + std::string(rawValue(*c.previous)) : ""));
        // Clearing the log and the recorded notifications lets each case expect at most one of
        // each.
        store->setEvents({});
        rig.platform->notifications.clear();
        std::optional<HostProbeSnapshot> previous;
        if (c.previous)
            previous = snapshot(*c.previous);
        // The current probe's error hint "port 22 closed" becomes both the event detail and the
        // last line of the notification body.
        AppStoreTestAccess::logTransition(*store, previous, snapshot(c.current, "port 22 closed"));

        if (!c.title) {
            EXPECT_TRUE(store->events().empty());
        } else {
            ASSERT_EQ(store->events().size(), 1u);
            const ConnectionEvent& event = store->events().front();
            EXPECT_EQ(event.title, c.title);
            EXPECT_EQ(event.severity, c.severity);
            EXPECT_EQ(event.hostAlias, "gpu-box");
            EXPECT_EQ(event.detail, "port 22 closed");
            // The timestamp comes from the rig's clock, so it can be compared exactly.
            EXPECT_EQ(event.timestamp, rig.clock->now());
        }
        ASSERT_EQ(rig.platform->notifications.size(), c.notifies ? 1u : 0u);
        if (c.notifies) {
            const DesktopNotification& note = rig.platform->notifications.front();
            EXPECT_EQ(note.title.toStdString(), "Tidewatch：gpu-box 链路中断");
            // The body reads: previous display title, an arrow, the current display title, a
            // newline, then the detail.
            EXPECT_EQ(note.body.toStdString(), std::string(displayTitle(*c.previous)) + " → "
                                                   + std::string(displayTitle(c.current)) + "\nport 22 closed");
            EXPECT_TRUE(note.identifier.startsWith(QStringLiteral("tidewatch-drop-")));
            // "tidewatch-drop-" is 15 characters, so mid(15) is the UUID part; it must parse and
            // be upper case.
            EXPECT_TRUE(Uuid::parse(note.identifier.mid(15).toStdString()).has_value());
            EXPECT_EQ(note.identifier.mid(15), note.identifier.mid(15).toUpper());
            EXPECT_TRUE(note.playDefaultSound);
        }
    }
}

// The detail is the error hint when there is one, else the auth message. The later call lands at
// index 0, so the log is newest first.
TEST_F(AppStoreEvents, DetailIsTheErrorHintElseTheLoginMessage)
{
    AppStoreTestAccess::logTransition(*store, std::nullopt,
                                      snapshot(ProbeHealth::tcpReadyAuthPending, std::nullopt, "Permission denied"));
    AppStoreTestAccess::logTransition(*store, std::nullopt, snapshot(ProbeHealth::unreachable, "no route", "ignored"));
    ASSERT_EQ(store->events().size(), 2u);
    EXPECT_EQ(store->events()[0].detail, "no route");
    EXPECT_EQ(store->events()[1].detail, "Permission denied");
}

// Turning notifications off still logs the drop with its usual title; it only stops the posting.
TEST_F(AppStoreEvents, DropsWithNotificationsOffAreLoggedButNotPosted)
{
    setNotifyOnDrop(false);
    AppStoreTestAccess::logTransition(*store, snapshot(ProbeHealth::tcpReadyAuthPending),
                                      snapshot(ProbeHealth::portRefused));
    ASSERT_EQ(store->events().size(), 1u);
    EXPECT_EQ(store->events()[0].title, "状态变化：端口畅通 · 待密钥 → SSH 服务未开启");
    EXPECT_TRUE(rig.platform->notifications.empty());

    setNotifyOnDrop(true);
    AppStoreTestAccess::logTransition(*store, snapshot(ProbeHealth::connected), snapshot(ProbeHealth::unreachable));
    EXPECT_EQ(rig.platform->notifications.size(), 1u);
}

// 121 appends emit 121 signals but keep 120 entries, dropping event 1. One more append drops event
// 2, so event 3 becomes the oldest.
TEST_F(AppStoreEvents, TheLogKeepsTheNewest120NewestFirst)
{
    int changes = 0;
    QObject::connect(store.get(), &AppStore::eventsChanged, [&] { ++changes; });
    for (int i = 1; i <= 121; ++i) {
        ConnectionEvent event{Uuid::generate(), rig.clock->now(), "host", EventSeverity::info,
                              "event " + std::to_string(i), ""};
        AppStoreTestAccess::appendEvent(*store, event);
    }
    EXPECT_EQ(changes, 121);
    ASSERT_EQ(store->events().size(), 120u);
    EXPECT_EQ(store->events().front().title, "event 121");
    EXPECT_EQ(store->events().back().title, "event 2");
    // The order is the order of the calls, not of the timestamps.
    ConnectionEvent old{Uuid::generate(), Date{}, "host", EventSeverity::info, "stamped long ago", ""};
    AppStoreTestAccess::appendEvent(*store, old);
    EXPECT_EQ(store->events().front().title, "stamped long ago");
    EXPECT_EQ(store->events().back().title, "event 3");
}

// Milliseconds from start until the toast is gone.
qint64 msUntilCleared(AppStore& store, const QElapsedTimer& start)
{
    // Spins for up to 5000 ms. If the toast never clears, the failure is recorded but the elapsed
    // time is still returned.
    EXPECT_TRUE(spinUntil([&] { return !store.toastMessage().has_value(); }, 5000));
    return start.elapsed();
}

// A plain toast clears after 280 ms and an error toast after 420 ms. The 5 ms slack covers timer
// rounding.
TEST_F(AppStoreEvents, AToastClearsAfterItsOwnTime)
{
    for (const bool isError : {false, true}) {
        SCOPED_TRACE(isError ? "error" : "plain");
        QElapsedTimer start;
        start.start();
        store->showToast("已复制", isError);
        EXPECT_EQ(store->toastMessage(), "已复制");
        EXPECT_EQ(store->toastIsError(), isError);
        const qint64 elapsed = msUntilCleared(*store, start);
        const qint64 expected = isError ? 420 : 280;
        EXPECT_GE(elapsed, expected - 5);
        // A busy machine fires the timer late; the unscaled time (seconds) is the fault.
        EXPECT_LT(elapsed, expected + 1500);
        // The style outlives the text until the next toast.
        EXPECT_EQ(store->toastIsError(), isError);
    }
}

// A second toast restarts the timer with its own length, even when the text is the same. If it is
// shown at 200 ms as plain, it clears near 480 ms, not at the first toast's 280 ms.
TEST_F(AppStoreEvents, ANewerToastReplacesTheShownOneAndGetsItsFullTime)
{
    struct Case {
        const char* name;
        std::string first;
        bool firstIsError;
        std::string second;
        bool secondIsError;
    };
    const Case cases[] = {
        {"error then plain", "保存失败: x", true, "已保存", false},
        {"same text twice", "已复制", false, "已复制", false},
        {"plain then error", "已复制", false, "WoL 发送失败", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer start;
        start.start();
        store->showToast(c.first, c.firstIsError);
        // Spinning the loop for 200 ms lets the first toast's timer run part-way before it is
        // replaced.
        spinFor(200);
        const qint64 secondShownAt = start.elapsed();
        store->showToast(c.second, c.secondIsError);
        EXPECT_EQ(store->toastMessage(), c.second);
        EXPECT_EQ(store->toastIsError(), c.secondIsError);
        const qint64 elapsed = msUntilCleared(*store, start);
        const qint64 expected = secondShownAt + (c.secondIsError ? 420 : 280);
        // The first toast's timer never cuts the second one short.
        EXPECT_GE(elapsed, expected - 5);
        EXPECT_LT(elapsed, expected + 1500);
    }
}

} // namespace
} // namespace tw::test
