// A save writes only the files whose bytes change: the configuration, its
// backup and the forwards side file each keep their inode when nothing in
// them would change, and an outside change to the side file is never hidden.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace tw;
namespace engine = tw::SSHConfigEngine;

namespace {

ino_t inodeOf(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

const char* const configText = "Host a\n    HostName 10.0.0.1\n    LocalForward 8080 localhost:80\n\n"
                               "Host b\n    HostName 10.0.0.2\n";

struct Files {
    ino_t config, backup, forwards;
};

class SaveChangesTest : public ::testing::Test {
public:
    test::TempDir dir;
    std::string config = dir.file(".ssh/config");
    std::string backup = config + ".tidewatch.bak";
    std::string forwards = dir.file(".ssh/tidewatch_forwards.json");
    SSHConfigDocument document = engine::parse(configText);

    Files files() const { return {inodeOf(config), inodeOf(backup), inodeOf(forwards)}; }
    SSHHostConfig& host(std::size_t index) { return *document.entries.at(index).hostConfig(); }
    void expectReadsBack(const char* name)
    {
        const SSHConfigDocument read = engine::loadDocument(config);
        ASSERT_EQ(read.hosts().at(0).portForwards.size(), 1u) << name;
        EXPECT_EQ(read.hosts().at(0).portForwards[0].localPort, host(0).portForwards[0].localPort) << name;
        EXPECT_EQ(read.hosts().at(0).portForwards[0].isEnabled, host(0).portForwards[0].isEnabled) << name;
        EXPECT_EQ(read.hosts().at(1).user, host(1).user) << name;
    }
    // Two saves: the second one makes the backup of the first.
    void saveTwice()
    {
        engine::saveDocument(document, config);
        engine::saveDocument(document, config);
    }
};

TEST_F(SaveChangesTest, SavingTheSameDocumentWritesNothing)
{
    saveTwice();
    const Files before = files();
    ASSERT_NE(before.backup, 0u);
    engine::saveDocument(document, config);
    const Files after = files();
    EXPECT_EQ(after.config, before.config);
    EXPECT_EQ(after.backup, before.backup);
    EXPECT_EQ(after.forwards, before.forwards);
}

// Each change writes the files it changes and leaves the others alone.
TEST_F(SaveChangesTest, AChangeWritesOnlyTheFilesItChanges)
{
    struct Case {
        const char* name;
        std::function<void(SaveChangesTest&)> change;
        bool forwardsWritten;
    } cases[] = {
        {"another user", [](SaveChangesTest& t) { t.host(1).user = "ops"; }, false},
        {"another forward port", [](SaveChangesTest& t) { t.host(0).portForwards.at(0).localPort = 8081; }, true},
        {"a forward disabled", [](SaveChangesTest& t) { t.host(0).portForwards.at(0).isEnabled = false; }, true},
    };
    for (const auto& c : cases) {
        document = engine::parse(configText);
        saveTwice();
        const Files before = files();
        const std::string previous = test::readFile(config).value_or("");
        c.change(*this);
        engine::saveDocument(document, config);
        const Files after = files();
        EXPECT_NE(after.config, before.config) << c.name;
        // The backup held the previous file already.
        EXPECT_EQ(after.backup, before.backup) << c.name;
        EXPECT_EQ(test::readFile(backup), previous) << c.name;
        EXPECT_EQ(after.forwards != before.forwards, c.forwardsWritten) << c.name;
        // What was written reads back as the document.
        expectReadsBack(c.name);
    }
}

// The side file as edited, emptied or removed by someone else between two saves
// of the same rules is written again: remembering the last save never hides that.
TEST_F(SaveChangesTest, AnOutsideChangeToTheSideFileIsWrittenBack)
{
    const std::function<void(const std::string&)> outside[] = {
        [](const std::string& path) { writeFileAtomically(path, "{}\n", 0600); },
        [](const std::string& path) { ::truncate(path.c_str(), 0); },
        [](const std::string& path) { ::unlink(path.c_str()); },
        [](const std::string& path) { ::chmod(path.c_str(), 0644); },
    };
    for (const auto& edit : outside) {
        saveTwice();
        const std::string written = test::readFile(forwards).value_or("");
        ASSERT_FALSE(written.empty());
        edit(forwards);
        engine::saveDocument(document, config);
        EXPECT_EQ(test::readFile(forwards), written);
        EXPECT_EQ(test::fileMode(forwards), 0600);
        expectReadsBack("outside edit");
    }
}

} // namespace
