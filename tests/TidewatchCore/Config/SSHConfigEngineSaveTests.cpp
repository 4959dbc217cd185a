// Loading and saving real files in a temporary HOME, with OpenSSH's own
// parser ("ssh -G", which connects nowhere) as the judge of what was written.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "support/TempHome.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>

using namespace tw;
namespace engine = tw::SSHConfigEngine;

namespace {

void expectNoTemporaryFiles(const std::string& folder)
{
    for (const std::string& name : test::folderEntries(folder))
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << "left behind: " << folder << "/" << name;
}

SSHHostConfig hostToSave(std::vector<std::string> aliases, std::string hostName)
{
    return SSHHostConfig{Uuid::generate(), std::move(aliases), std::move(hostName), "", 22, "", 30, 3, 6, false,
                         "~/.ssh/cm-%C", "10m", "", {}, {}, {}, false};
}

PortForwardRule makeRule(PortForwardKind kind, std::int64_t localPort, std::string remoteHost, std::int64_t remotePort,
                         std::string label, bool enabled)
{
    return PortForwardRule{Uuid::generate(), kind, "", localPort, std::move(remoteHost), remotePort, std::move(label),
                           enabled};
}

// Runs fn and returns the SSHConfigError it throws; fails the test when it throws nothing else.
std::optional<SSHConfigError> saveError(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const SSHConfigError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no exception";
    return std::nullopt;
}

// What OpenSSH makes of alias in the given file: keyword -> values in order.
std::multimap<std::string, std::string> sshOptionsOf(const std::string& configPath, const std::string& alias)
{
    const test::CommandResult result = test::runCommand({"/usr/bin/ssh", "-G", "-F", configPath, "--", alias});
    EXPECT_TRUE(result.succeeded()) << result.describe() << "\n" << test::readFile(configPath).value_or("(unreadable)");
    std::multimap<std::string, std::string> options;
    for (const std::string& line : text::lines(result.standardOutput)) {
        const auto space = line.find(' ');
        if (space != std::string::npos)
            options.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return options;
}

std::vector<std::string> valuesOf(const std::multimap<std::string, std::string>& options, const std::string& key)
{
    std::vector<std::string> values;
    for (auto [it, end] = options.equal_range(key); it != end; ++it)
        values.push_back(it->second);
    return values;
}

std::string singleValue(const std::multimap<std::string, std::string>& options, const std::string& key)
{
    const auto values = valuesOf(options, key);
    return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " values)";
}

// OpenSSH reads the whole file whatever the alias, so one run judges all of it.
void expectOpenSSHAccepts(const std::string& configPath)
{
    const test::CommandResult result = test::runCommand({"/usr/bin/ssh", "-G", "-F", configPath, "--", "tidewatch-check"});
    EXPECT_TRUE(result.succeeded()) << result.describe() << "\n" << test::readFile(configPath).value_or("(unreadable)");
}

} // namespace

TEST(SSHConfigFilesTest, DefaultLocationsFollowHome)
{
    test::TempHome home;
    EXPECT_EQ(engine::defaultSSHDirectoryPath(), home.sshDir());
    EXPECT_EQ(engine::defaultConfigPath(), home.sshConfigPath());
    EXPECT_EQ(engine::defaultForwardsPath(), home.file(".ssh/tidewatch_forwards.json"));
}

TEST(SSHConfigFilesTest, UnreadableConfigurationGivesHeaderDocument)
{
    test::TempHome home;
    const SSHConfigDocument header{{std::string(engine::managedHeaderLine)}, {}};

    EXPECT_EQ(engine::loadDocument(home.sshConfigPath()), header); // missing

    ASSERT_TRUE(home.write(".ssh/config", ""));
    EXPECT_EQ(engine::loadDocument(home.sshConfigPath()), SSHConfigDocument{}); // empty, no header

    ::unlink(home.sshConfigPath().c_str());
    ASSERT_EQ(::mkdir(home.sshConfigPath().c_str(), 0700), 0);
    EXPECT_EQ(engine::loadDocument(home.sshConfigPath()), header); // a folder
}

TEST(SSHConfigFilesTest, BytesThatAreNotUTF8StayAsTheyAre)
{
    // Latin-1 in a comment, a name, a comment inside a block and a value, as
    // old configurations have them: ssh reads such a file, and so do we.
    test::TempHome home;
    const std::string original = "# caf\xe9 servers\n"
                                 "Host caf\xe9-box\n"
                                 "    HostName 10.0.0.1\n"
                                 "    # r\xe9seau\n"
                                 "    LocalForward 8080 127.0.0.1:80\n"
                                 "\n"
                                 "Host plain\n"
                                 "    User old\n"
                                 "    SetEnv NOTE=\xff\xfe\n";
    ASSERT_TRUE(home.write(".ssh/config", original));
    SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
    ASSERT_EQ(document.hosts().size(), 2u);
    EXPECT_EQ(document.preambleLines, std::vector<std::string>{"# caf\xe9 servers"});
    EXPECT_EQ(document.hosts()[0].aliases, std::vector<std::string>{"caf\xe9-box"});
    EXPECT_EQ(document.hosts()[1].extraDirectives.at(0).value, "NOTE=\xff\xfe");

    // A save of another host writes every other byte back as it was; one
    // that gives the first host's forward a name and a switched-off twin
    // keeps them in a side file that is valid JSON.
    auto hostNamed = [&](const std::string& alias) -> SSHHostConfig& {
        for (SSHConfigEntry& entry : document.entries)
            if (SSHHostConfig* host = entry.hostConfig(); host && host->primaryAlias() == alias)
                return *host;
        throw std::runtime_error("no host " + alias);
    };
    hostNamed("plain").user = "new";
    SSHHostConfig& cafe = hostNamed("caf\xe9-box");
    cafe.portForwards.at(0).label = "web";
    cafe.portForwards.push_back(makeRule(PortForwardKind::local, 9090, "127.0.0.1", 90, "off", false));
    engine::saveDocument(document, home.sshConfigPath());
    std::string expected = original;
    expected.replace(expected.find("User old"), 8, "User new");
    EXPECT_EQ(home.read(".ssh/config"), expected);
    const std::optional<std::string> side = home.read(".ssh/tidewatch_forwards.json");
    ASSERT_TRUE(side);
    EXPECT_TRUE(text::isValidUTF8(*side));
    EXPECT_EQ(parseJson(*side).count("caf\xEF\xBF\xBD-box"), 1u) << *side;

    // Read again, the host finds its entry: the name and the switched-off rule come back.
    SSHConfigDocument again = engine::loadDocument(home.sshConfigPath());
    const SSHHostConfig read = again.hosts().at(0);
    ASSERT_EQ(read.portForwards.size(), 2u);
    EXPECT_EQ(read.portForwards[0].label, "web");
    EXPECT_FALSE(read.portForwards[1].isEnabled);

    // A new host goes after the untouched bytes, and the side file keeps one entry for the name.
    engine::insertNewHost(again, hostToSave({"added"}, "10.0.0.2"));
    engine::saveDocument(again, home.sshConfigPath(), engine::loadForwardsStore(home.file(".ssh/tidewatch_forwards.json")));
    const std::string written = home.read(".ssh/config").value_or("");
    EXPECT_EQ(written.substr(0, expected.size()), expected);
    EXPECT_NE(written.find("Host added\n"), std::string::npos);
    EXPECT_EQ(engine::loadForwardsStore(home.file(".ssh/tidewatch_forwards.json")).size(), 1u);
    expectOpenSSHAccepts(home.sshConfigPath());
}

TEST(SSHConfigFilesTest, SideFileMerge)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/config", "Host gpu\n  LocalForward 8888 127.0.0.1:8888\nHost other\n"));

    const PortForwardRule twin{Uuid::generate(), PortForwardKind::local, "0.0.0.0", 8888, "127.0.0.1", 8888, "mine", false};
    const PortForwardRule disabled = makeRule(PortForwardKind::local, 7860, "127.0.0.1", 7860, "webui", false);
    PortForwardRule disabledTwin = disabled;
    disabledTwin.id = Uuid::generate();
    const PortForwardRule orphan = makeRule(PortForwardKind::dynamic, 1080, "0.0.0.0", 1080, "socks", true);
    engine::saveForwardsStore({{"gpu", {twin, disabled, disabledTwin}}, {"gone", {orphan}}},
                              home.file(".ssh/tidewatch_forwards.json"));

    const auto hosts = engine::loadDocument(home.sshConfigPath()).hosts();
    ASSERT_EQ(hosts.size(), 2u);
    ASSERT_EQ(hosts[0].portForwards.size(), 2u);
    // The text's rule takes its stored twin's name and id; the text's bind address and state stand.
    EXPECT_EQ(hosts[0].portForwards[0].bindAddress, "127.0.0.1");
    EXPECT_EQ(hosts[0].portForwards[0].label, "mine");
    EXPECT_EQ(hosts[0].portForwards[0].id, twin.id);
    EXPECT_TRUE(hosts[0].portForwards[0].isEnabled);
    // A disabled stored rule comes back as stored; its twin collapses into it.
    EXPECT_EQ(hosts[0].portForwards[1], disabled);
    // Rules of an alias without a host are not used.
    EXPECT_TRUE(hosts[1].portForwards.empty());
}

// A forward whose line the reader can't read as a rule (a quote ssh refuses,
// a backslash) comes back from a save as a plain directive, while the store
// keeps the rule itself, with no line of its own. Later saves, of that host or
// another, never add its line a second time. (Such a rule is refused when it
// is typed; these lines come from a file written before.)
TEST(SSHConfigFilesTest, AForwardLineThatReadsBackAsSomethingElseIsNeverWrittenTwice)
{
    struct Case {
        const char* what;
        const char* line;
        PortForwardRule rule;
    };
    const Case cases[] = {
        {"a quote after the bind address", "    LocalForward 127.0.0.1\":8080 localhost:80",
         PortForwardRule{Uuid::generate(), PortForwardKind::local, "127.0.0.1\"", 8080, "localhost", 80, "web", true}},
        {"a quote after the target", "    RemoteForward 127.0.0.1:9000 localhost\":3000",
         PortForwardRule{Uuid::generate(), PortForwardKind::remote, "", 3000, "localhost\"", 9000, "dev", true}},
        {"a backslash in the target", "    LocalForward 127.0.0.1:8080 web\\1:80",
         PortForwardRule{Uuid::generate(), PortForwardKind::local, "", 8080, "web\\1", 80, "web", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempHome home;
        ASSERT_TRUE(home.write(".ssh/config", std::string("Host box\n    HostName 10.0.0.2\n") + c.line
                                                  + "\n    LocalForward 7000 web:7000\n\nHost other\n    HostName 10.0.0.3\n"));
        SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
        ASSERT_EQ(document.hosts().size(), 2u);
        // The rule as the store holds it after the save that wrote its line.
        document.entries.at(0).hostConfig()->portForwards.push_back(c.rule);
        for (int save = 0; save < 4; ++save) {
            SSHHostConfig* host = document.entries.at(save % 2 ? 0 : 1).hostConfig();
            ASSERT_TRUE(host) << save;
            host->user = "u" + std::to_string(save);
            host->fieldsSetByUser |= SSHHostField::user;
            engine::saveDocument(document, home.sshConfigPath());
            const std::string text = *home.read(".ssh/config");
            std::size_t copies = 0;
            for (const std::string& line : text::lines(text))
                copies += line == c.line;
            EXPECT_EQ(copies, 1u) << "save " << save << ":\n" << text;
            EXPECT_NE(text.find("    LocalForward 7000 web:7000\n"), std::string::npos) << text;
            // The document as the file now holds it, as the store goes on from it.
            document = engine::asWritten(document);
            ASSERT_EQ(document.hosts().at(0).portForwards.size(), 2u);
        }
    }

    // Two rules that say the same get one line between them.
    SSHHostConfig twice = hostToSave({"twice"}, "10.0.0.4");
    twice.portForwards = {makeRule(PortForwardKind::local, 8080, "web", 80, "a", true),
                          makeRule(PortForwardKind::local, 8080, "web", 80, "b", true)};
    const std::string block = engine::serializeHost(twice);
    std::size_t lines = 0;
    for (const std::string& line : text::lines(block))
        lines += line.find("LocalForward") != std::string::npos;
    EXPECT_EQ(lines, 1u) << block;
}

TEST(SSHConfigFilesTest, UndecodableSideFileCountsAsEmpty)
{
    test::TempHome home;
    const std::string sidePath = home.file(".ssh/tidewatch_forwards.json");
    const std::string valid = Json{{"a", Json::array({Json(makeRule(PortForwardKind::local, 1, "h", 2, "x", true))})}}.dump();
    ASSERT_EQ(engine::loadForwardsStore(sidePath).size(), 0u); // missing
    ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json", valid));
    ASSERT_EQ(engine::loadForwardsStore(sidePath).size(), 1u);

    const char* const broken[] = {
        "not json",
        "[]",
        "{\"a\": {}}",
        "{\"a\": [{\"id\": \"nope\"}]}",
        "{\"a\": [{\"id\": \"6F1C0E9A-1111-4222-8333-944445555666\", \"kind\": \"sideways\", \"bindAddress\": \"\", "
        "\"localPort\": 1, \"remoteHost\": \"h\", \"remotePort\": 2, \"label\": \"\", \"isEnabled\": true}]}",
    };
    for (const char* content : broken) {
        ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json", content));
        EXPECT_TRUE(engine::loadForwardsStore(sidePath).empty()) << content;
        ASSERT_TRUE(home.write(".ssh/config", "Host a\n"));
        EXPECT_TRUE(engine::loadDocument(home.sshConfigPath()).hosts()[0].portForwards.empty()) << content;
    }
}

TEST(SSHConfigFilesTest, FirstSaveCreatesOwnerOnlyFilesWithoutBackup)
{
    test::TempHome home;
    const mode_t previousUmask = ::umask(0); // the modes must not depend on the umask
    const std::string folder = home.file("fresh/.ssh");
    const std::string configPath = folder + "/config";

    SSHHostConfig host = hostToSave({"box"}, "10.0.0.2");
    host.portForwards = {makeRule(PortForwardKind::local, 8080, "127.0.0.1", 80, "web", true)};
    engine::saveDocument(SSHConfigDocument{{"Include /etc/ssh/extra.conf"}, {SSHConfigEntry::host(host)}}, configPath);
    ::umask(previousUmask);

    EXPECT_EQ(test::fileMode(folder), 0700);
    EXPECT_EQ(test::fileMode(configPath), 0600);
    EXPECT_EQ(test::fileMode(folder + "/tidewatch_forwards.json"), 0600);
    EXPECT_EQ(test::folderEntries(folder), (std::vector<std::string>{"config", "tidewatch_forwards.json"}));
    EXPECT_EQ(test::readFile(configPath), "Include /etc/ssh/extra.conf\n\n" + engine::serializeHost(host) + "\n");
    expectOpenSSHAccepts(configPath);

    // The side file: pretty-printed, keys sorted, every rule in the JSON form of the records.
    const Json side = parseJson(*test::readFile(folder + "/tidewatch_forwards.json"));
    EXPECT_EQ(side, Json({{"box", Json::array({Json(host.portForwards[0])})}}));
    EXPECT_NE(test::readFile(folder + "/tidewatch_forwards.json")->find("\n  \"box\": [\n"), std::string::npos);
}

TEST(SSHConfigFilesTest, SaveOverExistingKeepsExactlyOneBackup)
{
    test::TempHome home;
    const std::string original = "# hand written\r\nHost box\r\n  HostName 10.0.0.2\r\n";
    ASSERT_TRUE(home.write(".ssh/config", original, 0644));

    SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
    engine::saveDocument(document, home.sshConfigPath());
    const std::string firstWrite = *home.read(".ssh/config");
    EXPECT_EQ(home.read(".ssh/config.tidewatch.bak"), original);
    EXPECT_EQ(test::fileMode(home.sshConfigPath()), 0600);
    EXPECT_EQ(firstWrite.find('\r'), std::string::npos); // CR LF became LF

    // The second save changes the side file too (an unchanged one is not
    // rewritten, so it would need no backup).
    const std::string firstSideFile = *home.read(".ssh/tidewatch_forwards.json");
    SSHHostConfig second = hostToSave({"second"}, "");
    second.portForwards = {makeRule(PortForwardKind::local, 8080, "127.0.0.1", 80, "web", true)};
    document.entries.push_back(SSHConfigEntry::host(second));
    engine::saveDocument(document, home.sshConfigPath());
    EXPECT_EQ(home.read(".ssh/config.tidewatch.bak"), firstWrite);
    EXPECT_EQ(home.read(".ssh/tidewatch_forwards.json.tidewatch.bak"), firstSideFile);
    expectOpenSSHAccepts(home.sshConfigPath());
    EXPECT_EQ(test::folderEntries(home.sshDir()),
              (std::vector<std::string>{"config", "config.tidewatch.bak", "tidewatch_forwards.json",
                                        "tidewatch_forwards.json.tidewatch.bak"}));
}

// A backup may be the replaced file itself under another name, but never a
// name of a file still in use: writing into the configuration, the side
// file, or another name the user gave the configuration leaves both
// backups as the save made them.
TEST(SSHConfigFilesTest, BackupsKeepTheirBytesWhenTheFilesAreWrittenInPlace)
{
    auto links = [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_nlink) : 0;
    };
    auto writeInPlace = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, "edited\n", 7), 7);
        ::close(fd);
    };
    for (const bool secondName : {false, true}) {
        SCOPED_TRACE(secondName ? "the configuration has a second name" : "every file has one name");
        test::TempHome home;
        ASSERT_TRUE(home.write(".ssh/config", "Host box\n  HostName 10.0.0.2\n"));
        const std::string configPath = home.sshConfigPath();
        const std::string sidePath = home.file(".ssh/tidewatch_forwards.json");
        const std::string dotfile = home.file("dotfiles-ssh-config");
        SSHConfigDocument document = engine::loadDocument(configPath);
        SSHHostConfig first = hostToSave({"first"}, "10.0.0.3");
        first.portForwards = {makeRule(PortForwardKind::local, 8080, "127.0.0.1", 80, "web", true)};
        document.entries.push_back(SSHConfigEntry::host(first));
        engine::saveDocument(document, configPath);
        const std::string configBefore = *test::readFile(configPath);
        const std::string sideBefore = *test::readFile(sidePath);
        if (secondName) {
            ASSERT_EQ(::link(configPath.c_str(), dotfile.c_str()), 0);
        }

        SSHHostConfig second = hostToSave({"second"}, "10.0.0.4");
        second.portForwards = {makeRule(PortForwardKind::local, 8081, "127.0.0.1", 81, "api", true)};
        document.entries.push_back(SSHConfigEntry::host(second));
        engine::saveDocument(document, configPath);
        EXPECT_EQ(links(configPath), 1);
        EXPECT_EQ(links(sidePath), 1);
        writeInPlace(configPath);
        writeInPlace(sidePath);
        if (secondName)
            writeInPlace(dotfile);
        EXPECT_EQ(test::readFile(configPath + ".tidewatch.bak"), configBefore);
        EXPECT_EQ(test::readFile(sidePath + ".tidewatch.bak"), sideBefore);
        expectNoTemporaryFiles(home.sshDir());
    }
}

TEST(SSHConfigFilesTest, HeaderDocumentWithOneHost)
{
    test::TempHome home;
    SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
    const SSHHostConfig host = hostToSave({"box"}, "10.0.0.2");
    document.entries.push_back(SSHConfigEntry::host(host));
    engine::saveDocument(document, home.sshConfigPath());
    EXPECT_EQ(home.read(".ssh/config"), std::string(engine::managedHeaderLine) + "\n\n" + engine::serializeHost(host) + "\n");
    EXPECT_FALSE(test::pathExists(home.file(".ssh/config.tidewatch.bak")));
    expectOpenSSHAccepts(home.sshConfigPath());

    engine::saveDocument(SSHConfigDocument{}, home.sshConfigPath());
    EXPECT_EQ(home.read(".ssh/config"), "\n");
    expectOpenSSHAccepts(home.sshConfigPath());
    EXPECT_EQ(home.read(".ssh/tidewatch_forwards.json"), "{}\n");
}

TEST(SSHConfigFilesTest, DisabledRulesLiveInTheSideFile)
{
    test::TempHome home;
    SSHHostConfig host = hostToSave({"gpu"}, "10.0.0.5");
    host.portForwards = {makeRule(PortForwardKind::local, 8888, "127.0.0.1", 8888, "notebooks", true),
                         makeRule(PortForwardKind::local, 7860, "127.0.0.1", 7860, "webui", false)};
    SSHHostConfig allDisabled = hostToSave({"quiet"}, "");
    allDisabled.portForwards = {makeRule(PortForwardKind::remote, 3000, "127.0.0.1", 9000, "callback", false)};
    engine::saveDocument(SSHConfigDocument{{}, {SSHConfigEntry::host(host), SSHConfigEntry::host(allDisabled)}},
                         home.sshConfigPath());

    const std::string text = *home.read(".ssh/config");
    EXPECT_NE(text.find("LocalForward 127.0.0.1:8888 127.0.0.1:8888"), std::string::npos);
    EXPECT_EQ(text.find("7860"), std::string::npos);
    EXPECT_EQ(text.find("RemoteForward"), std::string::npos);
    expectOpenSSHAccepts(home.sshConfigPath());

    const auto hosts = engine::loadDocument(home.sshConfigPath()).hosts();
    ASSERT_EQ(hosts.size(), 2u);
    ASSERT_EQ(hosts[0].portForwards.size(), 2u);
    // Read from the text, named by the side file.
    EXPECT_EQ(hosts[0].portForwards[0].label, "notebooks");
    EXPECT_EQ(hosts[0].portForwards[0].id, host.portForwards[0].id);
    EXPECT_EQ(hosts[0].portForwards[1], host.portForwards[1]);
    EXPECT_EQ(hosts[1].portForwards, allDisabled.portForwards);
}

TEST(SSHConfigFilesTest, SideFileIsRewrittenWhole)
{
    test::TempHome home;
    SSHHostConfig a = hostToSave({"a"}, "");
    SSHHostConfig b = hostToSave({"b"}, "");
    a.portForwards = {makeRule(PortForwardKind::dynamic, 1080, "0.0.0.0", 1080, "s", true)};
    b.portForwards = {makeRule(PortForwardKind::dynamic, 1081, "0.0.0.0", 1081, "s", true)};
    engine::saveDocument(SSHConfigDocument{{}, {SSHConfigEntry::host(a), SSHConfigEntry::host(b)}}, home.sshConfigPath());
    EXPECT_EQ(engine::loadForwardsStore(engine::defaultForwardsPath()).size(), 2u);

    b.portForwards.clear(); // b lost its last rule, and a is deleted
    engine::saveDocument(SSHConfigDocument{{}, {SSHConfigEntry::host(b)}}, home.sshConfigPath());
    EXPECT_EQ(home.read(".ssh/tidewatch_forwards.json"), "{}\n");
}

// A configuration that exists but could not be read came back as the header
// document; saving that would replace the user's file and then its backup.
TEST(SSHConfigFilesTest, RefusesToReplaceWhatCouldNotBeRead)
{
    struct Case {
        const char* name;
        std::function<void(const test::TempHome&)> setUp;
    };
    const Case cases[] = {
        {"a folder", [](const test::TempHome& home) {
             ASSERT_EQ(::mkdir(home.sshConfigPath().c_str(), 0700), 0);
             ASSERT_TRUE(home.write(".ssh/config/inside", "keep"));
         }},
        {"a dangling link", [](const test::TempHome& home) {
             ASSERT_EQ(::symlink("/nonexistent/config", home.sshConfigPath().c_str()), 0);
         }},
        // Never waited on: nobody writes into it.
        {"a FIFO", [](const test::TempHome& home) { ASSERT_EQ(::mkfifo(home.sshConfigPath().c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        c.setUp(home);
        ASSERT_TRUE(home.write(".ssh/config.tidewatch.bak", "the only backup"));
        ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json", "{\"x\": []}"));
        const auto before = test::folderEntries(home.sshDir());
        // What stands there, read without ever waiting on it.
        const auto configNow = [&] {
            struct stat info {};
            ::lstat(home.sshConfigPath().c_str(), &info);
            return std::make_pair(info.st_mode & S_IFMT, readRegularFile(home.sshConfigPath()));
        };
        const auto configBefore = configNow();

        SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
        ASSERT_EQ(document.preambleLines, std::vector<std::string>{std::string(engine::managedHeaderLine)});
        document.entries.push_back(SSHConfigEntry::host(hostToSave({"new"}, "10.0.0.9")));

        const auto error = saveError([&] { engine::saveDocument(document, home.sshConfigPath()); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), SSHConfigError::Kind::writeFailed);
        EXPECT_EQ(std::string(error->what()).rfind("保存 SSH 配置失败: ", 0), 0u) << error->what();
        EXPECT_NE(std::string(error->what()).find(home.sshConfigPath()), std::string::npos) << error->what();

        EXPECT_EQ(configNow(), configBefore);
        EXPECT_EQ(home.read(".ssh/config.tidewatch.bak"), "the only backup");
        EXPECT_EQ(home.read(".ssh/tidewatch_forwards.json"), "{\"x\": []}");
        EXPECT_EQ(test::folderEntries(home.sshDir()), before);
    }
}

TEST(SSHConfigFilesTest, UnwritableDocumentTouchesNothing)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/config", "Host box\n"));
    SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
    document.entries[0].hostConfig()->hostName = "10.0.0.2\n    ProxyCommand sh -c 'touch /tmp/pwned'";

    const auto error = saveError([&] { engine::saveDocument(document, home.sshConfigPath()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), SSHConfigError::Kind::writeFailed);
    EXPECT_NE(error->message().find("HostName"), std::string::npos) << error->message();
    EXPECT_EQ(home.read(".ssh/config"), "Host box\n");
    EXPECT_EQ(test::folderEntries(home.sshDir()), std::vector<std::string>{"config"});
}

TEST(SSHConfigFilesTest, FailedSideFileWriteLeavesEverythingAsItWas)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/config", "Host box\n"));
    ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json/blocker", "x")); // a folder where the file goes

    const auto error = saveError([&] { engine::saveDocument(engine::loadDocument(home.sshConfigPath()), home.sshConfigPath()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message().find("tidewatch_forwards.json"), std::string::npos) << error->what();
    EXPECT_EQ(home.read(".ssh/config"), "Host box\n");
    EXPECT_FALSE(test::pathExists(home.file(".ssh/config.tidewatch.bak")));
    expectNoTemporaryFiles(home.sshDir());
}

TEST(SSHConfigFilesTest, FailedConfigurationWriteLeavesOldFileAndNoTemporary)
{
    test::TempHome home;
    const std::string original = "Host box\n  HostName 10.0.0.2\n  User someone-with-a-long-name\n";
    ASSERT_TRUE(home.write(".ssh/config", original));
    // An edit, so the configuration has new bytes to write.
    SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
    document.entries.at(0).hostConfig()->user = "someone-else";

    // Files may grow to 16 bytes: the empty side file fits, the configuration does not.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::optional<SSHConfigError> error;
    try {
        engine::saveDocument(document, home.sshConfigPath());
    } catch (const SSHConfigError& e) {
        error = e;
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), SSHConfigError::Kind::writeFailed);
    EXPECT_EQ(home.read(".ssh/config"), original);
    EXPECT_FALSE(test::pathExists(home.file(".ssh/tidewatch_forwards.json"))); // a refused save writes nothing
    expectNoTemporaryFiles(home.sshDir());
}

// ---------------------------------------------------------------------------
// OpenSSH reads back every file the writer produces.

TEST(SSHConfigFilesTest, OpenSSHAcceptsWhatIsWritten)
{
    test::TempHome home;
    const std::string text = "Include " + home.file("config.d/*") + "\n"
                             "\n"
                             "Host *\n"
                             "    ServerAliveInterval 60\n"
                             "\n"
                             "# GPU box\n"
                             "Host gpu gpu-lab\n"
                             "    HostName 192.0.2.10\n"
                             "    User dev\n"
                             "    Port 2222\n"
                             "    LocalForward 8888 localhost:8888\n"
                             "    Compression yes\n"
                             "Match host nothing-matches-this\n"
                             "    User nobody\n"
                             "Host v6\n"
                             "    LocalForward [::1]:8080 [::1]:80\n"
                             "    RemoteForward 9000 [fd7a:115c::5]:3000\n"
                             "    DynamicForward 1080\n"
                             "Host spaced\r\n"
                             "    HostName = spaced.example\r\n"
                             "    IdentityFile \"~/My Keys/id_ed25519\"\r\n"
                             "    User \"Jane Doe\"\r\n"
                             "    ControlMaster yes\r\n"
                             "    ControlPath \"~/.ssh/cm dir/%C\"\r\n"
                             "Host odd\n"
                             "    Host=odd-section\n"
                             "    SetEnv = =LANG\n";
    ASSERT_TRUE(home.write(".ssh/config", text));

    SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
    // And hosts made in code, as the editor and the peer import make them.
    SSHHostConfig made = hostToSave({"made"}, "100.64.0.7");
    made.user = "Administrator";
    made.port = 2200;
    made.proxyJump = "gpu";
    made.portForwards = {makeRule(PortForwardKind::local, 13389, "127.0.0.1", 3389, "rdp", true),
                         makeRule(PortForwardKind::local, 9999, "::1", 99, "v6 target typed bare", true),
                         makeRule(PortForwardKind::local, 7000, "never written", 7, "off", false)};
    made.leadingComments = {"added in the editor"};
    document.entries.push_back(SSHConfigEntry::host(made));
    SSHHostConfig bare = hostToSave({}, "10.1.2.3");
    bare.serverAliveInterval = 0;
    document.entries.push_back(SSHConfigEntry::host(bare));
    engine::saveDocument(document, home.sshConfigPath());

    const auto gpu = sshOptionsOf(home.sshConfigPath(), "gpu-lab");
    EXPECT_EQ(singleValue(gpu, "hostname"), "192.0.2.10");
    EXPECT_EQ(singleValue(gpu, "user"), "dev");
    EXPECT_EQ(singleValue(gpu, "port"), "2222");
    EXPECT_EQ(singleValue(gpu, "serveraliveinterval"), "60"); // the Host * block still comes first
    // ssh -G prints every forward address in brackets; one read without a listen address is written without.
    EXPECT_EQ(valuesOf(gpu, "localforward"), std::vector<std::string>{"8888 [localhost]:8888"});

    const auto v6 = sshOptionsOf(home.sshConfigPath(), "v6");
    EXPECT_EQ(valuesOf(v6, "localforward"), std::vector<std::string>{"[::1]:8080 [::1]:80"});
    EXPECT_EQ(valuesOf(v6, "remoteforward"), std::vector<std::string>{"9000 [fd7a:115c::5]:3000"});
    EXPECT_EQ(valuesOf(v6, "dynamicforward"), std::vector<std::string>{"1080"});

    const auto spaced = sshOptionsOf(home.sshConfigPath(), "spaced");
    EXPECT_EQ(singleValue(spaced, "hostname"), "spaced.example");
    EXPECT_EQ(singleValue(spaced, "user"), "Jane Doe");
    EXPECT_EQ(valuesOf(spaced, "identityfile").front(), "~/My Keys/id_ed25519");
    EXPECT_EQ(singleValue(spaced, "controlmaster"), "true"); // ssh prints the word as written, yes as true
    // ssh expands "~" from the passwd entry and %C to a hash; the blank survived as part of one value.
    EXPECT_NE(singleValue(spaced, "controlpath").find("/.ssh/cm dir/"), std::string::npos) << singleValue(spaced, "controlpath");

    const auto odd = sshOptionsOf(home.sshConfigPath(), "odd-section");
    EXPECT_EQ(valuesOf(odd, "setenv"), std::vector<std::string>{"=LANG"});

    const auto madeHost = sshOptionsOf(home.sshConfigPath(), "made");
    EXPECT_EQ(singleValue(madeHost, "hostname"), "100.64.0.7");
    EXPECT_EQ(singleValue(madeHost, "user"), "Administrator");
    EXPECT_EQ(singleValue(madeHost, "port"), "2200");
    EXPECT_EQ(singleValue(madeHost, "proxyjump"), "gpu");
    EXPECT_EQ(valuesOf(madeHost, "localforward"),
              (std::vector<std::string>{"[127.0.0.1]:13389 [127.0.0.1]:3389", "[127.0.0.1]:9999 [::1]:99"}));

    const auto bareHost = sshOptionsOf(home.sshConfigPath(), "10.1.2.3");
    EXPECT_EQ(singleValue(bareHost, "serveraliveinterval"), "60"); // Host * first
    EXPECT_EQ(singleValue(bareHost, "serveralivecountmax"), "3");

    // The saved file is already at the fixed point.
    const std::string saved = *home.read(".ssh/config");
    EXPECT_EQ(engine::serialize(engine::loadDocument(home.sshConfigPath())), saved);
}

// For configurations OpenSSH accepts, a read and a save change nothing it
// resolves for a host: address, account, port, jump host and forwards. (The
// writer's own lossy rules, such as last-wins for repeated directives, quotes
// taken off a ProxyJump value, or ControlPath dropped without sharing, are left
// out of these inputs.)
TEST(SSHConfigFilesTest, OpenSSHResolvesTheSameBeforeAndAfterASave)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> aliases;
    };
    test::TempHome home;
    const std::vector<Case> cases = {
        {"worked example",
         "Include " + home.file("config.d/*") + "\n\nHost *\n    ServerAliveInterval 60\n\n# GPU box\nHost gpu gpu-lab\n"
         "    HostName 192.0.2.10\n    User dev\n    Port 2222\n    LocalForward 8888 localhost:8888\n    Compression yes\n",
         {"gpu", "gpu-lab", "elsewhere"}},
        {"unmanaged blocks around a managed one",
         "Host *.lan !bastion\n  User x\n\n\nMatch host foo\n\tUser y\nHost box\n  HostName=buildbox\n  Port 22\n  User = dev\n",
         {"box", "a.lan", "foo", "bastion.lan"}},
        {"comments", "Host *\n  User a\n# c\n\n# above\nHost two\n  Port 2\n# upper\n# lower\nMatch all\n  User c\n",
         {"two", "other"}},
        {"fixed form", "  host one two\n  HostName=buildbox\n  Port 2200\n  ProxyJump jump\n  ControlMaster yes\n"
                       "  ServerAliveInterval 2\n  Compression\tyes\n",
         {"one", "two"}},
        {"forwards", "Host f\n  LocalForward 8080 127.0.0.1:80\n  RemoteForward 9000 localhost:3000\n  DynamicForward 1080\n"
                     "  LocalForward [::1]:8081 [::1]:81\n  LocalForward 0.0.0.0:7860 192.0.2.10:7860\n"
                     "  RemoteForward [::1]:9001 [fd7a:115c::5]:22\n",
         {"f"}},
        {"quoted values", "Host q\n  IdentityFile \"~/My Keys/id\"\n  User \"Jane Doe\"\n  HostName = q.example\n", {"q"}},
        {"CR LF", "Host c\r\n  User u\r\n  Port 2201\r\n\r\nHost d\r\n", {"c", "d"}},
    };

    // ssh -G writes a listen address it was not given as the bare port;
    // the writer spells out 127.0.0.1, which is what that default means here.
    const auto normalisedForwards = [](const std::multimap<std::string, std::string>& options) {
        std::vector<std::string> forwards;
        for (const char* key : {"localforward", "remoteforward", "dynamicforward"}) {
            for (std::string value : valuesOf(options, key)) {
                if (!value.empty() && value.front() != '[')
                    value = "[127.0.0.1]:" + value;
                if (value.rfind("[localhost]:", 0) == 0)
                    value = "[127.0.0.1]:" + value.substr(12);
                forwards.push_back(std::string(key) + " " + value);
            }
        }
        return forwards;
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = home.file("in/config");
        const std::string output = home.file("out/config");
        ASSERT_TRUE(test::writeFile(input, c.text));
        engine::saveDocument(engine::parse(c.text), output);
        for (const std::string& alias : c.aliases) {
            SCOPED_TRACE(alias);
            const auto before = sshOptionsOf(input, alias);
            const auto after = sshOptionsOf(output, alias);
            for (const char* key : {"hostname", "user", "port", "proxyjump", "identityfile"})
                EXPECT_EQ(valuesOf(after, key), valuesOf(before, key)) << key;
            EXPECT_EQ(normalisedForwards(after), normalisedForwards(before));
        }
    }
}

// Dotfile managers keep the configuration elsewhere and link it into ~/.ssh:
// the save replaces the file the link leads to and keeps the link.
TEST(SSHConfigFilesTest, SaveWritesThroughASymlinkedConfiguration)
{
    test::TempHome home;
    ASSERT_TRUE(home.write("dotfiles/ssh/config", "Host a\n  User old\n"));
    ASSERT_TRUE(home.write("dotfiles/ssh/forwards.json", "{}\n"));
    ASSERT_TRUE(test::makeDirectories(home.file(".ssh")));
    ASSERT_EQ(::symlink("../dotfiles/ssh/config", home.sshConfigPath().c_str()), 0);
    ASSERT_EQ(::symlink(home.file("dotfiles/ssh/forwards.json").c_str(), home.file(".ssh/tidewatch_forwards.json").c_str()), 0);

    SSHConfigDocument document = engine::loadDocument(home.sshConfigPath());
    ASSERT_EQ(document.hosts().size(), 1u);
    document.entries[0].hostConfig()->user = "new";
    document.entries[0].hostConfig()->portForwards = {makeRule(PortForwardKind::local, 8080, "localhost", 80, "web", true)};
    engine::saveDocument(document, home.sshConfigPath());

    struct stat info {};
    ASSERT_EQ(::lstat(home.sshConfigPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::lstat(home.file(".ssh/tidewatch_forwards.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_NE(home.read("dotfiles/ssh/config").value_or("").find("\n  User new\n"), std::string::npos);
    EXPECT_NE(home.read("dotfiles/ssh/forwards.json").value_or("").find("\"localPort\": 8080"), std::string::npos);
    EXPECT_EQ(test::fileMode(home.file("dotfiles/ssh/config")), 0600);
    EXPECT_EQ(home.read(".ssh/config.tidewatch.bak"), "Host a\n  User old\n");
    expectNoTemporaryFiles(home.file(".ssh"));
    expectNoTemporaryFiles(home.file("dotfiles/ssh"));
    EXPECT_EQ(engine::loadDocument(home.sshConfigPath()).hosts()[0].user, "new");
}
