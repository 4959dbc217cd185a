#pragma once

// A single-slot piece of main-thread work of the store (the monitoring loop, a
// toast's clearing, the reload debounce): whoever holds its handle cancels it
// before starting the next. Cancelled or destroyed with its owner, it runs
// nothing more.

#include <QObject>
#include <QPointer>

#include <functional>

namespace tw {

class StoreTask : public QObject {
    Q_OBJECT

public:
    explicit StoreTask(QObject* owner);

    // Runs then after the pause (monotonic clock) unless the task is cancelled first.
    void after(double seconds, std::function<void()> then);

    bool isCancelled() const { return m_cancelled; }
    void cancel();

    // True while the handle names a task that may still run.
    static bool isLive(const QPointer<StoreTask>& task) { return task && !task->isCancelled(); }
    // Cancels the task in the slot, if any; the handle itself stays as it is.
    static void cancel(const QPointer<StoreTask>& task)
    {
        if (task)
            task->cancel();
    }

private:
    bool m_cancelled = false;
};

} // namespace tw
