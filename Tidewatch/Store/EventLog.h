#pragma once

// The store's event log (newest first, bounded), the desktop notice when a
// host drops, and the one toast. The store publishes both through its own
// signals; everything that reports goes through here.

#include "Store/AppStoreEnvironment.h"
#include "Store/StoreTask.h"

#include "TidewatchCore/Model/Models.h"

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tw {

class EventLog : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t maxEvents = 120;

    // Both belong to the store and outlive the log; the settings say whether
    // a drop is notified.
    EventLog(const AppStoreEnvironment& environment, const TidewatchSettings& settings);

    // Newest first, at most maxEvents.
    const std::vector<ConnectionEvent>& events() const { return m_events; }
    void setEvents(std::vector<ConnectionEvent> events);
    void appendEvent(ConnectionEvent event);
    void appendEvent(const std::string& hostAlias, EventSeverity severity, std::string title, std::string detail);
    // The first probe of a host and every change of its health; a drop from
    // ready to down is also a desktop notice when the settings want one.
    void logTransitionIfNeeded(const std::optional<HostProbeSnapshot>& previous, const HostProbeSnapshot& current);

    const std::optional<std::string>& toastMessage() const { return m_toastMessage; }
    void setToastMessage(std::optional<std::string> message);
    bool toastIsError() const { return m_toastIsError; }
    void setToastIsError(bool isError);
    // Shows text as the one toast, replacing any other; it clears itself
    // after the toast time (longer for errors) unless replaced.
    void showToast(const std::string& text, bool isError);

signals:
    void eventsChanged();
    // The toast's text or its style.
    void toastChanged();

private:
    Date now() const { return m_environment.clock->now(); }
    const AppStoreTimings& timings() const { return m_environment.timings; }
    void setToast(std::optional<std::string> message, bool isError);
    void maybeNotifyDrop(const HostProbeSnapshot& previous, const HostProbeSnapshot& current);

    const AppStoreEnvironment& m_environment;
    const TidewatchSettings& m_settings;
    std::vector<ConnectionEvent> m_events;
    std::optional<std::string> m_toastMessage;
    bool m_toastIsError = false;
    QPointer<StoreTask> m_toastClearTask;
};

} // namespace tw
