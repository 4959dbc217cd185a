/*
 * Reads processes from /proc. readProcessInfo() parses one /proc/<pid>/stat line into a
 * ProcessInfo. listProcesses() applies it to each numeric /proc entry. childrenOf(),
 * descendantsOf() and liveMembersOfGroup() filter a single such scan. A process whose file cannot
 * be read yields none, or is left out of a list.
 */
#include "support/ProcessTable.h"

#include "support/TempHome.h"

#include <dirent.h>

#include <cstdlib>
#include <set>

namespace tw::test {

namespace {

// Reads one decimal field, skipping the blanks before it; the text ends in a NUL.
bool readNumber(const char*& at, long long& value)
{
    // strtoll skips leading blanks and accepts a sign, as in a tpgid of -1. When stop equals at,
    // no digits were found.
    char* stop = nullptr;
    value = std::strtoll(at, &stop, 10);
    if (stop == at)
        return false;
    at = stop;
    return true;
}

} // namespace

std::optional<ProcessInfo> readProcessInfo(pid_t pid)
{
    // One read(2) loop into a string: a vanished process is an error return, not an exception.
    const auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text)
        return std::nullopt;
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice threads itrealvalue
    // starttime ...": the name may hold blanks and parentheses, so the fixed
    // fields are counted from the last ')'.
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    // Also requires that the state character two places past ')' exists. Parsing then continues
    // from close + 3, which is at most the string's terminating NUL.
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text->size())
        return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.name = text->substr(open + 1, close - open - 1);
    // Example: in "12 (a) b) S 1 ...", rfind gives the ')' after "b", so the name is "a) b" and
    // the state is 'S'.
    info.state = (*text)[close + 2];
    const char* at = text->c_str() + close + 3;
    long long field = 0;
    // Fields 4 (ppid) to 22 (starttime).
    for (int index = 4; index <= 22; ++index) {
        if (!readNumber(at, field))
            return std::nullopt;
        if (index == 4)
            info.parent = static_cast<pid_t>(field);
        else if (index == 5)
            info.group = static_cast<pid_t>(field);
        else if (index == 22)
            info.startTime = static_cast<unsigned long long>(field);
    }
    return info;
}

std::vector<ProcessInfo> listProcesses()
{
    std::vector<ProcessInfo> processes;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return processes;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        // Entries such as "self" or "." give 0 or stop before the end, and are skipped.
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        if (auto info = readProcessInfo(static_cast<pid_t>(pid)))
            processes.push_back(std::move(*info));
    }
    ::closedir(dir);
    return processes;
}

std::vector<ProcessInfo> childrenOf(pid_t parent)
{
    std::vector<ProcessInfo> children;
    for (ProcessInfo& process : listProcesses())
        if (process.parent == parent)
            children.push_back(std::move(process));
    return children;
}

// Uses one snapshot and walks it depth first, so the order of the result follows that walk. Root
// starts in seen, and each pid is added once, so a parent loop in the snapshot cannot make the
// walk repeat forever.
std::vector<ProcessInfo> descendantsOf(pid_t root)
{
    const std::vector<ProcessInfo> processes = listProcesses();
    std::vector<ProcessInfo> found;
    std::set<pid_t> seen{root};
    std::vector<pid_t> frontier{root};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (const ProcessInfo& process : processes) {
            if (process.parent == parent && seen.insert(process.pid).second) {
                found.push_back(process);
                frontier.push_back(process.pid);
            }
        }
    }
    return found;
}

std::vector<ProcessInfo> liveMembersOfGroup(pid_t group)
{
    std::vector<ProcessInfo> members;
    for (ProcessInfo& process : listProcesses())
        if (process.group == group && !process.isZombie())
            members.push_back(std::move(process));
    return members;
}

std::optional<std::vector<std::string>> processCommandLine(pid_t pid)
{
    const auto raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw)
        return std::nullopt;
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // Example: "a\0b\0" gives "a" and "b", and the final NUL adds no empty argument. An empty file
    // gives an empty vector, not none.
    while (start < raw->size()) {
        const auto stop = raw->find('\0', start);
        const auto length = (stop == std::string::npos ? raw->size() : stop) - start;
        arguments.push_back(raw->substr(start, length));
        start += length + 1;
    }
    return arguments;
}

int processThreadCount()
{
    const auto status = readFile("/proc/self/status");
    if (!status)
        return 0;
    const std::size_t at = status->find("\nThreads:");
    // The leading LF avoids matching text elsewhere on a line. The offset 9 is the length of
    // "\nThreads:", and atoi skips the blanks after it. The result is 0 when the file or the line
    // is missing.
    return at == std::string::npos ? 0 : std::atoi(status->c_str() + at + 9);
}

} // namespace tw::test
