#include "TidewatchCore/Probe/TCPProbeBatch.h"

#include "TidewatchCore/Model/TextUtil.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tw::TCPProbeBatch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto bannerWait = std::chrono::milliseconds(900);

double millisecondsBetween(Clock::time_point start, Clock::time_point end)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1'000'000.0;
}

// Below 200 ms a probe says nothing useful; NaN and negative values land here too.
int connectTimeoutMilliseconds(double timeoutSeconds)
{
    const double ms = timeoutSeconds * 1000.0;
    if (!(ms >= 200.0))
        return 200;
    if (ms >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(ms);
}

addrinfo probeHints(int flags)
{
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

// getaddrinfo as the probe defines it: any name, flags 0.
int resolveName(const std::string& host, const std::string& service, addrinfo** list)
{
    const addrinfo hints = probeHints(0);
    return ::getaddrinfo(host.c_str(), service.c_str(), &hints, list);
}

// The same answer for a numeric address without any look-up; EAI_NONAME for names.
int resolveNumeric(const std::string& host, const std::string& service, addrinfo** list)
{
    const addrinfo hints = probeHints(AI_NUMERICHOST);
    return ::getaddrinfo(host.c_str(), service.c_str(), &hints, list);
}

class AddressList {
public:
    AddressList() = default;
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    ~AddressList() { reset(nullptr); }

    void reset(addrinfo* head)
    {
        if (m_head)
            ::freeaddrinfo(m_head);
        m_head = head;
    }
    addrinfo* head() const { return m_head; }

private:
    addrinfo* m_head = nullptr;
};

// The server's first text: one receive of at most 255 bytes, as valid UTF-8, trimmed.
std::optional<std::string> receiveBanner(int sock)
{
    char buffer[256] = {};
    ssize_t received;
    do {
        received = ::recv(sock, buffer, 255, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0)
        return std::nullopt;
    const std::string decoded = text::sanitizeUTF8(std::string_view(buffer, static_cast<std::size_t>(received)));
    const std::string_view trimmed = text::trim(decoded);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Resolves names on a few threads of its own; the loop learns of each answer
// through a pipe it polls. The threads end once the queue is empty.
class Resolver {
public:
    struct Answer {
        std::size_t index;
        int status;
        addrinfo* list;
    };

    Resolver() = default;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    ~Resolver()
    {
        for (std::thread& thread : m_threads)
            thread.join();
        for (const Answer& answer : m_answers)
            if (answer.list)
                ::freeaddrinfo(answer.list);
        for (const int fd : m_wake)
            if (fd >= 0)
                ::close(fd);
    }

    void add(std::size_t index, std::string host, std::string service)
    {
        m_jobs.push_back({index, std::move(host), std::move(service)});
    }
    bool empty() const { return m_jobs.empty(); }

    // Starts up to maxThreads threads on the queued names. False when not even
    // one could be started; the caller then resolves them itself.
    bool start(std::size_t maxThreads)
    {
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_wake[0] = m_wake[1] = -1;
            return false;
        }
        const std::size_t count = std::min(std::max<std::size_t>(maxThreads, 1), m_jobs.size());
        for (std::size_t i = 0; i < count; ++i) {
            try {
                m_threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        return !m_threads.empty();
    }

    int wakeDescriptor() const { return m_wake[0]; }

    // The answers that came in since the last call; their lists pass to the caller.
    std::vector<Answer> takeAnswers()
    {
        char drain[64];
        while (::read(m_wake[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard lock(m_mutex);
        return std::exchange(m_answers, {});
    }

    // Everything queued, resolved on the calling thread.
    std::vector<Answer> resolveHere()
    {
        std::vector<Answer> answers;
        for (const Job& job : m_jobs) {
            addrinfo* list = nullptr;
            const int status = resolveName(job.host, job.service, &list);
            answers.push_back({job.index, status, list});
        }
        m_jobs.clear();
        return answers;
    }

private:
    struct Job {
        std::size_t index;
        std::string host;
        std::string service;
    };

    void work()
    {
        for (;;) {
            std::size_t taken;
            {
                std::lock_guard lock(m_mutex);
                if (m_nextJob == m_jobs.size())
                    return;
                taken = m_nextJob++;
            }
            // m_jobs is not changed once the threads run.
            const Job& job = m_jobs[taken];
            addrinfo* list = nullptr;
            const int status = resolveName(job.host, job.service, &list);
            {
                std::lock_guard lock(m_mutex);
                m_answers.push_back({job.index, status, list});
            }
            // A full pipe already holds a wake-up; nothing is lost.
            const char byte = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
        }
    }

    std::vector<Job> m_jobs;
    std::size_t m_nextJob = 0;
    std::vector<Answer> m_answers;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    int m_wake[2] = {-1, -1};
};

class Batch {
public:
    Batch(const std::vector<TCPProbeTarget>& targets, const ResultHandler& onResult)
        : m_onResult(onResult), m_probes(targets.size()), m_remaining(targets.size())
    {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            Probe& probe = m_probes[i];
            probe.index = i;
            probe.target = &targets[i];
            probe.service = std::to_string(targets[i].port);
            probe.timeoutMs = connectTimeoutMilliseconds(targets[i].timeoutSeconds);
        }
    }

    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Only a handler that throws leaves probes unfinished.
    ~Batch()
    {
        for (Probe& probe : m_probes)
            if (probe.fd >= 0)
                ::close(probe.fd);
    }

    void run(const Options& options)
    {
        m_maxOpenSockets = std::max<std::size_t>(options.maxOpenSockets, 1);
        for (Probe& probe : m_probes)
            begin(probe);
        if (!m_resolver.empty()) {
            // One target has nothing to wait for but its own name.
            if (m_probes.size() == 1 || !m_resolver.start(options.maxResolverThreads))
                takeAnswers(m_resolver.resolveHere());
        }

        std::vector<pollfd> polled;
        std::vector<Probe*> owners;
        std::vector<Probe*> expiredNow;
        while (m_remaining > 0) {
            resumeWaitingForDescriptors();
            if (m_remaining == 0)
                break;

            polled.clear();
            owners.clear();
            std::optional<Clock::time_point> earliest;
            for (Probe& probe : m_probes) {
                if (probe.phase != Phase::connecting && probe.phase != Phase::greeting)
                    continue;
                const short events = probe.phase == Phase::connecting ? POLLOUT : POLLIN;
                polled.push_back({probe.fd, events, 0});
                owners.push_back(&probe);
                if (!earliest || probe.deadline < *earliest)
                    earliest = probe.deadline;
            }
            const bool resolving = m_resolver.wakeDescriptor() >= 0 && m_resolving > 0;
            if (resolving) {
                polled.push_back({m_resolver.wakeDescriptor(), POLLIN, 0});
                owners.push_back(nullptr);
            }
            if (polled.empty())
                break; // every unfinished probe waits on a socket or a name, so never

            const int result = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeoutUntil(earliest));
            const int pollError = errno;
            const auto now = Clock::now();

            if (result < 0 && pollError != EINTR) {
                // The wait itself failed: every probe it served takes it as its own failed wait.
                bool servedProbes = false;
                for (Probe* probe : owners) {
                    if (probe) {
                        waitFailed(*probe, pollError);
                        servedProbes = true;
                    }
                }
                if (!servedProbes) {
                    // Only names are outstanding: look for their answers without the wait.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    takeAnswers(m_resolver.takeAnswers());
                }
                continue;
            }
            if (result > 0) {
                for (std::size_t i = 0; i < polled.size(); ++i) {
                    if (polled[i].revents == 0)
                        continue;
                    if (owners[i])
                        ready(*owners[i], now);
                    else
                        takeAnswers(m_resolver.takeAnswers());
                }
            }
            // An interrupted wait goes on for the time that is left, like a wait
            // that ran out. Deadlines that passed together end in deadline order.
            expiredNow.clear();
            for (std::size_t i = 0; i < polled.size(); ++i) {
                Probe* probe = owners[i];
                if (probe && polled[i].revents == 0 && probe->deadline <= now)
                    expiredNow.push_back(probe);
            }
            std::stable_sort(expiredNow.begin(), expiredNow.end(),
                             [](const Probe* a, const Probe* b) { return a->deadline < b->deadline; });
            for (Probe* probe : expiredNow)
                expired(*probe);
        }
        // Every target gets its one result, whatever happened above: callers count on it.
        for (Probe& probe : m_probes)
            if (probe.phase != Phase::done)
                finish(probe, TCPProbeResult::unreachable(probe.reason));
    }

private:
    enum class Phase { resolving, waitingForDescriptor, connecting, greeting, done };

    struct Probe {
        std::size_t index = 0;
        const TCPProbeTarget* target = nullptr;
        std::string service;
        int timeoutMs = 200;
        Phase phase = Phase::resolving;
        AddressList addresses;
        const addrinfo* next = nullptr; // the address to try next
        std::string reason = "连接超时";
        int fd = -1;
        Clock::time_point t0;
        Clock::time_point deadline;
        double rttMs = 0;
    };

    static int timeoutUntil(const std::optional<Clock::time_point>& deadline)
    {
        if (!deadline)
            return -1;
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        // Rounded up, so the wait never ends just short of the deadline and spins.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    void begin(Probe& probe)
    {
        addrinfo* list = nullptr;
        if (resolveNumeric(probe.target->host, probe.service, &list) == 0) {
            resolved(probe, 0, list);
            return;
        }
        ++m_resolving;
        m_resolver.add(probe.index, probe.target->host, probe.service);
    }

    void takeAnswers(std::vector<Resolver::Answer> answers)
    {
        for (const Resolver::Answer& answer : answers) {
            --m_resolving;
            resolved(m_probes[answer.index], answer.status, answer.list);
        }
    }

    void resolved(Probe& probe, int status, addrinfo* list)
    {
        probe.addresses.reset(list);
        if (status != 0 || list == nullptr) {
            finish(probe, TCPProbeResult::unreachable(std::string("DNS/地址解析失败: ") + ::gai_strerror(status)));
            return;
        }
        probe.next = list;
        if (!tryAddresses(probe))
            m_waitingForDescriptor.push_back(&probe);
    }

    // Connects to the next addresses in resolver order until one is in
    // progress or the probe ends. False when the probe has to wait for a descriptor.
    bool tryAddresses(Probe& probe)
    {
        for (; probe.next; probe.next = probe.next->ai_next) {
            const addrinfo* address = probe.next;
            if (m_openSockets >= m_maxOpenSockets) {
                probe.phase = Phase::waitingForDescriptor;
                return false;
            }
            // Non-blocking from the start: two calls fewer per probe, which a watch repeating every second feels.
            const int sock =
                ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
            if (sock < 0) {
                // Out of descriptors only because this batch holds them: wait for one of ours.
                if ((errno == EMFILE || errno == ENFILE) && m_openSockets > 0) {
                    probe.phase = Phase::waitingForDescriptor;
                    return false;
                }
                continue;
            }
            probe.fd = sock;
            ++m_openSockets;

            probe.t0 = Clock::now();
            if (::connect(sock, address->ai_addr, address->ai_addrlen) == 0) {
                startGreeting(probe, millisecondsBetween(probe.t0, Clock::now()));
                probe.next = address->ai_next;
                return true;
            }
            const int connectError = errno;
            if (connectError == EINPROGRESS || connectError == EINTR) {
                // A connect interrupted by a signal carries on in the background, like EINPROGRESS.
                probe.phase = Phase::connecting;
                probe.deadline = Clock::now() + std::chrono::milliseconds(probe.timeoutMs);
                probe.next = address->ai_next;
                return true;
            }
            if (connectError == ECONNREFUSED) {
                finish(probe, TCPProbeResult::refused(millisecondsBetween(probe.t0, Clock::now())));
                return true;
            }
            probe.reason = std::strerror(connectError);
            closeSocket(probe);
        }
        finish(probe, TCPProbeResult::unreachable(probe.reason));
        return true;
    }

    void startGreeting(Probe& probe, double rttMs)
    {
        probe.rttMs = rttMs;
        probe.phase = Phase::greeting;
        probe.deadline = Clock::now() + bannerWait;
    }

    // The socket of a connecting or greeting probe has something to say.
    void ready(Probe& probe, Clock::time_point polledAt)
    {
        if (probe.phase == Phase::greeting) {
            std::optional<std::string> banner = receiveBanner(probe.fd);
            finish(probe, TCPProbeResult::open(probe.rttMs, std::move(banner)));
            return;
        }
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(probe.fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
            pending = errno;
        if (pending == ECONNREFUSED) {
            finish(probe, TCPProbeResult::refused(millisecondsBetween(probe.t0, polledAt)));
            return;
        }
        if (pending == 0) {
            startGreeting(probe, millisecondsBetween(probe.t0, polledAt));
            return;
        }
        probe.reason = std::strerror(pending);
        nextAddress(probe);
    }

    void expired(Probe& probe)
    {
        if (probe.phase == Phase::greeting) {
            finish(probe, TCPProbeResult::open(probe.rttMs, std::nullopt));
            return;
        }
        probe.reason = "TCP " + std::to_string(probe.target->port) + " 端口超时 ("
                       + std::to_string(probe.timeoutMs / 1000) + "s)";
        nextAddress(probe);
    }

    void waitFailed(Probe& probe, int error)
    {
        if (probe.phase == Phase::greeting) {
            finish(probe, TCPProbeResult::open(probe.rttMs, std::nullopt));
            return;
        }
        probe.reason = std::strerror(error);
        nextAddress(probe);
    }

    void nextAddress(Probe& probe)
    {
        closeSocket(probe);
        if (!tryAddresses(probe))
            m_waitingForDescriptor.push_back(&probe);
    }

    void resumeWaitingForDescriptors()
    {
        while (!m_waitingForDescriptor.empty()) {
            Probe* probe = m_waitingForDescriptor.front();
            m_waitingForDescriptor.pop_front();
            if (!tryAddresses(*probe)) {
                // Still none free: it keeps its place at the head of the queue.
                m_waitingForDescriptor.push_front(probe);
                return;
            }
        }
    }

    void closeSocket(Probe& probe)
    {
        if (probe.fd < 0)
            return;
        ::close(probe.fd);
        probe.fd = -1;
        --m_openSockets;
    }

    void finish(Probe& probe, TCPProbeResult result)
    {
        closeSocket(probe);
        probe.addresses.reset(nullptr);
        probe.next = nullptr;
        probe.phase = Phase::done;
        --m_remaining;
        m_onResult(probe.index, std::move(result));
    }

    const ResultHandler& m_onResult;
    std::vector<Probe> m_probes;
    std::size_t m_remaining;
    std::size_t m_openSockets = 0;
    std::size_t m_maxOpenSockets = 1;
    std::size_t m_resolving = 0;
    std::deque<Probe*> m_waitingForDescriptor;
    Resolver m_resolver;
};

} // namespace

void run(const std::vector<TCPProbeTarget>& targets, const ResultHandler& onResult, const Options& options)
{
    if (targets.empty())
        return;
    Batch batch(targets, onResult);
    batch.run(options);
}

} // namespace tw::TCPProbeBatch
