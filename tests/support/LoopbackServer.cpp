/*
 * Gives tests TCP and UDP helpers limited to loopback and one test address range. They pick free
 * ports, probe whether a port accepts connections and read a server's first line. TcpTestServer
 * handles each connection according to its mode. It runs one background thread that polls a wake
 * pipe, the listening socket and every kept connection, and shares the connection list and
 * received bytes with the test's thread under m_mutex. Other threads steer the loop by writing a
 * byte to the pipe: 'q' ends it, and any byte written while m_closeRequested is set closes every
 * kept connection.
 */
#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace tw::test {

namespace {

// A parsed endpoint ready for socket, connect or bind; length and family say which sockaddr the
// storage holds.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

// Only loopback and the namespace-only 10.200.0.0/16 test range.
bool allowedTestAddress(const std::string& address)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        const uint32_t host = ntohl(v4.s_addr);
        return (host >> 24) == 127 || (host >> 16) == ((10u << 8) | 200u);
    }
    // For IPv6 only the short form ::1 is accepted.
    return address == "::1";
}

bool makeAddress(const std::string& address, int port, SocketAddress& out)
{
    // Host names fail here as well, since inet_pton parses only numeric addresses.
    if (!allowedTestAddress(address))
        return false;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in);
        out.family = AF_INET;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
        out.family = AF_INET6;
        return true;
    }
    return false;
}

void sendAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in
        // the test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Accepted sockets are non-blocking, so a full send buffer gives EAGAIN; it waits up
            // to 100 ms for room and tries again.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            // Any other error ends the send without reporting it.
            return;
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace

// Binds IPv4 UDP on every interface (port 0: the kernel picks) and returns the descriptor, or -1
// with errno from the failed bind kept across close.
int bindUDP(int port)
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(sock);
        errno = error;
        return -1;
    }
    return sock;
}

namespace {

// Binds 127.0.0.1:port (0: any) and closes again: the port bound, or -1.
int bindAndRelease(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int bound = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t length = sizeof addr;
        // Reading the port back makes port 0 report what the kernel chose; a port already taken
        // fails to bind and gives -1.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            bound = ntohs(addr.sin_port);
    }
    ::close(fd);
    return bound;
}

// The lowest port the kernel hands out for port 0 and for the local end of
// an outgoing connection.
int lowestEphemeralPort()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    // The file holds the low and high ends of the range; if it can't be read, 32768 is used.
    return range >> low >> high ? low : 32768;
}

} // namespace

int freeLoopbackPort()
{
    // Picked below the ports the kernel hands out: one handed out there can
    // become the local end of anybody's connection before the test binds it.
    // The tests run side by side, so the pick is random, and never the same
    // twice in one run.
    constexpr int lowest = 10000;
    // These statics are shared by every caller in the process, hence the mutex.
    static std::mutex mutex;
    static std::set<int> handedOut;
    // Mixing in the process id makes test processes started together draw different sequences.
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const int highest = lowestEphemeralPort() - 1;
    std::lock_guard lock(mutex);
    // Random picks need at least a thousand ports below the ephemeral range, e.g. 10000 to 32767
    // when that range starts at 32768.
    if (highest - lowest >= 1000) {
        std::uniform_int_distribution<int> pick(lowest, highest);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = pick(random);
            // A port counts only if this process hasn't handed it out before and it can be bound
            // right now.
            if (!handedOut.count(port) && bindAndRelease(port) == port) {
                handedOut.insert(port);
                return port;
            }
        }
    }
    // After 200 failed picks, or when the range is too narrow, the kernel chooses, which lands in
    // the ephemeral range; -1 if even that bind fails.
    return bindAndRelease(0);
}

ConnectOutcome tryConnect(const std::string& address, int port, std::chrono::milliseconds timeout, std::string* error)
{
    SocketAddress target;
    // Only loopback and the test range are ever probed.
    if (!makeAddress(address, port, target)) {
        if (error)
            *error = "not a test address: " + address;
        return ConnectOutcome::otherError;
    }
    const int fd = ::socket(target.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error)
            *error = std::strerror(errno);
        return ConnectOutcome::otherError;
    }
    // Every path after the socket exists goes through finish, which closes the socket and sets
    // *error to the system message, or to empty when err is 0.
    auto finish = [&](ConnectOutcome outcome, int err) {
        if (error)
            *error = err ? std::strerror(err) : "";
        ::close(fd);
        return outcome;
    };
    // On loopback a non-blocking connect can complete at once; otherwise EINPROGRESS means it is
    // still under way.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target.storage), target.length) == 0)
        return finish(ConnectOutcome::connected, 0);
    if (errno != EINPROGRESS)
        return finish(errno == ECONNREFUSED ? ConnectOutcome::refused : ConnectOutcome::otherError, errno);
    pollfd p{fd, POLLOUT, 0};
    // Writability within the timeout means the connect finished, one way or the other, and
    // SO_ERROR then says which; no event within the time gives timedOut.
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0)
        return finish(ConnectOutcome::timedOut, 0);
    int soError = 0;
    socklen_t length = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
    if (soError == 0)
        return finish(ConnectOutcome::connected, 0);
    // ECONNREFUSED, meaning nothing listens on the port, is reported apart from every other
    // failure.
    return finish(soError == ECONNREFUSED ? ConnectOutcome::refused : ConnectOutcome::otherError, soError);
}

bool canConnect(const std::string& address, int port, std::chrono::milliseconds timeout)
{
    // Refused, timed out and other failures all give false.
    return tryConnect(address, port, timeout) == ConnectOutcome::connected;
}

std::optional<std::string> readGreetingLine(const std::string& address, int port, std::chrono::milliseconds timeout)
{
    SocketAddress target;
    if (!makeAddress(address, port, target))
        return std::nullopt;
    const int fd = ::socket(target.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return std::nullopt;
    // One deadline covers both the connect and the reads, so the whole call lasts about timeout at
    // most.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto remainingMs = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0 because poll treats a negative timeout as waiting forever.
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    std::optional<std::string> line;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target.storage), target.length) == 0 || errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int soError = 0;
        socklen_t length = sizeof soError;
        if (::poll(&p, 1, remainingMs()) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0
            && soError == 0) {
            std::string data;
            // Reads until a newline arrives, 4096 bytes have come, the peer closes or fails, or
            // time runs out.
            while (remainingMs() > 0 && data.find('\n') == std::string::npos && data.size() < 4096) {
                pollfd in{fd, POLLIN, 0};
                if (::poll(&in, 1, remainingMs()) != 1)
                    break;
                char buffer[1024];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                data.append(buffer, static_cast<size_t>(n));
            }
            const auto lf = data.find('\n');
            if (lf != std::string::npos) {
                std::string first = data.substr(0, lf);
                // Example: "hello\r\n" gives "hello". Without a newline before the reads stop, the
                // result is nullopt.
                if (!first.empty() && first.back() == '\r')
                    first.pop_back();
                line = first;
            }
        }
    }
    ::close(fd);
    return line;
}

TcpTestServer::TcpTestServer(const Options& options)
    : m_options(options)
{
    SocketAddress local;
    // On every failure m_error is set and the constructor returns before the thread starts.
    if (!makeAddress(options.address, options.port, local)) {
        m_error = "not a test address: " + options.address;
        return;
    }
    const int fd = ::socket(local.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        m_error = std::string("socket: ") + std::strerror(errno);
        return;
    }
    // SO_REUSEADDR lets a port left in TIME_WAIT by an earlier test be bound again.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local.storage), local.length) != 0 || ::listen(fd, 64) != 0) {
        m_error = std::string("bind/listen ") + options.address + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    // Read back so that options.port 0 reports the port the kernel picked.
    m_port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    // The non-blocking pipe lets other threads wake the poll loop, and the loop can drain it
    // without blocking.
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        ::close(fd);
        return;
    }
    m_listenFd = fd;
    // Started last, once the listening socket and the pipe both exist, since run uses both.
    m_thread = std::thread([this] { run(); });
}

TcpTestServer::~TcpTestServer()
{
    stop();
}

int TcpTestServer::openConnectionCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_connections.size());
}

std::string TcpTestServer::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

void TcpTestServer::closeConnections()
{
    if (!m_thread.joinable())
        return;
    // The flag is set before the byte is written, so the loop sees it when it wakes.
    m_closeRequested = true;
    if (m_wakePipe[1] >= 0) {
        const char byte = 'c';
        [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
    }
    // Wait until the loop has done it, so the caller can rely on it.
    for (int i = 0; i < 100 && m_closeRequested; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TcpTestServer::stop()
{
    if (m_thread.joinable()) {
        const char byte = 'q';
        [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
        // Joining before closing anything means the loop never polls or reads a descriptor closed
        // under it.
        m_thread.join();
    }
    // A second call finds no thread to join and every descriptor already at -1.
    std::lock_guard lock(m_mutex);
    for (int fd : m_connections)
        ::close(fd);
    m_connections.clear();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    for (int& fd : m_wakePipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void TcpTestServer::run()
{
    for (;;) {
        // Rebuilt on each pass because connections come and go: slot 0 is the wake pipe, slot 1
        // the listener, the rest are connections.
        std::vector<pollfd> fds;
        fds.push_back({m_wakePipe[0], POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_connections)
                fds.push_back({fd, POLLIN, 0});
        }
        // Waits with no timeout, so only the pipe, a new connection or connection traffic wakes
        // it.
        if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents) {
            char bytes[16];
            // Drains up to 16 wake bytes at once; a 'q' among them ends the loop.
            const ssize_t n = ::read(m_wakePipe[0], bytes, sizeof bytes);
            bool quit = false;
            for (ssize_t i = 0; i < n; ++i)
                quit = quit || bytes[i] == 'q';
            if (quit)
                return;
            if (m_closeRequested) {
                std::lock_guard lock(m_mutex);
                for (int fd : m_connections)
                    ::close(fd);
                m_connections.clear();
                m_closeRequested = false;
            }
            // The listener and connections are skipped on this pass; poll reports them again on
            // the next.
            continue;
        }
        if (fds[1].revents) {
            const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                // Counts every accepted connection, whatever the mode.
                ++m_accepted;
                switch (m_options.mode) {
                case Mode::closeAtOnce:
                    ::close(client);
                    break;
                // The banner is sent before the connection is closed.
                case Mode::bannerThenClose:
                    sendAll(client, m_options.banner);
                    ::close(client);
                    break;
                case Mode::banner:
                    sendAll(client, m_options.banner);
                    // After its banner, the banner mode keeps the connection open just like
                    // silent.
                    [[fallthrough]];
                case Mode::silent:
                case Mode::echo: {
                    std::lock_guard lock(m_mutex);
                    m_connections.push_back(client);
                    break;
                }
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            char buffer[16384];
            // Bytes from all connections go into one m_received string, in arrival order.
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                {
                    std::lock_guard lock(m_mutex);
                    m_received.append(buffer, static_cast<size_t>(n));
                }
                if (m_options.mode == Mode::echo)
                    sendAll(fds[i].fd, std::string(buffer, static_cast<size_t>(n)));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of stream or a hard error closes the connection and removes it from the
                // list; fds is a snapshot, so the descriptor is still open at this point.
                std::lock_guard lock(m_mutex);
                ::close(fds[i].fd);
                m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), fds[i].fd),
                                    m_connections.end());
            }
        }
    }
}

} // namespace tw::test
