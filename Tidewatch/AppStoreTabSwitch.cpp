// The reaction to every write of the selected tab.

#include "AppStore.h"

namespace tw {

void AppStore::handleTabSwitch()
{
    StoreTask::cancel(m_metricsAutoRefreshTask);
    m_metricsAutoRefreshTask = nullptr;
}

} // namespace tw
