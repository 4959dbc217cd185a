#pragma once

// Runs a test body in a network namespace of its own. The test binary is
// started again under `unshare -n` (as root) or `unshare -rn` (otherwise,
// mapped to root inside) with a filter for the current test; in that copy the
// same run() call brings `lo` up and runs the body, and every other run() call
// returns at once. Only `lo` exists at first; veth test hosts in 10.200.0.0/16
// can be added and exist only in there. Failures, skips and exceptions inside
// the body are reported in the calling test with their file and line; where
// namespaces are refused the test is skipped with the reason.
//
//     TEST(WakeOnLAN, ReachesTheTestHost) {
//         NetNamespace::run([](NetNamespace& ns) {
//             const auto host = ns.addVethHost();
//             ...
//         });
//     }
//
// A fresh process rather than a fork, so threads, locks and thread pools of
// the test process can't leak into or deadlock the body. The price: the test
// runs again from its start inside the namespace up to the run() call, so
// keep set-up inside the body; use inChild() for the rare set-up that must
// happen outside only. Nothing the body changes comes back to the caller.

#include "support/TestCommand.h"

#include <functional>
#include <string>
#include <vector>

namespace tw::test {

class NetNamespace {
public:
    struct Options {
        double timeoutSeconds = 120; // the copy is killed after this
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
    // True in the copy of the test process that runs inside a namespace.
    static bool inChild();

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
