#pragma once

// Starting programs that outlive the call: a terminal emulator, the desktop's
// URL opener, an editor's command-line tool. Unlike runProcess, nothing here
// ever kills the child: it runs in a session of its own, with our standard
// output and error, and is reaped in the background so it never lingers as a
// zombie. What the caller learns is whether it started and whether it failed
// straight away.

#include "TidewatchCore/Process/SubprocessEnv.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::DetachedProcess {

struct Spec {
    std::string executable;              // an absolute path; PATH is not searched
    std::vector<std::string> arguments;  // argv[1...]
    // The child's complete environment; none means
    // SubprocessEnv::cleanEnvironment(currentEnvironment()) at launch.
    std::optional<Environment> environment;
    // Off: standard input is /dev/null.
    bool inheritStandardInput = false;
};

struct Outcome {
    bool launched = false;
    std::string launchError;   // why it could not be started
    pid_t pid = -1;            // once launched; reaped (and perhaps reused) after its end
    bool stillRunning = false; // it was still running when we stopped watching
    int exitCode = -1;         // when it ended: its status, -1 for a signal
    int terminationSignal = 0;

    // Started, and either still running or ended with status 0.
    bool succeeded() const { return launched && (stillRunning || exitCode == 0); }
};

// Starts the child and watches it for at most graceSeconds (0: not at all).
// A child still running then keeps running. Blocks the calling thread for
// the grace at most; safe from any thread.
Outcome start(const Spec& spec, double graceSeconds);

// Starts the child and waits for its end, however long that takes.
Outcome run(const Spec& spec);

// The first folder of a colon-separated search path holding an executable
// regular file called name. Empty and relative entries are skipped: what the
// current folder holds is nothing to run. A name holding "/" is taken as a
// path and only checked.
std::optional<std::string> findExecutable(const std::string& name, const std::string& searchPath);

} // namespace tw::DetachedProcess
