#pragma once

// Small TCP peers for tests: a free port, a listener that stays silent, sends a
// banner or echoes, and a connect check. Addresses are limited to loopback and
// the 10.200.0.0/16 test hosts that exist only inside a test's own network
// namespace.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

// A port that was free on 127.0.0.1 a moment ago (bound, then closed), outside
// the range the kernel hands out to port 0 and to outgoing connections.
int freeLoopbackPort();

// A UDP socket bound to 0.0.0.0:port (a Wake-on-LAN listener inside a test
// namespace), or -1 with errno set.
int bindUDP(int port);

// True when a TCP connect to address:port completes within timeout. The
// default is a guard for a connect that should work on a busy machine; a test
// that expects none passes a short time of its own.
bool canConnect(const std::string& address, int port,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

enum class ConnectOutcome { connected, refused, timedOut, otherError };
// What a non-blocking connect does within timeout; error receives errno's text.
ConnectOutcome tryConnect(const std::string& address, int port, std::chrono::milliseconds timeout,
                          std::string* error = nullptr);

// Connects, reads until the first LF (or timeout) and closes: a server's greeting
// line without the line end, or none when nothing complete arrived. The
// default guards a greeting that should come; pass a short time to expect none.
std::optional<std::string> readGreetingLine(const std::string& address, int port,
                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

class TcpTestServer {
public:
    enum class Mode {
        silent,          // accept, read, never write, keep the connection open
        banner,          // write the banner at once, then read and keep the connection open
        bannerThenClose, // write the banner, then close
        echo,            // write back everything received
        closeAtOnce,     // accept and close straight away
    };
    struct Options {
        Mode mode = Mode::silent;
        std::string banner;
        std::string address = "127.0.0.1";
        int port = 0; // 0 picks a free one
    };

    explicit TcpTestServer(const Options& options);
    ~TcpTestServer();
    TcpTestServer(const TcpTestServer&) = delete;
    TcpTestServer& operator=(const TcpTestServer&) = delete;

    static Options silent() { return {}; }
    static Options withBanner(const std::string& banner, Mode mode = Mode::banner) { return {mode, banner, "127.0.0.1", 0}; }
    static Options echo() { return {Mode::echo, {}, "127.0.0.1", 0}; }

    // False when the listener could not be set up (error() tells why).
    bool listening() const { return m_listenFd >= 0; }
    const std::string& error() const { return m_error; }
    const std::string& address() const { return m_options.address; }
    int port() const { return m_port; }
    int acceptedCount() const { return m_accepted.load(); }
    int openConnectionCount() const;
    // Every byte received on every connection, in arrival order per read.
    std::string received() const;
    // Closes every accepted connection; the listener stays.
    void closeConnections();
    // Closes the listener and every connection; idempotent.
    void stop();

private:
    void run();

    Options m_options;
    std::string m_error;
    int m_port = 0;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_closeRequested{false};
    mutable std::mutex m_mutex;
    std::vector<int> m_connections;
    std::string m_received;
    std::thread m_thread;
};

} // namespace tw::test
