#pragma once

// Reading the process table under /proc. Any process may exit between any two
// reads, so every step tolerates a vanished entry: it is skipped, never an
// exception or a half-read record.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::test {

struct ProcessInfo {
    pid_t pid = 0;
    std::string name;  // the command name (at most 15 bytes, as the kernel keeps it)
    char state = '?';  // 'R', 'S', 'Z' ...
    pid_t parent = 0;
    pid_t group = 0;
    unsigned long long startTime = 0; // clock ticks after boot: tells a reused pid apart

    bool isZombie() const { return state == 'Z' || state == 'X'; }
};

// One process, or none when it is gone (or its entry cannot be read).
std::optional<ProcessInfo> readProcessInfo(pid_t pid);
// Every process that could be read during the scan.
std::vector<ProcessInfo> listProcesses();
// The processes whose parent is parent.
std::vector<ProcessInfo> childrenOf(pid_t parent);
// Every process that descends from root (root itself excluded), by parent links.
std::vector<ProcessInfo> descendantsOf(pid_t root);
// The live (non-zombie) members of a process group.
std::vector<ProcessInfo> liveMembersOfGroup(pid_t group);
// argv of a process, or none when it is gone.
std::optional<std::vector<std::string>> processCommandLine(pid_t pid);
// Number of threads of this process.
int processThreadCount();

} // namespace tw::test
