// A save of one host as one step: what it wrote and the document as the
// files now hold it, or why it wrote nothing and the document as it was. An
// edit goes onto the host as the file holds it at save time: what the user
// changed or set goes over, everything else keeps what the file says now.

#include "TidewatchCore/Config/HostSave.h"

#include "TidewatchCore/Config/HostValidation.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tw;
using HostSave::applyEditToFresh;

namespace {

SSHHostConfig readHost(const std::string& block)
{
    const std::vector<SSHHostConfig> hosts = SSHConfigEngine::parse(block).hosts();
    EXPECT_EQ(hosts.size(), 1u) << block;
    return hosts.empty() ? SSHHostConfig{} : hosts.front();
}

TEST(ApplyEditToFresh, FieldsTheUserSetGoOverEvenWithTheValueRead)
{
    // The block leaves the keep-alive to Host *, so the record holds the
    // program's 30; the user typed 30 all the same, and meanwhile another
    // program changed the user.
    const SSHHostConfig base = readHost("Host alpha\n    HostName 10.0.0.1\n    User deploy\n");
    SSHHostConfig edited = base;
    edited.serverAliveInterval = 30;
    edited.fieldsSetByUser = SSHHostField::serverAliveInterval;
    SSHHostConfig fresh = readHost("Host alpha\n    HostName 10.0.0.1\n    User elsewhere\n");
    fresh.id = base.id;

    const SSHHostConfig merged = applyEditToFresh(base, edited, fresh);
    EXPECT_EQ(merged.serverAliveInterval, 30);
    EXPECT_EQ(merged.fieldsSetByUser, unsigned(SSHHostField::serverAliveInterval));
    EXPECT_EQ(merged.user, "elsewhere");
    EXPECT_EQ(merged.fieldsInBlock, fresh.fieldsInBlock);
}

TEST(ApplyEditToFresh, AFieldTheUserDidNotTouchKeepsTheFilesValue)
{
    // The file now sets a keep-alive of its own; the user touched only the user.
    const SSHHostConfig base = readHost("Host alpha\n    HostName 10.0.0.1\n");
    SSHHostConfig edited = base;
    edited.user = "mine";
    edited.fieldsSetByUser = SSHHostField::user;
    SSHHostConfig fresh = readHost("Host alpha\n    HostName 10.0.0.1\n    ServerAliveInterval 15\n");
    fresh.id = base.id;

    const SSHHostConfig merged = applyEditToFresh(base, edited, fresh);
    EXPECT_EQ(merged.user, "mine");
    EXPECT_EQ(merged.serverAliveInterval, 15);
    EXPECT_EQ(merged.fieldsSetByUser, unsigned(SSHHostField::user));
}

// A file of two hosts with a blank line between them, as the tests save into.
const char* const twoHosts = "Host alpha\n    HostName 10.0.0.1\n\nHost beta\n    HostName 10.0.0.2\n";

SSHHostConfig hostNamed(const SSHConfigDocument& document, const std::string& alias)
{
    for (const SSHHostConfig& host : document.hosts())
        if (host.primaryAlias() == alias)
            return host;
    ADD_FAILURE() << "no host " << alias;
    return {};
}

SSHHostConfig newHost(const std::string& alias)
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {alias};
    host.hostName = "10.0.0.9";
    host.port = 22;
    return host;
}

TEST(HostSave, AnEditGoesOntoTheFileAsItIsAndComesBackAsWritten)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/config", twoHosts));
    SSHConfigDocument document = SSHConfigEngine::loadDocument(home.sshConfigPath());
    const SSHHostConfig base = hostNamed(document, "alpha");
    // Another program gave alpha a user since the edit began.
    SSHConfigDocument fresh = SSHConfigEngine::parse("Host alpha\n    HostName 10.0.0.1\n    User elsewhere\n\n"
                                                     "Host beta\n    HostName 10.0.0.2\n");
    fresh.entries[0].hostConfig()->id = base.id;
    SSHHostConfig edited = base;
    edited.port = 2222;
    edited.fieldsSetByUser = SSHHostField::port;

    const HostSave::Outcome outcome = HostSave::save(fresh, {edited, base}, {home.sshConfigPath(), {}, nullptr});
    ASSERT_TRUE(outcome.saved()) << *outcome.refusal;
    ASSERT_TRUE(outcome.text);
    EXPECT_EQ(home.read(".ssh/config"), *outcome.text);
    EXPECT_EQ(SSHConfigEngine::serialize(outcome.document), *outcome.text);
    EXPECT_EQ(outcome.host.id, base.id);
    EXPECT_EQ(outcome.host.user, "elsewhere");
    EXPECT_EQ(outcome.host.port, 2222);
    EXPECT_EQ(hostNamed(outcome.document, "alpha"), outcome.host);
    EXPECT_NE(outcome.writtenAnew & SSHHostField::port, 0u);
    EXPECT_FALSE(outcome.renamedFrom);
}

TEST(HostSave, ARenameTellsTheNamesTheHostsHadBefore)
{
    test::TempHome home;
    ASSERT_TRUE(home.write(".ssh/config", twoHosts));
    const SSHConfigDocument document = SSHConfigEngine::loadDocument(home.sshConfigPath());
    const SSHHostConfig base = hostNamed(document, "alpha");
    SSHHostConfig edited = base;
    edited.aliases = {"gamma"};

    const HostSave::Outcome outcome = HostSave::save(document, {edited, base}, {home.sshConfigPath(), {}, nullptr});
    ASSERT_TRUE(outcome.saved()) << *outcome.refusal;
    ASSERT_TRUE(outcome.renamedFrom);
    EXPECT_EQ(outcome.renamedFrom->aliases, std::vector<std::string>{"alpha"});
    ASSERT_EQ(outcome.hostsBefore.size(), 2u);
    EXPECT_EQ(outcome.hostsBefore[0].id, base.id);
    EXPECT_EQ(outcome.hostsBefore[0].aliases, std::vector<std::string>{"alpha"});
    EXPECT_EQ(outcome.host.aliases, std::vector<std::string>{"gamma"});
    EXPECT_EQ(outcome.host.hostName, "10.0.0.1");
}

// Whatever stops a save, the document comes back as it was given and the
// files stay as they were.
TEST(HostSave, ASaveThatWritesNothingGivesTheDocumentBack)
{
    struct Case {
        const char* name;
        std::function<HostSave::Edit(const SSHConfigDocument&)> edit;
        std::string refusal;                // the reason, or its beginning
        bool sideFileBlocked = false;       // a folder stands where the side file goes
    };
    SSHHostConfig injecting = newHost("delta");
    injecting.hostName = "10.0.0.9\n    ProxyCommand true";
    const Case cases[] = {
        {"the host is gone from the file",
         [](const SSHConfigDocument&) {
             SSHHostConfig gone = newHost("delta");
             return HostSave::Edit{gone, gone};
         },
         HostSave::goneRefusal("delta")},
        {"an alias another host has",
         [](const SSHConfigDocument& document) {
             SSHHostConfig alpha = hostNamed(document, "alpha");
             SSHHostConfig edited = alpha;
             edited.aliases = {"alpha", "beta"};
             return HostSave::Edit{edited, alpha};
         },
         "主机别名「beta」已被另一台主机使用"},
        {"a new host whose value would add a line",
         [&](const SSHConfigDocument&) { return HostSave::Edit{injecting, std::nullopt}; },
         HostValidation::validateHost(injecting).value_or("a refusal")},
        {"an edit the disk refuses",
         [](const SSHConfigDocument& document) {
             SSHHostConfig alpha = hostNamed(document, "alpha");
             SSHHostConfig edited = alpha;
             edited.user = "ops";
             return HostSave::Edit{edited, alpha};
         },
         "保存", true},
        // Its checks read the new text and the side file is worked out
        // beside them before the write fails.
        {"a rename the disk refuses",
         [](const SSHConfigDocument& document) {
             SSHHostConfig alpha = hostNamed(document, "alpha");
             SSHHostConfig edited = alpha;
             edited.aliases = {"gamma", "alpha-lan"};
             return HostSave::Edit{edited, alpha};
         },
         "保存", true},
        {"a new host the disk refuses",
         [](const SSHConfigDocument&) { return HostSave::Edit{newHost("delta"), std::nullopt}; }, "保存", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        ASSERT_TRUE(home.write(".ssh/config", twoHosts));
        if (c.sideFileBlocked) {
            ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json/blocker", "x"));
        }
        const SSHConfigDocument document = SSHConfigEngine::loadDocument(home.sshConfigPath());
        const std::vector<std::string> filesBefore = test::folderEntries(home.sshDir());

        const HostSave::Outcome outcome =
            HostSave::save(document, c.edit(document), {home.sshConfigPath(), {}, nullptr});
        ASSERT_FALSE(outcome.saved());
        EXPECT_EQ(outcome.refusal->rfind(c.refusal, 0), 0u) << *outcome.refusal;
        EXPECT_EQ(outcome.document, document);
        EXPECT_FALSE(outcome.text);
        EXPECT_EQ(home.read(".ssh/config"), twoHosts);
        EXPECT_EQ(test::folderEntries(home.sshDir()), filesBefore);
    }
}

} // namespace
