#pragma once

// Interrupts one thread with SIGUSR1 (no SA_RESTART) every 20 ms while alive,
// so every blocking call in it keeps returning EINTR.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tw::test {

class SignalStorm {
public:
    explicit SignalStorm(pthread_t target)
    {
        struct sigaction action{};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &m_previous);
        m_thread = std::thread([this, target] {
            while (!m_stop.load()) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~SignalStorm()
    {
        m_stop.store(true);
        m_thread.join();
        ::sigaction(SIGUSR1, &m_previous, nullptr);
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    struct sigaction m_previous{};
};

} // namespace tw::test
