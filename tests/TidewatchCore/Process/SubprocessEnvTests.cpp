#include "TidewatchCore/Process/SubprocessEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tw;

namespace {

const std::string prefix = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

} // namespace

TEST(SubprocessEnvTest, FixedPathLengths)
{
    EXPECT_EQ(prefix.size(), 62u);
    EXPECT_EQ(std::string(SubprocessEnv::fixedSearchPath), prefix);
}

TEST(SubprocessEnvTest, PathRule)
{
    struct Case {
        std::optional<std::string> inherited;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, prefix},
        {"", prefix},
        {"/usr/bin:/home/me/bin", prefix + ":/usr/bin:/home/me/bin"},
        {":", prefix + "::"},
    };
    for (const Case& c : cases) {
        Environment env;
        if (c.inherited)
            env["PATH"] = *c.inherited;
        EXPECT_EQ(SubprocessEnv::cleanEnvironment(env).at("PATH"), c.expected);
    }
}

TEST(SubprocessEnvTest, StripsLaunchVariablesAndFixesTheRest)
{
    const Environment env{{"__CFBundleIdentifier", "x"}, {"XPC_SERVICE_NAME", "y"}, {"XPC_FLAGS", "z"},
                          {"xpc_flags", "kept"},          {"TERM", "dumb"},         {"LANG", "C"},
                          {"HOME", "/somewhere/else"},     {"SSH_AUTH_SOCK", "/tmp/agent"}};
    const Environment clean = SubprocessEnv::cleanEnvironment(env);
    EXPECT_EQ(clean.count("__CFBundleIdentifier"), 0u);
    EXPECT_EQ(clean.count("XPC_SERVICE_NAME"), 0u);
    EXPECT_EQ(clean.count("XPC_FLAGS"), 0u);
    EXPECT_EQ(clean.at("xpc_flags"), "kept");
    EXPECT_EQ(clean.at("TERM"), "xterm-256color");
    EXPECT_EQ(clean.at("LANG"), "en_US.UTF-8");
    EXPECT_EQ(clean.at("HOME"), accountHomeDirectory());
    EXPECT_EQ(clean.at("SSH_AUTH_SOCK"), "/tmp/agent");
}

TEST(SubprocessEnvTest, EmptyEnvironmentGetsExactlyFourVariables)
{
    const Environment clean = SubprocessEnv::cleanEnvironment({});
    ASSERT_EQ(clean.size(), 4u);
    for (const char* key : {"HOME", "TERM", "LANG", "PATH"})
        EXPECT_EQ(clean.count(key), 1u) << key;
}

TEST(HomeDirectoryTest, FollowsHomeThenPasswd)
{
    const char* saved = std::getenv("HOME");
    const std::string original = saved ? saved : "";
    setenv("HOME", "/tmp/tidewatch-home/", 1);
    EXPECT_EQ(homeDirectory(), "/tmp/tidewatch-home");
    setenv("HOME", "", 1);
    EXPECT_EQ(homeDirectory(), accountHomeDirectory());
    unsetenv("HOME");
    EXPECT_EQ(homeDirectory(), accountHomeDirectory());
    if (saved)
        setenv("HOME", original.c_str(), 1);
    EXPECT_FALSE(accountHomeDirectory().empty());
    EXPECT_NE(accountHomeDirectory().back(), '/');
}
