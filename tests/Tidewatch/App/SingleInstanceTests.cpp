// Where the instance lock and socket live when there is no runtime folder,
// what a planted name there does, and how the instance keeps its two files.

#include "App/SingleInstance.h"

#include "UiTestSupport.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include "TidewatchCore/Files/AtomicFile.h"

#include <QLocalSocket>
#include <QLockFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace tw {
namespace {

// Sets or clears one environment variable for the life of the object.
class ScopedVariable {
public:
    // The old value is saved before any change so the destructor can restore it. A null value
    // unsets the variable.
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts back the saved value, or unsets the variable if it was unset at construction.
    ~ScopedVariable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // The name pointer is kept as given, so its string must outlive this object.
    const char* m_name;
    std::optional<std::string> m_old;
};

// Permission bits of the path itself, with links not followed. A failed lstat leaves info zeroed
// and gives 0.
mode_t modeOf(const std::string& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Seconds since the path itself was last modified; a link's own time is used, not its target's.
long long ageSeconds(const std::string& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return static_cast<long long>(::time(nullptr)) - static_cast<long long>(info.st_mtim.tv_sec);
}

// Every test runs in a temporary home with XDG_RUNTIME_DIR unset, so the instance must use its
// fallback folder.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { test::uiApplication(); }

    test::TempHome home;
    ScopedVariable runtime{"XDG_RUNTIME_DIR", nullptr};
};

TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheLockLivesInTheUsersOwnStateFolder)
{
    {
        // With XDG_STATE_HOME unset as well, the folder is .local/state/tidewatch under the home.
        ScopedVariable state("XDG_STATE_HOME", nullptr);
        EXPECT_EQ(SingleInstance::runtimeFolder().toStdString(), home.file(".local/state/tidewatch"));
        // The folder and its missing parents are made private.
        SingleInstance instance;
        // A claim in a fresh folder makes this instance the primary; errorText says why when it
        // does not.
        ASSERT_EQ(instance.claim(), SingleInstance::Role::primary) << instance.errorText().toStdString();
        EXPECT_EQ(modeOf(home.file(".local/state/tidewatch")), 0700u);
        // Parents created on the way get mode 0700 too, not just the final folder.
        EXPECT_EQ(modeOf(home.file(".local/state")), 0700u);
        EXPECT_TRUE(pathExists(home.file(".local/state/tidewatch/instance.socket")));
    }
    {
        // An absolute XDG_STATE_HOME is used with tidewatch appended.
        ScopedVariable state("XDG_STATE_HOME", home.file("state").c_str());
        EXPECT_EQ(SingleInstance::runtimeFolder().toStdString(), home.file("state/tidewatch"));
    }
    {
        // A relative value is no state folder.
        ScopedVariable state("XDG_STATE_HOME", "relative/state");
        EXPECT_EQ(SingleInstance::runtimeFolder().toStdString(), home.file(".local/state/tidewatch"));
    }
}

TEST_F(SingleInstanceTest, APlantedNameIsRefusedWithItsReasonAndAnOwnWideFolderIsTightened)
{
    // Each case plants something at the folder path before the claim. reason is a phrase the error
    // text must contain.
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> plant;
        const char* reason; // none: the claim succeeds
    };
    const std::string elsewhere = home.file("elsewhere");
    ASSERT_TRUE(test::makeDirectories(elsewhere));
    const Case cases[] = {
        {"a link to another folder", [&](const std::string& at) { return ::symlink(elsewhere.c_str(), at.c_str()) == 0; },
         "symbolic link"},
        {"a file", [](const std::string& at) { return test::writeFile(at, "x"); }, "not a folder"},
        {"another user's folder",
         [](const std::string& at) {
             // Ownership goes to another uid and gid. chown fails without root, and the loop then
             // skips the case.
             return ::mkdir(at.c_str(), 0700) == 0 && ::chown(at.c_str(), 65534, 65534) == 0;
         },
         "another user"},
        {"our own folder open to everyone", [](const std::string& at) { return ::mkdir(at.c_str(), 0777) == 0 && ::chmod(at.c_str(), 0777) == 0; },
         nullptr},
    };
    // Each case gets its own folder, planted0, planted1 and so on, so the cases cannot affect one
    // another.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = home.file("planted" + std::to_string(index++));
        // Setup fails only where it needs rights the test lacks; the assert makes sure that
        // failure was not under root.
        if (!c.plant(folder)) {
            // Giving a folder away needs root; elsewhere that case cannot be set up.
            ASSERT_NE(::geteuid(), 0u) << "cannot plant " << c.what;
            continue;
        }
        SingleInstance instance(QString::fromStdString(folder));
        const SingleInstance::Role role = instance.claim(2000);
        if (c.reason) {
            EXPECT_EQ(role, SingleInstance::Role::failed);
            EXPECT_NE(instance.errorText().toStdString().find(c.reason), std::string::npos)
                << instance.errorText().toStdString();
            // The error text names the refused path, so the user can find it.
            EXPECT_NE(instance.errorText().toStdString().find(folder), std::string::npos);
            // The claim must create nothing in the link's target folder.
            EXPECT_TRUE(test::folderEntries(elsewhere).empty()) << "nothing is made through the link";
        } else {
            EXPECT_EQ(role, SingleInstance::Role::primary) << instance.errorText().toStdString();
            // A folder the user owns but left open to all is accepted, and its mode is tightened
            // to 0700.
            EXPECT_EQ(modeOf(folder), 0700u);
        }
    }
}

TEST_F(SingleInstanceTest, RefreshTouchesTheLockAndSocketAndPutsBackWhatWasRemoved)
{
    const std::string folder = home.file("run/tidewatch");
    SingleInstance instance(QString::fromStdString(folder));
    ASSERT_EQ(instance.claim(), SingleInstance::Role::primary) << instance.errorText().toStdString();
    // The refresh interval is at most six hours, 21600000 ms.
    EXPECT_LE(SingleInstance::refreshIntervalMs, 6 * 60 * 60 * 1000);
    const std::string lock = instance.lockPath().toStdString();
    const std::string socket = instance.socketPath().toStdString();

    // Old files are touched.
    const timespec dayAgo[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
    // AT_SYMLINK_NOFOLLOW dates the entries themselves. Setting them a day back puts them well
    // over the hour allowed below.
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), dayAgo, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, socket.c_str(), dayAgo, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_TRUE(instance.refresh()) << instance.errorText().toStdString();
    EXPECT_LT(ageSeconds(lock), 3600);
    EXPECT_LT(ageSeconds(socket), 3600);

    // Removed ones (or the whole folder) come back, still held and still answering.
    for (const bool wholeFolder : {false, true}) {
        SCOPED_TRACE(wholeFolder ? "the folder" : "the two files");
        // The lock and the socket are removed, and in the second round the then empty folder as
        // well.
        ASSERT_EQ(::unlink(lock.c_str()), 0);
        ASSERT_EQ(::unlink(socket.c_str()), 0);
        if (wholeFolder) {
            ASSERT_EQ(::rmdir(folder.c_str()), 0);
        }
        ASSERT_TRUE(instance.refresh()) << instance.errorText().toStdString();
        ASSERT_TRUE(pathExists(lock));
        // Another lock file on the same path must fail to lock, showing the instance holds the
        // recreated lock.
        QLockFile second(QString::fromStdString(lock));
        EXPECT_FALSE(second.tryLock(0)) << "a second start would take over";
        // A client connects to the recreated socket path, showing the instance is listening there
        // again.
        QLocalSocket peer;
        peer.connectToServer(QString::fromStdString(socket));
        EXPECT_TRUE(peer.waitForConnected(10000)) << peer.errorString().toStdString();
        // A recreated folder is private again.
        EXPECT_EQ(modeOf(folder), 0700u);
    }
}

} // namespace
} // namespace tw
