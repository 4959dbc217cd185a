#pragma once

// What every child the core starts shares: the argv and envp arrays, and the
// one way a child is made (clone, set-up, exec). A child starts clean: every
// signal at its default with an empty mask, descriptors 0-2 and nothing else
// of ours, and the open-file limit this program was started with.

#include "TidewatchCore/Process/SubprocessEnv.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::spawn {

// argv (the executable first) and envp for one exec, alive as long as this object.
class ExecVectors {
public:
    // No environment means SubprocessEnv::cleanEnvironment(currentEnvironment()).
    ExecVectors(const std::string& executable, const std::vector<std::string>& arguments,
                const std::optional<Environment>& environment);

    char* const* argv() { return m_argv.data(); }
    char* const* envp() { return m_envp.data(); }

private:
    std::vector<std::string> m_argStrings;
    std::vector<std::string> m_envStrings;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

// A child's standard streams: a descriptor to put in place, nullDevice for
// /dev/null, or ours to keep this program's own.
struct ChildStreams {
    static constexpr int nullDevice = -1;
    static constexpr int ours = -2;
    int standardInput = nullDevice;
    int standardOutput = nullDevice;
    int standardError = nullDevice;
};

struct ChildLaunch {
    enum class Grouping {
        ownGroup,   // a process group of its own, so a time-out reaches what it starts
        ownSession, // a session of its own: closing our terminal or group leaves it running
    };
    const char* executable = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    ChildStreams streams;
    std::string workingDirectory; // empty keeps ours
    Grouping grouping = Grouping::ownGroup;
    // The child asks for SIGTERM when the thread that made it ends
    // (PR_SET_PDEATHSIG); only the spawning thread may make such a child.
    bool endsWithParent = false;
};

// Starts the child as posix_spawn would (it borrows this process's memory
// until its exec). Safe from any thread. Returns 0 and sets pid, or the
// errno of what failed (the clone, or the child's set-up or exec as it
// reported it).
int forkExec(const ChildLaunch& launch, pid_t& pid);

// Raises this process's soft open-file limit to its hard one (many sockets
// and pipes at once; Qt and GLib fail hard when one is refused). Every child
// started afterwards gets back the soft limit this process had before, which
// is its launcher's choice, not ours.
void raiseOpenFileLimit();

// A descriptor that becomes readable when the child exits (it stays unreaped
// until waited for); -1 with errno set where the kernel has no pidfd.
int openPidfd(pid_t pid);

} // namespace tw::spawn
