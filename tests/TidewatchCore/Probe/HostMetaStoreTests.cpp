/*
 * Tests that HostMetaStore reads a JSON object of per-host records and writes it back. Loading
 * never throws: input it cannot use at all gives an empty map, and a record with a missing or
 * wrongly typed field keeps its other fields. Saving writes sorted, indented JSON with owner-only
 * permissions and keeps the previous file as a ".tidewatch.bak" backup. A failed save throws
 * std::system_error and leaves the old file readable. The last test shows that HostMeta's own JSON
 * decoding is stricter than the store's loading.
 */
#include "TidewatchCore/Model/ModelsJson.h"
#include "TidewatchCore/Probe/HostMetaStore.h"

#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>

using namespace tw;

namespace {

// Returns every name in the folder except "." and "..", or an empty set if the folder can't be
// opened, so a test can check that a save leaves no extra files behind.
std::set<std::string> folderEntries(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

} // namespace

TEST(HostMetaStore, DefaultLocationFollowsHome)
{
    test::TempHome home;
    // The expected path is built from the home folder that TempHome sets up, so the default
    // location must be derived from the current home and not fixed.
    EXPECT_EQ(HostMetaStore::defaultMetaURL(), home.file(".ssh/tidewatch_hosts_meta.json"));
}

TEST(HostMetaStore, UnusableFilesLoadAsAnEmptyMap)
{
    test::TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: no file at all
    };
    const Case cases[] = {
        {"missing file", std::nullopt},
        {"empty file", ""},
        {"not JSON", "hello"},
        {"a list, not an object", "[]"},
        {"a null record", R"({"a":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first removes the file left by the previous case; in the "missing file" case
        // this is what makes the file absent.
        const std::string path = dir.file("meta.json");
        ::unlink(path.c_str());
        if (c.content) {
            ASSERT_TRUE(dir.write("meta.json", *c.content));
        }
        // Every case, including non-JSON text and a null record, must load as an empty map and not
        // throw.
        EXPECT_TRUE(HostMetaStore::load(path).empty());
    }
    // A record missing a field, or with one of another type, keeps the rest.
    const std::string path = dir.file("meta.json");
    // Traced: "a" keeps both fields, "b" gets "" for its missing notes, "c" gets "" for its
    // missing MAC, and "d" drops its numeric MAC to "" but keeps notes "y". The strict decodeJson
    // at the end of the file throws on these same gaps.
    ASSERT_TRUE(dir.write("meta.json", R"({"a":{"wolMACAddress":"AA:BB:CC:DD:EE:FF","notes":"x"},"b":{"wolMACAddress":""},)"
                                       R"("c":{"notes":"x"},"d":{"wolMACAddress":1,"notes":"y"}})"));
    EXPECT_EQ(HostMetaStore::load(path), (HostMetaMap{{"a", {"AA:BB:CC:DD:EE:FF", "x"}}, {"b", {"", ""}},
                                                      {"c", {"", "x"}}, {"d", {"", "y"}}}));
    // A folder where the file should be is unreadable as a file, not a crash.
    ASSERT_EQ(::mkdir(dir.file("folder.json").c_str(), 0700), 0);
    // A directory at the file's path is read as nothing, giving an empty map.
    EXPECT_TRUE(HostMetaStore::load(dir.file("folder.json")).empty());
}

TEST(HostMetaStore, ReadsRecordsAndIgnoresUnknownKeys)
{
    test::TempDir dir;
    ASSERT_TRUE(dir.write("meta.json",
                          R"({"gpu":{"wolMACAddress":"aa-bb-cc-dd-ee-ff","notes":"desk","extra":3},"nas":{"wolMACAddress":"","notes":""}})"));
    const HostMetaMap metas = HostMetaStore::load(dir.file("meta.json"));
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(metas.at("gpu"), (HostMeta{"aa-bb-cc-dd-ee-ff", "desk"}));
    // Normalising turns "aa-bb-cc-dd-ee-ff" into "AA:BB:CC:DD:EE:FF", while the empty MAC of "nas"
    // gives nullopt.
    EXPECT_EQ(metas.at("gpu").normalizedWOLMAC(), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(metas.at("nas").normalizedWOLMAC(), std::nullopt);
}

TEST(HostMetaStore, SaveCreatesOwnerOnlyFolderAndFileAndRoundTrips)
{
    test::TempHome home;
    const std::string folder = home.file("fresh/.ssh");
    const std::string path = folder + "/tidewatch_hosts_meta.json";
    // The notes hold a newline, quotes, a slash and non-ASCII text to show that escaping survives
    // the round trip, and "zeta" is listed before "alpha" so the sorted output can be checked.
    const HostMetaMap metas{{"zeta", {"AA:BB:CC:DD:EE:FF", "line 1\nline 2 \"quoted\" / 中文"}}, {"alpha", {"", ""}}};

    HostMetaStore::save(metas, path);
    // The missing "fresh/.ssh" parents are created, and the folder must be 0700 and the file 0600.
    EXPECT_EQ(test::fileMode(folder), 0700);
    EXPECT_EQ(test::fileMode(path), 0600);
    EXPECT_EQ(HostMetaStore::load(path), metas);

    // Indented, keys sorted at both levels.
    const std::string text = *test::readFile(path);
    EXPECT_NE(text.find('\n'), std::string::npos);
    // Comparing first positions in the text shows that outer keys and inner keys are both in
    // sorted order.
    EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
    EXPECT_LT(text.find("\"notes\""), text.find("\"wolMACAddress\""));
}

TEST(HostMetaStore, ExistingFolderKeepsItsModeAndFileBecomesOwnerOnly)
{
    test::TempDir dir;
    const std::string folder = dir.file("ssh");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // The explicit chmod sets exactly 0755 even if the umask stripped bits from mkdir's mode, so
    // the check below really shows that save leaves an existing folder's mode alone.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const std::string path = folder + "/meta.json";
    // The file starts out as 0644 so the test shows save tightening an existing file to 0600.
    ASSERT_TRUE(test::writeFile(path, "{}", 0644));

    HostMetaStore::save({{"a", {"x", "y"}}}, path);
    EXPECT_EQ(test::fileMode(folder), 0755);
    EXPECT_EQ(test::fileMode(path), 0600);
}

TEST(HostMetaStore, TwoSavesLeaveTheSecondMapAndTheFirstAsBackup)
{
    test::TempDir dir;
    const std::string path = dir.file("meta.json");
    HostMetaStore::save({{"a", {"1", "first"}}}, path);
    HostMetaStore::save({{"b", {"2", "second"}}}, path);
    // Only the live file and its backup remain, so nothing from the write is left in the folder.
    EXPECT_EQ(folderEntries(dir.path()), (std::set<std::string>{"meta.json", "meta.json.tidewatch.bak"}));
    EXPECT_EQ(HostMetaStore::load(path), (HostMetaMap{{"b", {"2", "second"}}}));
    EXPECT_EQ(HostMetaStore::load(path + ".tidewatch.bak"), (HostMetaMap{{"a", {"1", "first"}}}));
}

TEST(HostMetaStore, EmptyMapWritesAnEmptyObject)
{
    test::TempDir dir;
    HostMetaStore::save({}, dir.file("meta.json"));
    const std::string text = *test::readFile(dir.file("meta.json"));
    // The text is parsed and compared as JSON because only its meaning, not its exact formatting,
    // is fixed.
    EXPECT_EQ(parseJson(text), Json::object());
}

TEST(HostMetaStore, FailedSaveThrowsAndLeavesTheFileAlone)
{
    test::TempDir dir;
    // The parent "folder" is a plain file: the folder can't be created.
    ASSERT_TRUE(dir.write("blocker", "x"));
    // Here the parent path is a plain file, so creating the folder fails.
    EXPECT_THROW(HostMetaStore::save({{"a", {"", ""}}}, dir.file("blocker/meta.json")), std::system_error);

    // A read-only folder: the temporary file can't be created, the old file stays.
    const std::string folder = dir.file("ro");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    HostMetaStore::save({{"old", {"", "kept"}}}, folder + "/meta.json");
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    // Root ignores the folder's write permission, so the failing save can only be expected for
    // other users; the later chmod back to 0700 lets the folder be removed.
    if (::geteuid() != 0) {
        EXPECT_THROW(HostMetaStore::save({{"new", {"", ""}}}, folder + "/meta.json"), std::system_error);
        EXPECT_EQ(HostMetaStore::load(folder + "/meta.json"), (HostMetaMap{{"old", {"", "kept"}}}));
    }
    ::chmod(folder.c_str(), 0700);
}

TEST(HostMeta, JsonFormRequiresBothKeys)
{
    EXPECT_EQ(decodeJson<HostMeta>(R"({"wolMACAddress":"a","notes":"b"})"), (HostMeta{"a", "b"}));
    // Unlike HostMetaStore::load, which fills a missing field with "", decodeJson throws when
    // either key is missing.
    EXPECT_THROW(decodeJson<HostMeta>(R"({"wolMACAddress":"a"})"), JsonDecodeError);
    EXPECT_THROW(decodeJson<HostMeta>(R"({"notes":"b"})"), JsonDecodeError);
    const Json json = HostMeta{"a", "b"};
    EXPECT_EQ(json, (Json{{"wolMACAddress", "a"}, {"notes", "b"}}));
    // Swapping the two values must change the hash, so each field's position counts.
    EXPECT_NE(std::hash<HostMeta>{}({"a", "b"}), std::hash<HostMeta>{}({"b", "a"}));
}
