#include "support/NetNamespace.h"

#include "support/TempHome.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tw::test {

namespace {

// Reads lo's flags and writes them back with IFF_UP added, so no other flag changes; lo starts
// down in a new namespace. On failure, why gets the failing step and errno text, taken before
// close() can change errno.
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

// Empty when the socket or SIOCGIFHWADDR fails; silentAddress() then passes that empty text on to
// ip.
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
        // Six two-digit hex bytes plus five colons make 17 characters, plus the terminating NUL.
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
    // Resumes after short writes and EINTR; any other error drops the rest, leaving a truncated
    // record that decodeResults() stops at.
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

// Example: for "1 7 4 4\na.ccboom", lf is 7, the file is substr(8, 4) = "a.cc", the message
// substr(12, 4) = "boom", and pos moves to 16, the end. A header that does not parse or lengths
// running past the end stop decoding; the records before it are still returned.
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

constexpr const char* targetVariable = "TIDEWATCH_NETNS_TARGET";     // "<test>\n<call index>\n<result file>"
constexpr const char* userNamespaceVariable = "TIDEWATCH_NETNS_USERNS"; // "1" under unshare -r

struct ChildTarget {
    std::string test;
    int callIndex = -1;
    std::string resultFile;
};

// Any of the three lines missing gives none, so run() takes the parent path and starts a further
// copy. atoi turns a non-numeric index into 0.
std::optional<ChildTarget> childTarget()
{
    const char* value = std::getenv(targetVariable);
    if (!value)
        return std::nullopt;
    std::istringstream in(value);
    ChildTarget target;
    std::string index;
    if (!std::getline(in, target.test) || !std::getline(in, index) || !std::getline(in, target.resultFile))
        return std::nullopt;
    target.callIndex = std::atoi(index.c_str());
    return target;
}

// Empty when no test is running, which run() reports as misuse.
std::string currentTestName()
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    if (!info)
        return {};
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Which run() call of the current test this is, counted from 0.
int nextCallIndex(const std::string& test)
{
    // The count restarts whenever the test name changes. The copy runs only this test, so its
    // count also starts at 0, and the Nth run() call gets the same index in both processes as long
    // as both reach their run() calls in the same order.
    static std::mutex mutex;
    static std::string lastTest;
    static int count = 0;
    std::lock_guard lock(mutex);
    if (test != lastTest) {
        lastTest = test;
        count = 0;
    }
    return count++;
}

// As root only the network namespace is needed. Otherwise --map-root-user adds a user namespace in
// which the caller is root, which is what allows creating the network namespace.
std::vector<std::string> unshareCommand()
{
    if (::geteuid() == 0)
        return {"unshare", "--net", "--"};
    return {"unshare", "--map-root-user", "--net", "--"};
}

// readlink does not write a NUL, so the string is built from the returned length. An empty result
// makes run() fail the test.
std::string selfExecutable()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}

// Runs in the copy and never returns. _exit skips gtest's own result printing and any XML output
// for this process, and the exit status is always 0, so the parent judges the outcome only by the
// results file.
[[noreturn]] void runInsideAndExit(const ChildTarget& target, const std::function<void(NetNamespace&)>& body,
                                   const std::function<NetNamespace(bool)>& make)
{
    // The caller waits for this copy; it must not outlive it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Declared outside the block so it outlives both reporters, which restore the previous
    // reporters at the closing brace before the results are encoded.
    testing::TestPartResultArray results;
    {
        // Both: threads the body starts report globally, and a reporter set
        // for this thread (EXPECT_FATAL_FAILURE) would otherwise take the results.
        testing::ScopedFakeTestPartResultReporter allThreads(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        testing::ScopedFakeTestPartResultReporter thisThread(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        std::string why;
        if (!bringLoopbackUp(why)) {
            ADD_FAILURE() << "in the network namespace: " << why;
        } else {
            try {
                const char* user = std::getenv(userNamespaceVariable);
                // The flag comes from the parent because under --map-root-user geteuid() also
                // returns 0 inside the namespace.
                NetNamespace ns = make(user && std::string(user) == "1");
                body(ns);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "exception inside the network namespace: " << error.what();
            } catch (...) {
                ADD_FAILURE() << "unknown exception inside the network namespace";
            }
        }
    }
    std::string encoded;
    for (int i = 0; i < results.size(); ++i) {
        const auto& part = results.GetTestPartResult(i);
        encoded += encodeResult(part.type(), part.file_name(), part.line_number(), part.message());
    }
    // If the file cannot be opened, nothing is written, and the parent reports that the copy ended
    // without running the body.
    const int fd = ::open(target.resultFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeAll(fd, encoded);
        ::close(fd);
    }
    // _exit does not flush stdio, and the parent shows this output in its failure messages.
    std::fflush(nullptr);
    ::_exit(0);
}

} // namespace

// True whenever the variable is set, even when its value does not parse as a target.
bool NetNamespace::inChild()
{
    return std::getenv(targetVariable) != nullptr;
}

// Probes once per process by running /bin/true under the same unshare command and caches the
// answer and the reason. The reason is stderr (or the launch error) with trailing newlines and
// blanks removed, or the exit code when that leaves nothing.
bool NetNamespace::available(std::string* why)
{
    static std::once_flag once;
    static bool isAvailable = false;
    static std::string reason;
    std::call_once(once, [] {
        auto argv = unshareCommand();
        argv.push_back("/bin/true");
        CommandOptions options;
        options.timeoutSeconds = 30;
        const auto result = runCommand(argv, options);
        isAvailable = result.succeeded();
        if (!isAvailable) {
            std::string text = result.launched ? result.standardError : result.launchError;
            while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
                text.pop_back();
            reason = text.empty() ? "unshare exited with " + std::to_string(result.exitCode) : text;
        }
    });
    if (why)
        *why = reason;
    return isAvailable;
}

// In the parent, this path starts the copy, waits for it, then replays its results. In the copy,
// only the call whose name and index match runs the body.
void NetNamespace::run(const std::function<void(NetNamespace&)>& body, const Options& options)
{
    const std::string test = currentTestName();
    if (test.empty()) {
        ADD_FAILURE() << "NetNamespace::run must be called from inside a test";
        return;
    }
    const int index = nextCallIndex(test);
    const auto make = [](bool userNamespace) { return NetNamespace(userNamespace); };

    if (const auto target = childTarget()) {
        if (target->test == test && target->callIndex == index)
            runInsideAndExit(*target, body, make);
        return; // another run() of this test: its own copy handles it
    }

    std::string refusal;
    // GTEST_SKIP marks the test skipped and returns from run().
    if (!available(&refusal))
        GTEST_SKIP() << "network namespaces are refused here (" << refusal << ")";

    const std::string self = selfExecutable();
    if (self.empty()) {
        ADD_FAILURE() << "cannot find this test executable";
        return;
    }
    TempDir dir("tidewatch-netns");
    const std::string resultFile = dir.file("results");
    auto argv = unshareCommand();
    // --gtest_also_run_disabled_tests lets the filter still match a DISABLED_ test, and colourless
    // output keeps the captured text plain.
    argv.insert(argv.end(), {self, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests", "--gtest_color=no"});
    CommandOptions command;
    command.timeoutSeconds = options.timeoutSeconds;
    // The user-namespace flag is decided here, before the copy's geteuid() turns into 0.
    command.extraEnvironment = {
        {targetVariable, test + "\n" + std::to_string(index) + "\n" + resultFile},
        {userNamespaceVariable, ::geteuid() == 0 ? "0" : "1"},
    };
    // The copy must not overwrite the caller's test report.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (eq)
            environment[std::string(*entry, static_cast<size_t>(eq - *entry))] = eq + 1;
    }
    environment.erase("GTEST_OUTPUT");
    environment.erase("XML_OUTPUT_FILE");
    // With the shard variables kept, the copy could place the single filtered test in a different
    // shard and run nothing.
    environment.erase("GTEST_SHARD_INDEX");
    environment.erase("GTEST_TOTAL_SHARDS");
    command.environment = environment;
    const auto child = runCommand(argv, command);

    const auto childOutput = [&] {
        return "\n--- output of the copy in the namespace ---\n" + child.standardOutput + child.standardError
            + "\n--- end ---";
    };
    const auto encoded = readFile(resultFile);
    if (!child.launched) {
        ADD_FAILURE() << "cannot start the namespace copy: " << child.launchError;
        return;
    }
    if (child.timedOut) {
        ADD_FAILURE() << "the network-namespace body did not finish within " << options.timeoutSeconds
                      << " s and was killed" << childOutput();
        return;
    }
    // Without a results file, the copy ended before its matching call wrote anything. A signal is
    // named as such; otherwise the exit code is reported.
    if (!encoded) {
        if (child.terminationSignal)
            ADD_FAILURE() << "the network-namespace copy died from signal " << child.terminationSignal << childOutput();
        else
            ADD_FAILURE() << "the network-namespace copy ended (exit " << child.exitCode
                          << ") without running the body" << childOutput();
        return;
    }

    // Failures are replayed at their original file and line. Skips are only collected, joined by
    // newlines, and applied at the end if nothing failed.
    bool skipped = false;
    std::string skipMessage;
    for (const auto& result : decodeResults(*encoded)) {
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
    // HasFailure also counts failures recorded before this run() call. The copy's output is
    // printed whenever the test has failed and that output is not empty.
    if (::testing::Test::HasFailure() && !(child.standardOutput + child.standardError).empty())
        std::fprintf(stderr, "%s\n", childOutput().c_str());
    if (skipped && !::testing::Test::HasFailure())
        GTEST_SKIP() << skipMessage;
}

// Uses the first executable among the fixed paths, falling back to the bare name "ip". Each call
// is given a 20-second timeout.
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
        // For example "ip link add tw1a type veth peer name tw1b failed: " followed by the
        // command's description.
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
    // The kernel starts a link's transmit queue a moment after "up", on a
    // worker of its own; until then whatever is sent is dropped without an
    // error. ip reads the link under the same lock, so once it shows the queue
    // and the carrier the pair carries traffic.
    for (const std::string& name : {host.localInterface, host.hostInterface}) {
        // The link is ready once ip shows " state UP " and no longer shows " qdisc noop ". If that
        // takes more than 20 seconds, the exception carries the last line ip showed.
        const bool carrying = waitUntil(
            [&] {
                const CommandResult shown = ip({"-o", "link", "show", "dev", name});
                return shown.succeeded() && shown.standardOutput.find(" state UP ") != std::string::npos &&
                       shown.standardOutput.find(" qdisc noop ") == std::string::npos;
            },
            std::chrono::seconds(20));
        if (!carrying)
            throw std::runtime_error(name + " did not come up: " + ip({"-o", "link", "show", "dev", name}).describe());
    }
    // Read only after both links are up; silentAddress() uses it as the fixed neighbour's link
    // address.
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
