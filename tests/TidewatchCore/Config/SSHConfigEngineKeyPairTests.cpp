// Finding and creating the local account's key pair, with the real ssh-keygen
// and with a stand-in that records how it was called.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Config/SSHCommandLine.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using namespace tw;
namespace engine = tw::SSHConfigEngine;
using engine::MacPublicKey;

namespace {

// A stand-in ssh-keygen: records its arguments one per line, and where its
// stdin points, then runs body.
std::string writeStandIn(const test::TempDir& dir, const std::string& body)
{
    const std::string path = dir.file("fake-ssh-keygen");
    const std::string script = "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + dir.file("args") + "'\n"
                               "readlink /proc/self/fd/0 > '" + dir.file("stdin") + "'\n"
                               + body + "\n";
    EXPECT_TRUE(test::writeFile(path, script, 0700));
    return path;
}

} // namespace

TEST(MacKeyPairTest, ReadsTheFirstUsablePublicKey)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> files;
        const char* expectedFile; // nullptr: none
        const char* expectedKey;
    };
    const Case cases[] = {
        {"none", {}, nullptr, ""},
        {"ed25519 first", {{"id_rsa.pub", "ssh-rsa R"}, {"id_ecdsa.pub", "ecdsa E"}, {"id_ed25519.pub", "ssh-ed25519 K c\n"}},
         "id_ed25519.pub", "ssh-ed25519 K c"},
        {"ecdsa before rsa", {{"id_rsa.pub", "ssh-rsa R"}, {"id_ecdsa.pub", "\n ecdsa E \r\n"}}, "id_ecdsa.pub", "ecdsa E"},
        {"only rsa", {{"id_rsa.pub", "ssh-rsa R me@box\n"}}, "id_rsa.pub", "ssh-rsa R me@box"},
        {"empty and blank files are passed over", {{"id_ed25519.pub", ""}, {"id_ecdsa.pub", " \n\t\n"}, {"id_rsa.pub", "R"}},
         "id_rsa.pub", "R"},
        {"not UTF-8 is passed over", {{"id_ed25519.pub", "ssh-ed25519 \xFF\xFE"}, {"id_rsa.pub", "R"}}, "id_rsa.pub", "R"},
        {"a folder is passed over", {{"id_ed25519.pub/x", "y"}, {"id_ecdsa.pub", "E"}}, "id_ecdsa.pub", "E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        for (const auto& [name, content] : c.files)
            ASSERT_TRUE(dir.write(name, content));
        const auto key = engine::readMacPublicKey(dir.path());
        if (!c.expectedFile) {
            EXPECT_FALSE(key.has_value());
            continue;
        }
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->path, dir.file(c.expectedFile));
        EXPECT_EQ(key->publicKey, c.expectedKey);
    }
}

TEST(MacKeyPairTest, DefaultFolderIsHomeSsh)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/id_ecdsa.pub", "ecdsa-sha2-nistp256 AAAA\n"));
    const auto key = engine::readMacPublicKey();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->path, home.file(".ssh/id_ecdsa.pub"));
}

TEST(MacKeyPairTest, CreatesAnEd25519PairWithTheRealSshKeygen)
{
    test::TempDir root;
    const std::string sshDir = root.file("home/.ssh"); // neither folder exists yet
    const MacPublicKey key = engine::ensureEd25519KeyPair(sshDir);

    EXPECT_EQ(key.path, sshDir + "/id_ed25519.pub");
    EXPECT_EQ(key.publicKey.rfind("ssh-ed25519 ", 0), 0u) << key.publicKey;
    EXPECT_EQ(key.publicKey.substr(key.publicKey.rfind(' ') + 1), engine::detail::keyComment());
    EXPECT_EQ(test::fileMode(sshDir), 0700);
    EXPECT_EQ(test::fileMode(sshDir + "/id_ed25519"), 0600);
    EXPECT_NE(test::readFile(sshDir + "/id_ed25519")->find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);

    // A second call finds the pair and leaves it alone.
    const std::string privateKey = *test::readFile(sshDir + "/id_ed25519");
    const MacPublicKey again = engine::ensureEd25519KeyPair(sshDir);
    EXPECT_EQ(again.publicKey, key.publicKey);
    EXPECT_EQ(test::readFile(sshDir + "/id_ed25519"), privateKey);
}

TEST(MacKeyPairTest, AnExistingRsaKeyIsEnough)
{
    test::TempDir dir;
    ASSERT_TRUE(dir.write("ssh/id_rsa.pub", "ssh-rsa AAAA me@box\n"));
    ASSERT_EQ(::chmod(dir.file("ssh").c_str(), 0755), 0);
    const std::string standIn = writeStandIn(dir, "exit 0");

    const MacPublicKey key = engine::detail::ensureEd25519KeyPair(dir.file("ssh"), standIn, "c");
    EXPECT_EQ(key.path, dir.file("ssh/id_rsa.pub"));
    EXPECT_EQ(key.publicKey, "ssh-rsa AAAA me@box");
    EXPECT_FALSE(test::pathExists(dir.file("args"))) << "ssh-keygen ran";
    EXPECT_FALSE(test::pathExists(dir.file("ssh/id_ed25519")));
    EXPECT_EQ(test::fileMode(dir.file("ssh")), 0755); // an existing folder keeps its mode
}

// ssh-keygen would ask whether to overwrite the private key; we refuse first.
TEST(MacKeyPairTest, PrivateKeyWithoutPublicHalfIsRefused)
{
    const char* const publicStates[] = {"missing", "empty"};
    for (const char* state : publicStates) {
        SCOPED_TRACE(state);
        test::TempDir dir;
        const std::string privateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nprecious\n-----END OPENSSH PRIVATE KEY-----\n";
        ASSERT_TRUE(dir.write(".ssh/id_ed25519", privateKey));
        if (std::string(state) == "empty") {
            ASSERT_TRUE(dir.write(".ssh/id_ed25519.pub", "\n"));
        }

        try {
            engine::ensureEd25519KeyPair(dir.file(".ssh"));
            ADD_FAILURE() << "no error";
        } catch (const SSHConfigError& error) {
            EXPECT_EQ(error.kind(), SSHConfigError::Kind::writeFailed);
            EXPECT_NE(error.message().find("id_ed25519"), std::string::npos) << error.what();
        }
        EXPECT_EQ(dir.read(".ssh/id_ed25519"), privateKey);
        EXPECT_EQ(test::fileMode(dir.file(".ssh/id_ed25519")), 0600);
    }
}

TEST(MacKeyPairTest, SshKeygenCallAndFailures)
{
    struct Case {
        const char* name;
        std::string body;
        std::string comment;
        std::function<void(const test::TempDir&, const std::function<MacPublicKey()>&)> check;
    };
    const auto expectFixedFailure = [](const test::TempDir&, const std::function<MacPublicKey()>& run) {
        try {
            run();
            ADD_FAILURE() << "no error";
        } catch (const SSHConfigError& error) {
            EXPECT_EQ(error.kind(), SSHConfigError::Kind::writeFailed);
            EXPECT_STREQ(error.what(), "保存 SSH 配置失败: ssh-keygen 生成密钥失败");
        }
    };
    const Case cases[] = {
        {"arguments, comment with blanks, stdin",
         "k=''; while [ $# -gt 0 ]; do [ \"$1\" = -f ] && k=\"$2\"; shift; done; echo 'ssh-ed25519 NEW' > \"$k.pub\"",
         "Jane's Box 2",
         [](const test::TempDir& dir, const std::function<MacPublicKey()>& run) {
             const MacPublicKey key = run();
             EXPECT_EQ(key.publicKey, "ssh-ed25519 NEW");
             EXPECT_EQ(dir.read("args"), "[-t]\n[ed25519]\n[-C]\n[Jane's Box 2]\n[-f]\n[" + dir.file("ssh/id_ed25519")
                                             + "]\n[-N]\n[]\n");
             EXPECT_EQ(dir.read("stdin"), "/dev/null\n");
         }},
        {"non-zero exit, whatever it printed", "echo 'Saving key failed: disk on fire' >&2; exit 1", "c", expectFixedFailure},
        {"exit 0 without a public key", "exit 0", "c", expectFixedFailure},
        {"exit 0 with an empty public key",
         "k=''; while [ $# -gt 0 ]; do [ \"$1\" = -f ] && k=\"$2\"; shift; done; : > \"$k.pub\"", "c", expectFixedFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string standIn = writeStandIn(dir, c.body);
        c.check(dir, [&] { return engine::detail::ensureEd25519KeyPair(dir.file("ssh"), standIn, c.comment); });
    }
}

TEST(MacKeyPairTest, KeygenThatCannotStartIsAPlatformError)
{
    test::TempDir dir;
    try {
        engine::detail::ensureEd25519KeyPair(dir.file("ssh"), dir.file("no-such-keygen"), "c");
        ADD_FAILURE() << "no error";
    } catch (const SSHConfigError& error) {
        ADD_FAILURE() << "expected the launch error, got " << error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no-such-keygen"), std::string::npos) << error.what();
    }
}

TEST(MacKeyPairTest, FolderThatCannotBeCreatedIsAPlatformError)
{
    test::TempDir dir;
    ASSERT_TRUE(dir.write("file", "x"));
    EXPECT_THROW(engine::ensureEd25519KeyPair(dir.file("file/.ssh")), std::system_error);
}

TEST(MacKeyPairTest, KeyCommentIsTheHostName)
{
    const std::string comment = engine::detail::keyComment();
    EXPECT_FALSE(comment.empty());
    EXPECT_EQ(comment.find('\n'), std::string::npos);
    EXPECT_EQ(SSHCommandLine::sshKeygenPath, std::string("/usr/bin/ssh-keygen"));
}
