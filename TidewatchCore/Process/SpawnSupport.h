#pragma once

// What every posix_spawn of the core shares: the argv and envp arrays, and the
// signal set-up a child starts with.

#include "TidewatchCore/Process/SubprocessEnv.h"

#include <spawn.h>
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

// Sets flags plus an empty signal mask and default dispositions, so a child
// never inherits what this process blocks or ignores (SIGPIPE above all).
void setDefaultSignals(posix_spawnattr_t& attributes, short flags);

// A descriptor that becomes readable when the child exits (it stays unreaped
// until waited for); -1 with errno set where the kernel has no pidfd.
int openPidfd(pid_t pid);

} // namespace tw::spawn
