/*
 * Exercises DetachedProcess, which starts a program in a session of its own and then waits either
 * for a grace period (the second argument of start, in seconds) or, with run, until the program
 * ends. The Outcome reports launched, stillRunning, exitCode, terminationSignal and launchError;
 * succeeded() holds for a zero exit and, as these cases show, for a child still running when the
 * grace ends. findExecutable resolves a name against a colon-separated search list.
 */
#include "TidewatchCore/Process/DetachedProcess.h"

#include "support/ProcessTable.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

using namespace tw;
using namespace tw::test;
using namespace std::chrono_literals;

namespace {

// Arguments appended after the script become the shell's $0, $1 and so on. In
// PassesTheGivenEnvironmentAndArgumentsUntouched the first appended path is $0.
DetachedProcess::Spec detachedShell(const std::string& script)
{
    DetachedProcess::Spec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", script};
    return spec;
}

// "Z" for a zombie, "" once the process is gone.
std::string processState(pid_t pid)
{
    const auto info = test::readProcessInfo(pid);
    return info ? std::string(1, info->state) : std::string();
}

} // namespace

TEST(DetachedProcess, ReportsHowAQuickChildEnded)
{
    struct Case {
        const char* script;
        int exitCode;
        int signal;
        bool succeeded;
    };
    // A child killed by a signal reports exitCode -1 together with that signal; kill -TERM $$
    // makes the shell signal itself.
    const Case cases[] = {
        {"exit 0", 0, 0, true},
        {"exit 3", 3, 0, false},
        {"kill -TERM $$", -1, SIGTERM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const auto outcome = DetachedProcess::start(detachedShell(c.script), 5.0);
        EXPECT_TRUE(outcome.launched);
        EXPECT_FALSE(outcome.stillRunning);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_EQ(outcome.terminationSignal, c.signal);
        EXPECT_EQ(outcome.succeeded(), c.succeeded);
    }
}

TEST(DetachedProcess, AChildStillRunningAfterTheGraceCountsAsStartedAndIsReapedLater)
{
    const auto started = std::chrono::steady_clock::now();
    // The grace is 0.1 s and the sleep is 0.6 s, so start must return with stillRunning. The 550
    // ms bound fails only if start waited for the sleep.
    const auto outcome = DetachedProcess::start(detachedShell("sleep 0.6"), 0.1);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(outcome.launched);
    EXPECT_TRUE(outcome.stillRunning);
    EXPECT_TRUE(outcome.succeeded());
    EXPECT_LT(waited, 550ms) << "the caller waited for the child instead of the grace";
    // Nobody waits for it, yet it must not stay behind as a zombie.
    EXPECT_TRUE(waitUntil([&] { return processState(outcome.pid).empty(); }, 5s))
        << "state " << processState(outcome.pid);
}

TEST(DetachedProcess, TheChildRunsInASessionOfItsOwnWithStandardInputFromDevNull)
{
    TempDir dir;
    const auto outcome = DetachedProcess::start(
        detachedShell("cat > '" + dir.file("stdin") + "'; exec sleep 3"), 0.3);
    ASSERT_TRUE(outcome.stillRunning);
    // getsid equal to the pid means the child leads a new session, so its group differs from this
    // test's.
    EXPECT_EQ(getsid(outcome.pid), outcome.pid);
    EXPECT_NE(getpgid(outcome.pid), getpgrp());
    // cat met the end of /dev/null at once instead of waiting on our input.
    EXPECT_EQ(dir.read("stdin"), std::optional<std::string>(""));
    // The shell exec'd into sleep, so this pid is the sleep itself; killing it spares the
    // remaining three seconds.
    kill(outcome.pid, SIGKILL);
}

TEST(DetachedProcess, PassesTheGivenEnvironmentAndArgumentsUntouched)
{
    TempDir dir;
    DetachedProcess::Spec spec = detachedShell("printf '%s|%s' \"$TW_VALUE\" \"$1\" > \"$0\"");
    spec.arguments.push_back(dir.file("out"));
    spec.arguments.push_back("a b $HOME 'c'");
    // The environment is used as given, so printf sees TW_VALUE with its quote intact. $HOME and
    // the quotes in the argument arrive as plain data, since the shell parses only the -c script.
    spec.environment = Environment{{"TW_VALUE", "x\"y"}, {"PATH", "/usr/bin:/bin"}};
    // run returns only after the child ends, so the file is complete when it is read.
    const auto outcome = DetachedProcess::run(spec);
    ASSERT_TRUE(outcome.succeeded()) << outcome.launchError;
    EXPECT_EQ(dir.read("out"), std::optional<std::string>("x\"y|a b $HOME 'c'"));
}

TEST(DetachedProcess, RunWaitsForTheEnd)
{
    const auto outcome = DetachedProcess::run(detachedShell("sleep 0.2; exit 4"));
    EXPECT_TRUE(outcome.launched);
    EXPECT_FALSE(outcome.stillRunning);
    EXPECT_EQ(outcome.exitCode, 4);
}

TEST(DetachedProcess, AProgramThatCannotStartIsALaunchFailure)
{
    DetachedProcess::Spec spec;
    spec.executable = "/nonexistent/tidewatch-no-such-program";
    const auto outcome = DetachedProcess::start(spec, 1.0);
    EXPECT_FALSE(outcome.launched);
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_NE(outcome.launchError.find("/nonexistent/tidewatch-no-such-program"), std::string::npos)
        << outcome.launchError;
}

TEST(DetachedProcess, FindExecutableTakesTheFirstExecutableRegularFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.write("plain/tool", "#!/bin/sh\n", 0644));      // not executable
    ASSERT_TRUE(makeDirectories(dir.file("folder/tool")));          // a folder of that name
    ASSERT_TRUE(dir.write("first/tool", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(dir.write("second/tool", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(dir.write("relative/tool", "#!/bin/sh\n", 0755));

    // In order, the list holds a non-executable file, an empty entry, a relative entry, a folder
    // named tool and then the first real match. chdir puts relative/tool within reach, so
    // searching a relative entry would show up as a wrong answer.
    const std::string path = dir.file("plain") + "::relative:" + dir.file("folder") + ":" + dir.file("first") + ":"
                             + dir.file("second");
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(DetachedProcess::findExecutable("tool", path), dir.file("first/tool"));
    EXPECT_EQ(DetachedProcess::findExecutable("tool", dir.file("plain") + ":relative"), std::nullopt)
        << "an empty or relative entry must not make the current folder searched";
    // A missing name and an empty name both give nullopt.
    EXPECT_EQ(DetachedProcess::findExecutable("missing", path), std::nullopt);
    EXPECT_EQ(DetachedProcess::findExecutable("", path), std::nullopt);
    // A name with a slash is a path: only checked, never searched.
    EXPECT_EQ(DetachedProcess::findExecutable(dir.file("second/tool"), ""), dir.file("second/tool"));
    // A slash name that is not executable fails even when a search list is given.
    EXPECT_EQ(DetachedProcess::findExecutable(dir.file("plain/tool"), path), std::nullopt);
}
