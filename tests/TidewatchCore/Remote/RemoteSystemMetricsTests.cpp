/*
 * Tests for the remote metrics service, covering the script texts, the base64 shell transport, the
 * parser that turns TW_KEY=VALUE lines into a RemoteSystemMetrics record, the record's derived
 * percentages and shared empty record, and how metricsFromRun turns a finished command into a
 * record. On POSIX the data path is: the script text is wrapped by posixScriptCommandLine and run,
 * then its standard output goes to parseMetricsOutput. metricsFromRun sits in front of the parser.
 * On failed runs it builds the error text from stderr, the exit code or the time-out flag instead
 * of reading stdout.
 */
#include "TidewatchCore/Remote/RemoteCommandService.h"

#include "TidewatchCore/Model/TextUtil.h"

#include "support/TempHome.h"
#include "support/TestCommand.h"
#include "support/TextHash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <locale>

namespace Remote = tw::RemoteCommandService;
using tw::RemoteSystemMetrics;

namespace {

// Expected error text when a reply holds no usable TW_ line. Tests compare errorMessage to it
// exactly, so it must match the service's text byte for byte.
constexpr const char* unparsable = "远程输出无法解析";

// What the Windows script prints through OpenSSH for Windows: CR LF line ends.
constexpr std::string_view windowsReply = "TW_CPU=7.3\r\n"
                                          "TW_MEM_TOTAL=31.9\r\n"
                                          "TW_MEM_USED=12.4\r\n"
                                          "TW_DISK_TOTAL=930.6\r\n"
                                          "TW_DISK_FREE=512.2\r\n"
                                          "TW_UPTIME=3d 4h 12m\r\n"
                                          "TW_GPU_NAME=NVIDIA GeForce RTX 4090\r\n"
                                          "TW_GPU_UTIL=17\r\n"
                                          "TW_GPU_MEM_USED=2.1\r\n"
                                          "TW_GPU_MEM_TOTAL=24\r\n";

// Runs against the real host, so it checks ranges any working Linux machine meets rather than
// exact figures.
void expectPlausibleLinuxFigures(const RemoteSystemMetrics& metrics)
{
    EXPECT_FALSE(metrics.errorMessage.has_value()) << metrics.errorMessage.value_or("");
    ASSERT_TRUE(metrics.cpuPercent.has_value());
    EXPECT_GE(*metrics.cpuPercent, 0.0);
    EXPECT_LE(*metrics.cpuPercent, 100.0);
    ASSERT_TRUE(metrics.memTotalGB.has_value());
    ASSERT_TRUE(metrics.memUsedGB.has_value());
    EXPECT_GT(*metrics.memTotalGB, 0.0);
    EXPECT_GE(*metrics.memUsedGB, 0.0);
    // Allows used memory to exceed total by 0.1 GB, because the two figures are rounded
    // separately.
    EXPECT_LE(*metrics.memUsedGB, *metrics.memTotalGB + 0.1);
    ASSERT_TRUE(metrics.diskTotalGB.has_value());
    ASSERT_TRUE(metrics.diskFreeGB.has_value());
    EXPECT_GT(*metrics.diskTotalGB, 0.0);
    EXPECT_LE(*metrics.diskFreeGB, *metrics.diskTotalGB);
    EXPECT_TRUE(metrics.memUsedPercent().has_value());
    EXPECT_TRUE(metrics.diskUsedPercent().has_value());
    ASSERT_TRUE(metrics.uptimeText.has_value());
    EXPECT_TRUE(tw::test::isDaysHoursMinutes(*metrics.uptimeText)) << *metrics.uptimeText;
}

} // namespace

// --- the scripts -----------------------------------------------------------------

TEST(RemoteMetricsScripts, TextsAreExact)
{
    // Each row pairs a script with the figures expectFixedText checks it against, so any edit to a
    // script text also means updating its row.
    const tw::test::FixedText cases[] = {
        {"windows", Remote::windowsMetricsScript(), 32, 1454, 0x2a8a5b921e88e103ULL},
        {"posix", Remote::posixMetricsScript(), 39, 2481, 0xe0387fff67b8c936ULL},
    };
    for (const tw::test::FixedText& c : cases)
        tw::test::expectFixedText(c);
}

TEST(RemoteMetricsScripts, PosixScriptPassesShellSyntaxCheck)
{
    // A shell missing on this machine is skipped, so at least /bin/sh is usually checked. With -n
    // the shell only parses the script and does not run it.
    for (const char* shell : {"/bin/sh", "/bin/dash", "/bin/bash"}) {
        SCOPED_TRACE(shell);
        if (!tw::test::pathExists(shell))
            continue;
        const auto good = tw::test::runCommand({shell, "-n", "-c", Remote::posixMetricsScript()});
        EXPECT_EQ(good.exitCode, 0) << good.describe();
        // The check itself must be able to fail.
        const auto broken = tw::test::runCommand({shell, "-n", "-c", Remote::posixMetricsScript() + "\nfi"});
        EXPECT_NE(broken.exitCode, 0) << broken.describe();
    }
}

// The transport the remote login shell sees: decoded by base64 and run by sh.
TEST(RemoteMetricsScripts, PosixTransportRunsTheScriptOnLinux)
{
    // The script is sent as an echo of encoded text piped into base64 and sh. Running that line
    // through a local /bin/sh stands in for the remote login shell, so this test needs base64 on
    // the host.
    const std::string line = Remote::posixScriptCommandLine(Remote::posixMetricsScript());
    EXPECT_TRUE(tw::text::startsWith(line, "echo "));
    EXPECT_TRUE(tw::text::endsWith(line, " | base64 -d | sh"));
    const auto run = tw::test::runCommand({"/bin/sh", "-c", line});
    ASSERT_EQ(run.exitCode, 0) << run.describe();
    expectPlausibleLinuxFigures(Remote::parseMetricsOutput(run.standardOutput));
}

// --- the parser ------------------------------------------------------------------

TEST(RemoteMetricsParser, ReadsWindowsReplyWithCarriageReturns)
{
    // With CR LF line ends, no CR may be left in a value: the uptime and GPU name are compared
    // exactly below.
    const RemoteSystemMetrics m = Remote::parseMetricsOutput(windowsReply);
    EXPECT_EQ(m.cpuPercent, 7.3);
    EXPECT_EQ(m.memTotalGB, 31.9);
    EXPECT_EQ(m.memUsedGB, 12.4);
    EXPECT_EQ(m.diskTotalGB, 930.6);
    EXPECT_EQ(m.diskFreeGB, 512.2);
    EXPECT_EQ(m.uptimeText, "3d 4h 12m");
    EXPECT_EQ(m.gpuName, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(m.gpuUtilPercent, 17.0);
    EXPECT_EQ(m.gpuMemUsedGB, 2.1);
    EXPECT_EQ(m.gpuMemTotalGB, 24.0);
    EXPECT_FALSE(m.errorMessage.has_value());
    // memUsedPercent is used / total * 100; here 12.4 / 31.9 * 100 is about 38.87. diskUsedPercent
    // is (total - free) / total * 100; here 418.4 / 930.6 * 100 is about 44.96.
    EXPECT_NEAR(*m.memUsedPercent(), 12.4 / 31.9 * 100, 1e-9);
    EXPECT_NEAR(*m.diskUsedPercent(), (930.6 - 512.2) / 930.6 * 100, 1e-9);
}

// Each case pairs a raw reply with a lambda that checks the parsed record; SCOPED_TRACE names the
// failing case.
TEST(RemoteMetricsParser, TableCases)
{
    using Check = std::function<void(const RemoteSystemMetrics&)>;
    struct Case {
        const char* name;
        std::string output;
        Check check;
    };
    const Case cases[] = {
        {"two CR LF lines", "TW_CPU=12.5\r\nTW_MEM_TOTAL=31.9\r\n",
         [](const auto& m) {
             EXPECT_EQ(m.cpuPercent, 12.5);
             EXPECT_EQ(m.memTotalGB, 31.9);
             EXPECT_FALSE(m.errorMessage.has_value());
         }},
        {"first value wins", "TW_CPU=5\nTW_CPU=7\nTW_UPTIME=1d\nTW_UPTIME=\n",
         [](const auto& m) {
             // The later TW_CPU=7 and the empty TW_UPTIME are ignored, because only the first
             // occurrence of a key is kept. The "an empty first value stays" case shows that an
             // empty value still uses up that first occurrence.
             EXPECT_EQ(m.cpuPercent, 5.0);
             EXPECT_EQ(m.uptimeText, "1d");
         }},
        {"an empty first value stays", "TW_CPU=\nTW_CPU=7\n", [](const auto& m) { EXPECT_FALSE(m.cpuPercent); }},
        {"grouped number", "TW_DISK_TOTAL=1,024.0\n", [](const auto& m) { EXPECT_EQ(m.diskTotalGB, 1024.0); }},
        {"grouped twice", "TW_MEM_TOTAL=1,000,000.5", [](const auto& m) { EXPECT_EQ(m.memTotalGB, 1000000.5); }},
        {"n/a stays absent", "TW_GPU_UTIL=n/a\nTW_CPU=1\n",
         [](const auto& m) {
             // An unreadable value leaves its field absent and sets no error, because the reply
             // still had a TW_ line.
             EXPECT_FALSE(m.gpuUtilPercent.has_value());
             EXPECT_EQ(m.cpuPercent, 1.0);
             EXPECT_FALSE(m.errorMessage.has_value());
         }},
        {"empty GPU name", "TW_GPU_NAME=\n",
         [](const auto& m) {
             // An empty text value reads as absent, not as an empty string.
             EXPECT_FALSE(m.gpuName.has_value());
             EXPECT_FALSE(m.errorMessage.has_value());
         }},
        {"empty number", "TW_CPU=\n", [](const auto& m) { EXPECT_FALSE(m.cpuPercent.has_value()); }},
        {"no TW_ line", "Linux box 6.1\nsh: free: not found\n",
         [](const auto& m) { EXPECT_EQ(m.errorMessage, unparsable); }},
        {"nothing at all", "", [](const auto& m) { EXPECT_EQ(m.errorMessage, unparsable); }},
        {"only unknown keys", "TW_FOO=1\nTW_BAR=2\n",
         [](const auto& m) {
             // Unknown TW_ keys count as a reply, so there is no error, yet nothing is stored.
             // fetchedAt is copied into the expected record because it is a timestamp that differs
             // from run to run.
             EXPECT_FALSE(m.errorMessage.has_value());
             EXPECT_EQ(m, (RemoteSystemMetrics{.fetchedAt = m.fetchedAt}));
         }},
        {"prefix without equals", "TW_CPU\n", [](const auto& m) { EXPECT_EQ(m.errorMessage, unparsable); }},
        {"value split at first equals only", "TW_UPTIME=a=b\n", [](const auto& m) { EXPECT_EQ(m.uptimeText, "a=b"); }},
        {"value trimmed, key not", "  TW_CPU=\t 3.5 \t\nTW_MEM_TOTAL =4\n",
         [](const auto& m) {
             // Leading blanks before the key are accepted and the value is trimmed of spaces and
             // tabs. "TW_MEM_TOTAL " with a blank before '=' is a different, unknown key.
             EXPECT_EQ(m.cpuPercent, 3.5);
             EXPECT_FALSE(m.memTotalGB.has_value());
         }},
        {"lower-case prefix ignored", "tw_cpu=3\n", [](const auto& m) { EXPECT_EQ(m.errorMessage, unparsable); }},
        {"non-finite rejected", "TW_CPU=nan\nTW_MEM_TOTAL=inf\nTW_MEM_USED=-infinity\nTW_DISK_TOTAL=1e999\n",
         [](const auto& m) {
             // NaN, both infinities and 1e999, which overflows a double, all leave their fields
             // absent.
             EXPECT_FALSE(m.cpuPercent.has_value());
             EXPECT_FALSE(m.memTotalGB.has_value());
             EXPECT_FALSE(m.memUsedGB.has_value());
             EXPECT_FALSE(m.diskTotalGB.has_value());
         }},
        {"trailing junk rejected", "TW_CPU=12.5%\nTW_MEM_TOTAL=3 GB\n",
         [](const auto& m) {
             // Any trailing text such as "%" or " GB" rejects the whole value instead of reading
             // its numeric prefix.
             EXPECT_FALSE(m.cpuPercent.has_value());
             EXPECT_FALSE(m.memTotalGB.has_value());
         }},
        {"signs and short forms", "TW_CPU=+5\nTW_MEM_TOTAL=.5\nTW_MEM_USED=-1\nTW_DISK_FREE=2.\nTW_GPU_UTIL=+-1\n",
         [](const auto& m) {
             // A leading plus and the short forms ".5" and "2." parse. "-1" parses but is out of
             // range for a size. "+-1" is not a number.
             EXPECT_EQ(m.cpuPercent, 5.0);
             EXPECT_EQ(m.memTotalGB, 0.5);
             EXPECT_FALSE(m.memUsedGB.has_value());
             EXPECT_EQ(m.diskFreeGB, 2.0);
             EXPECT_FALSE(m.gpuUtilPercent.has_value());
         }},
        {"decimal comma is a grouping comma", "TW_MEM_TOTAL=12,5\n",
         [](const auto& m) { EXPECT_EQ(m.memTotalGB, 125.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each reply is parsed fresh, so cases cannot affect one another.
        c.check(Remote::parseMetricsOutput(c.output));
    }
}

// Each figure alone on a reply: what it reads as. A percentage outside
// 0...100, or a size that is negative, not finite or past 1 PB, is absent.
TEST(RemoteMetricsParser, FiguresOutOfRangeReadAsAbsent)
{
    using Field = std::optional<double> RemoteSystemMetrics::*;
    // Field is a pointer to a member, so one table can cover every numeric field.
    struct Case {
        const char* line;
        Field field;
        std::optional<double> expected;
    };
    const Field cpu = &RemoteSystemMetrics::cpuPercent;
    const Field gpu = &RemoteSystemMetrics::gpuUtilPercent;
    // Bounds are inclusive: percentages from 0 to 100, sizes from 0 to 1048576 GB. Just past
    // either end, for example 100.01 or 1048576.5, reads as absent.
    const Case cases[] = {
        {"TW_CPU=-50", cpu, std::nullopt},
        {"TW_CPU=-0.01", cpu, std::nullopt},
        {"TW_CPU=0", cpu, 0.0},
        {"TW_CPU=100", cpu, 100.0},
        {"TW_CPU=100.01", cpu, std::nullopt},
        {"TW_CPU=1e300", cpu, std::nullopt},
        {"TW_GPU_UTIL=1e300", gpu, std::nullopt},
        {"TW_GPU_UTIL=101", gpu, std::nullopt},
        {"TW_GPU_UTIL=55", gpu, 55.0},
        {"TW_DISK_TOTAL=1e308", &RemoteSystemMetrics::diskTotalGB, std::nullopt},
        {"TW_DISK_TOTAL=1048576", &RemoteSystemMetrics::diskTotalGB, 1048576.0},
        {"TW_DISK_TOTAL=1048576.5", &RemoteSystemMetrics::diskTotalGB, std::nullopt},
        {"TW_DISK_TOTAL=0", &RemoteSystemMetrics::diskTotalGB, 0.0},
        {"TW_DISK_FREE=-1e308", &RemoteSystemMetrics::diskFreeGB, std::nullopt},
        {"TW_DISK_FREE=-1", &RemoteSystemMetrics::diskFreeGB, std::nullopt},
        {"TW_MEM_TOTAL=inf", &RemoteSystemMetrics::memTotalGB, std::nullopt},
        {"TW_MEM_USED=-0.1", &RemoteSystemMetrics::memUsedGB, std::nullopt},
        {"TW_MEM_USED=1e5", &RemoteSystemMetrics::memUsedGB, 100000.0},
        {"TW_GPU_MEM_USED=2e6", &RemoteSystemMetrics::gpuMemUsedGB, std::nullopt},
        {"TW_GPU_MEM_TOTAL=-24", &RemoteSystemMetrics::gpuMemTotalGB, std::nullopt},
        {"TW_GPU_MEM_TOTAL=24", &RemoteSystemMetrics::gpuMemTotalGB, 24.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The newline is added so each case is a complete line.
        const RemoteSystemMetrics m = Remote::parseMetricsOutput(std::string(c.line) + "\n");
        EXPECT_EQ(m.*c.field, c.expected);
        // Out-of-range values drop silently; they never set errorMessage.
        EXPECT_FALSE(m.errorMessage.has_value());
    }
    // A minus zero reads as zero, never as "-0".
    const RemoteSystemMetrics zero = Remote::parseMetricsOutput("TW_CPU=-0\nTW_DISK_FREE=-0.0\n");
    ASSERT_TRUE(zero.cpuPercent && zero.diskFreeGB);
    // A negative zero must come back as positive zero, so it cannot display with a minus sign.
    EXPECT_FALSE(std::signbit(*zero.cpuPercent));
    EXPECT_FALSE(std::signbit(*zero.diskFreeGB));
    // A disk of absurd size with a negative free space has no use share.
    const RemoteSystemMetrics disk = Remote::parseMetricsOutput("TW_DISK_TOTAL=1e308\nTW_DISK_FREE=-1e308\n");
    // Both figures fail the range check, so diskUsedPercent lacks its inputs. No percentage is
    // computed from total - free, which would overflow to infinity.
    EXPECT_FALSE(disk.diskUsedPercent().has_value());
}

// GPU name and uptime are capped at 128 characters, counted as code points rather than bytes.
TEST(RemoteMetricsParser, TextsAreCutToWhatALabelShows)
{
    struct Case {
        const char* name;
        std::string value;
        std::string expected;
    };
    // Each emoji is four bytes: 300 of them cut to 128 whole emoji (512 bytes), never to a split
    // character.
    const std::string emoji = "\U0001F680"; // four bytes
    std::string manyEmoji, someEmoji;
    for (int i = 0; i < 300; ++i)
        manyEmoji += emoji;
    for (int i = 0; i < 128; ++i)
        someEmoji += emoji;
    // 120 ASCII letters plus 10 CJK characters is 130 characters, so the cut keeps 8 CJK
    // characters. An over-long text line still yields its first 128 characters, and each invalid
    // byte becomes U+FFFD.
    const Case cases[] = {
        {"128 characters stay", std::string(128, 'x'), std::string(128, 'x')},
        {"200 characters", std::string(200, 'x'), std::string(128, 'x')},
        {"wide characters count once", std::string(120, 'a') + "显卡显卡显卡显卡显卡",
         std::string(120, 'a') + "显卡显卡显卡显卡"},
        {"a line past its limit keeps whole characters", manyEmoji, someEmoji},
        {"16 MiB", std::string(16 * 1024 * 1024, 'u'), std::string(128, 'u')},
        {"bytes that are not UTF-8", "NVIDIA \xff\xfe", "NVIDIA \uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteSystemMetrics m =
            Remote::parseMetricsOutput("TW_GPU_NAME=" + c.value + "\nTW_UPTIME=" + c.value + "\nTW_CPU=5\n");
        EXPECT_EQ(m.gpuName, c.expected);
        EXPECT_EQ(m.uptimeText, c.expected);
        EXPECT_EQ(m.cpuPercent, 5.0);
    }
}

// Only the keys the scripts print are kept, each with its first value, and a
// line is read only up to its limit: a flood costs one pass and keeps nothing.
TEST(RemoteMetricsParser, FloodsKeepOnlyTheKnownKeys)
{
    std::string distinctKeys;
    // Builds at least 16 MiB of distinct unknown keys TW_0, TW_1 and so on; none of them may be
    // stored.
    for (int i = 0; distinctKeys.size() < 16 * 1024 * 1024; ++i)
        distinctKeys += "TW_" + std::to_string(i) + "=1\n";
    const std::string reply = "TW_CPU=12.5\nTW_MEM_TOTAL=16\n";

    // 16 MiB of empty lines holds no TW_ line, so the reply reads as unparsable.
    EXPECT_EQ(Remote::parseMetricsOutput(std::string(16 * 1024 * 1024, '\n')).errorMessage, unparsable);

    const RemoteSystemMetrics keys = Remote::parseMetricsOutput(distinctKeys + reply + "TW_CPU=99\n");
    // The known keys after the flood are still read, and the final TW_CPU=99 loses to the first
    // value, 12.5.
    EXPECT_EQ(keys, (RemoteSystemMetrics{.cpuPercent = 12.5, .memTotalGB = 16, .fetchedAt = keys.fetchedAt}));

    const RemoteSystemMetrics feeds = Remote::parseMetricsOutput(reply + std::string(16 * 1024 * 1024, '\n'));
    EXPECT_EQ(feeds, (RemoteSystemMetrics{.cpuPercent = 12.5, .memTotalGB = 16, .fetchedAt = feeds.fetchedAt}));

    // A number is never read from part of a line: leading zeros past the limit would make 5 read as 0.
    const RemoteSystemMetrics cut = Remote::parseMetricsOutput(
        "TW_CPU=" + std::string(Remote::metricsLineByteLimit, '0') + "5\nTW_CPU=7\nTW_MEM_TOTAL=1" +
        std::string(Remote::metricsLineByteLimit, ' ') + "\n");
    EXPECT_FALSE(cut.cpuPercent.has_value());
    EXPECT_FALSE(cut.memTotalGB.has_value());
    // Over-long TW_ lines still count as a reply, so no error is set.
    EXPECT_FALSE(cut.errorMessage.has_value());
}

namespace {
// This numpunct swaps the roles of '.' and ',', the way many user locales do.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
};
} // namespace

// A user locale with a decimal comma must not change how replies are read.
TEST(RemoteMetricsParser, IgnoresTheProcessLocale)
{
    // The locale takes ownership of the facet. The previous global locale is restored before any
    // check runs, so other tests see the old locale even when this one fails.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const RemoteSystemMetrics m = Remote::parseMetricsOutput("TW_CPU=12.5\nTW_MEM_TOTAL=1,024.0\n");
    std::locale::global(previous);
    EXPECT_EQ(m.cpuPercent, 12.5);
    // "1,024.0" still reads as 1024, with the comma as a grouping separator, just as under the
    // classic locale.
    EXPECT_EQ(m.memTotalGB, 1024.0);
}

// Memory: 16 total with 4 used gives 25. A total that is zero or below, or a missing figure, gives
// no value. Used above total clamps to 100, and negative used clamps to 0.
TEST(RemoteSystemMetrics, DerivedPercentages)
{
    struct Case {
        std::optional<double> total, used;
        std::optional<double> expected;
    };
    const Case memory[] = {
        {16, 4, 25}, {0, 4, std::nullopt}, {-1, 4, std::nullopt}, {std::nullopt, 4, std::nullopt},
        {16, std::nullopt, std::nullopt}, {16, 20, 100}, {16, -2, 0},
    };
    for (const Case& c : memory) {
        RemoteSystemMetrics m;
        m.memTotalGB = c.total;
        m.memUsedGB = c.used;
        EXPECT_EQ(m.memUsedPercent(), c.expected) << c.total.value_or(-99) << " " << c.used.value_or(-99);
    }
    // For the disk the second figure is the free space.
    const Case disk[] = {
        {200, 50, 75}, {0, 0, std::nullopt}, {std::nullopt, 1, std::nullopt}, {200, std::nullopt, std::nullopt},
        {200, 300, 0}, {200, -10, 100},
    };
    // Disk: used is total minus free, so 200 total with 50 free gives 150 / 200 = 75. Free above
    // total clamps to 0, and negative free clamps to 100.
    for (const Case& c : disk) {
        RemoteSystemMetrics m;
        m.diskTotalGB = c.total;
        m.diskFreeGB = c.used;
        EXPECT_EQ(m.diskUsedPercent(), c.expected) << c.total.value_or(-99) << " " << c.used.value_or(-99);
    }
}

TEST(RemoteSystemMetrics, EmptyIsOneRecordWithoutValues)
{
    const RemoteSystemMetrics& first = RemoteSystemMetrics::empty();
    const RemoteSystemMetrics& second = RemoteSystemMetrics::empty();
    // empty() returns a reference to one shared instance each time, not a fresh record.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first, (RemoteSystemMetrics{.fetchedAt = first.fetchedAt}));
    // Even the empty record carries a set fetchedAt, not a default Date.
    EXPECT_NE(first.fetchedAt, tw::Date{});
}

// --- a finished run into a record ------------------------------------------------

TEST(RemoteMetricsFetch, FailedRunsGiveTheirErrorText)
{
    struct Case {
        const char* name;
        int exitCode;
        bool timedOut;
        std::string stderrText;
        std::string expected;
    };
    // The error is the last non-empty stderr line, with any CR removed. If stderr is empty, it is
    // "exit N". A time-out with empty stderr gives the fixed time-out text, while stderr output
    // takes precedence even on a time-out.
    const Case cases[] = {
        {"ssh refused", 255, false, "Permission denied (publickey).\n", "Permission denied (publickey)."},
        {"silent ssh failure", 255, false, "", "exit 255"},
        {"missing tool", 127, false, "", "exit 127"},
        {"last non-empty line", 1, false, "warning: one\nsh: two: not found\n\n", "sh: two: not found"},
        {"CR LF error output", 255, false, "kex_exchange_identification: read: Connection reset\r\n",
         "kex_exchange_identification: read: Connection reset"},
        {"silent time-out", 0, true, "", "指标抓取超时"},
        {"time-out with stderr", 15, true, "Connection to x closed.\n", "Connection to x closed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::RemoteCommandResult run;
        // A valid metrics line in stdout proves that failed runs skip parsing entirely.
        run.stdout = "TW_CPU=1\n"; // never read from a failed run
        run.stderr = c.stderrText;
        run.exitCode = c.exitCode;
        run.timedOut = c.timedOut;
        const RemoteSystemMetrics m = Remote::metricsFromRun(run);
        EXPECT_EQ(m.errorMessage, c.expected);
        EXPECT_FALSE(m.cpuPercent.has_value());
        // A failed run is still stamped with a fetch time.
        EXPECT_NE(m.fetchedAt, tw::Date{});
    }
}

TEST(RemoteMetricsFetch, SuccessfulRunIsParsed)
{
    tw::RemoteCommandResult run;
    run.exitCode = 0;
    run.stdout = std::string(windowsReply);
    // On exit code 0, stderr output is ignored and stdout is parsed.
    run.stderr = "#< CLIXML\n";
    const RemoteSystemMetrics m = Remote::metricsFromRun(run);
    EXPECT_EQ(m.cpuPercent, 7.3);
    EXPECT_FALSE(m.errorMessage.has_value());

    run.stdout = "hello\n";
    // The same run with unreadable stdout passes through to the parser's unparsable error rather
    // than reporting an exit code.
    EXPECT_EQ(Remote::metricsFromRun(run).errorMessage, unparsable);
}
