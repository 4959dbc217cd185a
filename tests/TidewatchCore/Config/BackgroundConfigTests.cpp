#include "TidewatchCore/Config/BackgroundConfig.h"

#include "TidewatchCore/Config/KnownHostsLookup.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/TextUtil.h"

#include "support/NetNamespace.h"
#include "support/SshJudgedConfigs.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

using namespace tw;

namespace {

struct stat statOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// Sets a variable for a scope; TempHome gives the test's own values back after it.
struct ScopedVariable {
    std::string name;
    std::optional<std::string> old;
    ScopedVariable(std::string variable, const std::string& value)
        : name(std::move(variable))
    {
        if (const char* was = std::getenv(name.c_str()))
            old = was;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

} // namespace

TEST(BackgroundConfig, TextIsTheLinesForEveryHopThenTheIncludedFileQuoted)
{
    EXPECT_EQ(BackgroundConfig::text("/home/u/.ssh/config"),
              "UpdateHostKeys no\nBatchMode yes\nControlMaster no\nInclude \"/home/u/.ssh/config\"\n");
    EXPECT_EQ(BackgroundConfig::text("/home/a b/say \"hi\""),
              "UpdateHostKeys no\nBatchMode yes\nControlMaster no\nInclude \"/home/a b/say \\\"hi\\\"\"\n");
    EXPECT_EQ(BackgroundConfig::text("/run/t/config", BackgroundConfig::Sharing::never),
              "UpdateHostKeys no\nBatchMode yes\nControlMaster no\nControlPath none\nInclude \"/run/t/config\"\n");
}

TEST(BackgroundConfig, WhichPathsReachAHopAndWhichAnIncludeReadsAsIs)
{
    struct Case {
        const char* path;
        bool reachesHops;
        bool includesAsIs;
    };
    const Case cases[] = {
        {"/home/u/.local/share/Tidewatch/ssh_config-0123", true, true},
        {"/run/user/1000/tidewatch-tunnel-12.34-Ab9xYz/ssh_config", true, true},
        {"/home/u@corp,x+y=z:1/c", true, true},
        {"/home/张三/.ssh/config", true, true},
        // Split, or read by the hop's shell or ssh's own %-expansion.
        {"/home/John Smith/.ssh/config", false, true},
        // ...and for newer releases of ssh, tokens in an Include too.
        {"/home/u/100%/config", false, false},
        {"/home/u/${HOME}/config", false, false},
        {"/home/u/a'b/config", false, true},
        {"/home/u/a\"b/config", false, true},
        {"/home/u/a;b/config", false, true},
        {"/home/u/a\tb/config", false, false},
        {"/home/u/a\nb/config", false, false},
        {"/home/\xff/config", false, true},
        // Patterns or escapes to ssh's glob.
        {"/home/u/a*b/config", false, false},
        {"/home/u/a?b/config", false, false},
        {"/home/u/[ab]/config", false, false},
        {"/home/u/a\\b/config", false, false},
        // Relative: ssh would look in ~/.ssh, or at a home folder.
        {"config", true, false},
        {"~/.ssh/config", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BackgroundConfig::reachesHops(c.path), c.reachesHops);
        EXPECT_EQ(BackgroundConfig::includesAsIs(c.path), c.includesAsIs);
    }
}

TEST(BackgroundConfig, FileLivesBesideTheProgramsKnownHostsAndIsWrittenOnlyWhenItDiffers)
{
    test::TempHome home;
    const std::string config = home.sshConfigPath();
    const std::string file = BackgroundConfig::fileFor(config);
    const std::string folder = parentDirectory(KnownHostsLookup::ownFilePath());
    ASSERT_EQ(parentDirectory(file), folder) << file;
    EXPECT_TRUE(text::startsWith(file, folder + "/ssh_config-")) << file;
    EXPECT_EQ(test::readFile(file), BackgroundConfig::text(config));
    EXPECT_EQ(test::fileMode(file), 0600);
    EXPECT_EQ(test::fileMode(folder), 0700);

    // The same text again: left as it is.
    const struct stat first = statOf(file);
    EXPECT_EQ(BackgroundConfig::fileFor(config), file);
    const struct stat again = statOf(file);
    EXPECT_EQ(again.st_ino, first.st_ino);
    EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);

    // Changed or opened up by someone: written again, owner-only.
    ASSERT_TRUE(test::writeFile(file, "Host *\n    UpdateHostKeys yes\n", 0644));
    EXPECT_EQ(BackgroundConfig::fileFor(config), file);
    EXPECT_EQ(test::readFile(file), BackgroundConfig::text(config));
    EXPECT_EQ(test::fileMode(file), 0600);

    // Another file of the user's has its own.
    const std::string other = home.file("elsewhere/config");
    const std::string otherFile = BackgroundConfig::fileFor(other);
    EXPECT_NE(otherFile, file);
    EXPECT_EQ(parentDirectory(otherFile), folder);
    EXPECT_EQ(test::readFile(otherFile), BackgroundConfig::text(other));
    EXPECT_EQ(test::readFile(file), BackgroundConfig::text(config));
}

TEST(BackgroundConfig, FileForTheSameConfigurationFromManyThreadsAtOnce)
{
    test::TempHome home;
    const std::string config = home.sshConfigPath();
    const std::string folder = parentDirectory(KnownHostsLookup::ownFilePath());
    std::vector<std::string> seen(8 * 25);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                seen[static_cast<std::size_t>(t * 25 + i)] = BackgroundConfig::fileFor(config);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& path : seen)
        EXPECT_EQ(path, seen.front());
    EXPECT_NE(seen.front(), config);
    EXPECT_EQ(test::readFile(seen.front()), BackgroundConfig::text(config));
    // No temporary file is left behind.
    EXPECT_EQ(test::folderEntries(folder), std::vector<std::string>{seen.front().substr(folder.size() + 1)});
}

// Where the file can't stand in for the user's, ssh gets the user's as it always did.
TEST(BackgroundConfig, FileForFallsBackToTheUsersFile)
{
    test::TempHome home;
    const std::string config = home.sshConfigPath();
    for (const std::string& path : {std::string("config"), home.file(".ssh/conf*"), home.file(".ssh/a\\b")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(BackgroundConfig::fileFor(path), path);
    }
    {
        // A data folder whose path a hop's shell would split.
        const ScopedVariable data("XDG_DATA_HOME", home.file("my data"));
        EXPECT_EQ(BackgroundConfig::fileFor(config), config);
        EXPECT_FALSE(test::pathExists(home.file("my data")));
    }
    {
        // One that can't be made.
        ASSERT_TRUE(home.write("blocked", ""));
        const ScopedVariable data("XDG_DATA_HOME", home.file("blocked"));
        EXPECT_EQ(BackgroundConfig::fileFor(config), config);
    }
}

TEST(BackgroundConfig, WriteIntoAPrivateFolder)
{
    const test::TempDir folder;
    const std::string copy = folder.file("config");
    const auto never = BackgroundConfig::Sharing::never;
    const std::optional<std::string> file = BackgroundConfig::writeInto(folder.path(), copy, never);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, folder.file("ssh_config"));
    EXPECT_EQ(test::readFile(*file), BackgroundConfig::text(copy, never));
    EXPECT_EQ(test::fileMode(*file), 0600);

    ASSERT_TRUE(test::makeDirectories(folder.file("a b")));
    EXPECT_FALSE(BackgroundConfig::writeInto(folder.file("a b"), folder.file("a b/config"), never));
    EXPECT_EQ(test::folderEntries(folder.file("a b")), std::vector<std::string>{});
    // The caller's folder is the caller's to make.
    EXPECT_FALSE(BackgroundConfig::writeInto(folder.file("missing"), folder.file("missing/config"), never));
    EXPECT_FALSE(test::pathExists(folder.file("missing")));
}

// ssh's own reading, for the destination and for the jump host its hop
// goes to, of a user's file that asks every ssh to share connections: a
// background run never makes a master, though it may use one the user's
// ssh made; a tunnel uses none.
TEST(BackgroundConfig, NoRunNorItsHopMakesASharedMasterAndATunnelUsesNone)
{
    test::TempHome home;
    const std::string sockets = home.file(".ssh/cm-%C");
    const std::string users = "Host target\n    HostName 127.0.0.2\n    ProxyJump jump\n\nHost jump\n    HostName 127.0.0.1\n\n"
                              "Host *\n    ControlMaster auto\n    ControlPath " + sockets + "\n    ControlPersist 60\n";
    ASSERT_TRUE(home.write(".ssh/config", users));
    const test::TempDir tunnelFolder;
    ASSERT_TRUE(tunnelFolder.write("config", users));
    const std::optional<std::string> tunnelFile =
        BackgroundConfig::writeInto(tunnelFolder.path(), tunnelFolder.file("config"), BackgroundConfig::Sharing::never);
    ASSERT_TRUE(tunnelFile);

    struct Case {
        const char* name;
        std::string file;
        const char* master;
        bool keepsUsersSockets;
    };
    const Case cases[] = {
        {"the user's own file", home.sshConfigPath(), "auto", true},
        {"a login check, a command or a metrics poll", BackgroundConfig::fileFor(home.sshConfigPath()), "false", true},
        {"a tunnel", *tunnelFile, "false", false},
    };
    for (const Case& c : cases) {
        for (const char* destination : {"target", "jump"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + destination);
            const test::SshEffectiveConfig reading = test::sshEffectiveConfig(c.file, destination);
            ASSERT_TRUE(reading.ok) << reading.failure;
            EXPECT_EQ(reading.first("controlmaster"), c.master);
            const std::string path = reading.first("controlpath");
            if (c.keepsUsersSockets) {
                EXPECT_EQ(path.rfind(home.file(".ssh/cm-"), 0), 0u) << path;
            } else {
                EXPECT_EQ(path, "") << "no socket at all";
            }
        }
    }
}

TEST(BackgroundConfig, MessagesNameTheUsersFile)
{
    const std::string standIn = "/d/Tidewatch/ssh_config-1";
    EXPECT_EQ(BackgroundConfig::namingUserFile("Can't open user config file /d/Tidewatch/ssh_config-1: x\n"
                                               "/d/Tidewatch/ssh_config-1 /d/Tidewatch/ssh_config-1",
                                               standIn, "/h/.ssh/config"),
              "Can't open user config file /h/.ssh/config: x\n/h/.ssh/config /h/.ssh/config");
    EXPECT_EQ(BackgroundConfig::namingUserFile("/h/.ssh/config line 2: bad", "/h/.ssh/config", "/h/.ssh/config"),
              "/h/.ssh/config line 2: bad");
}

namespace {

struct SshReading {
    int exitCode = 0;
    std::vector<std::string> lines; // ssh -G's output
    std::string standardError;

    bool operator==(const SshReading&) const = default;
    // The lines only one of the two has.
    friend std::vector<std::string> difference(const SshReading& a, const SshReading& b)
    {
        std::vector<std::string> only;
        for (const std::string& line : a.lines)
            if (std::find(b.lines.begin(), b.lines.end(), line) == b.lines.end())
                only.push_back("- " + line);
        for (const std::string& line : b.lines)
            if (std::find(a.lines.begin(), a.lines.end(), line) == a.lines.end())
                only.push_back("+ " + line);
        return only;
    }
};

SshReading sshReading(const std::string& file, const std::string& destination, const std::vector<std::string>& options)
{
    std::vector<std::string> argv{"/usr/bin/ssh", "-G", "-F", file};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", destination});
    const test::CommandResult run = test::runCommand(argv);
    return SshReading{run.exitCode, text::lines(run.standardOutput), run.standardError};
}

} // namespace

// ssh's own reading of the user's file through the program's one. With the
// program's lines given as options: exactly the same, refusals in the same
// words (naming the user's file and line). Without them, as a hop reads it:
// the same as the user's file with those options; beside the user's file
// alone, only the program's lines differ, and the keep-alive ssh takes for
// BatchMode where the file sets none (300 s, as the run itself has it).
TEST(BackgroundConfig, SshReadsTheUsersFileThroughItUnchanged)
{
    test::NetNamespace::run([](test::NetNamespace&) {
        test::TempHome home;
        test::SshJudgedGenerator generator(20261218);
        ASSERT_TRUE(home.write("extra/port.conf", "Port 2345\nUser other\n"));
        std::vector<std::string> files = {
            "Include " + home.file("extra/port.conf") + "\nHost *\n    Port 1\n",
            "Include " + home.file("extra/*.conf") + "\n",
            // Relative: in ~/.ssh of the account, either way.
            "Include tidewatch-no-such-file\nHost h1\n    HostName h1.example\n",
            "Host h1\n    BatchMode no\n    UpdateHostKeys ask\n    ServerAliveInterval 20\n",
            "Host h1\n    NoSuchOption yes\n",
            "Host *\n    CanonicalizeHostname yes\n    CanonicalDomains example\nMatch canonical final host *.example\n"
            "    Port 2200\n",
        };
        for (int i = 0; i < 60; ++i)
            files.push_back(generator.next());
        const std::vector<std::string> runOptions{"-o", "BatchMode=yes", "-o", "UpdateHostKeys=no", "-o",
                                                  "ControlMaster=no"};
        struct Job {
            std::string path, destination;
            SshReading users, through, hopUsers, hopThrough;
        };
        std::vector<Job> jobs;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string path = home.file("g" + std::to_string(i));
            ASSERT_TRUE(test::writeFile(path, files[i]));
            for (const char* destination : {"h0", "h1", "h2", "h4", "h5", "box.example", "127.0.0.1"})
                jobs.push_back(Job{path, destination, {}, {}, {}, {}});
        }
        test::runFewAtATime(jobs.size(), [&](std::size_t j) {
            Job& job = jobs[j];
            const std::string standIn = BackgroundConfig::fileFor(job.path);
            job.users = sshReading(job.path, job.destination, runOptions);
            job.through = sshReading(standIn, job.destination, runOptions);
            job.hopUsers = sshReading(job.path, job.destination, {});
            job.hopThrough = sshReading(standIn, job.destination, {});
        });
        int accepted = 0, refused = 0;
        for (const Job& job : jobs) {
            SCOPED_TRACE(job.destination + " in " + job.path + ":\n" + test::readFile(job.path).value_or(""));
            EXPECT_EQ(job.through, job.users) << testing::PrintToString(difference(job.users, job.through));
            EXPECT_EQ(job.hopThrough.exitCode, job.hopUsers.exitCode);
            EXPECT_EQ(job.hopThrough.standardError, job.hopUsers.standardError);
            if (job.users.exitCode != 0) {
                ++refused;
                continue;
            }
            ++accepted;
            // To a hop the program's lines are as the run's own options.
            EXPECT_EQ(job.hopThrough, job.users) << testing::PrintToString(difference(job.users, job.hopThrough));
            for (const std::string& line : difference(job.hopUsers, job.hopThrough)) {
                const std::string key = line.substr(2, line.find(' ', 2) - 2);
                EXPECT_TRUE(key == "batchmode" || key == "updatehostkeys" || key == "controlmaster"
                            || key == "serveraliveinterval")
                    << line;
            }
        }
        EXPECT_GT(accepted, 200);
        EXPECT_GT(refused, 20);
    }, test::NetNamespace::Options{280});
}
