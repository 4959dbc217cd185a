// The files beside ~/.ssh/config under damage and interruption, on real
// files in a temporary HOME: what a bad entry costs, where the damaged file
// goes, the backups a save leaves, forward rules keeping their names across
// reads, and the temporary files an interrupted save leaves behind.

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"
#include "TidewatchCore/Config/SideFiles.h"
#include "TidewatchCore/Files/FileIdentity.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Probe/HostMetaStore.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

using namespace tw;
namespace engine = tw::SSHConfigEngine;

namespace {

// The damaged copies of name in folder.
std::vector<std::string> damagedCopies(const std::string& folder, const std::string& name)
{
    std::vector<std::string> found;
    for (const std::string& entry : test::folderEntries(folder))
        if (entry.rfind(name + ".damaged-", 0) == 0)
            found.push_back(entry);
    return found;
}

std::string ruleJson(const std::string& id, const std::string& localPort, const std::string& label = "\"api\"",
                     const std::string& kind = "\"local\"")
{
    return "{\"id\": " + id + ", \"kind\": " + kind + ", \"bindAddress\": \"\", \"localPort\": " + localPort
           + ", \"remoteHost\": \"127.0.0.1\", \"remotePort\": 8081, \"label\": " + label + ", \"isEnabled\": false}";
}

const char* const goodId = "\"6F1C0E9A-1111-4222-8333-944445555666\"";
const char* const otherId = "\"6F1C0E9A-2222-4222-8333-944445555666\"";

} // namespace

TEST(SideFileDamage, ForwardsKeepEveryReadableRuleAndSetTheFileAside)
{
    struct Case {
        const char* name;
        std::string content;
        std::size_t rulesKept; // of host "a"
    };
    const std::string good = ruleJson(goodId, "18081");
    const Case cases[] = {
        {"a port written as text", "{\"a\": [" + good + ", " + ruleJson(otherId, "\"18082\"") + "]}", 1},
        {"an unknown kind", "{\"a\": [" + good + ", " + ruleJson(otherId, "18082", "\"x\"", "\"sideways\"") + "]}", 1},
        {"a label that is null", "{\"a\": [" + ruleJson(otherId, "18082", "null") + ", " + good + "]}", 1},
        {"a host that is no list", "{\"a\": [" + good + "], \"b\": {}}", 1},
        {"truncated", "{\"a\": [" + good + ", " + good.substr(0, 40), 0},
        {"random bytes", std::string("\x89PNG\r\n\x1a\n\0\xff\xfe", 12), 0},
        {"a list at the top", "[" + good + "]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json", c.content));
        ASSERT_TRUE(home.write(".ssh/config", "Host a\n    HostName 10.0.0.1\n"));

        const engine::DocumentLoad load = engine::loadDocumentReporting(home.sshConfigPath());
        ASSERT_EQ(load.notices.size(), 1u);
        ASSERT_EQ(load.document.hosts().size(), 1u);
        const std::vector<PortForwardRule> rules = load.document.hosts()[0].portForwards;
        ASSERT_EQ(rules.size(), c.rulesKept);
        if (c.rulesKept == 1) {
            EXPECT_EQ(rules[0].label, "api");
            EXPECT_EQ(rules[0].localPort, 18081);
            EXPECT_FALSE(rules[0].isEnabled);
        }
        // The original bytes are kept aside, named in the notice, and said once.
        const auto aside = damagedCopies(home.sshDir(), "tidewatch_forwards.json");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(home.read(".ssh/" + aside[0]), c.content);
        EXPECT_NE(load.notices[0].find(aside[0]), std::string::npos) << load.notices[0];
        const engine::DocumentLoad again = engine::loadDocumentReporting(home.sshConfigPath());
        EXPECT_TRUE(again.notices.empty());
        EXPECT_EQ(again.document.hosts()[0].portForwards, rules);
    }
}

TEST(SideFileDamage, HostNotesKeepWhatReadsFieldByField)
{
    struct Case {
        const char* name;
        std::string content;
        HostMetaMap expected;
    };
    const Case cases[] = {
        {"notes null", R"({"a": {"wolMACAddress": "AA:BB:CC:DD:EE:FF", "notes": null}, "b": {"wolMACAddress": "", "notes": "n"}})",
         {{"a", {"AA:BB:CC:DD:EE:FF", ""}}, {"b", {"", "n"}}}},
        {"address a number", R"({"a": {"wolMACAddress": 7, "notes": "keep"}})", {{"a", {"", "keep"}}}},
        {"a record that is text", R"({"a": "x", "b": {"wolMACAddress": "AA:BB:CC:DD:EE:01", "notes": ""}})",
         {{"b", {"AA:BB:CC:DD:EE:01", ""}}}},
        {"truncated", R"({"a": {"wolMACAddress": "AA:BB:CC:DD:EE:FF", "no)", {}},
        {"random bytes", std::string("\0\1\2\3\xff", 5), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const std::string path = home.file(".ssh/tidewatch_hosts_meta.json");
        ASSERT_TRUE(home.write(".ssh/tidewatch_hosts_meta.json", c.content));
        const HostMetaStore::LoadResult read = HostMetaStore::loadReporting(path);
        EXPECT_EQ(read.metas, c.expected);
        ASSERT_TRUE(read.damageNotice);
        const auto aside = damagedCopies(home.sshDir(), "tidewatch_hosts_meta.json");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(home.read(".ssh/" + aside[0]), c.content);
        // Said once: what stays in place reads cleanly.
        const HostMetaStore::LoadResult again = HostMetaStore::loadReporting(path);
        EXPECT_FALSE(again.damageNotice);
        EXPECT_EQ(again.metas, c.expected);
    }
}

TEST(SideFileDamage, CleanFilesAreNeitherReportedNorMoved)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json", "{\"a\": [" + ruleJson(goodId, "18081") + "]}"));
    ASSERT_TRUE(home.write(".ssh/tidewatch_hosts_meta.json", R"({"a": {"wolMACAddress": "", "notes": ""}})"));
    ASSERT_TRUE(home.write(".ssh/config", "Host a\n"));
    EXPECT_TRUE(engine::loadDocumentReporting(home.sshConfigPath()).notices.empty());
    EXPECT_FALSE(HostMetaStore::loadReporting(home.file(".ssh/tidewatch_hosts_meta.json")).damageNotice);
    EXPECT_TRUE(damagedCopies(home.sshDir(), "tidewatch_forwards.json").empty());
    EXPECT_TRUE(damagedCopies(home.sshDir(), "tidewatch_hosts_meta.json").empty());
}

TEST(SideFileDamage, SavesKeepTheSideFilesPreviousVersion)
{
    test::TempHome home;
    const std::string forwards = home.file(".ssh/tidewatch_forwards.json");
    const std::string meta = home.file(".ssh/tidewatch_hosts_meta.json");
    HostMetaStore::save({{"a", {"", "first"}}}, meta);
    EXPECT_FALSE(test::pathExists(SideFiles::backupPath(meta)));
    HostMetaStore::save({{"a", {"", "second"}}}, meta);
    EXPECT_EQ(HostMetaStore::load(SideFiles::backupPath(meta)), (HostMetaMap{{"a", {"", "first"}}}));
    EXPECT_EQ(test::fileMode(SideFiles::backupPath(meta)), 0600);

    PortForwardRule rule{Uuid::generate(), PortForwardKind::local, "", 18081, "127.0.0.1", 8081, "api", true};
    engine::saveForwardsStore({{"a", {rule}}}, forwards);
    rule.label = "renamed";
    engine::saveForwardsStore({{"a", {rule}}}, forwards);
    EXPECT_EQ(engine::loadForwardsStore(SideFiles::backupPath(forwards)).at("a").at(0).label, "api");
}

// The side file is written a host at a time; its text is still the store
// encoded as one JSON object: keys in order and escaped (a quote, a line
// break, a name in an old encoding), nested rules indented, an empty list.
TEST(SideFileText, IsTheStoreEncodedAsOneObject)
{
    test::TempHome home;
    const std::string forwards = home.file(".ssh/tidewatch_forwards.json");
    const PortForwardRule api{Uuid::generate(), PortForwardKind::local, "", 18081, "127.0.0.1", 8081, "a\"b\nc", true};
    const PortForwardRule socks{Uuid::generate(), PortForwardKind::dynamic, "", 1080, "0.0.0.0", 1080, "代理", false};
    const std::vector<engine::ForwardsStore> stores = {
        {},
        {{"lab", {api}}},
        {{"z\"q", {api, socks}}, {"a\nb", {}}, {"caf\xe9", {socks}}, {"中", {api}}},
        // Entries the text before holds with the same rules are taken from
        // it; beside them, new keys, changed rules and entries gone.
        {{"lab", {api}}, {"z\"q", {api, socks}}, {"中", {api}}},
        {{"lab", {api, socks}}, {"z\"q", {api, socks}}, {"中", {api}}},
        {{"a\nb", {}}, {"lab", {api, socks}}, {"z\"q", {socks}}},
        {{"a\nb", {}}, {"lab", {api, socks}}, {"z\"q", {socks}}, {"中", {}}},
        {{"lab", {api, socks}}},
    };
    for (const engine::ForwardsStore& store : stores) {
        Json json = Json::object();
        for (const auto& [alias, rules] : store)
            json[alias] = rules;
        engine::saveForwardsStore(store, forwards);
        EXPECT_EQ(test::readFile(forwards).value_or(""), encodeJson(json, JsonStyle::pretty) + "\n");
    }
}

TEST(ForwardLabels, RulesKeepTheirStoredNameIdAndOrderAcrossReads)
{
    test::TempHome home;
    const PortForwardRule api{Uuid::generate(), PortForwardKind::local, "", 18081, "127.0.0.1", 8081, "myapi", true};
    const PortForwardRule socks{Uuid::generate(), PortForwardKind::dynamic, "", 1080, "0.0.0.0", 1080, "代理", true};
    const PortForwardRule off{Uuid::generate(), PortForwardKind::local, "", 7860, "127.0.0.1", 7860, "webui", false};
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {"lab"};
    host.hostName = "10.0.0.1";
    host.port = 22;
    host.serverAliveInterval = 30;
    host.serverAliveCountMax = 3;
    host.connectTimeout = 6;
    host.portForwards = {api, socks, off};
    engine::saveDocument(SSHConfigDocument{{}, {SSHConfigEntry::host(host)}}, home.sshConfigPath());
    const std::optional<std::string> sideFile = home.read(".ssh/tidewatch_forwards.json");

    for (int read = 0; read < 10; ++read) {
        SCOPED_TRACE(read);
        const auto rules = engine::loadDocument(home.sshConfigPath()).hosts().at(0).portForwards;
        ASSERT_EQ(rules.size(), 3u);
        EXPECT_EQ(rules[0].id, api.id);
        EXPECT_EQ(rules[0].label, "myapi");
        EXPECT_EQ(rules[1].id, socks.id);
        EXPECT_EQ(rules[1].label, "代理");
        EXPECT_EQ(rules[2], off);
    }
    // Reading never writes the side file.
    EXPECT_EQ(home.read(".ssh/tidewatch_forwards.json"), sideFile);
}

TEST(ForwardLabels, TheTextWinsWhereItDiffersFromTheStoredRule)
{
    const PortForwardRule stored{Uuid::generate(), PortForwardKind::local, "", 18081, "127.0.0.1", 8081, "myapi", true};
    struct Case {
        const char* name;
        std::string line;
        bool keepsName;
        std::string bindAddress;
    };
    const Case cases[] = {
        {"same rule, listen address written out", "LocalForward 127.0.0.1:18081 127.0.0.1:8081", true, "127.0.0.1"},
        {"same rule, localhost", "LocalForward localhost:18081 127.0.0.1:8081", true, "localhost"},
        {"another listen address", "LocalForward 0.0.0.0:18081 127.0.0.1:8081", true, "0.0.0.0"},
        {"another target port", "LocalForward 18081 127.0.0.1:9000", false, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SSHHostConfig host = engine::parse("Host lab\n    " + c.line + "\n").hosts().at(0);
        engine::mergeStoredForwards(host, {stored});
        ASSERT_GE(host.portForwards.size(), 1u);
        const PortForwardRule& read = host.portForwards[0];
        EXPECT_EQ(read.id == stored.id, c.keepsName);
        EXPECT_EQ(read.label == "myapi", c.keepsName);
        EXPECT_EQ(read.bindAddress, c.bindAddress);
        EXPECT_TRUE(read.isEnabled);
        // An enabled stored rule the text no longer holds was edited away outside: it does not come back.
        EXPECT_EQ(host.portForwards.size(), 1u);
    }
}

// --- What the side files keep for a host ---------------------------------------

namespace {

// "8080 web on": the local port, the label and whether the rule is on.
std::vector<std::string> describe(const std::vector<PortForwardRule>& rules)
{
    std::vector<std::string> described;
    for (const PortForwardRule& rule : rules)
        described.push_back(std::to_string(rule.localPort) + " " + rule.label + (rule.isEnabled ? " on" : " off"));
    return described;
}

const SSHHostConfig* findHost(const std::vector<SSHHostConfig>& hosts, const std::string& alias)
{
    for (const SSHHostConfig& host : hosts)
        if (host.primaryAlias() == alias)
            return &host;
    return nullptr;
}

} // namespace

// Each case starts from a configuration and side file as the program left
// them, lets an editor (or damage) change things, reads the configuration as
// the store does (holding what it read before), saves what it read, and
// reads again.
TEST(SideFileEntries, FollowTheHostThroughOutsideEdits)
{
    const std::string labBlock = "Host lab lab2\n    HostName 10.1.0.1\n    LocalForward 127.0.0.1:8080 localhost:80\n";
    const std::string otherBlock = "Host other\n    HostName 10.1.0.2\n";
    const std::string original = labBlock + "\n" + otherBlock;
    const PortForwardRule web{Uuid::generate(), PortForwardKind::local, "127.0.0.1", 8080, "localhost", 80, "web", true};
    const PortForwardRule webui{Uuid::generate(), PortForwardKind::local, "", 7860, "127.0.0.1", 7860, "webui", false};
    const std::vector<std::string> bothRules = {"8080 web on", "7860 webui off"};

    struct Case {
        const char* name;
        std::string edited; // the configuration as the editor left it
        bool damageSideFile;
        const char* host; // the primary alias the host has after the edit
        std::optional<std::vector<std::string>> rules; // none: no such host now
        std::vector<std::string> sideFileKeys;          // after the save
        std::string restored;                           // written afterwards, then read again ("" none)
    };
    const Case cases[] = {
        {"a forward deleted outside", "Host lab lab2\n    HostName 10.1.0.1\n\n" + otherBlock, false, "lab",
         std::vector<std::string>{"7860 webui off"}, {"lab"}, ""},
        {"the first alias changed outside", "Host lab2 lab\n    HostName 10.1.0.1\n    LocalForward 8080 localhost:80\n\n"
         + otherBlock, false, "lab2", bothRules, {"lab2"}, ""},
        {"the block commented out, then back",
         "# Host lab lab2\n#     HostName 10.1.0.1\n#     LocalForward 127.0.0.1:8080 localhost:80\n\n" + otherBlock, false,
         "lab", std::nullopt, {"lab"}, original},
        {"the side file overwritten with random bytes", original, true, "lab", bothRules, {"lab"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        ASSERT_TRUE(home.write(".ssh/config", original));
        engine::saveForwardsStore({{"lab", {web, webui}}}, home.file(".ssh/tidewatch_forwards.json"));
        const engine::DocumentLoad first = engine::loadDocumentReporting(home.sshConfigPath());
        ASSERT_EQ(describe(first.document.hosts().at(0).portForwards), bothRules);

        ASSERT_TRUE(home.write(".ssh/config", c.edited));
        if (c.damageSideFile) {
            ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json", std::string("\x7f" "ELF\0\x93\xa1", 7)));
        }
        const engine::DocumentLoad read = engine::loadDocumentReporting(home.sshConfigPath(), first.forwards);
        EXPECT_EQ(read.notices.size(), c.damageSideFile ? 1u : 0u);
        const std::vector<SSHHostConfig> hosts = read.document.hosts();
        const SSHHostConfig* host = findHost(hosts, c.host);
        ASSERT_EQ(host != nullptr, c.rules.has_value());
        if (host) {
            EXPECT_EQ(describe(host->portForwards), *c.rules);
            // Labels and ids stay with the rules: a tab that lists them keeps its rows.
            EXPECT_EQ(host->portForwards.back().id, webui.id);
        }

        engine::saveDocument(read.document, home.sshConfigPath(), read.forwards);
        const engine::ForwardsStore saved = engine::loadForwardsStore(home.file(".ssh/tidewatch_forwards.json"));
        std::vector<std::string> keys;
        for (const auto& [alias, rules] : saved)
            keys.push_back(alias);
        EXPECT_EQ(keys, c.sideFileKeys);
        // A forward removed outside is not written back either.
        const std::string text = home.read(".ssh/config").value_or("");
        bool webWritten = false;
        for (const std::string& line : text::lines(text))
            webWritten = webWritten || (line.rfind("    LocalForward", 0) == 0 && line.find("8080") != std::string::npos);
        EXPECT_EQ(webWritten, c.rules && c.rules->front() == "8080 web on") << text;

        if (!c.restored.empty()) {
            ASSERT_TRUE(home.write(".ssh/config", c.restored));
        }
        // Read afresh, holding nothing: the files alone give the same.
        const engine::DocumentLoad again = engine::loadDocumentReporting(home.sshConfigPath());
        EXPECT_TRUE(again.notices.empty());
        const std::optional<std::vector<std::string>> expectedAgain = c.restored.empty() ? c.rules : bothRules;
        const std::vector<SSHHostConfig> hostsAgain = again.document.hosts();
        const SSHHostConfig* back = findHost(hostsAgain, c.host);
        ASSERT_EQ(back != nullptr, expectedAgain.has_value());
        if (back) {
            EXPECT_EQ(describe(back->portForwards), *expectedAgain);
        }
    }
}

TEST(SideFileEntries, HeldNotesStandWhenTheFileIsDamaged)
{
    const HostMetaMap held = {{"lab", {"AA:BB:CC:00:00:01", "rack 4"}}};
    struct Case {
        const char* name;
        std::string content;
        HostMetaMap expected;
    };
    const Case cases[] = {
        {"truncated", R"({"lab": {"wolMACAddress": "AA:BB:CC:00:00:01", "no)", held},
        {"the held host's record broken, another host's sound",
         R"({"lab": {"wolMACAddress": 3, "notes": "rack 4"}, "nas": {"wolMACAddress": "", "notes": "attic"}})",
         {{"lab", {"AA:BB:CC:00:00:01", "rack 4"}}, {"nas", {"", "attic"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const std::string path = home.file(".ssh/tidewatch_hosts_meta.json");
        ASSERT_TRUE(home.write(".ssh/tidewatch_hosts_meta.json", c.content));
        const HostMetaStore::LoadResult read = HostMetaStore::loadReporting(path, held);
        EXPECT_TRUE(read.damageNotice);
        EXPECT_EQ(read.metas, c.expected);
        // Written back in the damaged file's place, so the next read has it too.
        EXPECT_EQ(HostMetaStore::load(path), c.expected);
        EXPECT_EQ(damagedCopies(home.sshDir(), "tidewatch_hosts_meta.json").size(), 1u);
    }
    // A sound file is the truth, whatever was held.
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/tidewatch_hosts_meta.json", "{}"));
    EXPECT_TRUE(HostMetaStore::loadReporting(home.file(".ssh/tidewatch_hosts_meta.json"), held).metas.empty());
}

TEST(SideFileEntries, AnEntryBelongsToOneHost)
{
    const auto host = [](std::vector<std::string> aliases) {
        SSHHostConfig made;
        made.id = Uuid::generate();
        made.aliases = std::move(aliases);
        return made;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> hosts;
        std::vector<std::string> keys; // file keys present
        std::vector<std::string> expected; // per host, "" when it has none
    };
    const Case cases[] = {
        {"the primary alias", {{"lab", "lab2"}}, {"lab"}, {"lab"}},
        {"reordered: found by another alias", {{"lab2", "lab"}}, {"lab"}, {"lab"}},
        {"the primary alias wins over another", {{"lab2", "lab"}}, {"lab", "lab2"}, {"lab2"}},
        {"another host's primary alias is not taken", {{"gpu", "lab"}, {"lab"}}, {"lab"}, {"", "lab"}},
        {"a shared alias goes to the first host", {{"a", "shared"}, {"b", "shared"}}, {"shared"}, {"shared", ""}},
        {"no entry", {{"lab"}}, {"other"}, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SSHHostConfig> hosts;
        for (const auto& aliases : c.hosts)
            hosts.push_back(host(aliases));
        std::map<std::string, int> entries;
        for (const std::string& key : c.keys)
            entries[key] = 0;
        const std::map<Uuid, std::string> keys = SideFiles::entryKeys(entries, hosts);
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const auto found = keys.find(hosts[i].id);
            EXPECT_EQ(found == keys.end() ? "" : found->second, c.expected[i]) << i;
        }
    }
}

TEST(ConfigRead, UnreadableConfigurationsAreReportedNotTakenAsEmpty)
{
    struct Case {
        const char* name;
        std::function<void(test::TempHome&)> arrange;
        bool problem;
        std::size_t hosts;
    };
    const Case cases[] = {
        {"missing", [](test::TempHome&) {}, false, 0},
        {"empty", [](test::TempHome& home) { ASSERT_TRUE(home.write(".ssh/config", "")); }, false, 0},
        {"a folder", [](test::TempHome& home) { ASSERT_TRUE(test::makeDirectories(home.sshConfigPath())); }, true, 0},
        // ssh reads bytes: a name in another encoding is a name.
        {"not UTF-8", [](test::TempHome& home) { ASSERT_TRUE(home.write(".ssh/config", "Host a\xff\n")); }, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        c.arrange(home);
        const engine::DocumentLoad load = engine::loadDocumentReporting(home.sshConfigPath());
        EXPECT_EQ(load.configProblem.has_value(), c.problem);
        EXPECT_EQ(load.document.hosts().size(), c.hosts);
    }
}

TEST(FileIdentityTest, AnInPlaceRewriteKeepingSizeAndTimeIsStillAChange)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/config", "Host aaaa\n"));
    const FileIdentity before = FileIdentity::of(home.sshConfigPath());
    struct stat info {};
    ASSERT_EQ(::stat(home.sshConfigPath().c_str(), &info), 0);
    // Same size, same inode, and the time put back as it was.
    ASSERT_TRUE(home.write(".ssh/config", "Host bbbb\n"));
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, home.sshConfigPath().c_str(), times, 0), 0);
    const FileIdentity after = FileIdentity::of(home.sshConfigPath());
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.modifiedNanoseconds, before.modifiedNanoseconds);
    EXPECT_NE(after, before);
    EXPECT_EQ(FileIdentity::of(home.sshConfigPath()), after);
}

// A save's own file is taken in by the bytes it wrote: the identity is the
// one a read gives while the file holds them, and never one a read gives
// once it holds others, even of the same size, inode and time.
TEST(FileIdentityTest, AFileJustWrittenIsKnownByItsBytes)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/config", "Host aaaa\n"));
    EXPECT_EQ(FileIdentity::ofWritten(home.sshConfigPath(), "Host aaaa\n"), FileIdentity::of(home.sshConfigPath()));
    struct stat info {};
    ASSERT_EQ(::stat(home.sshConfigPath().c_str(), &info), 0);
    ASSERT_TRUE(home.write(".ssh/config", "Host bbbb\n"));
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, home.sshConfigPath().c_str(), times, 0), 0);
    EXPECT_NE(FileIdentity::ofWritten(home.sshConfigPath(), "Host aaaa\n"), FileIdentity::of(home.sshConfigPath()));
    // Another size: the file is read.
    EXPECT_EQ(FileIdentity::ofWritten(home.sshConfigPath(), "Host a\n"), FileIdentity::of(home.sshConfigPath()));
}

// A file's hash is taken while it is read, a piece at a time, unless the
// caller wants its bytes: both ways give the hash of its bytes whole, with
// words and read pieces split at every kind of boundary.
TEST(FileIdentityTest, TheHashTakenAsTheFileIsReadIsTheHashOfItsBytes)
{
    test::TempHome home;
    for (const std::size_t size : {0, 1, 7, 8, 9, 65535, 65536, 65537, 65543, 200003}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + size) % 251);
        ASSERT_TRUE(home.write(".ssh/config", bytes));
        std::optional<std::string> content;
        const FileIdentity withBytes = FileIdentity::of(home.sshConfigPath(), &content);
        const FileIdentity streamed = FileIdentity::of(home.sshConfigPath());
        EXPECT_EQ(content, bytes);
        EXPECT_TRUE(streamed.readable);
        EXPECT_EQ(streamed, withBytes);
        EXPECT_EQ(streamed, FileIdentity::ofWritten(home.sshConfigPath(), bytes));
        if (size > 0) {
            bytes[size / 2] ^= 1;
            EXPECT_NE(streamed, FileIdentity::ofWritten(home.sshConfigPath(), bytes)) << "one bit apart";
        }
    }
}

// What can't be read as a file is never taken for an empty one by the hash
// taken while reading, and a FIFO in the file's place doesn't hang it.
TEST(FileIdentityTest, WhatIsNoRegularFileIsUnreadableEitherWay)
{
    test::TempHome home;
    ASSERT_EQ(::mkfifo(home.file(".ssh/fifo").c_str(), 0600), 0);
    ASSERT_TRUE(test::makeDirectories(home.file(".ssh/folder")));
    for (const std::string name : {"fifo", "folder"}) {
        SCOPED_TRACE(name);
        const std::string path = home.file(".ssh/" + name);
        int streamedError = 0;
        int wholeError = 0;
        std::optional<std::string> content;
        const FileIdentity streamed = FileIdentity::of(path, nullptr, &streamedError);
        const FileIdentity whole = FileIdentity::of(path, &content, &wholeError);
        EXPECT_TRUE(streamed.exists);
        EXPECT_FALSE(streamed.readable);
        EXPECT_EQ(streamedError, name == "folder" ? EISDIR : EINVAL);
        EXPECT_EQ(streamedError, wholeError);
        EXPECT_EQ(streamed, whole);
        EXPECT_FALSE(content);
    }
}

TEST(StaleTemporaryFiles, OnlyOldLeftoversOfOurOwnSavesGo)
{
    test::TempHome home;
    const std::string uuid = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
    const auto age = [&](const std::string& name, int seconds) {
        const std::string path = home.file(".ssh/" + name);
        ASSERT_TRUE(test::writeFile(path, std::string(1024, 'x'), 0600));
        const timespec when{std::time(nullptr) - seconds, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    age(".config.tmp." + uuid, 120);
    age(".tidewatch_forwards.json.tmp." + uuid, 3600);
    age(".tidewatch_hosts_meta.json.tmp." + uuid, 61 * 60);
    age(".config.tidewatch.bak.tmp." + uuid, 300);
    age(".config.tmp.0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D4", 10); // a save in progress
    age(".config.tmp.notauuid", 3600);                            // not ours
    age(".known_hosts.tmp." + uuid, 3600);                        // not ours either
    age("config", 3600);

    EXPECT_EQ(SideFiles::removeStaleTemporaryFiles(home.sshDir(), 60), 4);
    EXPECT_EQ(test::folderEntries(home.sshDir()),
              (std::vector<std::string>{".config.tmp.0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D4", ".config.tmp.notauuid",
                                        ".known_hosts.tmp." + uuid, "config"}));
}

// A temporary file names its writer; a writer that is gone (no such process,
// or its id since taken by a process that does not hold the file's lock)
// has its files removed at once, a writer at work keeps them.
TEST(StaleTemporaryFiles, LeftoversOfAGoneWriterGoWhateverTheirAge)
{
    test::TempHome home;
    const std::string uuid = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    const std::string own = std::to_string(::getpid());

    // A writer at work: a live process holding the lock of its file.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        const std::string path = home.file(".ssh/.config.tmp." + std::to_string(::getpid()) + "." + uuid);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ::flock(fd, LOCK_EX);
        if (::write(ready[1], "k", 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const std::string working = ".config.tmp." + std::to_string(writer) + "." + uuid;

    const std::vector<std::string> removed = {
        ".config.tmp." + dead + "." + uuid,
        ".tidewatch_forwards.json.tmp." + dead + "." + uuid,
        ".config.tidewatch.bak.tmp." + dead + "." + uuid,
    };
    const std::vector<std::string> kept = {
        ".config.tmp." + own + "." + uuid,          // this process is the writer
        ".config.tmp.0" + dead + "." + uuid,        // not a process id as written
        ".config.tmp." + dead + ".notauuid",        // not ours
        ".config.tmp." + dead + "." + uuid + ".x",  // not ours
        ".known_hosts.tmp." + dead + "." + uuid,    // not ours either
        ".tidewatch_hosts_meta.json.tmp.1." + uuid, // pid 1 lives: a moment's grace
        working,
    };
    for (const std::string& name : removed)
        ASSERT_TRUE(home.write(".ssh/" + name, std::string(1024, 'x')));
    for (const std::string& name : kept) {
        if (name != working) {
            ASSERT_TRUE(home.write(".ssh/" + name, "keep"));
        }
    }
    // Named like ours but no file of ours.
    const std::string folder = ".config.tmp." + dead + ".0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D4";
    const std::string link = ".config.tmp." + dead + ".0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D5";
    ASSERT_TRUE(test::makeDirectories(home.file(".ssh/" + folder)));
    ASSERT_EQ(::symlink("config", home.file(".ssh/" + link).c_str()), 0);

    EXPECT_EQ(SideFiles::removeStaleTemporaryFiles(home.sshDir(), 60), static_cast<int>(removed.size()));
    std::vector<std::string> left = kept;
    left.push_back(folder);
    left.push_back(link);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(test::folderEntries(home.sshDir()), left);

    // Its writer killed, the file goes.
    ::kill(writer, SIGKILL);
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
    EXPECT_EQ(SideFiles::removeStaleTemporaryFiles(home.sshDir(), 60), 1);
    EXPECT_FALSE(test::pathExists(home.file(".ssh/" + working)));
    ::close(ready[0]);
    ::close(ready[1]);
}
