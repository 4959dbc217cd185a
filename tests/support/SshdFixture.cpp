/*
 * Runs a real sshd for one test and tracks the processes it starts. prepare() makes the host and
 * user keys once and seeds authorized_keys; writeServerConfig() writes sshd_config for the current
 * m_port; launchOnce() spawns sshd and waits for its SSH-2.0 banner; start() chooses the port,
 * retries fresh ports and records the host key in known_hosts. m_pid is the listener, or -1 when
 * there is none, and isRunning() reaps it when it has exited. stopListener() saves the listener's
 * children with their start times in m_detachedSessions so sessionPids() and killSessions() can
 * still reach them; stop() kills sessions before the listener.
 */
#include "support/SshdFixture.h"

#include "support/LoopbackServer.h"
#include "support/ProcessTable.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace tw::test {

namespace {

constexpr const char* sshdPath = "/usr/sbin/sshd";

// Every descendant of the roots (the roots themselves excluded).
std::vector<pid_t> descendantsOfAll(const std::set<pid_t>& roots)
{
    // A set keeps a pid reached from several roots only once and returns the pids sorted; a root
    // found under another root is still left out.
    std::set<pid_t> found;
    for (const pid_t root : roots)
        for (const ProcessInfo& process : descendantsOf(root))
            if (!roots.count(process.pid))
                found.insert(process.pid);
    return {found.begin(), found.end()};
}

std::string currentUserName()
{
    // When the effective uid has no passwd entry, its number stands in as the user name.
    if (const passwd* entry = ::getpwuid(::geteuid()))
        return entry->pw_name;
    return std::to_string(::geteuid());
}

std::string trimmed(std::string text)
{
    // Only trailing newlines, CRs and spaces go, so "ssh-ed25519 AAAA c\r\n" becomes "ssh-ed25519
    // AAAA c"; leading blanks stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

SshdFixture::SshdFixture(SshdOptions options)
    : m_options(std::move(options))
    , m_dir("tidewatch-sshd")
    , m_user(currentUserName())
{
    if (m_options.startNow)
        start();
}

SshdFixture::~SshdFixture()
{
    // stop() runs first, so the printed log also holds what sshd wrote while it was being shut
    // down.
    stop();
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "----- sshd log (%s) -----\n%s\n----- end of sshd log -----\n", configPath().c_str(),
                     log().c_str());
    }
}

std::string SshdFixture::log() const
{
    return readFile(m_dir.file("sshd.log")).value_or("");
}

std::string SshdFixture::hostPublicKey() const
{
    return trimmed(readFile(m_dir.file("ssh_host_ed25519_key.pub")).value_or(""));
}

std::string SshdFixture::userPublicKey() const
{
    return trimmed(readFile(identityFile() + ".pub").value_or(""));
}

void SshdFixture::authorizeKey(const std::string& line) const
{
    std::string keys = readFile(authorizedKeysFile()).value_or("");
    // Without this newline the new key would join the last line: "k1" plus "k2" gives "k1\nk2\n".
    if (!keys.empty() && keys.back() != '\n')
        keys += '\n';
    keys += trimmed(line) + "\n";
    writeFile(authorizedKeysFile(), keys, 0600);
}

bool SshdFixture::prepare()
{
    // Keys are made once per fixture, so a restart keeps the host key in known_hosts and the
    // client's identity valid.
    if (m_prepared)
        return true;
    if (::access(sshdPath, X_OK) != 0) {
        ADD_FAILURE() << sshdPath << " is missing: install openssh-server (scripts/install-deps.sh)";
        return false;
    }
    // sshd running as root insists on its privilege-separation folder.
    if (::geteuid() == 0)
        ::mkdir("/run/sshd", 0755);
    for (const auto& [file, comment] : {std::pair{m_dir.file("ssh_host_ed25519_key"), "tidewatch-test-host"},
                                        std::pair{identityFile(), "tidewatch-test-user"}}) {
        // Empty passphrases (-N "") let sshd load the host key and a BatchMode ssh use the
        // identity with no prompt.
        const auto result = runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", file});
        if (!result.succeeded()) {
            ADD_FAILURE() << "ssh-keygen failed for " << file << "\n" << result.describe();
            return false;
        }
    }
    for (const std::string& type : m_options.extraHostKeyTypes) {
        const std::string file = m_dir.file("ssh_host_" + type + "_key");
        const auto result = runCommand({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "tidewatch-test-host", "-f", file});
        if (!result.succeeded()) {
            ADD_FAILURE() << "ssh-keygen failed for " << file << "\n" << result.describe();
            return false;
        }
    }
    // Overwrites authorized_keys with only the fixture's own key; authorizeKey() appends further
    // lines after this.
    writeFile(authorizedKeysFile(), userPublicKey() + "\n", 0600);
    m_prepared = true;
    return true;
}

bool SshdFixture::writeServerConfig()
{
    std::ostringstream config;
    // m_port goes into the file, so launchOnce() rewrites the config on every attempt with the
    // port just chosen.
    config << "# One test's sshd; everything it uses lives in " << m_dir.path() << "\n"
           << "Port " << m_port << "\n"
           << "ListenAddress " << m_options.listenAddress << "\n"
           << "HostKey " << m_dir.file("ssh_host_ed25519_key") << "\n";
    for (const std::string& type : m_options.extraHostKeyTypes)
        config << "HostKey " << m_dir.file("ssh_host_" + type + "_key") << "\n";
    config
           << "PidFile " << m_dir.file("sshd.pid") << "\n"
           << "AuthorizedKeysFile " << authorizedKeysFile() << "\n"
           << "StrictModes no\n"
           << "UsePAM no\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\n"
           << "PermitRootLogin " << (::geteuid() == 0 ? "prohibit-password" : "no") << "\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n"
           << "UseDNS no\n"
           << "LoginGraceTime 30\n"
           // Parallel tests open many connections at once.
           << "MaxStartups 200\n"
           << "MaxSessions 64\n"
           << "AllowTcpForwarding yes\n"
           << "X11Forwarding no\n"
           << "Subsystem sftp internal-sftp\n"
           << "LogLevel " << m_options.logLevel << "\n";
    if (m_options.skipShellStartupFiles)
        config << "SetEnv SHLVL=1\n";
    if (m_options.forceCommand)
        config << "ForceCommand " << *m_options.forceCommand << "\n";
    for (const auto& line : m_options.extraConfig)
        config << line << "\n";
    return writeFile(configPath(), config.str(), 0600);
}

bool SshdFixture::launchOnce(std::string& why)
{
    if (!writeServerConfig()) {
        why = "cannot write " + configPath();
        return false;
    }
    const std::string logPath = m_dir.file("sshd.log");
    // -D keeps sshd in the foreground, so m_pid is the listener itself; -e sends its log to
    // stderr, which the file actions point at sshd.log.
    std::vector<std::string> argv = {sshdPath, "-D", "-e", "-f", configPath()};
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps the lines of earlier starts, so log() holds everything since the fixture was
    // made; fd 2 is then duplicated from fd 1 into the same file.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    // These signals get their default action and the mask is emptied, so sshd inherits no ignored
    // or blocked signal from the test process.
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, sig);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    // With pgroup 0 and POSIX_SPAWN_SETPGROUP, sshd leads a new process group of its own.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int error = posix_spawn(&m_pid, sshdPath, &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        m_pid = -1;
        why = std::string("posix_spawn sshd: ") + std::strerror(error);
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A sshd that already exited is reaped here and m_pid cleared, so killListener() never
        // signals a stale pid.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            why = "sshd exited at start";
            return false;
        }
        // Its own greeting, not just any listener that took the port.
        const auto greeting = readGreetingLine(m_options.listenAddress, m_port, std::chrono::milliseconds(500));
        // rfind with position 0 is a prefix test; each round waits at most 500 ms for the line,
        // inside the 15 s limit.
        if (greeting && greeting->rfind("SSH-2.0-", 0) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "sshd did not answer on port " + std::to_string(m_port);
    // A sshd that never answered is killed so a retry on another port leaves no stray listener.
    killListener();
    return false;
}

bool SshdFixture::start()
{
    if (isRunning())
        return true;
    if (!prepare())
        return false;
    std::string why;
    bool started = false;
    // m_port set by an earlier start keeps a restart on the port that known_hosts already names.
    if (m_port != 0 || m_options.port != 0) {
        // A restart, or a port the test chose: that port or nothing.
        if (m_port == 0)
            m_port = m_options.port;
        started = launchOnce(why);
    } else {
        // A picked port can be taken by someone else before sshd binds it.
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            m_port = freeLoopbackPort();
            started = launchOnce(why);
        }
        if (!started)
            m_port = 0;
    }
    if (!started) {
        ADD_FAILURE() << "sshd did not start (" << why << ")\n----- sshd log -----\n" << log();
        return false;
    }
    if (readFile(knownHostsFile()).value_or("").empty()) {
        const std::string host = m_port == 22 ? m_options.listenAddress
                                              : "[" + m_options.listenAddress + "]:" + std::to_string(m_port);
        writeFile(knownHostsFile(), host + " " + hostPublicKey() + "\n", 0600);
    }
    return true;
}

bool SshdFixture::isRunning()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    // Reaping an exited listener here also clears m_pid, which is why isRunning() is not const.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void SshdFixture::killListener()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        // ECHILD means the listener was already reaped elsewhere, which also ends the wait.
        if (r == m_pid || (r < 0 && errno == ECHILD))
            break;
        // After 3 s of 10 ms polls SIGTERM has not worked: SIGKILL, then a blocking waitpid
        // retried on EINTR.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

std::vector<pid_t> SshdFixture::sessionPids()
{
    std::set<pid_t> roots;
    if (isRunning())
        roots.insert(m_pid);
    std::vector<ProcessIdentity> stillAlive;
    for (const auto& session : m_detachedSessions) {
        const auto stat = readProcessInfo(session.pid);
        // The same process, not a new one that reused the pid.
        if (stat && stat->startTime == session.startTime) {
            roots.insert(session.pid);
            stillAlive.push_back(session);
        }
    }
    m_detachedSessions = stillAlive;
    std::vector<pid_t> pids = descendantsOfAll(roots);
    // descendantsOfAll() leaves roots out, so the detached sessions are added back here; the
    // listener itself never is.
    for (const auto& session : m_detachedSessions)
        pids.push_back(session.pid);
    std::sort(pids.begin(), pids.end());
    // sort plus unique drops a pid found both as a detached session and as a descendant.
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

void SshdFixture::stopListener()
{
    if (!isRunning())
        return;
    // Once the listener is gone its children are re-parented; remember them
    // now so killSessions() can still find them.
    for (const pid_t pid : descendantsOfAll({m_pid})) {
        if (const auto stat = readProcessInfo(pid))
            m_detachedSessions.push_back({pid, stat->startTime});
    }
    killListener();
}

int SshdFixture::killSessions()
{
    const auto pids = sessionPids();
    for (const pid_t pid : pids)
        ::kill(pid, SIGKILL);
    // Every saved session has just been signalled, so none needs tracking afterwards.
    m_detachedSessions.clear();
    // Let the listener reap them so the next sessionPids() sees them gone.
    if (!pids.empty() && m_pid > 0) {
        // Waits up to 2 s, polling every 10 ms, until no killed pid still shows the listener as
        // its parent; the count returned is of pids signalled, not confirmed dead.
        waitUntil([&] {
            for (const pid_t pid : pids) {
                const auto stat = readProcessInfo(pid);
                if (stat && stat->parent == m_pid)
                    return false;
            }
            return true;
        }, std::chrono::milliseconds(2000), std::chrono::milliseconds(10));
    }
    return static_cast<int>(pids.size());
}

void SshdFixture::stop()
{
    // Sessions go first, while the listener is still alive to be their parent and reap them.
    killSessions();
    killListener();
}

std::string SshdFixture::clientConfigBlock(const std::string& alias, const std::vector<std::string>& extraLines) const
{
    std::ostringstream block;
    // Uses the current m_port, so a block made before a successful start says Port 0;
    // GlobalKnownHostsFile /dev/null leaves the fixture's known_hosts as the only one checked.
    block << "Host " << alias << "\n"
          << "    HostName " << m_options.listenAddress << "\n"
          << "    Port " << m_port << "\n"
          << "    User " << m_user << "\n"
          << "    IdentityFile " << identityFile() << "\n"
          << "    IdentitiesOnly yes\n"
          << "    UserKnownHostsFile " << knownHostsFile() << "\n"
          << "    GlobalKnownHostsFile /dev/null\n"
          << "    StrictHostKeyChecking accept-new\n";
    for (const auto& line : extraLines)
        block << "    " << line << "\n";
    return block.str();
}

bool SshdFixture::writeClientConfig(const std::string& path, const std::string& alias,
                                    const std::vector<std::string>& extraLines) const
{
    return writeFile(path, clientConfigBlock(alias, extraLines), 0600);
}

std::vector<std::string> SshdFixture::sshCommand(const std::string& clientConfig, const std::string& alias,
                                                 const std::vector<std::string>& remoteArgs) const
{
    // "--" ends ssh's options so an alias starting with "-" is not taken as one; remoteArgs after
    // the alias form the remote command.
    std::vector<std::string> argv = {"ssh", "-F", clientConfig, "-o", "BatchMode=yes", "--", alias};
    argv.insert(argv.end(), remoteArgs.begin(), remoteArgs.end());
    return argv;
}

} // namespace tw::test
