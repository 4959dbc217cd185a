// Setting aside an oversized settings file: the program's own lines read
// back exactly as before, the original is kept whole, and nothing else is
// touched (a small file, a FIFO in its place).

#include "Store/SettingsRecord.h"

#include "support/TempHome.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tw::test {
namespace {

const std::vector<std::string> known = {"com.tidewatch.settings.v1", "com.tidewatch.desiredTunnels.v1"};

QVariant valueIn(const std::string& path, const char* key)
{
    return QSettings(QString::fromStdString(path), QSettings::IniFormat).value(QString::fromUtf8(key));
}

TEST(SettingsRecord, AnOversizedFileKeepsItsKnownLinesAsTheyReadAndSetsTheRestAside)
{
    TempDir folder;
    const std::string path = folder.file("Tidewatch.conf");
    const std::string longValue(2 * 1024 * 1024, 'x');
    std::string text = "com.tidewatch.desiredTunnels.v1=[\\\"old\\\"]\r\n"  // before any section: the top level
                       "[General]\n"
                       "com.tidewatch.settings.v1=\"{\\\"probeIntervalSeconds\\\":7}\"\n"
                       "com.tidewatch.desiredTunnels.v1=\"[\\\"lab\\\",\\\"\\x4e2d\\\"]\"\n" // the last one counts
                       "; a comment\n"
                       "[Other]\n"
                       "com.tidewatch.settings.v1=not ours\n"           // another group's key of that name
                       "[General]\n"
                       "zz.long=" + longValue + "\n";                     // a line past any of ours
    for (int index = 0; index < 1000; ++index)
        text += "zz.key." + std::to_string(index) + "=value\n";
    ASSERT_TRUE(writeFile(path, text, 0640));
    const QVariant settingsBefore = valueIn(path, "com.tidewatch.settings.v1");
    const QVariant tunnelsBefore = valueIn(path, "com.tidewatch.desiredTunnels.v1");
    ASSERT_EQ(tunnelsBefore.toString(), QStringLiteral("[\"lab\",\"中\"]"));

    const std::optional<SettingsFileTrim> trim = setAsideUnknownSettings(path, known);
    ASSERT_TRUE(trim);
    EXPECT_FALSE(trim->failure) << *trim->failure;
    EXPECT_EQ(trim->bytes, text.size());
    // The other group's key, the long one and the thousand.
    EXPECT_EQ(trim->unknownKeys, 1002u);
    ASSERT_TRUE(trim->asidePath);
    EXPECT_EQ(readFile(*trim->asidePath).value_or(""), text);
    EXPECT_NE(trim->notice().find(trim->asidePath->substr(trim->asidePath->rfind('/') + 1)), std::string::npos);

    const std::string kept = readFile(path).value_or("");
    EXPECT_LT(kept.size(), 200u) << kept;
    EXPECT_EQ(valueIn(path, "com.tidewatch.settings.v1"), settingsBefore);
    EXPECT_EQ(valueIn(path, "com.tidewatch.desiredTunnels.v1"), tunnelsBefore);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // No temporary file is left beside them.
    EXPECT_EQ(folderEntries(folder.path()).size(), 2u);
}

TEST(SettingsRecord, ASmallFileOrSomethingElseInItsPlaceIsLeftAlone)
{
    TempDir folder;
    const std::string small = folder.file("small.conf");
    const std::string text = "[General]\nzz.other=1\n";
    ASSERT_TRUE(writeFile(small, text));
    EXPECT_FALSE(setAsideUnknownSettings(small, known));
    EXPECT_EQ(readFile(small).value_or(""), text);

    // Nothing would ever write into it: the start must not wait on it.
    const std::string fifo = folder.file("fifo.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(setAsideUnknownSettings(fifo, known, 0));
    EXPECT_FALSE(setAsideUnknownSettings(folder.file("missing.conf"), known, 0));
    EXPECT_EQ(folderEntries(folder.path()).size(), 2u);
}

} // namespace
} // namespace tw::test
