// Every way the core starts a child gives it a clean start: descriptors 0-2
// and nothing else (not what this process inherited from its launcher), and
// the open-file limit this process had before it raised its own.

#include "TidewatchCore/Process/SpawnSupport.h"

#include "TidewatchCore/Process/DetachedProcess.h"
#include "TidewatchCore/Process/ProcessRunner.h"

#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>

using namespace tw;

namespace {

// The shell's own descriptors (ls runs in a process of its own) and its soft limit.
const std::string report = "ls /proc/$$/fd | tr '\\n' ' '; ulimit -Sn";

ProcessSpec shellSpec(const std::string& script)
{
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", script};
    return spec;
}

std::string viaRunProcess(bool endsWithParent)
{
    ProcessSpec spec = shellSpec(report);
    spec.endsWithParent = endsWithParent;
    const ProcessResult result = runProcess(spec, RunOptions{.timeoutSeconds = 60.0});
    return result.succeeded() ? result.standardOutput : "failed: " + result.launchError + result.standardError;
}

std::string viaSupervisedProcess()
{
    std::mutex mutex;
    std::optional<std::string> output;
    std::string error;
    auto process = SupervisedProcess::start(
        shellSpec("(" + report + ") >&2"),
        [&](const SupervisedProcess::Exit& exit) {
            std::lock_guard lock(mutex);
            output = exit.standardError;
        },
        &error);
    if (!process)
        return "failed: " + error;
    process->waitForExit();
    std::lock_guard lock(mutex);
    return output.value_or("no exit");
}

std::string viaDetachedProcess(const std::string& folder)
{
    const std::string out = folder + "/detached.txt";
    DetachedProcess::Spec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", "(" + report + ") > " + out};
    const DetachedProcess::Outcome outcome = DetachedProcess::run(spec);
    if (!outcome.succeeded())
        return "failed: " + outcome.launchError;
    return test::readFile(out).value_or("no output");
}

} // namespace

TEST(SpawnSupport, EveryChildGetsOnlyItsStreamsAndTheLimitThisProgramWasStartedWith)
{
    // As a launcher leaves them: open, not close-on-exec.
    const int inherited[] = {10, 251};
    const int null = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    for (int fd : inherited)
        ASSERT_EQ(::dup2(null, fd), fd);
    ::close(null);

    // Started with a soft limit below the hard one, raised as the program does.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t started = 512;
    ASSERT_GT(limit.rlim_max, started) << "the hard limit leaves nothing to raise";
    rlimit lowered{started, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    spawn::raiseOpenFileLimit();
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, limit.rlim_max);

    test::TempDir folder;
    struct Path {
        const char* what;
        std::function<std::string()> run;
    };
    const Path paths[] = {
        {"runProcess, ending with the program", [] { return viaRunProcess(true); }},
        {"runProcess, on its own", [] { return viaRunProcess(false); }},
        {"a supervised process (a tunnel)", [] { return viaSupervisedProcess(); }},
        {"a detached process (terminal, editor, URL opener)", [&] { return viaDetachedProcess(folder.path()); }},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.what);
        EXPECT_EQ(path.run(), "0 1 2 " + std::to_string(started) + "\n");
    }

    for (int fd : inherited)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
