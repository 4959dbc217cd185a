#pragma once

// Runs a test body in a network namespace of its own: a forked child unshares
// the network (as root), or the user and network namespaces (otherwise, mapped
// to root inside), brings `lo` up and runs the body. Only `lo` exists at first;
// veth test hosts in 10.200.0.0/16 can be added and exist only in there.
// Failures, skips and exceptions inside the body are reported in the calling
// test with their file and line. Where namespaces are refused the test is
// skipped with the reason.
//
//     TEST(WakeOnLAN, ReachesTheTestHost) {
//         NetNamespace::run([](NetNamespace& ns) {
//             const auto host = ns.addVethHost();
//             ...
//         });
//     }
//
// Call run() as the test's last statement. The body runs in a forked copy of
// the test process: what it changes in memory does not come back, and the
// parent's other threads do not exist there.

#include "support/TestCommand.h"

#include <functional>
#include <string>
#include <vector>

namespace tw::test {

class NetNamespace {
public:
    struct Options {
        double timeoutSeconds = 120; // the child is killed after this
    };

    struct VethHost {
        int index = 0;
        std::string localInterface;   // tw<N>a, holds localAddress/24
        std::string hostInterface;    // tw<N>b, the test host's side, holds hostAddress/32
        std::string localAddress;     // 10.200.N.1
        std::string hostAddress;      // 10.200.N.2: bind the test host's servers here
        std::string broadcastAddress; // 10.200.N.255
        std::string prefix;           // "10.200.N.0/24"
        std::string hostMac;          // aa:bb:cc:dd:ee:ff of hostInterface
    };

    static void run(const std::function<void(NetNamespace&)>& body, const Options& options);
    static void run(const std::function<void(NetNamespace&)>& body) { run(body, Options{}); }

    // Whether this machine lets a test make a network namespace; why receives the refusal.
    static bool available(std::string* why = nullptr);

    // Inside the body only. Each throws std::runtime_error with ip's message on failure.
    VethHost addVethHost();
    // An address on a test host's subnet where every packet is swallowed: a
    // TCP connect neither succeeds nor fails until the caller gives up.
    std::string silentAddress();
    // Runs the ip tool with these arguments.
    CommandResult ip(const std::vector<std::string>& arguments) const;
    // True when the namespace came with a user namespace (not running as real root).
    bool inUserNamespace() const { return m_userNamespace; }
    const std::vector<VethHost>& hosts() const { return m_hosts; }

private:
    explicit NetNamespace(bool userNamespace)
        : m_userNamespace(userNamespace)
    {
    }
    void ipOrThrow(const std::vector<std::string>& arguments) const;

    bool m_userNamespace = false;
    std::vector<VethHost> m_hosts;
    int m_silentCount = 0;
};

} // namespace tw::test
