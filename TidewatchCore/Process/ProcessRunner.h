#pragma once

// Every child process the core starts goes through here: an argv list (never a
// shell), the SubprocessEnv environment, close-on-exec pipes, stdin from
// /dev/null unless given, and the child in a process group of its own so a
// time-out can end the whole group.

#include "TidewatchCore/Process/SubprocessEnv.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

struct ProcessSpec {
    std::string executable;              // an absolute path; PATH is not searched
    std::vector<std::string> arguments;  // argv[1...]
    // The child's complete environment; none means
    // SubprocessEnv::cleanEnvironment(currentEnvironment()) at launch.
    std::optional<Environment> environment;
    // Bytes written to the child's stdin, which is then closed; none means /dev/null.
    std::optional<std::string> standardInput;
    bool captureStandardOutput = true;   // false sends it to /dev/null
    bool captureStandardError = true;
    std::string workingDirectory;        // empty keeps ours
    // The child gets SIGTERM when this program ends, even by SIGKILL or a
    // crash. Every child started here is one the program waits for or
    // supervises, so none is to outlive it; off, it ends on its own.
    bool endsWithParent = true;
};

struct ProcessResult {
    bool launched = false;
    std::string launchError;   // why the child could not be started
    int exitCode = -1;         // the exit status; -1 when a signal ended the child
    int terminationSignal = 0; // the signal that ended the child, else 0
    bool timedOut = false;     // the time-out expired and the group was terminated
    std::string standardOutput; // raw bytes; decode with text::sanitizeUTF8
    std::string standardError;
    // More came than the limits keep: stdout lost its end, stderr its beginning.
    bool standardOutputTruncated = false;
    bool standardErrorTruncated = false;
    double durationMs = 0;

    bool succeeded() const { return launched && exitCode == 0 && !timedOut; }
};

struct RunOptions {
    // Covers the whole run: launch, reading both pipes and the exit. None waits for ever.
    std::optional<double> timeoutSeconds;
    // After SIGTERM, how long the group has before SIGKILL.
    double killGraceSeconds = 0.5;
    // After the child itself exited, how long a grandchild may keep the pipes
    // open before the rest of the group is killed.
    double drainAfterExitSeconds = 0.5;
    // What is kept of each stream: the first bytes of stdout (a JSON document,
    // a command's answer) and the last of stderr (where a tool's reason
    // stands). Everything beyond is still read while the child runs, so it
    // never blocks, and dropped. Cuts fall on UTF-8 boundaries.
    std::size_t standardOutputLimit = defaultStandardOutputLimit;
    std::size_t standardErrorLimit = defaultStandardErrorLimit;

    static constexpr std::size_t defaultStandardOutputLimit = 16 * 1024 * 1024;
    static constexpr std::size_t defaultStandardErrorLimit = 64 * 1024;
};

// Runs a child to its end and collects both pipes. Blocking; safe from any thread.
ProcessResult runProcess(const ProcessSpec& spec, const RunOptions& options = {});

// For the end of this process, the last step of a quit or the handler of a
// signal that ends it: ends the process group of every child started here
// that has not been reaped yet (SIGTERM, up to a second for the children to
// go, then SIGKILL for whatever is left in the groups). Async-signal-safe.
// Afterwards no child is started any more and none is reaped, so no group id
// can be reused before the process is gone.
void endLiveChildGroups();

// A long-running child whose standard error is collected while it runs and
// whose exit is reported once, from a background thread, without polling.
class SupervisedProcess {
public:
    struct Exit {
        int exitCode = -1;
        int terminationSignal = 0;
        std::string standardError; // what it wrote (the last 64 KiB of a long run), raw bytes
    };
    using ExitHandler = std::function<void(const Exit&)>;
    // Each piece of standard error as it arrives, on the background thread, before the exit handler.
    using OutputHandler = std::function<void(const char* data, std::size_t size)>;

    // Starts the child; on failure returns null and sets error.
    static std::unique_ptr<SupervisedProcess> start(const ProcessSpec& spec, ExitHandler onExit, std::string* error,
                                                    OutputHandler onStandardError = {});

    ~SupervisedProcess(); // terminates the group if still running and reaps it

    SupervisedProcess(const SupervisedProcess&) = delete;
    SupervisedProcess& operator=(const SupervisedProcess&) = delete;

    pid_t pid() const;
    bool hasExited() const;
    std::string standardErrorSoFar() const;
    // SIGTERM to the group now, SIGKILL after the grace. Returns at once.
    void terminate(double killGraceSeconds = 0.5);
    // Blocks until the child has been reaped and the exit handler has returned.
    void waitForExit();

    struct State;

private:
    explicit SupervisedProcess(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace tw
