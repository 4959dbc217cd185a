#pragma once

// Running programs from tests without the core's process runner, so the
// fixtures stay usable while the runner itself is under test.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

class TempDir;

struct CommandResult {
    bool launched = false;
    std::string launchError;
    int exitCode = -1;          // -1 when a signal ended it
    int terminationSignal = 0;
    bool timedOut = false;      // killed at the deadline
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return launched && exitCode == 0 && !timedOut; }
    // One paragraph for assertion messages: the command's exit and both outputs.
    std::string describe() const;
};

struct CommandOptions {
    std::optional<std::string> standardInput; // none: /dev/null
    // The complete environment; none: this process's environment as it is now.
    std::optional<std::map<std::string, std::string>> environment;
    // Added to (or replacing entries of) whichever environment is used.
    std::map<std::string, std::string> extraEnvironment;
    std::string workingDirectory;
    double timeoutSeconds = 30;
};

// The absolute path of program: itself when it holds a '/', else the first
// match in searchPath (this process's $PATH when none).
std::optional<std::string> findExecutable(const std::string& program,
                                          const std::optional<std::string>& searchPath = std::nullopt);

// Runs argv[0] (looked up in the child's PATH) to its end, collecting both outputs. At the
// time-out its process group is killed.
CommandResult runCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

// What "ssh -G -F configPath -- destination" prints: every key's values in
// the order ssh prints them.
struct SshEffectiveConfig {
    bool ok = false;
    std::string failure; // the run's describe() when ssh refused
    std::multimap<std::string, std::string> options;

    // The key's first value, else empty.
    std::string first(const std::string& key) const;
};
SshEffectiveConfig sshEffectiveConfig(const std::string& configPath, const std::string& destination);

// Calls job(i) for every i below count on a few threads at once, and returns
// when all are done: for runs of ssh -G, each a process of its own.
void runFewAtATime(std::size_t count, const std::function<void(std::size_t)>& job, int threads = 4);

// A child left running in the background, in its own process group; the group
// is killed and the child reaped at destruction. Output goes to files.
class BackgroundCommand {
public:
    explicit BackgroundCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;

    bool launched() const { return m_pid > 0; }
    const std::string& launchError() const { return m_launchError; }
    pid_t pid() const { return m_pid; }
    // Reaps the child when it has exited; true once it has.
    bool hasExited();
    // Waits up to timeout for the exit; false when it still runs.
    bool waitForExit(double timeoutSeconds);
    // Signal to the whole group.
    void signalGroup(int signal);
    // Valid once hasExited().
    int exitCode() const { return m_exitCode; }
    int terminationSignal() const { return m_signal; }
    std::string standardOutput() const;
    std::string standardError() const;

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_exitCode = -1;
    int m_signal = 0;
    std::string m_launchError;
    std::unique_ptr<TempDir> m_dir;
};

// Polls condition every interval until it holds or the deadline passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// Number of open descriptors of this process.
int openDescriptorCount();

} // namespace tw::test
