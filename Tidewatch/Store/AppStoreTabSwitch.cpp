// The reaction to every write of the selected tab: the remote-control tab
// keeps the selected host's metrics fresh while it is shown.

#include "Store/AppStore.h"

namespace tw {

void AppStore::handleTabSwitch()
{
    StoreTask::cancel(m_metricsAutoRefreshTask);
    m_metricsAutoRefreshTask = nullptr;
    if (m_selectedTab != WorkspaceTab::control)
        return;

    auto* task = new StoreTask(this);
    m_metricsAutoRefreshTask = task;
    const QPointer<StoreTask> handle(task);
    // The first pass runs at once (from the event loop), then every interval.
    task->after(0, [this, handle] { metricsAutoRefreshPass(handle); });
}

void AppStore::metricsAutoRefreshPass(QPointer<StoreTask> task)
{
    if (!StoreTask::isLive(task))
        return;
    const auto host = selectedHost();
    if (!host) {
        // Without hosts the loop ends until the tab is written again.
        task->cancel();
        return;
    }
    const auto probe = m_probesByHostID.find(host->id);
    if (probe != m_probesByHostID.end() && probe->second.health == ProbeHealth::connected) {
        const auto metrics = m_metricsByHostID.find(host->id);
        const Date fetchedAt = metrics == m_metricsByHostID.end() ? distantPast() : metrics->second.fetchedAt;
        // Measured from the end of the last fetch, failed ones included.
        if (secondsBetween(fetchedAt, now()) > timings().metricsMaximumAge && !m_isFetchingMetrics)
            refreshSystemMetrics(*host, true);
    }
    task->after(timings().metricsAutoRefreshInterval, [this, task] { metricsAutoRefreshPass(task); });
}

} // namespace tw
