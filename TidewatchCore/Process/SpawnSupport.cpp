#include "TidewatchCore/Process/SpawnSupport.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tw::spawn {

ExecVectors::ExecVectors(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::optional<Environment>& environment)
{
    m_argStrings.reserve(arguments.size() + 1);
    m_argStrings.push_back(executable);
    m_argStrings.insert(m_argStrings.end(), arguments.begin(), arguments.end());
    for (std::string& argument : m_argStrings)
        m_argv.push_back(argument.data());
    m_argv.push_back(nullptr);

    const Environment env = environment ? *environment : SubprocessEnv::cleanEnvironment(currentEnvironment());
    m_envStrings.reserve(env.size());
    for (const auto& [key, value] : env)
        m_envStrings.push_back(key + "=" + value);
    for (std::string& entry : m_envStrings)
        m_envp.push_back(entry.data());
    m_envp.push_back(nullptr);
}

void setDefaultSignals(posix_spawnattr_t& attributes, short flags)
{
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigmask(&attributes, &emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
}

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace tw::spawn
