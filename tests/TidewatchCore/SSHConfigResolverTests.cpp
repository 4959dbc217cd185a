// The resolver on its own: what ssh does with Include paths relative to the
// home folder, chains too deep, and the cases where the host's own block is
// not what ssh uses. Whole generated files are judged against ssh itself in
// SSHConfigEngineResolveTests.

#include "TidewatchCore/SSHConfigResolver.h"

#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

// Pairs the temporary home's path with the fixed text "me". Every resolver in these tests gets its
// context this way, so "~" and relative Include paths all land under the same temporary home.
SSHConfigResolver::Context contextFor(const test::TempHome& home)
{
    return {home.path(), "me"};
}

} // namespace

// ssh keeps the first value it meets for each keyword, reading Included text where the Include
// stands. That order across the whole file decides every answer here, and the cases trace it for
// five destinations through one resolver.
TEST(SSHConfigResolver, UsesWhatSshUsesAcrossTheFile)
{
    test::TempHome home;
    // A relative Include is looked up under ~/.ssh, so "Include inc.conf" in the config below
    // reads this file.
    ASSERT_TRUE(home.write(".ssh/inc.conf", "Port 4567\n"));
    // b is written before a, so only sorted order, not the order of creation, can put a's line
    // first.
    ASSERT_TRUE(home.write(".ssh/conf.d/b", "Host b-*\n    User from-b\n"));
    ASSERT_TRUE(home.write(".ssh/conf.d/a", "Host b-*\n    User from-a\n"));
    const std::string config = "User global\n"
                               "Host *\n"
                               "    User robey\n"
                               "    IdentityFile ~/.ssh/wild\n"
                               "Host spoo\n"
                               "    User spoo\n"
                               "Host f\n"
                               "    Include inc.conf\n"
                               "    Port 22\n"
                               "Host localhost 127.0.0.1\n"
                               "Include ~/.ssh/conf.d/*\n";
    struct Case {
        const char* destination;
        const char* hostName;
        const char* user;
        const char* port;
    };
    // Trace for spoo: "User global" stands before any Host line, so it applies everywhere and is
    // met first. The later Users of Host * and Host spoo are ignored, and Port, never set, reports
    // 22. For b-1 the conf.d blocks do match, but their Users come after the global line and lose
    // to it.
    const Case cases[] = {
        {"spoo", "spoo", "global", "22"},                // the line above every block wins
        {"f", "f", "global", "4567"},                    // the included line comes before the block's own
        {"127.0.0.1", "127.0.0.1", "global", "22"},      // no HostName: each alias is its own name
        {"localhost", "localhost", "global", "22"},
        {"b-1", "b-1", "global", "22"},
    };
    // The config text is passed in directly; the path only names the main file, and sources are
    // reported against it.
    const auto resolver = SSHConfigResolver::fromText(config, home.file(".ssh/config"), contextFor(home));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        const auto resolved = resolver.resolve(c.destination);
        EXPECT_EQ(resolved.hostName.text, c.hostName);
        EXPECT_EQ(resolved.user.text, c.user);
        EXPECT_EQ(resolved.port.text, c.port);
        // A refusal is a non-empty text, and each of these files must resolve with none.
        EXPECT_TRUE(resolved.refusal.empty()) << resolved.refusal;
    }

    // Without the global line, Host * wins over the block of the name, and says where.
    const std::string shadowed = "# hosts\n\nHost *\n    User robey\nHost spoo\n    User spoo\n";
    const auto user = SSHConfigResolver::fromText(shadowed, "/c", contextFor(home)).resolve("spoo").user;
    EXPECT_EQ(user.text, "robey");
    EXPECT_EQ(user.source.line, 4);
    EXPECT_EQ(user.source.block, "Host *");
    EXPECT_EQ(user.source.blockLine, 3);
    // The source is in the same file that is passed to describe, so the text names only the block
    // and the line, with no file.
    EXPECT_EQ(SSHConfigResolver::describe(user.source, "/c"), "Host * 第 4 行");
    // Globbed files are read in sorted order: a's User comes first.
    const auto globbed = SSHConfigResolver::fromText("Include conf.d/*\n", "/c", contextFor(home)).resolve("b-2");
    EXPECT_EQ(globbed.user.text, "from-a");
    EXPECT_EQ(globbed.user.source.file, home.file(".ssh/conf.d/a"));
    // The source lies in a file other than "/c", so describe puts that file's name, "a", before
    // the block.
    EXPECT_EQ(SSHConfigResolver::describe(globbed.user.source, "/c"), "a 中 Host b-* 第 2 行");
}

// The resolver runs no commands, so a Match exec can't be decided. Any field such a block could
// set is marked uncertain rather than guessed, while lines ssh would surely apply stay certain.
TEST(SSHConfigResolver, MarksWhatItCannotDecide)
{
    test::TempHome home;
    struct Case {
        const char* config;
        bool hostNameUncertain;
        bool userUncertain;
        bool portUncertain;
    };
    // In the first case the undecided block sets User, so User is uncertain even though Host h
    // says "sure" later; Port comes only from Host h and stays certain. In the second, HostName
    // may become "other", so both HostName and the Port from the Match host other block that hangs
    // on it are uncertain. In the third and fourth, a %p token or canonicalisation leaves the
    // final host name open.
    const Case cases[] = {
        {"Match exec \"test -f /x\"\n    User maybe\nHost h\n    User sure\n    Port 2\n", false, true, false},
        // A Match host after an undecided HostName is undecided too.
        {"Match exec x\n    HostName other\nMatch host other\n    Port 3\n", true, false, true},
        {"Host h\n    HostName %p.example\n", true, false, false},
        {"Host h\n    CanonicalizeHostname yes\n", true, false, false},
        {"Match host nomatch exec x\n    User never\n", false, false, false}, // ssh runs nothing after a failed test
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // Every case resolves the destination "h".
        const auto resolved = SSHConfigResolver::fromText(c.config, "/c", contextFor(home)).resolve("h");
        EXPECT_EQ(resolved.hostName.uncertain, c.hostNameUncertain);
        EXPECT_EQ(resolved.user.uncertain, c.userUncertain);
        EXPECT_EQ(resolved.port.uncertain, c.portUncertain);
    }
}

// Each of these files makes ssh refuse to run, so resolve must report a refusal whichever
// destination is asked for.
TEST(SSHConfigResolver, RefusesWhatSshRefuses)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/loop", "Include loop\n"));
    // The refused files hold User with two words, Compression with no value, "all" beside another
    // criterion, Match host with no pattern, and a file that includes itself without end.
    const char* refused[] = {
        "Host h\n    Port notanumber\n",
        "Host other\n    Port 0\n", // in a block that doesn't apply: ssh still refuses the file
        "Host h\n    User a b\n",
        "Host h\n    Compression\n",
        "Match all host h\n",
        "Match host\n",
        "Include loop\n",
    };
    for (const char* config : refused) {
        SCOPED_TRACE(config);
        EXPECT_FALSE(SSHConfigResolver::fromText(config, "/c", contextFor(home)).resolve("h").refusal.empty());
    }
    // Sixteen files deep is still fine.
    for (int i = 1; i < 16; ++i)
        ASSERT_TRUE(home.write(".ssh/d" + std::to_string(i), "Include d" + std::to_string(i + 1) + "\n"));
    // d1 through d15 each include the next and d16 sets the port, so the chain is sixteen included
    // files deep. Port 1616 reaching the result proves every level was read.
    ASSERT_TRUE(home.write(".ssh/d16", "Port 1616\n"));
    const auto deep = SSHConfigResolver::fromText("Include d1\n", "/c", contextFor(home)).resolve("h");
    EXPECT_TRUE(deep.refusal.empty()) << deep.refusal;
    EXPECT_EQ(deep.port.text, "1616");
}

// The keepalive, time-out and sharing keywords follow the same first-value-wins order. The test
// then checks their numeric readings, their sources, and how they are copied onto a host config.
TEST(SSHConfigResolver, FollowsKeepAliveTimeOutAndSharing)
{
    test::TempHome home;
    // This file is Included at the top of the config, so its Host inc block is met before Host *.
    // inc gets 1m30s, which reads as 60 + 30 = 90 seconds.
    ASSERT_TRUE(home.write(".ssh/inc.conf", "Host inc\n    ServerAliveInterval 1m30s\n"));
    const std::string config = "Include inc.conf\n"
                               "Host lab\n"
                               "    ConnectTimeout none\n" // leaves the value to a later line
                               "    ControlMaster AutoAsk\n"
                               "Host deflt\n"
                               "    ServerAliveCountMax 7\n"
                               "Host *\n"
                               "    ServerAliveInterval 10\n"
                               "    ServerAliveCountMax 2\n"
                               "    ConnectTimeout 15\n"
                               "    ControlPath ~/.ssh/s-%r@%h\n"
                               "    ControlPersist 4h\n";
    const auto resolver = SSHConfigResolver::fromText(config, home.file(".ssh/config"), contextFor(home));
    struct Case {
        const char* destination;
        std::int64_t interval;
        std::int64_t countMax;
        std::int64_t timeout;
        const char* master;
        bool shares;
    };
    // For lab, ConnectTimeout none lets Host *'s 15 through, and AutoAsk is reported in lower case
    // and counts as sharing. For deflt, its own count of 7 is met before Host *'s 2. It has no
    // ControlMaster, so it reads "no" and does not share.
    const Case cases[] = {
        {"lab", 10, 2, 15, "autoask", true},
        {"deflt", 10, 7, 15, "no", false},
        {"inc", 90, 2, 15, "no", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        const auto resolved = resolver.resolve(c.destination);
        EXPECT_TRUE(resolved.refusal.empty()) << resolved.refusal;
        EXPECT_EQ(resolved.serverAliveIntervalSeconds(), c.interval);
        EXPECT_EQ(resolved.serverAliveCountMaxNumber(), c.countMax);
        EXPECT_EQ(resolved.connectTimeoutSeconds(), c.timeout);
        EXPECT_EQ(resolved.controlMaster.text, c.master);
        EXPECT_EQ(resolved.sharesConnections(), c.shares);
        EXPECT_EQ(resolved.controlPath.text, "~/.ssh/s-%r@%h");
        EXPECT_EQ(resolved.controlPersist.text, "4h");
    }
    const auto inc = resolver.resolve("inc").serverAliveInterval;
    // Described against the main file, a line from inc.conf names that file, its block and its
    // line.
    EXPECT_EQ(SSHConfigResolver::describe(inc.source, home.file(".ssh/config")), "inc.conf 中 Host inc 第 2 行");
    // applied copies the resolved values onto the given host config: deflt's interval 10, count 7
    // and time-out 15, with ControlMaster "no" becoming false.
    const SSHHostConfig applied = SSHConfigResolver::applied(SSHHostConfig{Uuid::generate(), {"deflt"}}, resolver.resolve("deflt"));
    EXPECT_EQ(applied.serverAliveInterval, 10);
    EXPECT_EQ(applied.serverAliveCountMax, 7);
    EXPECT_EQ(applied.connectTimeout, 15);
    EXPECT_FALSE(applied.controlMaster);

    // Nothing set anywhere: ssh's own defaults.
    const auto bare = SSHConfigResolver::fromText("", "/c", contextFor(home)).resolve("h");
    EXPECT_EQ(bare.serverAliveIntervalSeconds(), 0);
    EXPECT_EQ(bare.serverAliveCountMaxNumber(), 3);
    EXPECT_EQ(bare.connectTimeoutSeconds(), 0);
    EXPECT_EQ(bare.controlMaster.text, "no");
    EXPECT_EQ(bare.controlPersist.text, "no");

    // Every file read and every Include pattern, a pattern that matches nothing yet included.
    const auto watched = SSHConfigResolver::fromText("Include inc.conf conf.d/*.conf\n", "/c", contextFor(home));
    EXPECT_EQ(watched.files(), (std::vector<std::string>{"/c", home.file(".ssh/inc.conf")}));
    EXPECT_EQ(watched.includePatterns(),
              (std::vector<std::string>{home.file(".ssh/inc.conf"), home.file(".ssh/conf.d/*.conf")}));
}

// timeSeconds adds up number-and-unit pieces, and a bare number is seconds. "1m30s" is 60 + 30 =
// 90, "2H" is 2 × 3600 = 7200 with the unit in upper case, and "1w" is 7 × 86400 = 604800. Empty
// text, a minus sign, an unknown unit, a unit with no number and the eleven-digit count all give
// no value.
TEST(SSHConfigResolver, ReadsTimesAsSshDoes)
{
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"0", 0}, {"90", 90}, {"1m30s", 90}, {"2H", 7200}, {"1w", 604800}, {"+5", 5},
        {"", std::nullopt}, {"-5", std::nullopt}, {"5x", std::nullopt}, {"m", std::nullopt}, {"99999999999", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SSHConfigResolver::timeSeconds(text), seconds);
    }
    test::TempHome home;
    // A bad value in the block that applies makes the whole file refused. ControlPersist's Yes is
    // refused, unlike ControlMaster's AutoAsk above, and a negative count is refused too.
    for (const char* refused : {"Host h\n    ServerAliveInterval 5x\n", "Host h\n    ControlMaster maybe\n",
                                "Host h\n    ControlPersist Yes\n", "Host h\n    ServerAliveCountMax -1\n"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(SSHConfigResolver::fromText(refused, "/c", contextFor(home)).resolve("h").refusal.empty());
    }
}
