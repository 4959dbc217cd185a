/*
 * Tests the atomic-write helpers against real files in a temporary folder. The cases check that a
 * write replaces the file with a new inode in one step and sets the exact mode whatever the umask.
 * They also check that writes follow chains of symbolic links, that a failure leaves the old
 * content and no temporary file, and that the IfChanged variants skip writes that would change
 * nothing. Each test case makes its own test::TempDir. UmaskGuard and the RLIMIT_FSIZE section
 * change process-wide state and restore it before the checks that follow.
 */
#include "TidewatchCore/Files/AtomicFile.h"

#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <system_error>

using namespace tw;

namespace {

// Sets the process umask for its own lifetime and restores the previous one on destruction, using
// the old mask that ::umask returns. The umask is process-wide, so every thread of the test
// process sees the new mask while a guard is held.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_previous); }

private:
    // The mask that was in force before construction, as ::umask returned it.
    mode_t m_previous;
};

} // namespace

TEST(AtomicFileTest, ModeIsExactWhateverTheUmask)
{
    // Pairs of umask and requested mode. {077, 0644} shows the mode is not narrowed by the mask,
    // and {0777, 0600} shows that a mask clearing every bit still yields 0600.
    const std::pair<mode_t, mode_t> cases[] = {{0, 0600}, {022, 0600}, {077, 0644}, {0777, 0600}};
    for (const auto& [mask, mode] : cases) {
        test::TempDir dir;
        {
            // Scoped so the umask is back before fileMode and read run.
            UmaskGuard guard(mask);
            writeFileAtomically(dir.file("f"), "bytes", mode);
        }
        // On failure the mask is printed in octal to identify the case.
        EXPECT_EQ(test::fileMode(dir.file("f")), static_cast<int>(mode)) << std::oct << mask;
        EXPECT_EQ(dir.read("f"), "bytes");
    }
}

TEST(AtomicFileTest, ReplacesInOneStep)
{
    test::TempDir dir;
    ASSERT_TRUE(dir.write("config", "old", 0644));
    // Opened before the replace, so this descriptor keeps the old inode.
    const int reader = ::open(dir.file("config").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    // The string holds an embedded NUL, and the explicit length 9 keeps std::string from stopping
    // at it. With no mode passed, the result is 0600 even though the old file was 0644.
    writeFileAtomically(dir.file("config"), std::string("new\0bytes", 9));
    EXPECT_EQ(dir.read("config"), std::string("new\0bytes", 9));
    EXPECT_EQ(test::fileMode(dir.file("config")), 0600);

    // Whoever had the old file open still reads the old bytes: a new inode took its place.
    char buffer[8] = {};
    // Asks for 8 bytes but gets 3, the whole of the old file.
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "old");
    ::close(reader);
    // Only the target is left: no temporary file remains beside it.
    EXPECT_EQ(test::folderEntries(dir.path()), std::vector<std::string>{"config"});
}

TEST(AtomicFileTest, WritesThroughSymbolicLinks)
{
    test::TempDir dir;
    ASSERT_TRUE(dir.write("store/real", "old"));
    ASSERT_TRUE(test::makeDirectories(dir.file("links")));
    // A relative link, a link to that link, and a link to a file not made yet.
    ASSERT_EQ(::symlink("../store/real", dir.file("links/first").c_str()), 0);
    // An absolute link to the relative link, so resolution takes two hops and must read
    // ../store/real relative to links/, not to the working directory.
    ASSERT_EQ(::symlink(dir.file("links/first").c_str(), dir.file("links/second").c_str()), 0);
    ASSERT_EQ(::symlink("../store/later", dir.file("links/dangling").c_str()), 0);

    // Both writes land at the end of their link chains; the dangling link makes the write create
    // store/later.
    writeFileAtomicallyThroughLinks(dir.file("links/second"), "new");
    writeFileAtomicallyThroughLinks(dir.file("links/dangling"), "made");
    EXPECT_EQ(dir.read("store/real"), "new");
    EXPECT_EQ(dir.read("store/later"), "made");
    EXPECT_EQ(test::folderEntries(dir.file("links")), (std::vector<std::string>{"dangling", "first", "second"}));
    EXPECT_EQ(test::folderEntries(dir.file("store")), (std::vector<std::string>{"later", "real"}));
    // lstat does not follow the link, so each path is shown to still be a link: the write replaced
    // the target, not the link.
    for (const char* link : {"links/first", "links/second", "links/dangling"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(dir.file(link).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    }

    // Two links that point at each other never resolve, so the write must throw std::system_error
    // instead of looping.
    ASSERT_EQ(::symlink("loop-b", dir.file("links/loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", dir.file("links/loop-b").c_str()), 0);
    EXPECT_THROW(writeFileAtomicallyThroughLinks(dir.file("links/loop-a"), "x"), std::system_error);
}

TEST(AtomicFileTest, FailuresLeaveNoTemporaryFileAndTheOldContent)
{
    test::TempDir dir;
    // A non-empty folder where the file should go: the rename fails.
    ASSERT_TRUE(dir.write("target/keep", "k"));
    EXPECT_THROW(writeFileAtomically(dir.file("target"), "x"), std::system_error);
    EXPECT_EQ(dir.read("target/keep"), "k");
    // The failed rename leaves no temporary file next to target.
    EXPECT_EQ(test::folderEntries(dir.path()), std::vector<std::string>{"target"});

    // A folder that does not exist: nothing can be created.
    EXPECT_THROW(writeFileAtomically(dir.file("missing/f"), "x"), std::system_error);
    // The missing folder is not created as a side effect.
    EXPECT_FALSE(test::pathExists(dir.file("missing")));

    // The write itself fails (files may not grow past 4 bytes).
    ASSERT_TRUE(dir.write("small", "old"));
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // SIGXFSZ would otherwise end the process once a write passes the size limit; while it is
    // ignored, the write fails with an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous;
    // Only the soft limit drops, to 4 bytes, so the later setrlimit with previous can raise it
    // again.
    limit.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool threw = false;
    try {
        // 24 bytes against a 4-byte limit. "old" (3 bytes) was written before the limit was set,
        // so only the temporary file's write fails.
        writeFileAtomically(dir.file("small"), "far more than four bytes");
    } catch (const std::system_error& error) {
        threw = true;
        // The error message names the temporary file, whose name contains ".small.tmp.".
        EXPECT_NE(std::string(error.what()).find(".small.tmp."), std::string::npos) << error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(dir.read("small"), "old");
    // Still only the two earlier entries: the temporary file was removed.
    EXPECT_EQ(test::folderEntries(dir.path()), (std::vector<std::string>{"small", "target"}));
}

TEST(AtomicFileTest, ReadRegularFile)
{
    test::TempDir dir;
    // Starts at -1, so each EXPECT_EQ shows that the call set it; a successful read sets 0.
    int error = -1;
    EXPECT_FALSE(readRegularFile(dir.file("missing"), &error).has_value());
    EXPECT_EQ(error, ENOENT);

    ASSERT_TRUE(dir.write("file", std::string("a\0b", 3)));
    EXPECT_EQ(readRegularFile(dir.file("file"), &error), std::string("a\0b", 3));
    EXPECT_EQ(error, 0);

    EXPECT_FALSE(readRegularFile(dir.path(), &error).has_value());
    EXPECT_EQ(error, EISDIR);

    // A FIFO must not hang the reader.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The FIFO is refused with EINVAL instead of being opened for a read that would block.
    EXPECT_FALSE(readRegularFile(dir.file("fifo"), &error).has_value());
    EXPECT_EQ(error, EINVAL);
}

TEST(AtomicFileTest, CreateDirectories)
{
    test::TempDir dir;
    {
        // Umask 0 lets the requested mode through unchanged, and the intermediate folders a and
        // a/b get 0700 as well.
        UmaskGuard guard(0);
        createDirectories(dir.file("a/b/c"), 0700);
    }
    EXPECT_EQ(test::fileMode(dir.file("a")), 0700);
    EXPECT_EQ(test::fileMode(dir.file("a/b/c")), 0700);

    ASSERT_EQ(::chmod(dir.file("a/b").c_str(), 0755), 0);
    // An existing folder, named with a trailing slash, gives no error, and its 0755 is not changed
    // to 0700.
    createDirectories(dir.file("a/b/"), 0700); // existing: no failure, mode kept
    EXPECT_EQ(test::fileMode(dir.file("a/b")), 0755);

    ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
    // link resolves to a, so link/b is the existing a/b and nothing throws.
    createDirectories(dir.file("link/b"), 0700); // a link to a folder counts as the folder

    ASSERT_TRUE(dir.write("file", "x"));
    try {
        // A regular file in the middle of the path must surface as a thrown ENOTDIR.
        createDirectories(dir.file("file/sub"), 0700);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOTDIR);
    }
}

TEST(AtomicFileTest, PathHelpers)
{
    // parentDirectory gives "/" for a file in the root and "." for a bare name. joinPath adds
    // exactly one slash whether or not the first part already ends in one.
    EXPECT_EQ(parentDirectory("/home/u/.ssh/config"), "/home/u/.ssh");
    EXPECT_EQ(parentDirectory("/config"), "/");
    EXPECT_EQ(parentDirectory("config"), ".");
    EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(joinPath("/a", "b"), "/a/b");
    EXPECT_EQ(joinPath("/", "b"), "/b");
}

namespace {
// Inode of the path itself (lstat does not follow a link), or 0 when nothing is there.
ino_t inodeOf(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}
} // namespace

// A write that would change nothing leaves the file (its inode) alone; any
// difference in bytes or mode, a missing file or a link in the file's place is written.
TEST(AtomicFileTest, WritesOnlyWhatChanges)
{
    // Each row gives the state before the write: the bytes, the mode (0 meaning no file at all),
    // and whether f is a link to real. It then gives the requested bytes and mode, and whether a
    // write is expected.
    struct Case {
        const char* name;
        std::string before;
        mode_t beforeMode;
        bool linkInPlace;
        std::string bytes;
        mode_t mode;
        bool writes;
    } cases[] = {
        {"same bytes and mode", "abc\n", 0600, false, "abc\n", 0600, false},
        {"other bytes, same size", "abc\n", 0600, false, "abd\n", 0600, true},
        {"longer", "abc\n", 0600, false, "abc\nd", 0600, true},
        {"same bytes, other mode", "abc\n", 0644, false, "abc\n", 0600, true},
        {"empty stays empty", "", 0600, false, "", 0600, false},
        {"missing", "", 0, false, "x", 0600, true},
        {"a link to the same bytes is replaced", "abc\n", 0600, true, "abc\n", 0600, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string path = dir.file("f");
        if (c.beforeMode) {
            // With linkInPlace, the bytes go to real and f becomes a link to it, so f's inode is
            // the link's own.
            const std::string real = c.linkInPlace ? dir.file("real") : path;
            writeFileAtomically(real, c.before, c.beforeMode);
            if (c.linkInPlace) {
                ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
            }
        }
        const ino_t before = inodeOf(path);
        EXPECT_EQ(writeFileAtomicallyIfChanged(path, c.bytes, c.mode), c.writes) << c.name;
        // A write must bring a new inode and a skipped write must keep the old one, so rewriting
        // the file in place would fail this check.
        EXPECT_EQ(inodeOf(path) != before, c.writes) << c.name;
        EXPECT_EQ(test::readFile(path), c.bytes) << c.name;
        EXPECT_EQ(test::fileMode(path), static_cast<int>(c.mode)) << c.name;
    }
}

// Through a link, the file the link leads to is compared, and replaced only when it differs.
TEST(AtomicFileTest, WritesThroughLinksOnlyWhatChanges)
{
    for (const bool same : {true, false}) {
        test::TempDir dir;
        const std::string real = dir.file("real");
        writeFileAtomically(real, "abc\n", 0600);
        ASSERT_EQ(::symlink(real.c_str(), dir.file("link").c_str()), 0);
        // The inode of the link's target, not of the link.
        const ino_t before = inodeOf(real);
        EXPECT_EQ(writeFileAtomicallyThroughLinksIfChanged(dir.file("link"), same ? "abc\n" : "xyz\n", 0600), !same);
        // The target keeps its inode when its bytes are equal and gets a new one otherwise.
        EXPECT_EQ(inodeOf(real) == before, same);
        EXPECT_EQ(test::readFile(real), same ? "abc\n" : "xyz\n");
        struct stat info {};
        // In both cases the link itself remains a link.
        EXPECT_TRUE(::lstat(dir.file("link").c_str(), &info) == 0 && S_ISLNK(info.st_mode));
    }
}
