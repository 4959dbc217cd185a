// Children end with the program, however the program ends. A helper run of
// this test binary starts a child from a thread that then ends (as a pool
// thread does when it has been idle); the child's shell starts a grandchild
// in the child's process group, as ssh starts the hop of a ProxyJump. The
// test then ends the helper and looks at what is left of the two.

#include "TidewatchCore/Process/ChildGuardian.h"
#include "TidewatchCore/Process/ProcessRunner.h"

#include "support/ProcessTable.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

using namespace tw;
using namespace std::chrono_literals;

namespace {

constexpr const char* helperMode = "TIDEWATCH_GUARDIAN_HELPER";
constexpr const char* helperFolder = "TIDEWATCH_GUARDIAN_FOLDER";
// Generous: only a child that nothing ends waits this long.
constexpr auto patience = 60s;

bool gone(pid_t pid)
{
    const auto info = test::readProcessInfo(pid);
    return !info || info->isZombie();
}

std::string ownExecutable()
{
    char path[4096];
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

// Run only by the test below, in a process of its own.
TEST(ChildGuardianHelper, Run)
{
    const char* mode = std::getenv(helperMode);
    const char* folder = std::getenv(helperFolder);
    if (!mode || !folder)
        GTEST_SKIP() << "the helper of ChildGuardianTest";
    const std::string dir = folder;
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (std::string(mode) == "guardian") {
        ASSERT_TRUE(ChildGuardian::start());
    }

    std::unique_ptr<SupervisedProcess> child;
    pid_t starterThread = 0;
    std::thread starter([&] {
        starterThread = ::gettid();
        ProcessSpec spec;
        spec.executable = "/bin/sh";
        spec.arguments = {"-c", "sleep 600 & echo $! > \"$1.new\" && mv \"$1.new\" \"$1\"; exec sleep 600", "sh",
                          dir + "/grandchild"};
        std::string error;
        child = SupervisedProcess::start(spec, {}, &error);
        ASSERT_TRUE(child) << error;
    });
    starter.join();
    ASSERT_TRUE(child);
    // The thread is gone for the kernel too: a death signal tied to it would have come by now.
    const std::string task = "/proc/self/task/" + std::to_string(starterThread);
    ASSERT_TRUE(test::waitUntil([&] { return !test::pathExists(task); }, patience));
    ASSERT_TRUE(test::waitUntil([&] { return test::pathExists(dir + "/grandchild"); }, patience));
    ASSERT_TRUE(test::writeFile(dir + "/pids.new", std::to_string(child->pid()) + " "
                                                       + test::readFile(dir + "/grandchild").value_or("")));
    ASSERT_EQ(::rename((dir + "/pids.new").c_str(), (dir + "/pids").c_str()), 0);

    // Killed by the test, or told to quit.
    ASSERT_TRUE(test::waitUntil([&] { return test::pathExists(dir + "/quit"); }, 600s));
    endLiveChildGroups();
    (void)child.release(); // a quitting program does not wait for its watchers
    std::_Exit(0);
}

TEST(ChildGuardianTest, ChildrenAndWhatTheyStartEndWithTheProgram)
{
    struct Case {
        const char* name;
        const char* mode;
        int signal;           // 0: an orderly quit
        bool grandchildEnds;  // else only the child itself (its death signal)
    };
    const Case cases[] = {
        {"killed, guarded", "guardian", SIGKILL, true},
        {"crashed, guarded", "guardian", SIGSEGV, true},
        {"killed, unguarded", "plain", SIGKILL, false},
        {"quit", "plain", 0, true},
    };
    const std::string executable = ownExecutable();
    ASSERT_FALSE(executable.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::CommandOptions options;
        options.extraEnvironment = {{helperMode, c.mode}, {helperFolder, dir.path()}};
        options.timeoutSeconds = 600;
        test::BackgroundCommand helper({executable, "--gtest_filter=ChildGuardianHelper.Run"}, options);
        ASSERT_TRUE(helper.launched()) << helper.launchError();
        ASSERT_TRUE(test::waitUntil([&] { return test::pathExists(dir.file("pids")) || helper.hasExited(); }, patience));
        ASSERT_FALSE(helper.hasExited()) << helper.standardOutput() << helper.standardError();
        pid_t child = 0, grandchild = 0;
        std::istringstream(test::readFile(dir.file("pids")).value_or("")) >> child >> grandchild;
        ASSERT_GT(child, 0);
        ASSERT_GT(grandchild, 0);
        // The thread that started it has ended; the child runs on.
        EXPECT_FALSE(gone(child));
        EXPECT_FALSE(gone(grandchild));
        EXPECT_EQ(test::readProcessInfo(grandchild)->group, child) << "the grandchild is in the child's group";

        if (c.signal)
            ASSERT_EQ(::kill(helper.pid(), c.signal), 0);
        else
            ASSERT_TRUE(dir.write("quit", ""));
        ASSERT_TRUE(helper.waitForExit(120));
        // A sanitizer's own handler may catch the crash and exit with a failure instead.
        const bool caught = c.signal == SIGSEGV && helper.terminationSignal() == 0 && helper.exitCode() != 0;
        EXPECT_TRUE(helper.terminationSignal() == c.signal || caught) << helper.standardOutput();

        EXPECT_TRUE(test::waitUntil([&] { return gone(child); }, patience));
        if (c.grandchildEnds) {
            EXPECT_TRUE(test::waitUntil([&] { return gone(grandchild); }, patience));
        }
        for (const pid_t left : {child, grandchild})
            if (!gone(left))
                ::kill(left, SIGKILL);
    }
}
