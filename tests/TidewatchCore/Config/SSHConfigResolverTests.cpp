// The resolver on its own: what ssh does with Include paths relative to the
// home folder, chains too deep, the lines it refuses and where they stand,
// and the cases where the host's own block is not what ssh uses. ssh itself
// judges a table of cases and whole generated files in
// SSHConfigResolverSshTests and SSHConfigEngineResolveTests.

#include "TidewatchCore/Config/SSHConfigResolver.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <unistd.h>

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

TEST(SSHConfigResolver, ReadsMatchLinesAsSshDoes)
{
    test::TempHome home;
    struct Case {
        const char* config;
        const char* destination;
        const char* port;
        const char* hostName;
    };
    const Case cases[] = {
        // A negated final asks for the final pass too, where Host lines see the new name.
        {"Host foo\n    HostName bar.example\nMatch !final\nHost bar.example\n    Port 2222\n", "foo", "2222", "bar.example"},
        {"Host foo\n    HostName bar.example\nHost bar.example\n    Port 2222\n", "foo", "22", "bar.example"},
        // And sees an address as ssh rewrote it.
        {"Host h\n    HostName 127.000.000.001\nMatch final host 127.0.0.1\n    Port 2345\n", "h", "2345", "127.0.0.1"},
        // Quotes inside a Match word go; a quoted "#" word still ends the line.
        {"Match host h\"1\"\n    Port 2345\n", "h1", "2345", "h1"},
        {"Match host h1,\"x y\"\n    Port 2345\n", "h1", "2345", "h1"},
        {"Match host h1 \"#x\"\n    Port 2345\n", "h1", "2345", "h1"},
        {"Match host h'1'\n    Port 2345\n", "h1", "22", "h1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const auto resolved = SSHConfigResolver::fromText(c.config, "/c", contextFor(home)).resolve(c.destination);
        EXPECT_TRUE(resolved.refusal.empty()) << resolved.refusal;
        EXPECT_EQ(resolved.port.text, c.port);
        EXPECT_EQ(resolved.hostName.text, c.hostName);
    }
    // This ssh still takes a ProxyCommand after ProxyJump none, but none after a jump host.
    const auto none = SSHConfigResolver::fromText("Host h\n    ProxyJump none\n    ProxyCommand nc %h %p\n", "/c",
                                                  contextFor(home)).resolve("h");
    EXPECT_EQ(none.proxyCommand.text, "nc %h %p");
    const auto jump = SSHConfigResolver::fromText("Host h\n    ProxyJump j1\n    ProxyCommand nc %h %p\n", "/c",
                                                  contextFor(home)).resolve("h");
    EXPECT_EQ(jump.proxyJump.text, "j1");
    EXPECT_FALSE(jump.proxyCommand.isSet);
}

TEST(SSHConfigResolver, EntersEveryBlockWhosePatternsCanMatch)
{
    // Host blocks of every pattern shape, many of each, the first that
    // matches giving the user: each name gets what trying every block in
    // order gives.
    test::TempHome home;
    const std::vector<std::string> shapes = {"box-%", "*.zone-%.lan", "web-%-*", "w?b-%.*.lan", "*x%*", "!h% h*",
                                             "h%?", "BOX-%", "*-%", "box*%", "%", "\"\"", "!only-%"};
    std::vector<std::vector<std::string>> blocks;
    std::string config;
    for (int n = 0; n < 30; ++n)
        for (const std::string& shape : shapes) {
            std::string line = shape;
            for (std::size_t at; (at = line.find('%')) != std::string::npos;)
                line.replace(at, 1, std::to_string(n));
            std::vector<std::string> patterns;
            ASSERT_TRUE(SSHConfigEngine::splitConfigWords(line, patterns));
            blocks.push_back(patterns);
            config += "Host " + line + "\n    User u" + std::to_string(blocks.size()) + "\n";
        }
    const auto resolver = SSHConfigResolver::fromText(config, "/c", contextFor(home));
    for (const char* name : {"box-7", "BOX-7", "a.zone-7.lan", "zone-7.lan", "web-12-a", "web-12-", "wib-3.x.lan",
                             "h3", "h31", "h3x", "x29", "29", "box-29", "box29", "a-5", "", "only-4", "nothing"}) {
        SCOPED_TRACE(name);
        std::string expected = "me";
        for (std::size_t i = 0; i < blocks.size(); ++i)
            if (SSHConfigResolver::hostPatternsMatch(blocks[i], name)) {
                expected = "u" + std::to_string(i + 1);
                break;
            }
        EXPECT_EQ(resolver.resolve(name).user.text, expected);
    }

    // Match host sees the host name as it stands, without regard to case;
    // originalhost the name given.
    struct Case {
        const char* config;
        const char* destination;
        const char* user;
    };
    const Case cases[] = {
        {"Match host BOX-1\n    User m\n", "box-1", "m"},
        {"Host a\n    HostName b.example\nMatch host *.EXAMPLE\n    User m\n", "a", "m"},
        {"Match host a\n    User early\nHost a\n    HostName b.example\nMatch host a\n    User late\n", "a", "early"},
        {"Host a\n    HostName b.example\nMatch host a\n    User m\n", "a", "me"},
        {"Host a\n    HostName b.example\nMatch originalhost A,!b*\n    User m\n", "a", "m"},
        {"Match originalhost a*,!ab\n    User m\n", "ab", "me"},
        {"Match host x,y !host a\n    User no\nMatch !host z host *a\n    User m\n", "a", "m"},
        {"Host a\n    HostName c\nMatch final host c\n    User m\n", "a", "m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(SSHConfigResolver::fromText(c.config, "/c", contextFor(home)).resolve(c.destination).user.text, c.user);
    }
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
        {"Match host nomatch exec x\n    User never\n", false, false, false}, // ssh runs nothing after a failed test
        // ssh looks the name up only with domains to try, names it may be
        // renamed to by a lookup, a name that must be found, or a final dot.
        {"Host h\n    CanonicalizeHostname yes\n", false, false, false},
        {"CanonicalizeHostname always\nCanonicalDomains none\nCanonicalizePermittedCNAMEs none\n", false, false, false},
        {"Host h\n    CanonicalizeHostname yes\n    CanonicalDomains lan\n", true, false, false},
        {"CanonicalizeHostname yes\nCanonicalizePermittedCNAMEs *:*.lan\n", true, false, false},
        {"CanonicalizeHostname yes\nCanonicalizeFallbackLocal no\n", true, false, false},
        {"CanonicalizeHostname yes\nHost h\n    HostName h.lan.\n", true, false, false},
        {"CanonicalizeHostname yes\nCanonicalDomains lan\nHost h\n    HostName 10.0.0.1\n", false, false, false},
        {"CanonicalizeHostname yes\nCanonicalDomains lan\nHost h\n    ProxyJump j\n", false, false, false},
        {"CanonicalizeHostname always\nCanonicalDomains lan\nHost h\n    ProxyJump j\n", true, false, false},
        {"Match exec x\n    CanonicalizeHostname yes\n    CanonicalDomains lan\n", true, false, false},
        {"CanonicalizeHostname yes\nMatch exec x\n    CanonicalDomains lan\n", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const auto resolved = SSHConfigResolver::fromText(c.config, "/c", contextFor(home)).resolve("h");
        EXPECT_EQ(resolved.hostName.uncertain, c.hostNameUncertain);
        EXPECT_EQ(resolved.user.uncertain, c.userUncertain);
        EXPECT_EQ(resolved.port.uncertain, c.portUncertain);
    }
}

// What it can't decide comes with the line that makes it so and, where that
// line gives one, the value; a name ssh looks up comes with the line that
// has it looked up, unless a line that can't be decided came first.
TEST(SSHConfigResolver, NamesTheLineThatLeavesAValueUndecided)
{
    test::TempHome home;
    auto resolve = [&](const char* config) {
        return SSHConfigResolver::fromText(config, "/c", contextFor(home)).resolve("h");
    };
    {
        const auto r = resolve("Match exec \"true\"\n    User admin\n    HostName %h.lan\nHost h\n    User sure\n");
        EXPECT_EQ(r.user.text, "sure");
        EXPECT_EQ(r.user.uncertainText, std::optional<std::string>("admin"));
        EXPECT_EQ(r.user.uncertainSource.line, 2);
        EXPECT_EQ(r.user.uncertainSource.block, "Match exec \"true\"");
        EXPECT_EQ(r.hostName.uncertainText, std::optional<std::string>("h.lan")); // filled in as ssh would
        EXPECT_EQ(r.hostName.uncertainSource.line, 3);
        EXPECT_FALSE(r.lookup);
    }
    {
        const auto r = resolve("CanonicalizeHostname yes\nCanonicalDomains lan\nHost h\n    HostName Box\n");
        EXPECT_EQ(r.hostName.text, "box"); // the name looked up
        EXPECT_EQ(r.hostName.uncertainText, std::nullopt);
        ASSERT_TRUE(r.lookup);
        EXPECT_EQ(r.lookup->line, 2);
        EXPECT_EQ(r.hostName.uncertainSource, *r.lookup);
    }
    {
        const auto r = resolve("Match exec x\n    HostName other\nCanonicalizeHostname yes\nCanonicalDomains lan\n");
        EXPECT_TRUE(r.hostName.uncertain);
        EXPECT_EQ(r.hostName.uncertainSource.line, 2);
        EXPECT_FALSE(r.lookup);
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
        "Host h\n    HostName %p.example\n", // this ssh fills in only %h there
        "Match host \"h\"1\n", // two words: "1" is no criterion
        "Match host h'1\n",
        "Match localnetwork 10.0.0.0/8\n",
        "Host h\n    ControlPath \"\"\n",
        "Include \"\"\n",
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

TEST(SSHConfigResolver, FollowsKeepAliveTimeOutAndSharing)
{
    test::TempHome home;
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
    EXPECT_EQ(SSHConfigResolver::describe(inc.source, home.file(".ssh/config")), "inc.conf 中 Host inc 第 2 行");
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

TEST(SSHConfigResolver, ReadsTimesAsSshDoes)
{
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"0", 0}, {"90", 90}, {"1m30s", 90}, {"2H", 7200}, {"1w", 604800}, {"+5", 5},
        {"-0", 0}, {" 5", 5}, {"1m -0", 60}, {"1m 5", 65}, // strtol's blanks and sign before each run
        {"", std::nullopt}, {"-5", std::nullopt}, {"5x", std::nullopt}, {"m", std::nullopt}, {"99999999999", std::nullopt},
        {"5 ", std::nullopt}, {"1+1", std::nullopt}, {"+-0", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SSHConfigResolver::timeSeconds(text), seconds);
    }
    test::TempHome home;
    for (const char* refused : {"Host h\n    ServerAliveInterval 5x\n", "Host h\n    ControlMaster maybe\n",
                                "Host h\n    ControlPersist Yes\n", "Host h\n    ServerAliveCountMax -1\n"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(SSHConfigResolver::fromText(refused, "/c", contextFor(home)).resolve("h").refusal.empty());
    }
}

TEST(SSHConfigResolver, NamesTheLineSshRefuses)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/marked.conf", "\xEF\xBB\xBFHost h\n    Port 2\n"));
    ASSERT_EQ(::symlink("looped.conf", home.file(".ssh/looped.conf").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", home.file(".ssh/gone.conf").c_str()), 0);
    ASSERT_TRUE(test::makeDirectories(home.file(".ssh/folder.conf")));
    struct Case {
        const char* config;
        const char* destination;
        const char* refusal; // empty: ssh reads it
    };
    const std::string marked = home.file(".ssh/marked.conf");
    const Case cases[] = {
        {"Host h\n    UseKeychain yes\n", "h", "/c 第 2 行: ssh 不认识配置项 \"UseKeychain\""},
        {"Include marked.conf\n", "h", "marked.conf 第 1 行: 行首有字节顺序标记 (BOM)，ssh 不认识这一行"},
        // The first refused line is the one told, whichever kind it is.
        {"Port 0\nFoo x\n", "h", "/c 第 1 行: 端口 '0' 无效"},
        {"Foo x\nPort 0\n", "h", "/c 第 1 行: ssh 不认识配置项 \"Foo\""},
        // An IgnoreUnknown in force where the keyword stands spares it; one in a block that doesn't apply does not.
        {"Host h\n    IgnoreUnknown foo\nHost *\n    Foo x\n", "h", ""},
        {"Host h\n    IgnoreUnknown foo\nHost *\n    Foo x\n", "g", "/c 第 4 行: ssh 不认识配置项 \"Foo\""},
        {"Match exec \"true\"\n    IgnoreUnknown foo\nFoo x\n", "h", ""},
        {"Match host h\"1\" foo bar\n", "h1", "/c 第 1 行: ssh 不支持 Match 条件 foo"},
        // A forward line is refused for its words wherever it stands.
        {"Host g\n    LocalForward 8088 h:88 extra\n", "h", "/c 第 2 行: localforward 行尾有多余的参数"},
        {"Host g\n    LocalForward 8088\n", "h", "/c 第 2 行: localforward 缺少值"},
        // A token ssh can't expand is told at the line the value comes from, for the hosts that use it.
        {"Host *\n    HostName %r.lan\n", "h", "/c 第 2 行: HostName 中的 %r 不是 ssh 能展开的记号"},
        {"Host g\n    HostName %r.lan\n", "h", ""},
        {"Host h\n    ControlPath /tmp/c-%\n", "h", "/c 第 2 行: ControlPath 以不完整的 % 结尾"},
        {"Host h\n    userknownhostsfile /a /b-%t\n", "h", "/c 第 2 行: userknownhostsfile 中的 %t 不是 ssh 能展开的记号"},
        {"Match exec \"true\"\n    ControlPath /tmp/%X\n", "h", ""}, // it may not apply
        {"Match host x exec \"test %X\"\n", "h", "/c 第 1 行: Match exec 中的 %X 不是 ssh 能展开的记号"},
        // An included file that can't be opened ends the whole read, even in a block that doesn't apply;
        // one that is gone or a folder gives nothing.
        {"Host other\n    Include looped.conf\n", "h", "/c 第 2 行: 无法读取 {ssh}/looped.conf：Too many levels of symbolic links"},
        {"Include gone.conf folder.conf\n", "h", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const auto resolved = SSHConfigResolver::fromText(c.config, "/c", contextFor(home)).resolve(c.destination);
        std::string refusal = c.refusal;
        if (const auto at = refusal.find("{ssh}"); at != std::string::npos)
            refusal.replace(at, 5, home.sshDir());
        EXPECT_EQ(resolved.refusal, refusal.rfind("marked", 0) == 0 ? home.file(".ssh/") + refusal : refusal);
    }
}

TEST(SSHConfigResolver, KnowsTheKeywordsOfThisSsh)
{
    for (const char* known : {"Host", "MATCH", "hostname", "ProxyUseFdpass", "Protocol", "UseRoaming", "IdentityFile2",
                              "CanonicalizePermittedCNAMEs", "EnableEscapeCommandline"})
        EXPECT_TRUE(SSHConfigResolver::isKnownKeyword(known)) << known;
    for (const char* unknown : {"UseKeychain", "ChannelTimeout", "Tag", "\xEF\xBB\xBFHost", "Hostnames", "host2", ""})
        EXPECT_FALSE(SSHConfigResolver::isKnownKeyword(unknown)) << unknown;
}

TEST(SSHConfigResolver, SpellsAddressesAsSshPrintsThem)
{
    const std::pair<const char*, const char*> cases[] = {
        {"127.000.000.001", "127.0.0.1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:0DB8:0:0:0:0:0:0001", "2001:db8::1"},
        {"FE80::1", "FE80::1"}, // the same but for case: left as written
        {"256.1.1.1", "256.1.1.1"}, // no address: left as written, not lower-cased
        {"Box.Example", "box.example"},
        {"Dead.Beef", "dead.beef"}, // hex digits, yet no number
        {"0x7f.1", "127.0.0.1"},
        {"1.2.3.04", "1.2.3.4"},
        {"10.20.255.0", "10.20.255.0"},
        {"1.2.3.4.", "1.2.3.4."},
    };
    for (const auto& [name, ssh] : cases)
        EXPECT_EQ(SSHConfigResolver::sshHostName(name), ssh) << name;
}

TEST(SSHConfigResolver, TellsOnlyTheFieldsTheBlockOrTheUserGives)
{
    test::TempHome home;
    namespace Field = SSHHostField;
    struct Case {
        const char* config;
        void (*edit)(SSHHostConfig&);
        std::vector<std::string> told; // "Field value" for each field told, in order
    };
    const Case cases[] = {
        // Host * gives what the block leaves out: nothing to tell, until the user sets it.
        {"Host *\n    Port 2200\n    ConnectTimeout 15\nHost h\n    HostName h\n",
         [](SSHHostConfig& h) { h.fieldsInBlock = Field::hostName; }, {}},
        {"Host *\n    Port 2200\n    ConnectTimeout 15\nHost h\n    HostName h\n",
         [](SSHHostConfig& h) { h.fieldsSetByUser = Field::port | Field::connectTimeout; },
         {"Port 2200", "ConnectTimeout 15"}},
        // Values compared as ssh reads them.
        {"Host *\n    ServerAliveInterval 1m\n    ControlPersist 600\nHost h\n",
         [](SSHHostConfig& h) {
             h.serverAliveInterval = 60;
             h.controlPersist = "10m";
             h.fieldsInBlock = Field::serverAliveInterval | Field::controlPersist;
         },
         {}},
        {"Host *\n    ServerAliveInterval 1m\n    ServerAliveCountMax 2\nHost h\n",
         [](SSHHostConfig& h) {
             h.serverAliveInterval = 30;
             h.serverAliveCountMax = 3;
             h.fieldsInBlock = Field::serverAliveInterval | Field::serverAliveCountMax;
         },
         {"ServerAliveInterval 60", "ServerAliveCountMax 2"}},
        {"Host *\n    ControlMaster AUTO\n    ControlPath none\nHost h\n",
         [](SSHHostConfig& h) {
             h.controlMaster = true;
             h.controlPath = "/tmp/c";
             h.fieldsInBlock = Field::controlMaster | Field::controlPath;
         },
         {"ControlPath none"}},
        {"Host *\n    ControlMaster AUTO\n    ControlPersist 0\nHost h\n",
         [](SSHHostConfig& h) {
             h.controlPersist = "yes";
             h.fieldsSetByUser = Field::controlMaster | Field::controlPersist;
         },
         {"ControlMaster auto"}},
        // The block writes an interval of at least 5, and its address is read as ssh reads it.
        {"Host h\n    HostName 127.000.000.001\n    ServerAliveInterval 5\n",
         [](SSHHostConfig& h) {
             h.hostName = "127.000.000.001";
             h.serverAliveInterval = 0;
             h.fieldsInBlock = Field::hostName | Field::serverAliveInterval;
         },
         {}},
        // A line kept as read says its own value, below the floors a typed one gets.
        {"Host h\n    ServerAliveInterval 0\n    ServerAliveCountMax 0\n",
         [](SSHHostConfig& h) {
             h.blockText = "Host h\n    ServerAliveInterval 0\n    ServerAliveCountMax 0\n";
             h.serverAliveInterval = h.fieldsAsRead.serverAliveInterval = 0;
             h.serverAliveCountMax = h.fieldsAsRead.serverAliveCountMax = 0;
             h.fieldsInBlock = Field::serverAliveInterval | Field::serverAliveCountMax;
         },
         {}},
        {"Host *\n    ServerAliveInterval 2\nHost h\n    ServerAliveInterval 2\n",
         [](SSHHostConfig& h) {
             h.blockText = "Host h\n    ServerAliveInterval 2\n";
             h.serverAliveInterval = 3;
             h.fieldsAsRead.serverAliveInterval = 2;
             h.fieldsInBlock = h.fieldsSetByUser = Field::serverAliveInterval;
         },
         {"ServerAliveInterval 2"}},
        // An emptied field loses its line: what ssh takes instead is no override.
        {"Host *\n    ServerAliveInterval 60\nHost h\n    ServerAliveInterval 10\n",
         [](SSHHostConfig& h) {
             h.blockText = "Host h\n    ServerAliveInterval 10\n";
             h.serverAliveInterval = 0;
             h.fieldsAsRead.serverAliveInterval = 10;
             h.fieldsInBlock = h.fieldsSetByUser = Field::serverAliveInterval;
         },
         {}},
        // After a ProxyCommand ssh takes no jump host, however the jump is written.
        {"Host *\n    ProxyCommand nc %h %p\nHost h\n    ProxyJump j1\n",
         [](SSHHostConfig& h) {
             h.proxyJump = "j1";
             h.fieldsInBlock = Field::proxyJump;
         },
         {"ProxyCommand nc %h %p"}},
        {"Host *\n    ProxyCommand none\nHost h\n",
         [](SSHHostConfig& h) {
             h.proxyJump = "j1";
             h.fieldsSetByUser = Field::proxyJump;
         },
         {"ProxyCommand none"}},
        // "none" is no jump host, whichever line says it.
        {"Host *\n    ProxyJump none\nHost h\n    ProxyJump NONE\n",
         [](SSHHostConfig& h) {
             h.proxyJump = "NONE";
             h.fieldsInBlock = Field::proxyJump;
         },
         {}},
        {"Host *\n    ProxyJump none\nHost h\n    ProxyJump j1\n",
         [](SSHHostConfig& h) {
             h.proxyJump = "j1";
             h.fieldsInBlock = Field::proxyJump;
         },
         {"ProxyJump none"}},
        // A jump ssh writes its own way is still the block's own.
        {"Host h\n    ProxyJump ssh://u@j1:22\n",
         [](SSHHostConfig& h) {
             h.proxyJump = "ssh://u@j1:22";
             h.fieldsInBlock = Field::proxyJump;
         },
         {}},
        {"Host *\n    ProxyJump ssh://j2\nHost h\n    ProxyJump 10.0.0.1\n",
         [](SSHHostConfig& h) {
             h.proxyJump = "10.0.0.1";
             h.fieldsSetByUser = Field::proxyJump;
         },
         {"ProxyJump j2"}},
        {"Host *\n    HostName %h.lan\nHost h\n    HostName h.example\n",
         [](SSHHostConfig& h) {
             h.hostName = "h.example";
             h.fieldsInBlock = Field::hostName;
         },
         {"HostName h.lan"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        SSHHostConfig host{Uuid::generate(), {"h"}};
        host.port = 22;
        host.serverAliveCountMax = 3;
        c.edit(host);
        const auto resolution = SSHConfigResolver::fromText(c.config, "/c", contextFor(home)).resolve("h");
        std::vector<std::string> told;
        for (const auto& shadowed : SSHConfigResolver::shadowedFields(host, resolution)) {
            told.push_back(shadowed.field + " " + shadowed.sshValue);
            EXPECT_EQ(shadowed.source.block, "Host *") << shadowed.field;
        }
        EXPECT_EQ(told, c.told);
    }
}

TEST(SSHConfigResolver, FindsTheHostLinesThatNameANameLiterally)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/conf.d/work.conf", "# work\nHost build build.lan\n    User ci\n"));
    const std::string config = "Include conf.d/*.conf\n"
                               "Host * !build\n"
                               "    User robey\n"
                               "Host build-*\n"
                               "Host Build\n"
                               "Match host build\n"
                               "Host gpu \"build\"\n";
    const auto resolver = SSHConfigResolver::fromText(config, home.file(".ssh/config"), contextFor(home));
    const auto lines = resolver.hostLinesNaming("build");
    // Neither the negated pattern, nor a wildcard one, nor another case, nor a Match line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].file, home.file(".ssh/conf.d/work.conf"));
    EXPECT_EQ(lines[0].line, 2);
    EXPECT_EQ(lines[0].block, "Host build build.lan");
    EXPECT_EQ(lines[1].file, home.file(".ssh/config"));
    EXPECT_EQ(lines[1].line, 7);
    EXPECT_EQ(lines[1].block, "Host gpu \"build\"");
    EXPECT_TRUE(resolver.hostLinesNaming("spoo").empty());
}

// A reading for a few names passes over the Host blocks none of them
// matches, and resolves them as the whole reading does; where a block it
// would pass over holds a line ssh reads whatever block it stands in, or
// the names may be matched again as another, it gives nothing.
TEST(SSHConfigResolver, ReadingForSomeNamesResolvesThemAsTheWholeReading)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/inc.conf", "Port 4567\n"));
    const std::string hosts = "User global\n"
                              "Host other\n"
                              "    HostName other.lan\n"
                              "    User o\n"
                              "    Port 1\n"
                              "Host a* !ab\n"
                              "    User wild\n"
                              "Match exec \"true\"\n"
                              "    Port 2\n"
                              "Host a b\n"
                              "    HostName %h.lan\n"
                              "    IdentityFile ~/.ssh/a\n"
                              "Host later\n"
                              "    ControlPath /tmp/%q\n"
                              "Host *\n"
                              "    ServerAliveInterval 9\n";
    struct Case {
        const char* what;
        std::string text;
        bool narrowed; // the narrowed reading gives a resolver
    };
    const Case cases[] = {
        {"blocks for other names passed over", hosts, true},
        {"a block the names match only by a wildcard", "Host x\n    User x\n" + hosts, true},
        {"an unknown keyword in a block passed over", "Host x\n    Bogus 1\n" + hosts, false},
        {"a line ssh refuses in a block passed over", "Host x\n    User\n" + hosts, false},
        {"an unclosed quote in a block passed over", "Host x\n    User \"x\n" + hosts, false},
        {"an Include in a block passed over", "Host x\n    Include inc.conf\n" + hosts, false},
        {"an Include of a block read", "Host a\n    Include inc.conf\n" + hosts, true},
        {"a name looked up", "CanonicalizeHostname yes\n" + hosts, false},
        {"a final pass", "Match final\n    User f\n" + hosts, false},
    };
    const std::vector<std::string> names = {"a", "b", "ab"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<SSHConfigResolver> narrowed
            = SSHConfigResolver::fromTextFor(c.text, home.file(".ssh/config"), names, contextFor(home));
        ASSERT_EQ(narrowed.has_value(), c.narrowed);
        if (!narrowed)
            continue;
        const SSHConfigResolver whole = SSHConfigResolver::fromText(c.text, home.file(".ssh/config"), contextFor(home));
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(narrowed->resolve(name), whole.resolve(name));
        }
    }
}

// A reading taken on a thread of its own is the one a read here gives; one
// whose thread fails hands back none, so the watcher reads the text itself
// instead of the failure reaching the main loop.
TEST(SSHConfigResolverReading, InBackgroundGivesTheReadingOrNoneWhenItFailed)
{
    const auto text = std::make_shared<const std::string>("Host a\n    HostName a.lan\n    Port 2200\n");
    const ResolverReading reading = SSHConfigResolver::readInBackground(text, "/nonexistent/config");
    ASSERT_TRUE(reading.valid());
    const std::shared_ptr<const SSHConfigResolver> read = reading.get();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->resolve("a"), SSHConfigResolver::fromText(*text, "/nonexistent/config").resolve("a"));
    EXPECT_EQ(reading.get(), read) << "copies share the one reading";

    const ResolverReading failed = ResolverReading::inBackground([]() -> std::shared_ptr<const SSHConfigResolver> {
        throw std::bad_alloc();
    });
    ASSERT_TRUE(failed.valid());
    EXPECT_EQ(failed.get(), nullptr);
    EXPECT_FALSE(ResolverReading().valid());
    EXPECT_EQ(ResolverReading().get(), nullptr);
}
