// The record of tunnel children and the children that end with the program:
// real processes, a real record file in a temporary folder.

#include "TidewatchCore/Process/ProcessRunner.h"
#include "TidewatchCore/Tunnel/TunnelChildRecords.h"
#include "support/ProcessTable.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

using namespace tw;
using namespace std::chrono_literals;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so the byte 0xAF becomes "af".
// The cast to `unsigned char` keeps bytes of 0x80 and above from indexing the table with a
// negative value. This is the encoding of the command-line field in a record line.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        text.push_back(digits[static_cast<unsigned char>(byte) >> 4]);
        text.push_back(digits[static_cast<unsigned char>(byte) & 15]);
    }
    return text;
}

// A sleeping process of our own that the records may or may not end.
struct Sleeper {
    pid_t pid = -1;
    // The child runs `sleep 300` and exits with 127 if the exec fails.
    Sleeper()
    {
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the exec has happened its command line is ours.
        test::waitUntil([&] { return TunnelChildRecords::commandLineOf(pid).value_or("").rfind("sleep", 0) == 0; }, 10s);
    }
    // Kills and reaps the child whether or not the records already ended it, so no zombie outlives
    // the test.
    ~Sleeper()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // A zombie counts as not running, because a child the records killed stays a zombie until the
    // destructor reaps it.
    bool running() const
    {
        const auto info = test::readProcessInfo(pid);
        return info && !info->isZombie();
    }
};

} // namespace

TEST(TunnelChildRecords, AStartEndsOnlyTheStillRunningTunnelsOfARunThatIsGone)
{
    // A run that is gone: a process that has exited, with its stamp.
    pid_t goneOwner = ::fork();
    if (goneOwner == 0)
        ::_exit(0);
    // The stamp is taken before `waitpid`: the exited child is still a zombie here, and once it is
    // reaped its pid can no longer be stamped.
    const auto goneStamp = TunnelChildRecords::stampOf(goneOwner);
    ASSERT_TRUE(goneStamp);
    ::waitpid(goneOwner, nullptr, 0);
    // The parent of the test process stands in for a run that is still alive and is not this one.
    const auto liveOwner = TunnelChildRecords::stampOf(::getppid());
    ASSERT_TRUE(liveOwner);

    struct Case {
        const char* name;
        bool ownerGone;
        bool sameStartTime;
        bool sameCommandLine;
        bool ended;
    };
    const Case cases[] = {
        {"a run that is gone", true, true, true, true},
        {"a run that still runs", false, true, true, false},
        {"the pid now another process (start time)", true, false, true, false},
        {"the pid now another program (command line)", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh folder and a fresh sleeper, so no record carries over from the
        // case before.
        test::TempDir dir;
        Sleeper child;
        const auto stamp = TunnelChildRecords::stampOf(child.pid);
        ASSERT_TRUE(stamp);
        const std::string commandLine = *TunnelChildRecords::commandLineOf(child.pid);
        const TunnelChildRecords::ProcessStamp owner = c.ownerGone ? *goneStamp : *liveOwner;
        // The record line holds the owner's pid and start time, then the child's pid, start time
        // and hex command line. The child's start time is shifted by one, or an "x" is appended to
        // its command line, so that the recorded child no longer matches the live one.
        const std::string line = "child " + std::to_string(owner.pid) + " " + std::to_string(owner.startTime) + " "
                                 + std::to_string(child.pid) + " " + std::to_string(stamp->startTime + (c.sameStartTime ? 0 : 1))
                                 + " " + hex(c.sameCommandLine ? commandLine : commandLine + "x") + "\n";
        ASSERT_TRUE(dir.write("tunnel-children", "tidewatch-tunnel-children 1\n" + line));

        TunnelChildRecords records(dir.file("tunnel-children"));
        // Only the first case ends the child: its owner is gone, and the child's start time and
        // command line both match what was recorded.
        EXPECT_EQ(records.endLeftoversOfEarlierRuns(5), c.ended ? 1 : 0);
        EXPECT_EQ(child.running(), !c.ended);
        // A run that still runs keeps its entries; the rest are gone from the file.
        EXPECT_EQ(records.readEntries().size(), c.ownerGone ? 0u : 1u);
    }
}

TEST(TunnelChildRecords, OwnChildrenAreRecordedAndForgotten)
{
    test::TempDir dir;
    TunnelChildRecords records(dir.file("run/tunnel-children"));
    Sleeper first, second;
    records.add(first.pid);
    records.add(second.pid);
    auto entries = records.readEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].child.pid, first.pid);
    // Each entry's owner is stamped as this process.
    EXPECT_EQ(entries[0].owner, *TunnelChildRecords::stampOf(::getpid()));
    EXPECT_EQ(entries[1].commandLine, *TunnelChildRecords::commandLineOf(second.pid));
    EXPECT_EQ(test::fileMode(dir.file("run")), 0700);
    EXPECT_EQ(test::fileMode(dir.file("run/tunnel-children")), 0600);
    // This run's own children are never taken for leftovers.
    EXPECT_EQ(records.endLeftoversOfEarlierRuns(), 0);
    EXPECT_TRUE(first.running());
    // After `clearOwn`, no entry is left in the file.
    records.clearOwn();
    EXPECT_TRUE(records.readEntries().empty());
}

// A folder the records can't trust or can't use is a problem to tell, not a
// silent skip; a folder of our own that others may enter is tightened.
TEST(TunnelChildRecords, AFolderThatCantBeUsedIsTheirProblemToTell)
{
    test::TempDir root;
    const std::string elsewhere = root.file("elsewhere");
    ASSERT_TRUE(test::makeDirectories(elsewhere));
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> plant;
        const char* reason; // none: usable
        const char* below = ""; // the records' folder is this below what was planted
    };
    // Handing the folder to uid 65534 needs root. The "open to all" case calls `chmod` after
    // `mkdir` because the umask can clear bits from `mkdir`'s 0777.
    const Case cases[] = {
        {"a link", [&](const std::string& at) { return ::symlink(elsewhere.c_str(), at.c_str()) == 0; }, "symbolic link"},
        {"a file", [](const std::string& at) { return test::writeFile(at, "x"); }, "not a folder"},
        {"another user's folder",
         [](const std::string& at) { return ::mkdir(at.c_str(), 0700) == 0 && ::chown(at.c_str(), 65534, 65534) == 0; },
         "another user"},
        {"below a file", [](const std::string& at) { return test::writeFile(at, "x"); }, "cannot create", "/below"},
        {"our own, open to all", [](const std::string& at) { return ::mkdir(at.c_str(), 0777) == 0 && ::chmod(at.c_str(), 0777) == 0; },
         nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case plants under its own name, so the cases cannot see each other's folders.
        const std::string planted = root.file("records" + std::to_string(index++));
        // In the "below a file" case, the records' folder would sit beneath a plain file, so it
        // can never be created.
        const std::string folder = planted + c.below;
        if (!c.plant(planted)) {
            // Planting may fail only when not running as root; such a case is skipped.
            ASSERT_NE(::geteuid(), 0u) << "cannot plant " << c.what;
            continue;
        }
        Sleeper child;
        TunnelChildRecords records(folder + "/tunnel-children");
        records.add(child.pid);
        if (c.reason) {
            ASSERT_TRUE(records.problem());
            EXPECT_NE(records.problem()->find(c.reason), std::string::npos) << *records.problem();
            // `elsewhere` is the link's target, so any file written through the link would show up
            // there.
            EXPECT_TRUE(test::folderEntries(elsewhere).empty()) << "nothing is written through the link";
        } else {
            // gtest streams the message only when the check fails, so `problem()` is dereferenced
            // only when it holds a value.
            EXPECT_FALSE(records.problem()) << *records.problem();
            EXPECT_EQ(records.readEntries().size(), 1u);
        }
    }
}

TEST(ChildrenThatEndWithTheProgram, RunAndReportLikeAnyOtherChild)
{
    struct Case {
        const char* name;
        std::string executable;
        std::vector<std::string> arguments;
        std::optional<std::string> input;
        bool launched;
        int exitCode;
        std::string output;
    };
    // A program that cannot be started reports `launched` false, exit code -1 and no output; the
    // other cases must behave as they would without `endsWithParent`.
    const Case cases[] = {
        {"output", "/bin/echo", {"hello"}, std::nullopt, true, 0, "hello\n"},
        {"input and exit status", "/bin/sh", {"-c", "read line; echo \"got $line\"; exit 3"}, "x\n", true, 3, "got x\n"},
        {"no such program", "/nonexistent/ssh", {}, std::nullopt, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessSpec spec;
        spec.executable = c.executable;
        spec.arguments = c.arguments;
        spec.standardInput = c.input;
        spec.endsWithParent = true;
        const ProcessResult result = runProcess(spec, RunOptions{10.0});
        EXPECT_EQ(result.launched, c.launched) << result.launchError;
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.standardOutput, c.output);
    }
}
