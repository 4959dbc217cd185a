// The event log, the drop notification and the toast.

#include "Store/EventLog.h"

namespace tw {

namespace {

// Connected is success, and refused or unreachable is error. Auth pending, probing and unknown
// fall out of the switch to warning, as does any value not listed.
EventSeverity severityFor(ProbeHealth health)
{
    switch (health) {
    case ProbeHealth::connected:
        return EventSeverity::success;
    case ProbeHealth::portRefused:
    case ProbeHealth::unreachable:
        return EventSeverity::error;
    case ProbeHealth::tcpReadyAuthPending:
    case ProbeHealth::probing:
    case ProbeHealth::unknown:
        break;
    }
    return EventSeverity::warning;
}

std::string detailFor(const HostProbeSnapshot& snapshot)
{
    // The error hint wins when present. Otherwise the auth message is used, which may be empty.
    return snapshot.errorHint ? *snapshot.errorHint : snapshot.authMessage;
}

bool isReady(ProbeHealth health)
{
    // Auth pending counts as ready, so a fall from TCP-ready to down is also a drop.
    return health == ProbeHealth::connected || health == ProbeHealth::tcpReadyAuthPending;
}

bool isDown(ProbeHealth health)
{
    return health == ProbeHealth::portRefused || health == ProbeHealth::unreachable;
}

} // namespace

EventLog::EventLog(const AppStoreEnvironment& environment, const TidewatchSettings& settings)
    : m_environment(environment), m_settings(settings)
{
}

void EventLog::setEvents(std::vector<ConnectionEvent> events)
{
    // A list equal to the current one emits nothing.
    if (m_events == events)
        return;
    m_events = std::move(events);
    emit eventsChanged();
}

void EventLog::appendEvent(ConnectionEvent event)
{
    // The newest goes to the front. At 121 entries the oldest, at the back, is cut off to leave
    // 120.
    m_events.insert(m_events.begin(), std::move(event));
    if (m_events.size() > maxEvents)
        m_events.resize(maxEvents);
    emit eventsChanged();
}

void EventLog::appendEvent(const std::string& hostAlias, EventSeverity severity, std::string title,
                           std::string detail)
{
    // Each event gets a fresh id and the clock's time now.
    appendEvent(ConnectionEvent{Uuid::generate(), now(), hostAlias, severity, std::move(title), std::move(detail)});
}

void EventLog::logTransitionIfNeeded(const std::optional<HostProbeSnapshot>& previous,
                                     const HostProbeSnapshot& current)
{
    const std::string currentTitle(displayTitle(current.health));
    // A host's first snapshot is logged as an initial probe. With nothing before it, no drop
    // notice can follow.
    if (!previous) {
        appendEvent(current.alias, severityFor(current.health), "初始探测：" + currentTitle, detailFor(current));
        return;
    }
    // Only a change of health is logged. A changed detail with the same health adds nothing.
    if (previous->health == current.health)
        return;
    appendEvent(current.alias, severityFor(current.health),
                "状态变化：" + std::string(displayTitle(previous->health)) + " → " + currentTitle,
                detailFor(current));
    maybeNotifyDrop(*previous, current);
}

void EventLog::maybeNotifyDrop(const HostProbeSnapshot& previous, const HostProbeSnapshot& current)
{
    // Each check returns early: the setting is off, the host was not ready before or is not down
    // now, or there is no platform to post to.
    if (!m_settings.notifyOnDrop)
        return;
    if (!isReady(previous.health) || !isDown(current.health))
        return;
    if (!m_environment.platform)
        return;
    DesktopNotification notification;
    notification.title = QString::fromStdString("Tidewatch：" + current.alias + " 链路中断");
    notification.body = QString::fromStdString(std::string(displayTitle(previous.health)) + " → "
                                               + std::string(displayTitle(current.health)) + "\n"
                                               + detailFor(current));
    // A fresh uuid each time, so no two drop notices share an identifier.
    notification.identifier = QString::fromStdString("tidewatch-drop-" + Uuid::generate().toString());
    notification.playDefaultSound = true;
    m_environment.platform->postNotification(notification);
}

void EventLog::setToastMessage(std::optional<std::string> message)
{
    // Each setter emits on its own, so changing both through them signals twice; setToast avoids
    // that.
    if (m_toastMessage == message)
        return;
    m_toastMessage = std::move(message);
    emit toastChanged();
}

void EventLog::setToastIsError(bool isError)
{
    if (m_toastIsError == isError)
        return;
    m_toastIsError = isError;
    emit toastChanged();
}

void EventLog::setToast(std::optional<std::string> message, bool isError)
{
    // Both fields first, then one signal: a listener always sees the pair.
    const bool changed = m_toastMessage != message || m_toastIsError != isError;
    m_toastMessage = std::move(message);
    m_toastIsError = isError;
    if (changed)
        emit toastChanged();
}

void EventLog::showToast(const std::string& text, bool isError)
{
    setToast(text, isError);
    // The previous timer is cancelled, so it can no longer clear this toast early.
    StoreTask::cancel(m_toastClearTask);
    auto* task = new StoreTask(this);
    m_toastClearTask = task;
    // Errors stay for errorToastDuration, everything else for toastDuration. The task captures
    // text to compare against later.
    task->after(isError ? timings().errorToastDuration : timings().toastDuration, [this, task, text] {
        // An older timer never clears a newer toast of the same text: the newer
        // toast cancelled this task before it could run.
        if (m_toastMessage == text)
            setToast(std::nullopt, m_toastIsError);
        // The task deletes itself after running. A cancelled task never reaches this.
        task->deleteLater();
    });
}

} // namespace tw
