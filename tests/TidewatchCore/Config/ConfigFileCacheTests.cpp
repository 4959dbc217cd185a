// Files far larger than a configuration, Include webs, and included files
// that are read again only when they changed.

#include "TidewatchCore/Config/ConfigFileCache.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

using namespace tw;

namespace {

SSHConfigResolver::Context contextFor(const test::TempHome& home)
{
    return {home.path(), "tester"};
}

// A file of size bytes whose first line is text: sparse, so it costs no disk.
void writeSparse(const std::string& path, const std::string& text, off_t size)
{
    ASSERT_TRUE(test::writeFile(path, text));
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
}

// Waits until every file named has stood unchanged longer than the cache
// needs to trust what it read (a tenth of a second).
void letSettle(const std::vector<std::string>& paths)
{
    const auto settled = [&] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        for (const std::string& path : paths) {
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0)
                return false;
            const auto changed = std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec);
            if (now - changed < std::chrono::milliseconds(300))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(test::waitUntil(settled, std::chrono::minutes(1)));
}

} // namespace

TEST(ConfigSizeLimit, AFileBeyondAnyConfigurationIsRefusedUnread)
{
    test::TempHome home;
    const std::string config = home.sshConfigPath();
    writeSparse(config, "Host big\n    HostName 127.0.0.1\n", SSHConfigEngine::configurationSizeLimit + 1);

    const SSHConfigEngine::DocumentLoad load = SSHConfigEngine::loadDocumentReporting(config);
    ASSERT_TRUE(load.configProblem.has_value());
    EXPECT_NE(load.configProblem->find("无法读取 " + config), std::string::npos) << *load.configProblem;
    EXPECT_NE(load.configProblem->find("64 MB"), std::string::npos) << *load.configProblem;
    EXPECT_TRUE(load.document.hosts().empty());
    EXPECT_EQ(load.text, nullptr);
    // Told apart from the file it replaces without reading a byte.
    EXPECT_TRUE(load.identity.exists);
    EXPECT_FALSE(load.identity.readable);
    EXPECT_EQ(load.identity.size, SSHConfigEngine::configurationSizeLimit + 1);
    // ssh's view of it is no view at all, not a reading of 64 MB.
    EXPECT_TRUE(SSHConfigResolver::fromFile(config, contextFor(home)).resolve("big").hostName.text == "big");

    // At the limit it is still a configuration.
    ASSERT_EQ(::truncate(config.c_str(), SSHConfigEngine::configurationSizeLimit), 0);
    const SSHConfigEngine::DocumentLoad atLimit = SSHConfigEngine::loadDocumentReporting(config);
    EXPECT_FALSE(atLimit.configProblem.has_value()) << atLimit.configProblem.value_or("");
    EXPECT_EQ(atLimit.document.hosts().size(), 1u);
}

TEST(ConfigSizeLimit, AnIncludedFileBeyondItIsRefusedWithItsName)
{
    test::TempHome home;
    writeSparse(home.file(".ssh/huge.conf"), "Host h\n    Port 2\n", SSHConfigEngine::configurationSizeLimit + 1);
    const auto resolved = SSHConfigResolver::fromText("Include huge.conf\n", "/c", contextFor(home)).resolve("h");
    EXPECT_NE(resolved.refusal.find("huge.conf"), std::string::npos) << resolved.refusal;
    EXPECT_NE(resolved.refusal.find("64 MB"), std::string::npos) << resolved.refusal;
}

TEST(IncludeBounds, AWebOfIncludesStopsAtItsBounds)
{
    test::TempHome home;
    std::vector<std::string> files;
    for (int i = 0; i < 300; ++i) {
        files.push_back(home.file(".ssh/d/f" + std::to_string(i)));
        ASSERT_TRUE(test::writeFile(files.back(), "Host inc-" + std::to_string(i) + "\n    User u\n"));
    }
    struct Case {
        const char* name;
        int lines;        // of "Include ~/.ssh/d/* ~/.ssh/d/f*"
        bool refused;
    };
    const Case cases[] = {
        // Twice 300 files a line: six lines stay well inside the bound, forty go past it.
        {"within the bound", 6, false},
        {"past the bound", 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string config;
        for (int i = 0; i < c.lines; ++i)
            config += "Include ~/.ssh/d/* ~/.ssh/d/f*\n";
        config += "Host h\n    HostName 127.0.0.1\n";
        const SSHConfigResolver resolver = SSHConfigResolver::fromText(config, "/c", contextFor(home));
        const auto resolved = resolver.resolve("h");
        EXPECT_EQ(!resolved.refusal.empty(), c.refused) << resolved.refusal;
        if (c.refused)
            EXPECT_NE(resolved.refusal.find("Include 嵌套过深"), std::string::npos) << resolved.refusal;
        else
            EXPECT_EQ(resolved.hostName.text, "127.0.0.1");
        // Every Include argument is still known, so each can be watched.
        EXPECT_EQ(resolver.includePatterns().size(), std::size_t(c.lines) * 2);
    }
    // An Include of itself ends too, however it is named.
    ASSERT_TRUE(home.write(".ssh/self", "Include ~/.ssh/self self\n"));
    EXPECT_NE(SSHConfigResolver::fromText("Include self\n", "/c", contextFor(home)).resolve("h").refusal.find("嵌套过深"),
              std::string::npos);
}

TEST(IncludedFiles, AnUnchangedFileIsNotReadAgainAndAChangedOneIs)
{
    test::TempHome home;
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(home.file(".ssh/d/f" + std::to_string(i)));
        ASSERT_TRUE(test::writeFile(files.back(), "Host inc-" + std::to_string(i) + "\n    Port 100" + std::to_string(i % 10) + "\n"));
    }
    const std::string config = "Include d/*\nHost h\n";
    letSettle(files);
    ConfigFileCache& cache = ConfigFileCache::shared();
    cache.clear();

    const std::uint64_t start = cache.diskReads();
    EXPECT_EQ(SSHConfigResolver::fromText(config, "/c", contextFor(home)).resolve("inc-3").port.text, "1003");
    EXPECT_EQ(cache.diskReads() - start, files.size());
    // Read again, as the watcher's next check and the next reading do: nothing comes from disk.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(SSHConfigResolver::fromText(config, "/c", contextFor(home)).resolve("inc-3").port.text, "1003");
        for (const std::string& file : files)
            EXPECT_EQ(cache.identity(file), FileIdentity::of(file));
    }
    EXPECT_EQ(cache.diskReads() - start, files.size());

    // Rewritten in place with the same size: read again, and what it says now counts.
    const int fd = ::open(files[3].c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    const std::string changed = "Host inc-3\n    Port 2003\n";
    ASSERT_EQ(::write(fd, changed.data(), changed.size()), ssize_t(changed.size()));
    ::close(fd);
    EXPECT_EQ(SSHConfigResolver::fromText(config, "/c", contextFor(home)).resolve("inc-3").port.text, "2003");
    EXPECT_EQ(cache.diskReads() - start, files.size() + 1);
    // Changed a moment ago, it is read each time until it has been still for a while.
    EXPECT_EQ(SSHConfigResolver::fromText(config, "/c", contextFor(home)).resolve("inc-3").port.text, "2003");
    letSettle({files[3]});
    const std::uint64_t settled = cache.diskReads();
    EXPECT_EQ(SSHConfigResolver::fromText(config, "/c", contextFor(home)).resolve("inc-3").port.text, "2003");
    EXPECT_EQ(SSHConfigResolver::fromText(config, "/c", contextFor(home)).resolve("inc-3").port.text, "2003");
    EXPECT_LE(cache.diskReads() - settled, 1u);

    // A file that went is gone at once.
    ASSERT_EQ(::unlink(files[3].c_str()), 0);
    EXPECT_EQ(SSHConfigResolver::fromText(config, "/c", contextFor(home)).resolve("inc-3").port.text, "22");
}
