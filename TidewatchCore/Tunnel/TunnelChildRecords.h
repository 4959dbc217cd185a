#pragma once

// A file under the runtime folder listing every tunnel ssh this program has
// started (its pid, its start time and its command line) and which run of
// the program started it. The next start ends those of a run that is gone
// and are still alive, so a crashed run never leaves an ssh holding the
// ports its successor needs. Entries are matched by pid, start time, owner
// and command line together, so a reused pid is never signalled.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw {

class TunnelChildRecords {
public:
    // How a process is told apart from a later one with the same pid.
    struct ProcessStamp {
        pid_t pid = 0;
        unsigned long long startTime = 0; // clock ticks since boot, /proc/<pid>/stat field 22
        bool operator==(const ProcessStamp&) const = default;
    };
    struct Entry {
        ProcessStamp owner;
        ProcessStamp child;
        std::string commandLine; // /proc/<pid>/cmdline, NUL-separated
    };

    explicit TunnelChildRecords(std::string path);

    // Ends (SIGTERM, then SIGKILL after graceSeconds) every recorded child of
    // a run that no longer runs, when it is still that same process of this
    // user; rewrites the file without that run. Returns how many were ended.
    int endLeftoversOfEarlierRuns(double graceSeconds = 1.0);
    // Records a child this program has just started.
    void add(pid_t pid);
    // Forgets every child of this run (all have been ended).
    void clearOwn();

    const std::string& path() const { return m_path; }
    // Why the records could not be read or written last time (the folder
    // failed the privacy check, the disk is full); none once a write worked.
    std::optional<std::string> problem() const;

    // The process's stamp, none when it is gone or unreadable.
    static std::optional<ProcessStamp> stampOf(pid_t pid);
    static std::optional<std::string> commandLineOf(pid_t pid);
    std::vector<Entry> readEntries() const;

private:
    void write(const std::vector<Entry>& entries) const;
    bool isAlive(const ProcessStamp& stamp) const;
    // The folder is private (made when create and missing); false keeps the problem.
    bool folderIsUsable(bool create) const;
    void setProblem(std::optional<std::string> problem) const;

    std::string m_path;
    ProcessStamp m_self;
    mutable std::mutex m_mutex;
    mutable std::mutex m_problemMutex;
    mutable std::optional<std::string> m_problem;
};

} // namespace tw
