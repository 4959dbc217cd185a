// The shape of every background ssh command line, checked against the real ssh:
// how it reads the known-hosts option back, and what the shared options keep
// it from writing.

#include "TidewatchCore/Config/KnownHostsLookup.h"
#include "TidewatchCore/Config/SSHCommandLine.h"

#include "support/HostKeyFiles.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

// The option's value as ssh reads it back: ssh -G with the arguments appendKnownHosts gives.
std::optional<std::vector<std::string>> readBackBySsh(const SSHCommandLine::KnownHostsFiles& files)
{
    std::vector<std::string> argv{SSHCommandLine::sshPath, "-G", "-F", "/dev/null"};
    SSHCommandLine::appendKnownHosts(argv, files);
    argv.insert(argv.end(), {"--", "box"});
    const test::CommandResult result = test::runCommand(argv);
    EXPECT_TRUE(result.succeeded()) << result.describe();
    return KnownHostsLookup::userFilesFromEffectiveConfig(result.standardOutput);
}

} // namespace

TEST(KnownHostsOption, SshReadsEveryFileNameBackUnchanged)
{
    struct Case {
        const char* name;
        SSHCommandLine::KnownHostsFiles files;
        std::vector<std::string> readBack;
    };
    const std::string own = "/home/u/.local/share/Tidewatch/known_hosts";
    const Case cases[] = {
        {"plain names", {own, {"/home/u/.ssh/known_hosts", "/home/u/.ssh/known_hosts2"}},
         {own, "/home/u/.ssh/known_hosts", "/home/u/.ssh/known_hosts2"}},
        {"no user files", {own, {}}, {own}},
        {"blanks", {"/Users/u/Library/Application Support/Tidewatch/known_hosts", {"/home/u/my  hosts"}},
         {"/Users/u/Library/Application Support/Tidewatch/known_hosts", "/home/u/my  hosts"}},
        // ssh would expand these as tokens, quotes and escapes a second time.
        {"percent signs", {"/data/100%/kh", {"/home/u/%h_%p"}}, {"/data/100%/kh", "/home/u/%h_%p"}},
        {"quotes and backslashes", {own, {"/home/u/\"q\"", "/home/u/back\\slash", "/home/u/it's"}},
         {own, "/home/u/\"q\"", "/home/u/back\\slash", "/home/u/it's"}},
        {"a comment sign", {own, {"/home/u/#hosts"}}, {own, "/home/u/#hosts"}},
        {"the own file among the user's", {own, {"/home/u/.ssh/known_hosts", own}}, {own, "/home/u/.ssh/known_hosts"}},
        // A host the user's files know: they alone judge it, and what ssh would add goes nowhere.
        {"a host the user's files know", {own, {"/home/u/.ssh/known_hosts", "/home/u/.ssh/known_hosts2"}, true},
         {"/dev/null", "/home/u/.ssh/known_hosts", "/home/u/.ssh/known_hosts2"}},
        {"a host the user's files know, the own file among them", {own, {own, "/home/u/kh"}, true}, {"/dev/null", "/home/u/kh"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments;
        SSHCommandLine::appendKnownHosts(arguments, c.files);
        ASSERT_EQ(arguments.size(), 4u);
        EXPECT_EQ(arguments[3], c.files.userFilesKnowHost ? "StrictHostKeyChecking=yes" : "StrictHostKeyChecking=accept-new");
        EXPECT_EQ(readBackBySsh(c.files), c.readBack) << arguments[1];
    }
}

TEST(EffectiveConfigArguments, PortOnlyWhenNotTwentyTwoAndTheDestinationLast)
{
    EXPECT_EQ(SSHCommandLine::effectiveConfigArguments("/c", 22, "box"),
              (std::vector<std::string>{"-G", "-F", "/c", "--", "box"}));
    EXPECT_EQ(SSHCommandLine::effectiveConfigArguments("/c", 2222, "box"),
              (std::vector<std::string>{"-G", "-F", "/c", "-p", "2222", "--", "box"}));
}

// A run with the shared options alone, as every background ssh has them, to a
// server that announces a second host key after the login: even with the
// user's own UpdateHostKeys on, the user's file stays as it was.
TEST(BackgroundOptions, KeysAServerAnnouncesNeverReachTheUsersFile)
{
    test::TempHome home;
    test::TempDir keys;
    const std::string ecdsa = keys.file("ssh_host_ecdsa_key");
    ASSERT_TRUE(test::runCommand({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", ecdsa}).succeeded());
    test::SshdFixture sshd({.extraConfig = {"HostKey " + ecdsa}});
    ASSERT_TRUE(sshd.isRunning());
    const std::string userFile = home.file(".ssh/known_hosts");
    ASSERT_TRUE(test::writeFile(userFile, test::knownHostsLine(sshd, sshd.hostPublicKey()) + "\n"));
    ASSERT_TRUE(home.write(".ssh/config", test::userConfigBlock(sshd, "fixture", userFile, {"UpdateHostKeys yes"})));
    const test::FileState before = test::FileState::of(userFile);

    std::vector<std::string> argv{SSHCommandLine::sshPath};
    const std::vector<std::string> shared = SSHCommandLine::backgroundOptions(home.sshConfigPath());
    argv.insert(argv.end(), shared.begin(), shared.end());
    argv.insert(argv.end(), {"-o", "LogLevel=DEBUG1", "--", "fixture", "true"});
    const test::CommandResult run = test::runCommand(argv);
    ASSERT_TRUE(run.succeeded()) << run.describe();
    // The server did announce its keys; ssh left the file alone.
    EXPECT_NE(run.standardError.find("hostkeys-00@openssh.com"), std::string::npos) << run.standardError;
    EXPECT_EQ(test::FileState::of(userFile), before) << run.standardError;
}
