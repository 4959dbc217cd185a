#pragma once

// Starting a child that ends with this program, however the program ends (a
// crash or SIGKILL included): the child asks the kernel for SIGTERM when its
// parent goes (PR_SET_PDEATHSIG). The kernel sends it when the *thread* that
// forked the child ends, so every such fork runs on one thread that is made
// once and lives as long as the program.

#include <sys/types.h>

#include <functional>
#include <string>

namespace tw::spawn {

// Runs job on the program-long spawning thread and waits for it.
void runOnSpawningThread(const std::function<void()>& job);

// The child's standard streams: a descriptor to put in place, or -1 for /dev/null.
struct BoundChildStreams {
    int standardInput = -1;
    int standardOutput = -1;
    int standardError = -1;
};

// Starts executable as posix_spawn would (the child borrows this process's
// memory until its exec), the child in a process group of its own with
// default signal handling and an empty mask, ending with the spawning thread.
// Call on the spawning thread. Returns 0 and sets pid, or the errno of what
// failed (the fork, or the exec as the child reported it).
int forkExecBoundToParent(const std::string& executable, char* const* argv, char* const* envp,
                          const BoundChildStreams& streams, const std::string& workingDirectory, pid_t& pid);

} // namespace tw::spawn
