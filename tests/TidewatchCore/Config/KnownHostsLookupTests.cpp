// Which known-hosts files ssh reads for a destination, asked of the real ssh,
// and the program's own file beside its other data.

#include "TidewatchCore/Config/KnownHostsLookup.h"
#include "TidewatchCore/Model/TextUtil.h"

#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

using namespace tw;

using Files = std::vector<std::string>;

// Each case hands the parser text shaped like ssh -G output; std::nullopt is expected only when no
// line has the key userknownhostsfile, while an empty list means the line is there but names no
// file, either "none" or the bare key.
TEST(KnownHostsLookup, UserFilesFromEffectiveConfigTable)
{
    struct Case {
        const char* name;
        std::string output;
        std::optional<Files> files;
    };
    // The blank case expects "/Users/ann/Library/Application Support/kh  x /b" to give two names:
    // pieces join back with their blanks kept, doubled ones too, until "/b" starts a new absolute
    // name. A relative first piece still stands as its own name, and the key must match whole, so
    // "userknownhostsfiles" finds nothing.
    const Case cases[] = {
        {"ssh's defaults",
         "user ann\nglobalknownhostsfile /etc/ssh/ssh_known_hosts /etc/ssh/ssh_known_hosts2\n"
         "userknownhostsfile /home/ann/.ssh/known_hosts /home/ann/.ssh/known_hosts2\nupdatehostkeys true\n",
         Files{"/home/ann/.ssh/known_hosts", "/home/ann/.ssh/known_hosts2"}},
        {"none", "userknownhostsfile none\n", Files{}},
        {"no names at all", "userknownhostsfile\n", Files{}},
        {"line ends in CR LF", "userknownhostsfile /a\r\n", Files{"/a"}},
        // ssh prints names with blanks unquoted; a name goes on until a piece starts a new absolute one.
        {"blanks inside names", "userknownhostsfile /Users/ann/Library/Application Support/kh  x /b\n",
         Files{"/Users/ann/Library/Application Support/kh  x", "/b"}},
        {"a relative name first", "userknownhostsfile known_hosts /b\n", Files{"known_hosts", "/b"}},
        {"only a longer key", "userknownhostsfiles /a\n", std::nullopt},
        {"no such line", "user ann\nglobalknownhostsfile /etc/ssh/ssh_known_hosts\n", std::nullopt},
        {"empty output", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KnownHostsLookup::userFilesFromEffectiveConfig(c.output), c.files);
    }
}

// An absolute XDG_DATA_HOME becomes the base for Tidewatch/known_hosts. A relative one is expected
// to be ignored like an unset one, falling back to .local/share under the temporary home.
TEST(KnownHostsLookup, OwnFileFollowsAnAbsoluteXdgDataHome)
{
    test::TempHome home;
    struct Case {
        std::optional<std::string> dataHome;
        std::string path;
    };
    const Case cases[] = {
        {home.file("data"), home.file("data/Tidewatch/known_hosts")},
        {std::string("relative/data"), home.file(".local/share/Tidewatch/known_hosts")},
        {std::nullopt, home.file(".local/share/Tidewatch/known_hosts")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataHome.value_or("(unset)"));
        // Overwrite is 1, so each case replaces the value the case before left behind.
        if (c.dataHome)
            ::setenv("XDG_DATA_HOME", c.dataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(KnownHostsLookup::ownFilePath(), c.path);
    }
}

TEST(KnownHostsLookup, OwnFileIsMadeOwnerOnly)
{
    test::TempDir dir;
    // Missing folders: both made, the folder 0700 and the file 0600.
    const std::string fresh = dir.file("data/Tidewatch/known_hosts");
    // Neither data nor data/Tidewatch exists yet, so this call must create both folders before the
    // file.
    KnownHostsLookup::prepareOwnFile(fresh);
    EXPECT_EQ(test::fileMode(dir.file("data/Tidewatch")), 0700);
    EXPECT_EQ(test::fileMode(fresh), 0600);
    // Comparing with an empty string checks both that the file now exists and that nothing was
    // written into it.
    EXPECT_EQ(test::readFile(fresh), "");

    // A file others may read keeps its keys and loses the others' bits.
    const std::string open = dir.file("open_known_hosts");
    ASSERT_TRUE(test::writeFile(open, "box ssh-ed25519 AAAA\n", 0644));
    // The file already holds a key line with mode 0644; only its mode may change.
    KnownHostsLookup::prepareOwnFile(open);
    EXPECT_EQ(test::fileMode(open), 0600);
    // Same bytes as before: the existing file is not truncated or rewritten.
    EXPECT_EQ(test::readFile(open), "box ssh-ed25519 AAAA\n");

    // A FIFO in its place is left alone instead of holding the caller.
    const std::string fifo = dir.file("fifo_known_hosts");
    // Opening a FIFO for writing blocks until a reader opens the other end, so a plain open here
    // would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    KnownHostsLookup::prepareOwnFile(fifo);
    struct stat info {};
    // stat, not the call's result, shows the FIFO is still in place and was not replaced by a
    // regular file.
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// The user's settings decide, per host, with Match blocks and %-tokens, as
// only ssh itself reads them.
TEST(KnownHostsLookup, UserFilesAreSshsOwnForEachDestination)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/config",
                           "Host a\n    HostName 10.1.2.3\n    User ann\n    UserKnownHostsFile /kh/%h_%p /kh/%r\n"
                           "Host b\n    UserKnownHostsFile none\n"
                           "Host c\n    HostName 10.9.9.9\n"
                           "Match host 10.9.9.9\n    UserKnownHostsFile /kh/matched\n"
                           "Host *\n    UserKnownHostsFile /kh/default \"/kh/with space\"\n"));
    struct Case {
        std::string destination;
        std::int64_t port;
        Files user;
    };
    // The same alias at 2222 changes only the %p part, since the config sets no Port and the port
    // passed in is used.
    const Case cases[] = {
        {"a", 22, {"/kh/10.1.2.3_22", "/kh/ann"}},
        {"a", 2222, {"/kh/10.1.2.3_2222", "/kh/ann"}},
        {"b", 22, {}},
        {"c", 22, {"/kh/matched"}},
        {"d", 22, {"/kh/default", "/kh/with space"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination + ":" + std::to_string(c.port));
        const KnownHostsLookup::Lookup lookup =
            KnownHostsLookup::lookUp(home.sshConfigPath(), c.port, c.destination, 20.0);
        // On failure the message shows ssh's standard error from the lookup run.
        ASSERT_TRUE(lookup.files) << lookup.run.standardError;
        EXPECT_EQ(lookup.files->user, c.user);
        EXPECT_EQ(lookup.files->own, home.file(".local/share/Tidewatch/known_hosts"));
        // A successful lookup also leaves the program's own file in place with mode 0600.
        EXPECT_EQ(test::fileMode(lookup.files->own), 0600);
    }
}

// When ssh cannot say, no run may go ahead without the user's files: the
// lookup fails the way ssh itself does.
TEST(KnownHostsLookup, FailuresComeBackAsSshsOwn)
{
    test::TempHome home;
    test::TempDir dir;
    ASSERT_TRUE(dir.write("broken", "Host box\n    NoSuchOption yes\n"));
    ASSERT_TRUE(dir.write("hanging", "Match exec \"sleep 30\"\n    User x\n"));
    ASSERT_TRUE(dir.write("silent-ssh", "#!/bin/sh\nexit 0\n", 0700));
    struct Case {
        const char* name;
        std::string config;
        std::optional<double> timeout;
        std::string ssh;
        int exitCode;
        bool timedOut;
        std::string errorPart;
    };
    // A timeout is expected to show as exit code -1 with timedOut set. Its empty errorPart always
    // matches, since any text contains the empty string. An ssh that exits 0 yet names no files
    // must still come back as a failure with exit code 255 and noFilesMessage.
    const Case cases[] = {
        {"a line ssh refuses", dir.file("broken"), 20.0, SSHCommandLine::sshPath, 255, false,
         "Bad configuration option"},
        {"no configuration file", dir.file("missing"), 20.0, SSHCommandLine::sshPath, 255, false,
         "No such file or directory"},
        {"a Match exec that hangs", dir.file("hanging"), 0.5, SSHCommandLine::sshPath, -1, true, ""},
        {"an ssh that names no files", dir.file("broken"), 20.0, dir.file("silent-ssh"), 255, false,
         KnownHostsLookup::noFilesMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KnownHostsLookup::Lookup lookup = KnownHostsLookup::lookUp(c.config, 22, "box", c.timeout, c.ssh);
        EXPECT_FALSE(lookup.files);
        EXPECT_EQ(lookup.run.exitCode, c.exitCode);
        EXPECT_EQ(lookup.run.timedOut, c.timedOut);
        EXPECT_TRUE(text::contains(lookup.run.standardError, c.errorPart)) << lookup.run.standardError;
    }
    // No case got as far as preparing the own file, so none of the failures may create it.
    EXPECT_FALSE(test::pathExists(KnownHostsLookup::ownFilePath()));
}

// Port 22 gives the bare HostName and any other port gives "[name]:port". A hostkeyalias replaces
// both, so "lab" stands even at port 2222. The keys hostname and port must match whole and both
// must be present, or the result is std::nullopt.
TEST(KnownHostsLookup, HostKeyNameFromEffectiveConfigTable)
{
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> hostKeyName;
    };
    const Case cases[] = {
        {"port 22: the bare name", "hostname box.lan\nport 22\n", "box.lan"},
        {"another port in brackets", "user ann\nhostname localhost\nport 2222\n", "[localhost]:2222"},
        {"an address", "hostname 127.0.0.1\nport 40022\n", "[127.0.0.1]:40022"},
        {"an alias stands for name and port", "hostname 10.0.0.5\nport 2222\nhostkeyalias lab\n", "lab"},
        {"hostnames is another key", "hostnames x\nport 22\n", std::nullopt},
        {"no port", "hostname box\n", std::nullopt},
        {"empty output", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KnownHostsLookup::hostKeyNameFromEffectiveConfig(c.output), c.hostKeyName);
    }
}

// ssh-keygen -F itself reads the files: hashed names, patterns, markers.
TEST(KnownHostsLookup, FilesKnowHostAsSshKeygenFindsIt)
{
    test::TempDir dir;
    const std::string key = dir.file("key");
    // An empty passphrase (-N "") lets ssh-keygen run without prompting.
    ASSERT_TRUE(test::runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).succeeded());
    const std::string publicKey = test::readFile(key + ".pub").value_or("");
    // The cut ends at the second blank, keeping "type blob" and dropping the comment ssh-keygen
    // appends; for example, "ssh-ed25519 AAAA… ann@box" becomes "ssh-ed25519 AAAA…".
    const std::string typeAndBlob = publicKey.substr(0, publicKey.find(' ', publicKey.find(' ') + 1));

    ASSERT_TRUE(dir.write("plain", "[box]:2222 " + typeAndBlob + "\n"));
    ASSERT_TRUE(dir.write("hashed", "[box]:2222 " + typeAndBlob + "\n"));
    // -H rewrites the file in place with hashed host names, so the next line checks that "box" no
    // longer appears in it.
    ASSERT_TRUE(test::runCommand({"ssh-keygen", "-q", "-H", "-f", dir.file("hashed")}).succeeded());
    ASSERT_FALSE(text::contains(dir.read("hashed").value_or(""), "box"));
    ASSERT_TRUE(dir.write("pattern", "*.lan,!gw.lan " + typeAndBlob + "\n"));
    ASSERT_TRUE(dir.write("revoked", "@revoked * " + typeAndBlob + "\n"));
    ASSERT_TRUE(dir.write("ca", "@cert-authority *.corp " + typeAndBlob + "\n"));
    struct Case {
        std::vector<std::string> files;
        std::string name;
        bool known;
    };
    // Names must match exactly as ssh looks them up: an entry for "[box]:2222" is found neither
    // for "box" nor for "[box]:22". A @revoked line counts as not known unless another file in the
    // list knows the host plainly. A @cert-authority line counts for names its pattern matches. A
    // missing file, /dev/null, a directory or an empty list know nothing.
    const Case cases[] = {
        {{dir.file("plain")}, "[box]:2222", true},
        {{dir.file("plain")}, "box", false},
        {{dir.file("plain")}, "[box]:22", false},
        {{dir.file("hashed")}, "[box]:2222", true},
        {{dir.file("pattern")}, "nas.lan", true},
        {{dir.file("pattern")}, "gw.lan", false},
        {{dir.file("revoked")}, "[box]:2222", false},
        {{dir.file("revoked"), dir.file("plain")}, "[box]:2222", true},
        {{dir.file("ca")}, "build.corp", true},
        {{dir.file("missing"), "/dev/null", dir.path()}, "[box]:2222", false},
        {{}, "[box]:2222", false},
    };
    for (const Case& c : cases) {
        // The last file names the case, since the two revoked cases differ only in it.
        SCOPED_TRACE(c.name + " in " + (c.files.empty() ? std::string("(none)") : c.files.back()));
        EXPECT_EQ(KnownHostsLookup::filesKnowHost(c.files, c.name, 20.0), c.known);
    }
}

// Whether the host is known is asked of the files ssh reads for it (the
// user's and the system's, as the configuration names them), by the name ssh
// looks it up with; the program's own file never counts.
TEST(KnownHostsLookup, WhetherTheUsersFilesKnowTheHost)
{
    test::TempHome home;
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOphWH3Fw92eHNUgQAb/h0u6cOcOk/86hxtdkqw6geuC";
    const std::string user = home.file(".ssh/kh_user");
    const std::string global = home.file(".ssh/kh_global");
    const std::string own = KnownHostsLookup::ownFilePath();
    ASSERT_TRUE(home.write(".ssh/config", "Host a\n    HostName 10.1.2.3\n    Port 2222\n"
                                          "Host b\n    HostName 10.1.2.4\n    HostKeyAlias lab\n"
                                          "Host c\n    HostName 10.1.2.5\n    UserKnownHostsFile " + own + " " + user + "\n"
                                          "Host *\n    UserKnownHostsFile " + user + "\n    GlobalKnownHostsFile " + global + "\n"));
    struct Case {
        const char* name;
        std::string destination;
        std::string file;
        std::string line;
        bool known;
    };
    const Case cases[] = {
        {"no file knows it", "a", user, "other " + key, false},
        {"the user's file, with the port", "a", user, "[10.1.2.3]:2222 " + key, true},
        {"the user's file, without the port", "a", user, "10.1.2.3 " + key, false},
        {"the system's file", "a", global, "[10.1.2.3]:2222 " + key, true},
        {"the program's own file", "a", own, "[10.1.2.3]:2222 " + key, false},
        {"by its HostKeyAlias", "b", user, "lab " + key, true},
        {"by its address despite a HostKeyAlias", "b", user, "10.1.2.4 " + key, false},
        {"the own file named among the user's", "c", own, "10.1.2.5 " + key, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three files are removed before each case, so only the single line written for this
        // case can make the host known; removing a missing file is harmless.
        for (const std::string& file : {user, global, own})
            std::remove(file.c_str());
        ASSERT_TRUE(test::writeFile(c.file, c.line + "\n"));
        const KnownHostsLookup::Lookup lookup = KnownHostsLookup::lookUp(home.sshConfigPath(), 22, c.destination, 20.0);
        ASSERT_TRUE(lookup.files) << lookup.run.standardError;
        // The own file never makes the host known, whether it merely exists (a) or the
        // configuration names it among the user's files (c).
        EXPECT_EQ(lookup.files->userFilesKnowHost, c.known);
    }
}
