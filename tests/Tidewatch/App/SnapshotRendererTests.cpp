// `tidewatch --render-snapshots DIR` as a user runs it: the seven pictures, their
// sizes and order, the folder created or reused, and the failures that end the
// run with status 1.

#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <QImage>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace tw {
namespace {

// Name and pixel size of one picture the mode must write into the folder.
struct Expected {
    const char* name;
    int width, height;
};
// The order of this table is the write order the first test checks through modification times. Six
// pictures are 1140 by 760 and the last is 820 by 500.
constexpr Expected pictures[] = {
    {"01_live_diagnostic_win.png", 1140, 760},     {"02_live_connected_telemetry.png", 1140, 760},
    {"03_ssh_config_studio.png", 1140, 760},       {"04_port_forward_tunnels.png", 1140, 760},
    {"04b_remote_control_cockpit.png", 1140, 760}, {"04c_pairing_and_wol.png", 1140, 760},
    {"05_menubar_and_hud.png", 820, 500},
};

class SnapshotRendererTest : public ::testing::Test {
protected:
    // Runs the built program with --render-snapshots and the folder exactly as given, so a test
    // can pass a trailing slash, and returns its exit code and both output streams.
    test::CommandResult render(const std::string& folder)
    {
        test::CommandOptions options;
        options.timeoutSeconds = 120;
        // Whatever the test runner set: the mode picks its platform itself.
        options.extraEnvironment["QT_QPA_PLATFORM"] = "xcb";
        // A desktop session has one; without it Qt warns on every run.
        const std::string runtime = home.file("runtime");
        // The result is ignored because a second render call in the same test finds the folder
        // already made. 0700 keeps the runtime folder private to the runner.
        mkdir(runtime.c_str(), 0700);
        options.extraEnvironment["XDG_RUNTIME_DIR"] = runtime;
        return test::runCommand({TIDEWATCH_EXECUTABLE, "--render-snapshots", folder}, options);
    }

    // Temporary home that every path in a test is built under. Its files last across all render
    // calls within that test.
    test::TempHome home;
};

// Modification time in nanoseconds, so two pictures written within the same second still compare
// in order. For example, 2 s and 5 ns gives 2000000005.
long long modificationTime(const std::string& path)
{
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
}

TEST_F(SnapshotRendererTest, WritesSevenPicturesIntoAMissingNestedFolder)
{
    // None of the three levels exists yet, so the mode must create the whole chain.
    const std::string folder = home.file("pictures/new/run");
    const auto result = render(folder);
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    // The printed folder is the argument exactly as given here.
    EXPECT_EQ(result.standardOutput, "Rendered 7 snapshots into " + folder + "\n");
    // Nothing on standard error: not even the offscreen platform's notes on window hints.
    EXPECT_EQ(result.standardError, "");
    // Exactly seven entries: besides the pictures, nothing is left in the folder.
    EXPECT_EQ(test::folderEntries(folder).size(), 7u);

    long long previous = 0;
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.name);
        const std::string path = folder + "/" + picture.name;
        const QImage image(QString::fromStdString(path));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), picture.width);
        EXPECT_EQ(image.height(), picture.height);
        // Not blank: the backdrop's gradient alone gives many colours.
        std::set<QRgb> colours;
        // Every seventh pixel in both directions is sampled. A 1140 by 760 picture gives 163 by
        // 109, about 17,800 samples, which is plenty to tell a gradient from a flat fill.
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 100u);
        // The centre pixel must be fully opaque, so a transparent canvas fails.
        EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
        // Written in the listed order.
        EXPECT_GE(modificationTime(path), previous);
        previous = modificationTime(path);
    }
}

TEST_F(SnapshotRendererTest, ReplacesOlderPicturesInAnExistingFolder)
{
    const std::string folder = home.file("pictures");
    // A non-picture file under a picture's name, plus an unrelated file beside it.
    ASSERT_TRUE(test::writeFile(folder + "/02_live_connected_telemetry.png", "old picture"));
    ASSERT_TRUE(test::writeFile(folder + "/notes.txt", "kept"));
    // With a trailing slash, the printed folder must still come out without one (see the next
    // check).
    const auto result = render(folder + "/");
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.standardOutput, "Rendered 7 snapshots into " + folder + "\n");
    const QImage replaced(QString::fromStdString(folder + "/02_live_connected_telemetry.png"));
    // A 1140 by 760 image shows the "old picture" text was overwritten with a real PNG.
    EXPECT_EQ(replaced.size(), QSize(1140, 760));
    // Files the mode does not write are left as they were.
    EXPECT_EQ(test::readFile(folder + "/notes.txt"), "kept");
}

TEST_F(SnapshotRendererTest, AFolderThatCannotBeMadeFailsBeforeAnyPicture)
{
    ASSERT_TRUE(test::writeFile(home.file("plain-file"), "x"));
    // Two targets that cannot become folders: the regular file itself, and a path beneath it whose
    // parent can never be a directory.
    for (const std::string& target : {home.file("plain-file"), home.file("plain-file/below")}) {
        SCOPED_TRACE(target);
        const auto result = render(target);
        EXPECT_EQ(result.exitCode, 1) << result.describe();
        EXPECT_TRUE(result.standardOutput.empty()) << result.standardOutput;
        // rfind with position 0 returns 0 only when standard error begins with this prefix.
        EXPECT_EQ(result.standardError.rfind("Snapshot rendering failed: ", 0), 0u) << result.standardError;
        // The file in the way is neither replaced nor changed by either attempt.
        EXPECT_EQ(test::readFile(home.file("plain-file")), "x");
    }
}

TEST_F(SnapshotRendererTest, APictureThatCannotBeWrittenIsCountedAndFailsTheRun)
{
    const std::string folder = home.file("pictures");
    // A folder where a picture should go: that one file cannot be written.
    ASSERT_TRUE(test::makeDirectories(folder + "/03_ssh_config_studio.png"));
    const auto result = render(folder);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    // Six: the count covers only pictures actually written, and the run goes on past the failed
    // one. The later 05 picture checked below still exists.
    EXPECT_EQ(result.standardOutput, "Rendered 6 snapshots into " + folder + "\n");
    EXPECT_NE(result.standardError.find("Snapshot rendering failed: "), std::string::npos);
    EXPECT_NE(result.standardError.find("03_ssh_config_studio.png"), std::string::npos);
    EXPECT_TRUE(QImage(QString::fromStdString(folder + "/05_menubar_and_hud.png")).width() == 820);
}

TEST_F(SnapshotRendererTest, APlantedLinkIsReplacedNotWrittenThrough)
{
    const std::string folder = home.file("pictures");
    ASSERT_TRUE(test::makeDirectories(folder));
    ASSERT_TRUE(test::writeFile(home.file(".bashrc"), "export KEEP=1\n"));
    const std::string planted = folder + "/02_live_connected_telemetry.png";
    // A symbolic link under a picture's name, pointing at a file outside the folder.
    ASSERT_EQ(::symlink(home.file(".bashrc").c_str(), planted.c_str()), 0);
    const auto result = render(folder);
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    // The link's target keeps its content, so writing did not follow the link.
    EXPECT_EQ(test::readFile(home.file(".bashrc")), "export KEEP=1\n");
    struct stat info {};
    // lstat looks at the entry itself, not at what it points to. A regular file there means the
    // link was replaced.
    ASSERT_EQ(::lstat(planted.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(QImage(QString::fromStdString(planted)).size(), QSize(1140, 760));
    // No temporary file is left beside the pictures.
    EXPECT_EQ(test::folderEntries(folder).size(), 7u);
}

TEST_F(SnapshotRendererTest, AFolderOthersCanPlantNamesInIsRefused)
{
    struct Case {
        const char* what;
        mode_t mode;
        bool otherOwner;
        const char* reason;
    };
    // Each case gives a folder mode, whether ownership moves to another user, and the text
    // standard error must contain.
    const Case cases[] = {
        {"every user may write, no sticky bit", 0777, false, "no sticky bit"},
        {"another user's folder", 0755, true, "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, so one case's mode does not affect the other.
        const std::string folder = home.file(std::string("shared-") + (c.otherOwner ? "owned" : "open"));
        ASSERT_TRUE(test::makeDirectories(folder));
        // chmod comes after creation because chmod sets the exact bits, which the umask would
        // otherwise strip from 0777.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // The folder goes to uid and gid 65534. When chown fails, the case is skipped, not failed.
        if (c.otherOwner && ::chown(folder.c_str(), 65534, 65534) != 0) {
            // Only root can give a folder away; elsewhere this case cannot be set up.
            continue;
        }
        const auto result = render(folder);
        EXPECT_EQ(result.exitCode, 1) << result.describe();
        EXPECT_TRUE(result.standardOutput.empty()) << result.standardOutput;
        // The message must start with this prefix, and the check runs before any picture is
        // written.
        EXPECT_EQ(result.standardError.rfind("Snapshot rendering failed: refusing folder ", 0), 0u) << result.standardError;
        EXPECT_NE(result.standardError.find(c.reason), std::string::npos) << result.standardError;
        // A refused folder stays empty.
        EXPECT_TRUE(test::folderEntries(folder).empty());
    }
}

} // namespace
} // namespace tw
