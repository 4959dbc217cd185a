#include "support/NetNamespace.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace tw::test {

namespace {

using Clock = std::chrono::steady_clock;

bool writeSmallFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Moves the calling (single-threaded) process into a new network namespace.
bool enterNetworkNamespace(std::string& why, bool& userNamespace)
{
    userNamespace = false;
    std::string rootError;
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) == 0)
            return true;
        rootError = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + "; ";
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = rootError + "unshare(CLONE_NEWUSER|CLONE_NEWNET): " + std::strerror(errno);
        return false;
    }
    // Root inside, so ip and the socket calls may configure the namespace.
    if (!writeSmallFile("/proc/self/setgroups", "deny")
        || !writeSmallFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
        || !writeSmallFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        why = std::string("mapping the user namespace failed: ") + std::strerror(errno);
        return false;
    }
    userNamespace = true;
    return true;
}

bool bringLoopbackUp(std::string& why)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok)
        why = std::string("bringing lo up: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

std::string macAddress(const std::string& interface)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    ifreq request{};
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    std::string mac;
    if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                      bytes[4], bytes[5]);
        mac = text;
    }
    ::close(fd);
    return mac;
}

// Child to parent: one record per test-part result.
//   <type> <line> <file length> <message length>\n<file><message>
void writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

std::string encodeResult(testing::TestPartResult::Type type, const char* file, int line, const std::string& message)
{
    const std::string fileName = file ? file : "";
    std::ostringstream out;
    out << static_cast<int>(type) << ' ' << line << ' ' << fileName.size() << ' ' << message.size() << '\n'
        << fileName << message;
    return out.str();
}

struct ChildResult {
    testing::TestPartResult::Type type;
    std::string file;
    int line;
    std::string message;
};

std::vector<ChildResult> decodeResults(const std::string& data)
{
    std::vector<ChildResult> results;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t lf = data.find('\n', pos);
        if (lf == std::string::npos)
            break;
        std::istringstream header(data.substr(pos, lf - pos));
        int type = 0, line = 0;
        size_t fileLength = 0, messageLength = 0;
        header >> type >> line >> fileLength >> messageLength;
        if (!header || lf + 1 + fileLength + messageLength > data.size())
            break;
        results.push_back({static_cast<testing::TestPartResult::Type>(type), data.substr(lf + 1, fileLength), line,
                           data.substr(lf + 1 + fileLength, messageLength)});
        pos = lf + 1 + fileLength + messageLength;
    }
    return results;
}

[[noreturn]] void runChild(int resultFd, const std::function<void(NetNamespace&)>& body,
                           const std::function<NetNamespace(bool)>& make)
{
    ::setpgid(0, 0);
    std::string why;
    bool userNamespace = false;
    if (!enterNetworkNamespace(why, userNamespace)) {
        writeAll(resultFd, encodeResult(testing::TestPartResult::kSkip, nullptr, 0,
                                        "network namespaces are refused here (" + why + ")"));
        std::fflush(nullptr);
        ::_exit(0);
    }
    if (!bringLoopbackUp(why)) {
        writeAll(resultFd, encodeResult(testing::TestPartResult::kFatalFailure, nullptr, 0,
                                        "in the network namespace: " + why));
        std::fflush(nullptr);
        ::_exit(0);
    }
    testing::TestPartResultArray results;
    {
        // Both: threads the body starts report globally, and a reporter the
        // parent had installed for its own thread (EXPECT_FATAL_FAILURE) would
        // otherwise take this thread's results.
        testing::ScopedFakeTestPartResultReporter allThreads(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        testing::ScopedFakeTestPartResultReporter thisThread(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        try {
            NetNamespace ns = make(userNamespace);
            body(ns);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "exception inside the network namespace: " << error.what();
        } catch (...) {
            ADD_FAILURE() << "unknown exception inside the network namespace";
        }
    }
    std::string encoded;
    for (int i = 0; i < results.size(); ++i) {
        const auto& part = results.GetTestPartResult(i);
        encoded += encodeResult(part.type(), part.file_name(), part.line_number(), part.message());
    }
    writeAll(resultFd, encoded);
    std::fflush(nullptr);
    ::_exit(0);
}

struct ChildRun {
    bool started = false;
    std::string startError;
    bool timedOut = false;
    int status = 0;
    std::string output;
};

ChildRun forkAndCollect(const std::function<void(int)>& child, double timeoutSeconds)
{
    ChildRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.startError = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    // Anything still buffered would otherwise be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.startError = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1]);
        ::_exit(0);
    }
    run.started = true;
    ::close(fds[1]);
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
    bool exited = false;
    for (;;) {
        if (!exited && ::waitpid(pid, &run.status, WNOHANG) == pid)
            exited = true;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, exited ? 0 : 50);
        if (ready > 0) {
            char buffer[16384];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                run.output.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 && exited)
                break;
            if (n == 0) {
                // The child closed its end; only its exit is left to wait for.
                while (!exited && Clock::now() < deadline) {
                    if (::waitpid(pid, &run.status, WNOHANG) == pid)
                        exited = true;
                    else
                        ::usleep(10000);
                }
                if (exited)
                    break;
            }
        } else if (exited) {
            break; // exited, and a grandchild may still hold the pipe
        }
        if (Clock::now() >= deadline) {
            run.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            if (!exited)
                ::waitpid(pid, &run.status, 0);
            break;
        }
    }
    ::close(fds[0]);
    return run;
}

} // namespace

bool NetNamespace::available(std::string* why)
{
    static std::once_flag once;
    static bool isAvailable = false;
    static std::string reason;
    std::call_once(once, [] {
        const auto run = forkAndCollect([](int fd) {
            std::string refusal;
            bool userNamespace = false;
            if (!enterNetworkNamespace(refusal, userNamespace))
                writeAll(fd, refusal);
            ::_exit(0);
        }, 30);
        if (!run.started)
            reason = run.startError;
        else if (run.timedOut)
            reason = "the namespace check timed out";
        else
            reason = run.output;
        isAvailable = run.started && !run.timedOut && run.output.empty();
    });
    if (why)
        *why = reason;
    return isAvailable;
}

void NetNamespace::run(const std::function<void(NetNamespace&)>& body, const Options& options)
{
    const auto child = forkAndCollect([&](int fd) {
        runChild(fd, body, [](bool userNamespace) { return NetNamespace(userNamespace); });
    }, options.timeoutSeconds);
    if (!child.started) {
        ADD_FAILURE() << "cannot start the network-namespace child: " << child.startError;
        return;
    }
    const auto results = decodeResults(child.output);
    bool skipped = false;
    std::string skipMessage;
    for (const auto& result : results) {
        const std::string where = result.file.empty() ? "" : result.file + ":" + std::to_string(result.line) + ": ";
        switch (result.type) {
        case testing::TestPartResult::kSkip:
            skipped = true;
            skipMessage += (skipMessage.empty() ? "" : "\n") + result.message;
            break;
        case testing::TestPartResult::kSuccess:
            break;
        case testing::TestPartResult::kNonFatalFailure:
            if (result.file.empty())
                ADD_FAILURE() << result.message;
            else
                ADD_FAILURE_AT(result.file.c_str(), result.line) << result.message;
            break;
        case testing::TestPartResult::kFatalFailure:
            // The lambda takes the early return that a fatal failure implies.
            [&] {
                if (result.file.empty())
                    FAIL() << result.message;
                else
                    GTEST_FAIL_AT(result.file.c_str(), result.line) << result.message;
            }();
            break;
        }
    }
    if (child.timedOut) {
        ADD_FAILURE() << "the network-namespace body did not finish within " << options.timeoutSeconds
                      << " s and was killed";
    } else if (WIFSIGNALED(child.status)) {
        ADD_FAILURE() << "the network-namespace child died from signal " << WTERMSIG(child.status);
    } else if (WIFEXITED(child.status) && WEXITSTATUS(child.status) != 0) {
        ADD_FAILURE() << "the network-namespace child exited with status " << WEXITSTATUS(child.status);
    }
    if (skipped && !::testing::Test::HasFailure())
        GTEST_SKIP() << skipMessage;
}

CommandResult NetNamespace::ip(const std::vector<std::string>& arguments) const
{
    std::string tool = "ip";
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) {
            tool = candidate;
            break;
        }
    }
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandOptions options;
    options.timeoutSeconds = 20;
    return runCommand(argv, options);
}

void NetNamespace::ipOrThrow(const std::vector<std::string>& arguments) const
{
    const auto result = ip(arguments);
    if (!result.succeeded()) {
        std::string command = "ip";
        for (const auto& argument : arguments)
            command += " " + argument;
        throw std::runtime_error(command + " failed: " + result.describe());
    }
}

NetNamespace::VethHost NetNamespace::addVethHost()
{
    const int index = static_cast<int>(m_hosts.size()) + 1;
    if (index > 250)
        throw std::runtime_error("too many veth test hosts");
    VethHost host;
    host.index = index;
    host.localInterface = "tw" + std::to_string(index) + "a";
    host.hostInterface = "tw" + std::to_string(index) + "b";
    const std::string net = "10.200." + std::to_string(index) + ".";
    host.localAddress = net + "1";
    host.hostAddress = net + "2";
    host.broadcastAddress = net + "255";
    host.prefix = net + "0/24";
    ipOrThrow({"link", "add", host.localInterface, "type", "veth", "peer", "name", host.hostInterface});
    ipOrThrow({"addr", "add", host.localAddress + "/24", "broadcast", host.broadcastAddress, "dev",
               host.localInterface});
    // /32 so the subnet's route stays on the local side.
    ipOrThrow({"addr", "add", host.hostAddress + "/32", "dev", host.hostInterface});
    ipOrThrow({"link", "set", host.localInterface, "up"});
    ipOrThrow({"link", "set", host.hostInterface, "up"});
    host.hostMac = macAddress(host.hostInterface);
    m_hosts.push_back(host);
    return host;
}

std::string NetNamespace::silentAddress()
{
    if (m_hosts.empty())
        addVethHost();
    const VethHost& host = m_hosts.front();
    ++m_silentCount;
    if (m_silentCount > 100)
        throw std::runtime_error("too many silent addresses");
    const std::string address = "10.200." + std::to_string(host.index) + "." + std::to_string(100 + m_silentCount);
    // A fixed neighbour entry sends the packets across the veth pair without
    // an ARP exchange that would fail; the far side owns no such address and
    // does not forward, so it drops them without an answer.
    ipOrThrow({"neigh", "replace", address, "lladdr", host.hostMac, "dev", host.localInterface, "nud", "permanent"});
    return address;
}

} // namespace tw::test
