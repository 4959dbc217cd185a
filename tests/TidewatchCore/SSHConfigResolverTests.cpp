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

SSHConfigResolver::Context contextFor(const test::TempHome& home)
{
    return {home.path(), "me"};
}

} // namespace

TEST(SSHConfigResolver, UsesWhatSshUsesAcrossTheFile)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/inc.conf", "Port 4567\n"));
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
    const Case cases[] = {
        {"spoo", "spoo", "global", "22"},                // the line above every block wins
        {"f", "f", "global", "4567"},                    // the included line comes before the block's own
        {"127.0.0.1", "127.0.0.1", "global", "22"},      // no HostName: each alias is its own name
        {"localhost", "localhost", "global", "22"},
        {"b-1", "b-1", "global", "22"},
    };
    const auto resolver = SSHConfigResolver::fromText(config, home.file(".ssh/config"), contextFor(home));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        const auto resolved = resolver.resolve(c.destination);
        EXPECT_EQ(resolved.hostName.text, c.hostName);
        EXPECT_EQ(resolved.user.text, c.user);
        EXPECT_EQ(resolved.port.text, c.port);
        EXPECT_TRUE(resolved.refusal.empty()) << resolved.refusal;
    }

    // Without the global line, Host * wins over the block of the name, and says where.
    const std::string shadowed = "# hosts\n\nHost *\n    User robey\nHost spoo\n    User spoo\n";
    const auto user = SSHConfigResolver::fromText(shadowed, "/c", contextFor(home)).resolve("spoo").user;
    EXPECT_EQ(user.text, "robey");
    EXPECT_EQ(user.source.line, 4);
    EXPECT_EQ(user.source.block, "Host *");
    EXPECT_EQ(user.source.blockLine, 3);
    EXPECT_EQ(SSHConfigResolver::describe(user.source, "/c"), "Host * 第 4 行");
    // Globbed files are read in sorted order: a's User comes first.
    const auto globbed = SSHConfigResolver::fromText("Include conf.d/*\n", "/c", contextFor(home)).resolve("b-2");
    EXPECT_EQ(globbed.user.text, "from-a");
    EXPECT_EQ(globbed.user.source.file, home.file(".ssh/conf.d/a"));
    EXPECT_EQ(SSHConfigResolver::describe(globbed.user.source, "/c"), "a 中 Host b-* 第 2 行");
}

TEST(SSHConfigResolver, MarksWhatItCannotDecide)
{
    test::TempHome home;
    struct Case {
        const char* config;
        bool hostNameUncertain;
        bool userUncertain;
        bool portUncertain;
    };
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
        const auto resolved = SSHConfigResolver::fromText(c.config, "/c", contextFor(home)).resolve("h");
        EXPECT_EQ(resolved.hostName.uncertain, c.hostNameUncertain);
        EXPECT_EQ(resolved.user.uncertain, c.userUncertain);
        EXPECT_EQ(resolved.port.uncertain, c.portUncertain);
    }
}

TEST(SSHConfigResolver, RefusesWhatSshRefuses)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/loop", "Include loop\n"));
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
    ASSERT_TRUE(home.write(".ssh/d16", "Port 1616\n"));
    const auto deep = SSHConfigResolver::fromText("Include d1\n", "/c", contextFor(home)).resolve("h");
    EXPECT_TRUE(deep.refusal.empty()) << deep.refusal;
    EXPECT_EQ(deep.port.text, "1616");
}
