/*
 * Builds the ssh client configuration and known-hosts text that login tests need around an
 * SshdFixture, and snapshots a file's bytes and mode for comparison. userConfigBlock edits the
 * fixture's own client block line by line. knownHostsLine and keyBlob take public-key lines apart,
 * and strangerPublicKey makes new keys with ssh-keygen. JumpedHost::write joins these into one
 * config file and one known-hosts file.
 */
#include "support/HostKeyFiles.h"

#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace tw::test {

std::string userConfigBlock(const SshdFixture& sshd, const std::string& alias, const std::string& userFiles,
                            const std::vector<std::string>& extraLines)
{
    std::istringstream fixtureBlock(sshd.clientConfigBlock(alias, extraLines));
    std::string block;
    for (std::string line; std::getline(fixtureBlock, line);) {
        // An option is recognised anywhere in a line. Its replacement is always indented four
        // spaces, and every line, the last included, ends in a newline.
        if (line.find("UserKnownHostsFile ") != std::string::npos)
            line = "    UserKnownHostsFile " + userFiles;
        else if (line.find("StrictHostKeyChecking ") != std::string::npos)
            line = "    StrictHostKeyChecking ask";
        block += line + "\n";
    }
    return block;
}

std::string knownHostsLine(const SshdFixture& sshd, const std::string& publicKey)
{
    std::istringstream words(publicKey);
    std::string type, blob;
    words >> type >> blob;
    return "[" + sshd.address() + "]:" + std::to_string(sshd.port()) + " " + type + " " + blob;
}

std::string strangerPublicKey(const TempDir& dir)
{
    // Each call makes a key of its own.
    static int made = 0;
    // The counter gives each call in the process its own file name.
    const std::string key = dir.file("stranger_host_key_" + std::to_string(++made));
    const auto keygen = runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "stranger", "-f", key});
    EXPECT_TRUE(keygen.succeeded()) << keygen.describe();
    const std::string line = readFile(key + ".pub").value_or("");
    // Cuts at the second space, dropping the comment; an unreadable file yields an empty result.
    return line.substr(0, line.find(' ', line.find(' ') + 1));
}

std::string keyBlob(const std::string& line)
{
    std::istringstream words(line);
    std::string word;
    // The first word starting with "AAAA" is taken, whatever precedes it; with none, the result is
    // empty.
    while (words >> word)
        if (word.rfind("AAAA", 0) == 0)
            return word;
    return {};
}

bool JumpedHost::write(const std::string& configPath, const std::string& userFile) const
{
    // The Host * block is appended after both host blocks.
    const std::string config = userConfigBlock(target, "target", userFile, {"ProxyJump jump"})
        + userConfigBlock(jump, "jump", userFile) + "Host *\n    UpdateHostKeys yes\n";
    // The known-hosts file is written, with mode 0644, only when the config write succeeded.
    return writeFile(configPath, config)
        && writeFile(userFile, knownHostsLine(jump, jump.hostPublicKey()) + "\n"
                                   + knownHostsLine(target, target.hostPublicKey()) + "\n", 0644);
}

FileState FileState::of(const std::string& path)
{
    return {readFile(path), fileMode(path)};
}

void PrintTo(const FileState& state, std::ostream* out)
{
    if (!state.content) {
        *out << "(no file)";
        return;
    }
    char mode[8];
    // Example: a mode of 0644 prints as "0644".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(state.mode));
    *out << "mode " << mode << ", \"" << *state.content << "\"";
}

} // namespace tw::test
