#pragma once

// The core's Executor on the Qt event loop of the thread that creates it (the
// main thread): posted tasks and timers run there, between other events.

#include "TidewatchCore/Process/Executor.h"

#include <map>
#include <memory>

class QObject;
class QTimer;

namespace tw {

class ReplyChannel;

class QtExecutor final : public Executor {
public:
    QtExecutor();
    // Drops every task not yet run; posts that arrive later are dropped too.
    ~QtExecutor() override;

    QtExecutor(const QtExecutor&) = delete;
    QtExecutor& operator=(const QtExecutor&) = delete;

    void post(Task task) override;
    TimerId postAfter(double delaySeconds, Task task) override;
    void cancel(TimerId id) override;

private:
    std::unique_ptr<QObject> m_context;
    std::shared_ptr<ReplyChannel> m_channel;
    std::map<TimerId, QTimer*> m_timers;
    TimerId m_nextTimer = 1;
};

} // namespace tw
