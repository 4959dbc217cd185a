/*
 * Checks how SubprocessEnv builds a child's environment. A fixed search path goes before any
 * inherited PATH, launch variables are removed, and TERM, LANG and HOME are set, with LANG a UTF-8
 * locale the machine has. It also checks homeDirectory against accountHomeDirectory and, through
 * real children (among them an ssh client talking to a test server), that the chosen locale takes
 * effect.
 */
#include "TidewatchCore/Process/SubprocessEnv.h"

#include "TidewatchCore/Process/ProcessRunner.h"

#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cstdlib>

using namespace tw;

namespace {

const std::string prefix = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

} // namespace

TEST(SubprocessEnvTest, FixedPathLengths)
{
    // Worked out: the entries have 17 + 14 + 8 + 4 + 9 + 5 characters, and with 5 colons that
    // makes 62.
    EXPECT_EQ(prefix.size(), 62u);
    EXPECT_EQ(std::string(SubprocessEnv::fixedSearchPath), prefix);
}

TEST(SubprocessEnvTest, PathRule)
{
    struct Case {
        std::optional<std::string> inherited;
        std::string expected;
    };
    // An absent or empty PATH gives the prefix alone. Any other value follows the prefix after one
    // colon, so a lone ":" becomes prefix + "::".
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
    // Only the exact upper-case names are stripped, so xpc_flags stays. TERM, LANG and HOME are
    // replaced whatever they held, while SSH_AUTH_SOCK passes through.
    const Environment env{{"__CFBundleIdentifier", "x"}, {"XPC_SERVICE_NAME", "y"}, {"XPC_FLAGS", "z"},
                          {"xpc_flags", "kept"},          {"TERM", "dumb"},         {"LANG", "C"},
                          {"HOME", "/somewhere/else"},     {"SSH_AUTH_SOCK", "/tmp/agent"}};
    const Environment clean = SubprocessEnv::cleanEnvironment(env);
    EXPECT_EQ(clean.count("__CFBundleIdentifier"), 0u);
    EXPECT_EQ(clean.count("XPC_SERVICE_NAME"), 0u);
    EXPECT_EQ(clean.count("XPC_FLAGS"), 0u);
    EXPECT_EQ(clean.at("xpc_flags"), "kept");
    EXPECT_EQ(clean.at("TERM"), "xterm-256color");
    EXPECT_EQ(clean.at("LANG"), SubprocessEnv::childLocale());
    EXPECT_EQ(clean.at("HOME"), accountHomeDirectory());
    EXPECT_EQ(clean.at("SSH_AUTH_SOCK"), "/tmp/agent");
}

bool localeInstalled(const char* name)
{
    // Loads only the character-type category; a null result means the locale name is not available
    // here.
    const locale_t loaded = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
    if (loaded)
        ::freelocale(loaded);
    return loaded != nullptr;
}

TEST(SubprocessEnvTest, ChildrenGetAUTF8LocaleTheMachineHas)
{
    // The child must report a UTF-8 charmap whichever of the two locales was chosen.
    EXPECT_EQ(SubprocessEnv::childLocale(),
              localeInstalled(SubprocessEnv::preferredLocale) ? SubprocessEnv::preferredLocale
                                                              : SubprocessEnv::fallbackLocale);
    // What a child makes of it: glibc's own answer, in the child.
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", "locale charmap"};
    const ProcessResult result = runProcess(spec, RunOptions{.timeoutSeconds = 30.0});
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(result.standardOutput, "UTF-8\n") << result.standardError;
}

// ssh prints a server's banner with every byte outside ASCII as an octal
// escape unless its locale is UTF-8.
TEST(SubprocessEnvTest, SshPrintsABannerOfOtherScriptsAsItIs)
{
    test::TempHome home;
    const std::string banner = home.file("banner");
    ASSERT_TRUE(test::writeFile(banner, "警告: 仅限授权用户\n"));
    test::SshdOptions options;
    options.extraConfig = {"Banner " + banner};
    test::SshdFixture sshd(options);
    ASSERT_TRUE(sshd.isRunning());
    const std::string config = home.file("client_config");
    ASSERT_TRUE(sshd.writeClientConfig(config, "lab"));

    struct Case {
        const char* what;
        std::optional<std::string> lang; // none: the child environment as built
        const char* expected;
    };
    // The second case sets LANG to the preferred locale and runs only where the machine lacks it.
    // ssh then falls back and escapes the banner's first character as three octal UTF-8 bytes.
    const Case cases[] = {
        {"the child environment", std::nullopt, "警告: 仅限授权用户"},
        // The locale the environment named before, where the machine lacks it.
        {"a locale the machine lacks", std::string(SubprocessEnv::preferredLocale), "\\350\\255\\246"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.lang && localeInstalled(c.lang->c_str()))
            continue; // nothing to show on this machine
        Environment env = SubprocessEnv::cleanEnvironment(currentEnvironment());
        // LC_ALL and LC_CTYPE would override LANG, so they are removed to let LANG alone decide.
        env.erase("LC_ALL");
        env.erase("LC_CTYPE");
        if (c.lang)
            env["LANG"] = *c.lang;
        ProcessSpec spec;
        spec.executable = "/usr/bin/ssh";
        // BatchMode keeps ssh from prompting; the banner arrives on standard error.
        spec.arguments = {"-F", config, "-o", "BatchMode=yes", "lab", "true"};
        spec.environment = env;
        const ProcessResult result = runProcess(spec, RunOptions{.timeoutSeconds = 60.0});
        ASSERT_TRUE(result.succeeded()) << result.standardError;
        EXPECT_NE(result.standardError.find(c.expected), std::string::npos) << result.standardError;
    }
}

TEST(SubprocessEnvTest, EmptyEnvironmentGetsExactlyFourVariables)
{
    // Here PATH is the prefix alone, as in the absent case of PathRule.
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
    // A trailing slash is dropped from HOME.
    EXPECT_EQ(homeDirectory(), "/tmp/tidewatch-home");
    setenv("HOME", "", 1);
    // An empty HOME counts as unset: both fall back to the account's own home directory.
    EXPECT_EQ(homeDirectory(), accountHomeDirectory());
    unsetenv("HOME");
    EXPECT_EQ(homeDirectory(), accountHomeDirectory());
    // HOME is restored only if it was set before; otherwise it stays unset.
    if (saved)
        setenv("HOME", original.c_str(), 1);
    EXPECT_FALSE(accountHomeDirectory().empty());
    EXPECT_NE(accountHomeDirectory().back(), '/');
}
