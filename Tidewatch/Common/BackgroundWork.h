#pragma once

// Blocking core work runs on a thread of its own and hands its result back to
// the main thread exactly once, and only while the receiver still exists.
// The pool is not sized to the cores: a job waits on the network or a child,
// not the CPU, so an untimed child (such as `tailscale up`) holds one thread
// and never anybody else or the quit. It is bounded all the same: work that
// grows with the host list batches itself (a whole probe cycle is one job),
// and a flood of jobs queues instead of costing a thread each.

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tw {

// A way back to one receiver on the main thread. Workers post through it;
// closing it (the receiver's destructor does) drops every later post, and Qt
// drops the posts still queued once the receiver is gone.
class ReplyChannel {
public:
    explicit ReplyChannel(QObject* receiver) : m_receiver(receiver) {}

    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;

    // Called on the main thread before the receiver dies.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_receiver = nullptr;
    }

    bool isOpen() const
    {
        std::lock_guard lock(m_mutex);
        return m_receiver != nullptr;
    }

    // Queues fn to run on the receiver's thread; safe from any thread.
    template <typename Fn>
    void post(Fn&& fn)
    {
        // The lock keeps the receiver from being destroyed while the event is queued.
        std::lock_guard lock(m_mutex);
        if (m_receiver)
            QMetaObject::invokeMethod(m_receiver, std::forward<Fn>(fn), Qt::QueuedConnection);
    }

private:
    mutable std::mutex m_mutex;
    QObject* m_receiver;
};

// At most this many jobs run at once; later ones wait for a free thread.
inline constexpr int maxBackgroundThreads = 24;

// Runs job on a thread of its own, at once while fewer than
// maxBackgroundThreads run, else in its turn. Threads are kept for a minute
// after their job and reused, so a probe cycle every few seconds does not pay
// for 200 new threads each time; nothing waits for them at quit.
void startOnBackgroundThread(std::function<void()> job);

// Runs work(hand) off the main thread; every value work passes to hand
// reaches each(value) on the receiver's thread, in the order handed, while
// work goes on. work and each must capture copies only.
template <typename Value, typename Work, typename Each>
void runInBackgroundStreaming(std::shared_ptr<ReplyChannel> channel, Work work, Each each)
{
    struct Job {
        std::shared_ptr<ReplyChannel> channel;
        Work work;
        Each each;
    };
    auto job = std::make_shared<Job>(Job{std::move(channel), std::move(work), std::move(each)});
    startOnBackgroundThread([job] {
        job->work([&job](Value value) {
            auto shared = std::make_shared<Value>(std::move(value));
            job->channel->post([job, shared] { job->each(std::move(*shared)); });
        });
    });
}

// Runs work() off the main thread and then done(result) on the receiver's
// thread. work and done must capture copies only: work runs while the main
// thread goes on.
template <typename Work, typename Done>
void runInBackground(std::shared_ptr<ReplyChannel> channel, Work work, Done done)
{
    using Result = decltype(work());
    runInBackgroundStreaming<Result>(
        std::move(channel), [work = std::move(work)](const auto& hand) mutable { hand(work()); }, std::move(done));
}

} // namespace tw
