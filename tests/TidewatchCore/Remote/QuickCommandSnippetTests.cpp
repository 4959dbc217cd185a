/*
 * Pins the two preset quick-command tables: their ids in order, which rows are disruptive, each
 * row's target OS, and a fnv1a64 fingerprint over every field. It also checks that presets(bool)
 * hands out the same static tables as windowsPresets and posixPresets, that equality and std::hash
 * agree, and that TargetOS raw values round-trip exactly. The POSIX GPU command is run in a shell
 * that has no nvidia-smi.
 */
#include "TidewatchCore/Remote/RemoteCommandService.h"

#include "support/TestCommand.h"
#include "support/TextHash.h"

#include <gtest/gtest.h>

#include <unordered_set>

using tw::QuickCommandSnippet;

namespace {

// Every field of every row, in order, so a changed character anywhere shows.
std::uint64_t tableFingerprint(const std::vector<QuickCommandSnippet>& table)
{
    // For each row the fields are joined in a fixed order with '\x1f', ending with hint, and rows
    // are joined with '\x1e'. isDisruptive counts as "1" or "0", so flipping it changes the hash.
    std::string joined;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const QuickCommandSnippet& row = table[i];
        if (i > 0)
            joined += '\x1e';
        for (const std::string_view field :
             {std::string_view(row.id), std::string_view(row.title), std::string_view(row.command),
              tw::rawValue(row.symbol), tw::rawValue(row.targetOS), std::string_view(row.isDisruptive ? "1" : "0"),
              std::string_view(row.hint)}) {
            joined += field;
            joined += '\x1f';
        }
        // This drops the separator after hint, so a row ends on its last field.
        joined.pop_back();
    }
    return tw::test::fnv1a64(joined);
}

std::vector<std::string> ids(const std::vector<QuickCommandSnippet>& table)
{
    std::vector<std::string> out;
    for (const auto& row : table)
        out.push_back(row.id);
    return out;
}

std::vector<std::string> disruptiveIds(const std::vector<QuickCommandSnippet>& table)
{
    std::vector<std::string> out;
    for (const auto& row : table)
        if (row.isDisruptive)
            out.push_back(row.id);
    return out;
}

} // namespace

TEST(QuickCommandSnippet, WindowsTableHasEveryRowInOrder)
{
    // true selects the Windows table and false the POSIX one.
    const auto& table = QuickCommandSnippet::presets(true);
    EXPECT_EQ(ids(table), (std::vector<std::string>{"win-gpu", "win-services", "win-antisleep", "win-power",
                                                    "win-topproc", "win-disk", "win-ipconfig", "win-restart-sshd",
                                                    "win-restart-ts"}));
    // Only the two restart rows may be marked disruptive.
    EXPECT_EQ(disruptiveIds(table), (std::vector<std::string>{"win-restart-sshd", "win-restart-ts"}));
    for (const auto& row : table)
        EXPECT_EQ(row.targetOS, QuickCommandSnippet::TargetOS::windows) << row.id;
    EXPECT_EQ(tableFingerprint(table), 0xbc01b4dab121a39fULL);
}

TEST(QuickCommandSnippet, PosixTableHasEveryRowInOrder)
{
    const auto& table = QuickCommandSnippet::presets(false);
    EXPECT_EQ(ids(table), (std::vector<std::string>{"posix-uptime", "posix-disk", "posix-mem", "posix-gpu", "posix-top",
                                                    "posix-restart-sshd"}));
    EXPECT_EQ(disruptiveIds(table), (std::vector<std::string>{"posix-restart-sshd"}));
    for (const auto& row : table)
        EXPECT_EQ(row.targetOS, QuickCommandSnippet::TargetOS::posix) << row.id;
    EXPECT_EQ(tableFingerprint(table), 0x3724b9ef75ecd299ULL);
}

TEST(QuickCommandSnippet, TablesAreBuiltOnceAndNeverChange)
{
    // The address checks show presets(bool) returns the stored tables themselves, not copies.
    EXPECT_EQ(&QuickCommandSnippet::presets(true), &QuickCommandSnippet::windowsPresets());
    EXPECT_EQ(&QuickCommandSnippet::presets(false), &QuickCommandSnippet::posixPresets());
    EXPECT_EQ(&QuickCommandSnippet::presets(true), &QuickCommandSnippet::presets(true));
    EXPECT_EQ(ids(QuickCommandSnippet::presets(true)), ids(QuickCommandSnippet::windowsPresets()));
}

TEST(QuickCommandSnippet, EqualRowsAreEqualAndHashAlike)
{
    const QuickCommandSnippet a = QuickCommandSnippet::posixPresets().front();
    // b differs from a only in hint, which shows hint takes part in operator==.
    QuickCommandSnippet b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<QuickCommandSnippet>{}(a), std::hash<QuickCommandSnippet>{}(b));
    b.hint = "x";
    EXPECT_NE(a, b);

    std::unordered_set<QuickCommandSnippet> all;
    for (const auto& row : QuickCommandSnippet::windowsPresets())
        all.insert(row);
    for (const auto& row : QuickCommandSnippet::posixPresets())
        all.insert(row);
    all.insert(a);
    // The expected size is 9 Windows rows plus 6 POSIX rows. Inserting a copy of a POSIX row again
    // must not grow the set, so equal rows hash alike and no two presets are equal.
    EXPECT_EQ(all.size(), 15u);
}

TEST(QuickCommandSnippet, TargetOSRawValuesMatchExactly)
{
    using OS = QuickCommandSnippet::TargetOS;
    EXPECT_EQ(tw::rawValue(OS::windows), "windows");
    EXPECT_EQ(tw::rawValue(OS::posix), "posix");
    EXPECT_EQ(tw::enumFromRaw<OS>("windows"), OS::windows);
    EXPECT_EQ(tw::enumFromRaw<OS>("posix"), OS::posix);
    // Matching is case-sensitive, and names outside the two raw values give nullopt.
    EXPECT_FALSE(tw::enumFromRaw<OS>("Windows").has_value());
    EXPECT_FALSE(tw::enumFromRaw<OS>("linux").has_value());
}

// The GPU tile must say so, and succeed, on a host without the NVIDIA tools.
TEST(QuickCommandSnippet, PosixGpuPresetExplainsMissingDriverAndSucceeds)
{
    const auto& table = QuickCommandSnippet::posixPresets();
    const auto gpu = std::find_if(table.begin(), table.end(), [](const auto& row) { return row.id == "posix-gpu"; });
    ASSERT_NE(gpu, table.end());
    tw::test::CommandOptions options;
    options.extraEnvironment["PATH"] = "/usr/bin:/bin"; // no nvidia-smi here
    // On a machine that does have nvidia-smi, the missing-driver branch cannot be shown, so the
    // test skips.
    if (tw::test::findExecutable("nvidia-smi"))
        GTEST_SKIP() << "this machine has nvidia-smi";
    const auto run = tw::test::runCommand({"/bin/sh", "-c", gpu->command}, options);
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    // The command must print exactly this one line and still exit 0.
    EXPECT_EQ(run.standardOutput, "本机未安装 NVIDIA 驱动\n") << run.describe();
}
