#include "TidewatchCore/Process/ChildGuardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace tw::ChildGuardian {

namespace {

std::atomic<int> programEnd{-1};
std::atomic<pid_t> guardianPid{-1};

// --- The guardian's side ------------------------------------------------------
//
// It runs in a copy of the program made before any thread was, but keeps to
// system calls and fixed storage all the same.

struct Group {
    pid_t group = 0;
    unsigned long long startTime = 0; // of the leader, as /proc/<pid>/stat gives it; 0: unreadable
};

// More live groups than these at once go unguarded (the death signal still reaches their leaders).
constexpr std::size_t maxGroups = 16384;
Group groups[maxGroups];
std::size_t groupCount = 0;

// Field 22 of /proc/<pid>/stat, the start time in clock ticks since boot; 0 when the process is gone.
unsigned long long startTimeOf(pid_t pid)
{
    char path[32] = "/proc/";
    char digits[16];
    int length = 0;
    for (unsigned value = static_cast<unsigned>(pid); value > 0 || length == 0; value /= 10)
        digits[length++] = static_cast<char>('0' + value % 10);
    std::size_t at = 6;
    while (length > 0)
        path[at++] = digits[--length];
    for (const char* tail = "/stat"; *tail; ++tail)
        path[at++] = *tail;
    path[at] = '\0';

    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    ssize_t size = 0;
    do {
        size = ::read(fd, text, sizeof text - 1);
    } while (size < 0 && errno == EINTR);
    ::close(fd);
    if (size <= 0)
        return 0;
    // The name in parentheses may hold anything; the fields follow the last ")".
    std::size_t name = static_cast<std::size_t>(size);
    while (name > 0 && text[name - 1] != ')')
        --name;
    if (name == 0)
        return 0;
    int field = 2;
    unsigned long long value = 0;
    for (std::size_t i = name; i < static_cast<std::size_t>(size); ++i) {
        if (text[i] == ' ') {
            if (field == 22)
                return value;
            ++field;
            value = 0;
        } else if (field == 22 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned long long>(text[i] - '0');
        }
    }
    return field == 22 ? value : 0;
}

void remember(pid_t group)
{
    if (groupCount < maxGroups)
        groups[groupCount++] = Group{group, startTimeOf(group)};
}

void forget(pid_t group)
{
    for (std::size_t i = groupCount; i > 0; --i) {
        if (groups[i - 1].group == group) {
            groups[i - 1] = groups[--groupCount];
            return;
        }
    }
}

// Still the program's group: its leader is the process it was, or gone. A
// group id is never handed out again while a member of the group lives, so
// a leader that is gone leaves the id to what is left of its own group; a
// different process under the leader's pid means that group is over.
bool stillOurs(const Group& group)
{
    const unsigned long long now = startTimeOf(group.group);
    return now == 0 || now == group.startTime;
}

bool anyLeft()
{
    for (std::size_t i = 0; i < groupCount; ++i)
        if (::killpg(groups[i].group, 0) == 0)
            return true;
    return false;
}

void pause20ms()
{
    timespec pause{0, 20'000'000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void guard(int fd)
{
    // A terminal's ^C or hang-up, or a SIGTERM to the whole group, ends the
    // program; the guardian stays until the program has gone, to clean up.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::signal(signal, SIG_IGN);
    for (;;) {
        std::int32_t message = 0;
        const ssize_t got = ::recv(fd, &message, sizeof message, 0);
        if (got == static_cast<ssize_t>(sizeof message)) {
            if (message > 0)
                remember(message);
            else if (message < 0)
                forget(-message);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break; // the program's end closed: it is gone
    }

    std::size_t kept = 0;
    for (std::size_t i = 0; i < groupCount; ++i)
        if (stillOurs(groups[i]))
            groups[kept++] = groups[i];
    groupCount = kept;
    for (std::size_t i = 0; i < groupCount; ++i)
        ::killpg(groups[i].group, SIGTERM);
    for (int waited = 0; waited < 100 && anyLeft(); ++waited)
        pause20ms();
    for (std::size_t i = 0; i < groupCount; ++i)
        ::killpg(groups[i].group, SIGKILL);
    ::_exit(0);
}

void closeAllFrom(int first)
{
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0)
        return;
    const long last = ::sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (last > 0 ? last : 1024); ++fd)
        ::close(fd);
}

// --- The program's side -------------------------------------------------------

void tell(std::int32_t message)
{
    const int fd = programEnd.load();
    if (fd < 0)
        return;
    ssize_t sent = 0;
    do {
        sent = ::send(fd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(sizeof message))
        return;
    // Gone, or not keeping up: a guardian that missed a message could end a
    // group that is no longer the program's, so it goes. The descriptor
    // stays open; another thread may be sending on it right now.
    if (programEnd.exchange(-1) >= 0) {
        // Never reaped by the program, so the pid is still its own.
        if (const pid_t pid = guardianPid.load(); pid > 0)
            ::kill(pid, SIGKILL);
    }
}

} // namespace

bool start()
{
    if (programEnd.load() >= 0)
        return true;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, "tidewatch-guard");
        ::close(ends[0]);
        // Holds none of the program's descriptors: a pipe the program's
        // caller reads to its end must end with the program.
        const int null = ::open("/dev/null", O_RDWR);
        for (int stream = 0; stream < 3; ++stream)
            ::dup2(null, stream);
        if (ends[1] != 3)
            ::dup2(ends[1], 3);
        closeAllFrom(4);
        ::chdir("/");
        guard(3);
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return false;
    }
    guardianPid.store(pid);
    programEnd.store(ends[0]);
    return true;
}

bool isRunning()
{
    return programEnd.load() >= 0;
}

void groupStarted(pid_t group)
{
    if (group > 0)
        tell(static_cast<std::int32_t>(group));
}

void groupEnded(pid_t group)
{
    if (group > 0)
        tell(-static_cast<std::int32_t>(group));
}

} // namespace tw::ChildGuardian
