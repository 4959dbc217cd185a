// Saving, deleting and importing hosts, switching tunnels and the key pair,
// on a real ~/.ssh in a temporary home. Every host lives on 127.0.0.1 with a
// refused port, so the probe cycles these actions start stay on loopback.

#include "ActionTestSupport.h"

#include "Store/Launchers.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "support/NetNamespace.h"
#include "support/TestCommand.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace tw::test {
namespace {

const std::string preamble = "Include ~/.ssh/extra.conf\n\n";
const std::string matchBlock = "Match host *.corp\n    User corp\n\n";

std::string hostBlock(const std::string& alias, const std::string& user = "")
{
    std::string block = "Host " + alias + "\n    HostName 127.0.0.1\n    Port 1\n";
    if (!user.empty())
        block += "    User " + user + "\n";
    return block + "\n";
}

// The file's modification date at full resolution.
std::optional<Date> modificationDate(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    const auto sinceEpoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return Date(std::chrono::duration_cast<Date::duration>(sinceEpoch));
}

std::vector<std::string> aliasesOf(const AppStore& store)
{
    std::vector<std::string> aliases;
    for (const SSHHostConfig& host : store.hosts())
        aliases.push_back(host.primaryAlias());
    return aliases;
}

class AppStoreHosts : public ActionTest {
protected:
    std::unique_ptr<AppStore> store;
    std::unique_ptr<ToastRecorder> toasts;

    void open()
    {
        store = makeStore();
        toasts = std::make_unique<ToastRecorder>(*store);
    }

    std::string configText() const { return home.read(".ssh/config").value_or("<missing>"); }

    SSHHostConfig newHost(const std::string& alias) const
    {
        SSHHostConfig host;
        host.id = Uuid::generate();
        host.aliases = {alias};
        host.hostName = "127.0.0.1";
        host.user = "deploy";
        host.port = 1;
        host.serverAliveInterval = 30;
        host.serverAliveCountMax = 3;
        return host;
    }

    // Stands in for a file the store can no longer write: a folder in its place.
    void makeConfigUnwritable() const
    {
        ASSERT_EQ(::unlink(home.sshConfigPath().c_str()), 0);
        ASSERT_TRUE(makeDirectories(home.sshConfigPath()));
    }
};

// --- Save ----------------------------------------------------------------------------------------

TEST_F(AppStoreHosts, SavingAnEditedHostReplacesItInPlace)
{
    ASSERT_TRUE(home.write(".ssh/config", preamble + hostBlock("a") + matchBlock + hostBlock("b")));
    open();
    store->setSelectedHostID(hostNamed(*store, "b").id);
    SSHHostConfig edited = hostNamed(*store, "a");
    edited.user = "alice";
    edited.serverAliveInterval = 15;

    store->saveHost(edited);
    EXPECT_EQ(aliasesOf(*store), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store->sshDocument().entries.size(), 3u);
    EXPECT_TRUE(store->sshDocument().entries[1].raw()) << "the Match block stays between the hosts";
    EXPECT_EQ(hostNamed(*store, "a").user, "alice");
    EXPECT_EQ(store->selectedHostID(), std::optional<Uuid>(edited.id));
    const std::string text = configText();
    EXPECT_EQ(text.rfind("Include ~/.ssh/extra.conf\n", 0), 0u) << text;
    EXPECT_LT(text.find("Host a\n"), text.find("Match host *.corp"));
    EXPECT_LT(text.find("Match host *.corp"), text.find("Host b\n"));
    EXPECT_NE(text.find("User alice"), std::string::npos);

    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已保存配置到 ~/.ssh/config", false}}));
    ASSERT_EQ(store->events().size(), 1u);
    EXPECT_EQ(store->events()[0].hostAlias, "a");
    EXPECT_EQ(store->events()[0].severity, EventSeverity::info);
    EXPECT_EQ(store->events()[0].title, "已保存 ~/.ssh/config");
    EXPECT_EQ(store->events()[0].detail, "alice@127.0.0.1:1 · KeepAlive 15s");
    // The watcher will know this write as the store's own.
    EXPECT_EQ(AppStoreTestAccess::lastSeenConfigModDate(*store), modificationDate(home.sshConfigPath()));
    // A forced probe cycle follows.
    EXPECT_TRUE(spinUntil([&] { return callsOf(tailscale, "status") == 1; }));
    settle(*store);
}

// A save writes the edited host's changed lines and nothing else, and the
// store then holds what the file says: the next save of another host leaves
// the first as written, and a read of the file gives the same blocks.
TEST_F(AppStoreHosts, ASaveChangesOnlyTheEditedLinesAndTheStoreKnowsWhatItWrote)
{
    const std::string wildcard = "Host *\n    ServerAliveInterval 10\n    ControlMaster auto\n\n";
    const std::string b = "# sharing from Host *\nHost b\n\thostname=127.0.0.1\n\tPort 1\n\tControlPath ~/.ssh/s-%r@%h\n"
                          "\tControlPersist 4h\n";
    ASSERT_TRUE(home.write(".ssh/config", preamble + wildcard + "Host a\n  HostName 127.0.0.1\n  Port 1\n  User old\n\n" + b));
    open();

    SSHHostConfig a = hostNamed(*store, "a");
    a.user = "alice";
    store->saveHost(a);
    const std::string firstSave = preamble + wildcard + "Host a\n  HostName 127.0.0.1\n  Port 1\n  User alice\n\n" + b;
    EXPECT_EQ(configText(), firstSave);

    SSHHostConfig edited = hostNamed(*store, "b");
    edited.user = "bob";
    store->saveHost(edited);
    EXPECT_EQ(configText(), preamble + wildcard + "Host a\n  HostName 127.0.0.1\n  Port 1\n  User alice\n\n"
                                + "# sharing from Host *\nHost b\n\thostname=127.0.0.1\n\tUser bob\n\tPort 1\n"
                                + "\tControlPath ~/.ssh/s-%r@%h\n\tControlPersist 4h\n");

    const SSHConfigDocument read = SSHConfigEngine::loadDocument(home.sshConfigPath());
    ASSERT_EQ(read.hosts().size(), 2u);
    for (const SSHHostConfig& host : read.hosts()) {
        const SSHHostConfig held = hostNamed(*store, host.primaryAlias());
        EXPECT_EQ(held.blockText, host.blockText);
        EXPECT_EQ(held.blockLines.size(), host.blockLines.size());
        EXPECT_EQ(held.fieldsAsRead, host.fieldsAsRead);
        EXPECT_EQ(held.fieldsSetByUser, 0u);
    }
    settle(*store);
}

// A keep-alive the block sets that ssh takes from an earlier Host * instead
// is named in the save's toast, as a shadowed host name is.
// Old configurations carry Latin-1 in comments and names: their hosts are
// listed, a save of another host or a new one writes every other byte back
// as it was, and the report holds them as valid JSON.
TEST_F(AppStoreHosts, BytesInAnotherEncodingAreListedKeptAndReported)
{
    const std::string cafe = "# caf\xe9 machines\nHost caf\xe9\n    HostName 127.0.0.1\n    Port 1\n    # r\xe9seau\n\n";
    const std::string plain = "Host plain\n    HostName 127.0.0.1\n    Port 1\n    User old\n";
    const std::string original = cafe + plain;
    ASSERT_TRUE(home.write(".ssh/config", original));
    open();
    EXPECT_FALSE(store->configLoadProblem());
    EXPECT_EQ(aliasesOf(*store), (std::vector<std::string>{"caf\xe9", "plain"}));

    SSHHostConfig edited = hostNamed(*store, "plain");
    edited.user = "new";
    store->saveHost(edited);
    EXPECT_EQ(toasts->toasts.back(), (Toast{"已保存配置到 ~/.ssh/config", false}));
    EXPECT_EQ(configText(), cafe + "Host plain\n    HostName 127.0.0.1\n    Port 1\n    User new\n");

    store->saveHost(newHost("added"));
    EXPECT_FALSE(toasts->toasts.back().isError) << toasts->toasts.back().text;
    EXPECT_EQ(configText().substr(0, cafe.size()), cafe);
    EXPECT_EQ(aliasesOf(*store), (std::vector<std::string>{"caf\xe9", "plain", "added"}));

    store->copyTelemetryReport();
    ASSERT_EQ(rig.platform->copiedTexts.size(), 1u);
    const std::string report = rig.platform->copiedTexts[0].toStdString();
    EXPECT_TRUE(text::isValidUTF8(report));
    const Json hosts = parseJson(report).at("hosts");
    EXPECT_EQ(hosts.at(0).at("aliases").at(0), "caf\xEF\xBF\xBD");
    settle(*store);
}

TEST_F(AppStoreHosts, TheSaveToastNamesTheLineSshTakesAKeepAliveFrom)
{
    ASSERT_TRUE(home.write(".ssh/config", preamble + "Host *\n    ServerAliveInterval 10\n\n" + hostBlock("a")));
    open();
    SSHHostConfig edited = hostNamed(*store, "a");
    edited.fieldsSetByUser = SSHHostField::serverAliveInterval; // typed 30, the value shown
    store->saveHost(edited);
    // The file's blank line at its end stays there.
    EXPECT_EQ(configText(), preamble + "Host *\n    ServerAliveInterval 10\n\n"
                                + "Host a\n    HostName 127.0.0.1\n    Port 1\n    ServerAliveInterval 30\n\n");
    EXPECT_EQ(toasts->toasts,
              (std::vector<Toast>{{"已保存，但 ssh 仍使用 ServerAliveInterval 10：生效值来自 Host * 第 4 行", true}}));
    settle(*store);
}

// What the save's toast says about ssh's values, for edits made as the studio
// and the tunnels tab make them: a jump host goes above the block's own
// ProxyCommand, which would void it, so nothing is told; a block's own line
// ssh follows, or an emptied field whose line went, is no override.
TEST_F(AppStoreHosts, TheSaveToastTellsWhatSshDoesNotFollowAndNothingElse)
{
    struct Case {
        const char* name;
        std::string block; // of the host "a", HostName and Port first
        std::string after; // the configuration the host's block is followed by
        std::function<void(SSHHostConfig&)> edit;
        std::string written;
        std::string toast;
    };
    const std::string head = "Host a\n    HostName 127.0.0.1\n    Port 1\n";
    const Case cases[] = {
        {"a jump host set where the block has its own ProxyCommand",
         "Host a\n    ProxyCommand none\n    HostName 127.0.0.1\n    Port 1\n", "",
         [](SSHHostConfig& h) {
             h.proxyJump = "gate";
             h.fieldsSetByUser |= SSHHostField::proxyJump;
         },
         "Host a\n    ProxyJump gate\n    ProxyCommand none\n    HostName 127.0.0.1\n    Port 1\n",
         "已保存配置到 ~/.ssh/config"},
        {"a jump host set where an earlier Host * has a ProxyCommand", "Host *\n    ProxyCommand none\n\n" + head, "",
         [](SSHHostConfig& h) {
             h.proxyJump = "gate";
             h.fieldsSetByUser |= SSHHostField::proxyJump;
         },
         "Host *\n    ProxyCommand none\n\n" + head + "    ProxyJump gate\n",
         "已保存，但 ssh 仍使用 ProxyCommand none：生效值来自 Host * 第 2 行"},
        {"a forward added beside a count of 0 the block says itself", head + "    ServerAliveCountMax 0\n", "",
         [](SSHHostConfig& h) {
             PortForwardRule rule;
             rule.id = Uuid::generate();
             rule.bindAddress = rule.remoteHost = "127.0.0.1";
             rule.localPort = 18080;
             rule.remotePort = 80;
             rule.label = "web";
             h.portForwards.push_back(rule); // as the tunnels tab adds one
         },
         head + "    ServerAliveCountMax 0\n    LocalForward 127.0.0.1:18080 127.0.0.1:80\n", "已保存配置到 ~/.ssh/config"},
        // The block's own time-out, which Host * above decides, is no news
        // to a save that left it alone; an edit ssh won't follow still is.
        {"another field edited beside a line an earlier Host * decides",
         "Host *\n    ConnectTimeout 15\n    User robey\n\n" + head + "    ConnectTimeout 0\n", "",
         [](SSHHostConfig& h) {
             h.port = 2;
             h.fieldsSetByUser |= SSHHostField::port;
         },
         "Host *\n    ConnectTimeout 15\n    User robey\n\nHost a\n    HostName 127.0.0.1\n    Port 2\n"
         "    ConnectTimeout 0\n",
         "已保存配置到 ~/.ssh/config"},
        {"an edit an earlier Host * decides, beside a line it decides too",
         "Host *\n    ConnectTimeout 15\n    User robey\n\n" + head + "    ConnectTimeout 0\n", "",
         [](SSHHostConfig& h) {
             h.user = "alice";
             h.fieldsSetByUser |= SSHHostField::user;
         },
         "Host *\n    ConnectTimeout 15\n    User robey\n\nHost a\n    HostName 127.0.0.1\n    User alice\n    Port 1\n"
         "    ConnectTimeout 0\n",
         "已保存，但 ssh 仍使用 User robey：生效值来自 Host * 第 3 行"},
        {"an emptied keep-alive field", head + "    ServerAliveInterval 10\n", "\nHost *\n    ServerAliveInterval 60\n",
         [](SSHHostConfig& h) {
             h.serverAliveInterval = 0;
             h.fieldsSetByUser |= SSHHostField::serverAliveInterval;
         },
         head, "已保存配置到 ~/.ssh/config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(home.write(".ssh/config", c.block + c.after));
        ::unlink(home.file(".ssh/tidewatch_forwards.json").c_str());
        open();
        SSHHostConfig edited = hostNamed(*store, "a");
        c.edit(edited);
        store->saveHost(edited);
        EXPECT_EQ(configText(), c.written + c.after);
        EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{c.toast, c.toast != "已保存配置到 ~/.ssh/config"}}));
        settle(*store);
    }
    // Emptied, the interval is Host *'s again wherever the program goes by ssh's values.
    EXPECT_EQ(store->sshHost(hostNamed(*store, "a")).serverAliveInterval, 60);
}

// A rename as the studio makes it keeps where ssh sends the host: with the
// name ssh resolved where a HostName line is needed, none where each alias
// goes where it went; where one line can't keep both names, the toast says
// where the new one goes. (Every name here is a loopback address.)
TEST_F(AppStoreHosts, ARenameKeepsWhereSshSendsTheHostOrTellsWhereItGoes)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> from, to;
        std::string written;
        std::string target; // where the program now probes the host
        std::string toast;
    };
    const std::string star = "\nHost *\n    HostName 127.0.0.%h\n";
    const Case cases[] = {
        {"a name a later Host * fills in", "Host 5\n    Port 1\n" + star, {"5"}, {"6"},
         "Host 6\n    HostName 127.0.0.5\n    Port 1\n" + star, "127.0.0.5", "已保存配置到 ~/.ssh/config"},
        {"two names reordered", "Host 127.0.0.2 127.0.0.3 # both\n    Port 1\n", {"127.0.0.2", "127.0.0.3"},
         {"127.0.0.3", "127.0.0.2"}, "Host 127.0.0.3 127.0.0.2 # both\n    Port 1\n", "127.0.0.3",
         "已保存配置到 ~/.ssh/config"},
        {"one of two names renamed", "Host 127.0.0.2 127.0.0.3 # both\n    Port 1\n", {"127.0.0.2", "127.0.0.3"},
         {"127.0.0.2", "127.0.0.4"}, "Host 127.0.0.2 127.0.0.4 # both\n    Port 1\n", "127.0.0.2",
         "已保存，但 ssh 现在把 127.0.0.4 连接到 127.0.0.4，而改名前 127.0.0.3 连接的是 127.0.0.3"},
        // The HostName line tried first loses to the earlier block, so the block is saved as it stood.
        {"a new name an earlier block decides", "Host 6*\n    HostName 127.0.0.7\n\nHost 5\n    Port 1\n" + star, {"5"},
         {"6"}, "Host 6*\n    HostName 127.0.0.7\n\nHost 6\n    Port 1\n" + star, "127.0.0.7",
         "已保存，但 ssh 现在把 6 连接到 127.0.0.7，而改名前 5 连接的是 127.0.0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(home.write(".ssh/config", c.text));
        open();
        SSHHostConfig edited = hostNamed(*store, c.from.front());
        ASSERT_EQ(edited.aliases, c.from);
        edited.aliases = c.to; // as the studio's alias field gives them
        store->saveHost(edited);
        EXPECT_EQ(configText(), c.written);
        EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{c.toast, c.toast != "已保存配置到 ~/.ssh/config"}}));
        const SSHHostConfig saved = hostNamed(*store, c.to.front());
        EXPECT_EQ(saved.id, edited.id);
        EXPECT_EQ(store->sshHost(saved).hostName, c.target);
        settle(*store);
    }
}

TEST_F(AppStoreHosts, SavingANewHostPutsItBeforeTheBlocksThatWouldShadowItAndSelectsIt)
{
    ASSERT_TRUE(home.write(".ssh/config", hostBlock("a") + matchBlock));
    open();
    SSHHostConfig host = newHost("fresh");
    host.user.clear();
    store->saveHost(host);
    ASSERT_EQ(store->sshDocument().entries.size(), 3u);
    EXPECT_EQ(store->sshDocument().entries[1].hostConfig()->primaryAlias(), "fresh");
    EXPECT_EQ(store->selectedHostID(), std::optional<Uuid>(host.id));
    const std::string text = configText();
    EXPECT_LT(text.find("Host fresh"), text.find("Match host *.corp"));
    // Without a user the detail starts at the host name.
    EXPECT_EQ(store->events()[0].detail, "127.0.0.1:1 · KeepAlive 30s");
    settle(*store);
}

TEST_F(AppStoreHosts, SavingANewHostThatNothingShadowsAppendsIt)
{
    ASSERT_TRUE(home.write(".ssh/config", hostBlock("a") + "Host *.corp\n    User corp\n\n" + hostBlock("b")));
    open();
    store->saveHost(newHost("fresh"));
    ASSERT_EQ(store->sshDocument().entries.size(), 4u);
    EXPECT_EQ(store->sshDocument().entries[3].hostConfig()->primaryAlias(), "fresh");
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已保存配置到 ~/.ssh/config", false}}));
    settle(*store);
}

// The edit is saved, but ssh takes an earlier line: the toast says which.
TEST_F(AppStoreHosts, ASaveSshWillNotFollowNamesTheLineItTakesFirst)
{
    ASSERT_TRUE(home.write(".ssh/config", "Host *\n    User robey\n\n" + hostBlock("spoo")));
    open();
    SSHHostConfig edited = hostNamed(*store, "spoo");
    edited.user = "alice";
    edited.fieldsSetByUser |= SSHHostField::user; // as the studio marks an edit
    store->saveHost(edited);
    EXPECT_EQ(hostNamed(*store, "spoo").user, "alice");
    EXPECT_NE(configText().find("User alice"), std::string::npos);
    EXPECT_EQ(toasts->toasts,
              (std::vector<Toast>{{"已保存，但 ssh 仍使用 User robey：生效值来自 Host * 第 2 行", true}}));
    // What the probe and the addresses go by is ssh's value.
    EXPECT_EQ(store->sshHost(hostNamed(*store, "spoo")).user, "robey");
    settle(*store);
}

TEST_F(AppStoreHosts, ASaveThatCannotBeWrittenChangesNothing)
{
    ASSERT_TRUE(home.write(".ssh/config", hostBlock("a") + hostBlock("b")));
    open();
    const Uuid b = hostNamed(*store, "b").id;
    store->setSelectedHostID(b);
    const SSHConfigDocument before = store->sshDocument();
    makeConfigUnwritable();

    SSHHostConfig edited = hostNamed(*store, "a");
    edited.user = "alice";
    store->saveHost(edited);
    // The same toast again would change nothing a view shows.
    store->setToastMessage(std::nullopt);
    store->saveHost(newHost("fresh"));

    ASSERT_EQ(toasts->toasts.size(), 2u);
    for (const Toast& toast : toasts->toasts) {
        EXPECT_TRUE(toast.isError);
        EXPECT_EQ(toast.text.rfind("保存失败: ", 0), 0u) << toast.text;
    }
    EXPECT_EQ(store->sshDocument(), before);
    EXPECT_EQ(store->selectedHostID(), std::optional<Uuid>(b));
    EXPECT_TRUE(store->events().empty());
    spinFor(200);
    EXPECT_EQ(callsOf(tailscale, "status"), 0u) << "a failed save starts no probe cycle";
}

TEST_F(AppStoreHosts, HostDataThatWouldBeMisreadIsRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* what;
        std::function<void(SSHHostConfig&)> change;
        const char* reasonPart;
    };
    const Case cases[] = {
        {"escape in the alias", [](SSHHostConfig& h) { h.aliases = {"pc\x1b[31m"}; }, "控制字符"},
        {"tab in the user", [](SSHHostConfig& h) { h.user = "de\tploy"; }, "控制字符"},
        {"control character in the host name", [](SSHHostConfig& h) { h.hostName = "127.0.0.1\x01"; }, "控制字符"},
        {"line break in the proxy jump", [](SSHHostConfig& h) { h.proxyJump = "jump\nProxyCommand x"; }, "控制字符"},
        {"control character in a forward", [](SSHHostConfig& h) {
             PortForwardRule rule;
             rule.id = Uuid::generate();
             rule.localPort = 8080;
             rule.remoteHost = "local\x07host";
             rule.remotePort = 80;
             h.portForwards = {rule};
         }, "控制字符"},
        {"alias like an option", [](SSHHostConfig& h) { h.aliases = {"-oProxyCommand=touch${IFS}x"}; }, "-"},
        {"second alias like an option", [](SSHHostConfig& h) { h.aliases = {"ok", "-F/tmp/x"}; }, "-"},
        {"port 0", [](SSHHostConfig& h) { h.port = 0; }, "65535"},
        {"port 65536", [](SSHHostConfig& h) { h.port = 65536; }, "65535"},
    };
    ASSERT_TRUE(home.write(".ssh/config", hostBlock("a")));
    open();
    const std::string fileBefore = configText();
    const SSHConfigDocument documentBefore = store->sshDocument();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool existing : {true, false}) {
            SSHHostConfig host = existing ? hostNamed(*store, "a") : newHost("new");
            c.change(host);
            toasts->toasts.clear();
            store->setToastMessage(std::nullopt);
            store->saveHost(host);
            ASSERT_EQ(toasts->toasts.size(), 1u);
            EXPECT_TRUE(toasts->toasts[0].isError);
            EXPECT_EQ(toasts->toasts[0].text.rfind("保存失败: ", 0), 0u) << toasts->toasts[0].text;
            EXPECT_NE(toasts->toasts[0].text.find(c.reasonPart), std::string::npos) << toasts->toasts[0].text;
            EXPECT_FALSE(text::hasControlCharacters(toasts->toasts[0].text));
            EXPECT_EQ(configText(), fileBefore);
            EXPECT_EQ(store->sshDocument(), documentBefore);
            EXPECT_TRUE(store->events().empty());
        }
    }
    // The edges of the port range are fine.
    for (const std::int64_t port : {1, 65535}) {
        SSHHostConfig host = hostNamed(*store, "a");
        host.port = port;
        store->saveHost(host);
        EXPECT_EQ(hostNamed(*store, "a").port, port);
    }
    settle(*store);
}

// --- Delete ---------------------------------------------------------------------------------------

TEST_F(AppStoreHosts, DeletingMovesTheSelectionOnlyWhenTheSelectedHostGoes)
{
    ASSERT_TRUE(home.write(".ssh/config", hostBlock("a") + matchBlock + hostBlock("b", "bob") + hostBlock("c")));
    open();
    const SSHHostConfig a = hostNamed(*store, "a");
    const SSHHostConfig b = hostNamed(*store, "b");
    const SSHHostConfig c = hostNamed(*store, "c");
    HostProbeSnapshot probe;
    probe.hostID = b.id;
    store->setProbesByHostID({{b.id, probe}});
    store->setMetricsByHostID({{b.id, RemoteSystemMetrics{}}});
    store->setCommandResultsByHostID({{b.id, {RemoteCommandResult{}}}});
    store->setSelectedHostID(b.id);

    store->deleteHost(b.id);
    EXPECT_EQ(aliasesOf(*store), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(store->selectedHostID(), std::optional<Uuid>(a.id)) << "the first remaining host";
    EXPECT_TRUE(store->probesByHostID().empty());
    // Everything else of the host stays until it is replaced.
    EXPECT_EQ(store->metricsByHostID().count(b.id), 1u);
    EXPECT_EQ(store->commandResultsByHostID().count(b.id), 1u);
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已删除 b", false}}));
    ASSERT_EQ(store->events().size(), 1u);
    EXPECT_EQ(store->events()[0].hostAlias, "b");
    EXPECT_EQ(store->events()[0].title, "已移除主机配置");
    EXPECT_EQ(store->events()[0].detail, "b");
    EXPECT_EQ(configText().find("Host b"), std::string::npos);
    EXPECT_NE(configText().find("Match host *.corp"), std::string::npos);
    EXPECT_EQ(AppStoreTestAccess::lastSeenConfigModDate(*store), modificationDate(home.sshConfigPath()));

    // Another host: the selection stays.
    store->deleteHost(c.id);
    EXPECT_EQ(store->selectedHostID(), std::optional<Uuid>(a.id));
    // The last one: nothing is selected.
    store->deleteHost(a.id);
    EXPECT_TRUE(store->hosts().empty());
    EXPECT_EQ(store->selectedHostID(), std::nullopt);
    // An id nobody has: nothing at all.
    const auto shown = toasts->toasts.size();
    store->deleteHost(Uuid::generate());
    EXPECT_EQ(toasts->toasts.size(), shown);
    spinFor(200);
    EXPECT_EQ(callsOf(tailscale, "status"), 0u) << "a delete starts no probe cycle";
}

TEST_F(AppStoreHosts, ADeleteThatCannotBeWrittenStillStopsTheTunnel)
{
    ASSERT_TRUE(home.write(".ssh/config", "Host a b\n    HostName 127.0.0.1\n    Port 1\n\n"));
    open();
    const SSHHostConfig a = hostNamed(*store, "a");
    store->toggleTunnel(a.id);
    EXPECT_TRUE(AppStoreTestAccess::tunnelManager(*store).state(a.id).isDesiredActive);
    const SSHConfigDocument before = store->sshDocument();
    makeConfigUnwritable();
    toasts->toasts.clear();

    store->deleteHost(a.id);
    ASSERT_EQ(toasts->toasts.size(), 1u);
    EXPECT_TRUE(toasts->toasts[0].isError);
    EXPECT_EQ(toasts->toasts[0].text.rfind("删除失败: ", 0), 0u) << toasts->toasts[0].text;
    EXPECT_EQ(store->sshDocument(), before);
    EXPECT_FALSE(AppStoreTestAccess::tunnelManager(*store).state(a.id).isDesiredActive);
    EXPECT_FALSE(eventTitled(*store, "已移除主机配置"));
}

// --- Import ------------------------------------------------------------------------------------------

TailscalePeer peer(const std::string& hostName, const std::string& dnsName, const std::string& os,
                   std::vector<std::string> ips = {"127.0.0.9"})
{
    TailscalePeer peer;
    peer.id = "n" + hostName;
    peer.hostName = hostName;
    peer.dnsName = dnsName;
    peer.os = os;
    peer.tailscaleIPs = std::move(ips);
    peer.online = true;
    return peer;
}

TEST_F(AppStoreHosts, ImportingAPeerFollowsTheWindowsUserRule)
{
    struct Case {
        const char* what;
        std::string existing;
        TailscalePeer peer;
        std::string user;
        bool windows;
    };
    const std::string local = Launchers::localUserName();
    const Case cases[] = {
        {"Windows, no host has a user", hostBlock("a"), peer("DESKTOP-1", "desktop-1.tail1234.ts.net.", "windows"),
         "Administrator", true},
        {"Windows, the first host with a user", hostBlock("a") + hostBlock("mac", "alice") + hostBlock("pc", "bob"),
         peer("DESKTOP-1", "desktop-1.tail1234.ts.net.", "Windows"), "alice", true},
        {"darwin holds the letters win", hostBlock("a", "carol"), peer("Air", "air.tail1234.ts.net.", "darwin"),
         "carol", true},
        {"any other system", hostBlock("a", "carol"), peer("nas", "nas.tail1234.ts.net.", "linux"), local, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(home.write(".ssh/config", c.existing));
        open();
        store->importTailscalePeer(c.peer);
        const SSHHostConfig host = store->hosts().back();
        EXPECT_EQ(host.aliases, std::vector<std::string>{c.peer.shortDNSName()});
        EXPECT_EQ(host.hostName, "127.0.0.9");
        EXPECT_EQ(host.user, c.user);
        EXPECT_EQ(host.isWindowsHint, c.windows);
        EXPECT_EQ(host.port, 22);
        EXPECT_EQ(host.identityFile, "~/.ssh/id_ed25519");
        EXPECT_EQ(host.serverAliveInterval, 30);
        EXPECT_EQ(host.serverAliveCountMax, 3);
        EXPECT_EQ(host.connectTimeout, 6);
        EXPECT_TRUE(host.controlMaster);
        EXPECT_EQ(host.controlPath, "~/.ssh/cm-%C");
        EXPECT_EQ(host.controlPersist, "10m");
        EXPECT_TRUE(host.proxyJump.empty());
        EXPECT_TRUE(host.portForwards.empty());
        EXPECT_EQ(store->selectedHostID(), std::optional<Uuid>(host.id));
        EXPECT_EQ(store->selectedTab(), WorkspaceTab::config);
        EXPECT_EQ(toasts->last(), (Toast{"已保存配置到 ~/.ssh/config", false}));
        // Port 22 on loopback: the cycle is not waited for.
        store.reset();
    }
}

TEST_F(AppStoreHosts, ImportNamesAndAddressesFallBack)
{
    ASSERT_TRUE(home.write(".ssh/config", ""));
    open();
    // No DNS name: the first label of the host name, as it is. No IPv4: the DNS name.
    store->importTailscalePeer(peer("Build-Box.lan", "", "linux"));
    EXPECT_EQ(store->hosts().back().aliases, std::vector<std::string>{"Build-Box"});
    store->importTailscalePeer(peer("v6", "v6.tail1234.ts.net.", "linux", {}));
    EXPECT_EQ(store->hosts().back().hostName, "v6.tail1234.ts.net.");
    // A second import of the same peer would give two hosts one alias: refused, naming the line.
    store->importTailscalePeer(peer("Build-Box", "", "linux"));
    EXPECT_EQ(store->hosts().size(), 2u);
    ASSERT_FALSE(toasts->toasts.empty());
    EXPECT_TRUE(toasts->toasts.back().isError);
    EXPECT_EQ(toasts->toasts.back().text,
              "导入失败: 别名「Build-Box」已由 ~/.ssh/config 第 1 行的「Host Build-Box」使用，导入会改变 ssh 连接 Build-Box 时的去向");
    // The store goes before its probe cycle starts: nothing looks the DNS name up.
    store.reset();
}

TEST_F(AppStoreHosts, AnImportThatWouldMakeAnUnusableAliasIsRefused)
{
    ASSERT_TRUE(home.write(".ssh/config", hostBlock("a")));
    open();
    const std::string before = configText();
    store->importTailscalePeer(peer("-evil", "-evil.tail1234.ts.net.", "linux"));
    store->importTailscalePeer(peer("bad\x1b", "", "linux"));
    // No DNS name: the peer's own host name would be the alias, and a peer names itself.
    store->importTailscalePeer(peer("Box;touch${IFS}/tmp/pwned", "", "linux"));
    store->importTailscalePeer(peer("x$(id)", "", "windows"));
    EXPECT_EQ(aliasesOf(*store), std::vector<std::string>{"a"});
    EXPECT_EQ(configText(), before);
    ASSERT_EQ(toasts->toasts.size(), 4u);
    // The DNS name is no host name: refused before the save is tried.
    EXPECT_TRUE(toasts->toasts[0].isError && toasts->toasts[0].text.rfind("导入失败: ", 0) == 0) << toasts->toasts[0];
    for (std::size_t i = 1; i < toasts->toasts.size(); ++i)
        EXPECT_TRUE(toasts->toasts[i].isError && toasts->toasts[i].text.rfind("保存失败: ", 0) == 0) << toasts->toasts[i];
    // The tab switches whatever the save did.
    EXPECT_EQ(store->selectedTab(), WorkspaceTab::config);
}

// What a tailnet peer says about itself, through the stand-in tool and the
// store's own status read, and what the import makes of it. In a network
// namespace of its own: the probe cycle after each save reaches nothing.
TEST(AppStoreImport, APeerBecomesAHostOnlyWithAnAddressAHostNameAndANameOfItsOwn)
{
    NetNamespace::run([](NetNamespace&) {
        struct Case {
            const char* id;
            std::string hostName;
            std::string dnsName;
            std::vector<std::string> addresses;
            const char* alias;    // the host made; null when refused
            const char* address;  // its HostName
            const char* refusal;  // a part of the reason when refused
        };
        const Case cases[] = {
            {"nas", "nas", "nas.tail1234.ts.net.", {"100.64.0.5", "fd7a:115c:a1e0::5"}, "nas", "100.64.0.5", nullptr},
            {"v6", "v6", "v6.tail1234.ts.net.", {"fd7a:115c:a1e0::6"}, "v6", "fd7a:115c:a1e0::6", nullptr},
            {"web", "web", "web.tail1234.ts.net.", {}, "web", "web.tail1234.ts.net", nullptr},
            // No DNS name: the first label of its host name, never an outside domain.
            // ssh tells Host GitHub from github.
            {"outside", "github.com", "", {"100.64.0.8"}, "github", "100.64.0.8", nullptr},
            // A negated pattern names the host only to leave it out.
            {"skip", "skip", "skip.tail1234.ts.net.", {"100.64.0.11"}, "skip", "100.64.0.11", nullptr},
            {"tick", "tick", "", {"`touch /tmp/x`"}, nullptr, nullptr, "Tailscale 地址「`touch /tmp/x`」不是 IP 地址"},
            {"option", "option", "", {"1.2.3.4 ProxyCommand=x"}, nullptr, nullptr, "不是 IP 地址"},
            {"zone", "zone", "", {"fe80::1%eth0"}, nullptr, nullptr, "不是 IP 地址"},
            {"command", "command", "web.$(id).t.ts.net.", {}, nullptr, nullptr, "DNS 名称「web.$(id).t.ts.net」不是有效的主机名"},
            {"nothing", "nothing", "", {}, nullptr, nullptr, "既没有 Tailscale 地址也没有 DNS 名称"},
            {"included", "build", "build.tail1234.ts.net.", {"100.64.0.9"}, nullptr, nullptr,
             "别名「build」已由 ~/.ssh/conf.d/work.conf 第 2 行的「Host build build.lan」使用"},
            {"pattern", "gpu", "gpu.tail1234.ts.net.", {"100.64.0.10"}, nullptr, nullptr,
             "别名「gpu」已由 ~/.ssh/config 第 6 行的「Host gpu *.lab」使用"},
        };

        TempHome home;
        Json peers = Json::object();
        for (const Case& c : cases)
            peers[std::string("key-") + c.id] = Json{{"ID", c.id}, {"HostName", c.hostName}, {"DNSName", c.dnsName},
                                                     {"OS", "linux"}, {"TailscaleIPs", c.addresses}, {"Online", true}};
        const Json status{{"BackendState", "Running"}, {"MagicDNSSuffix", "tail1234.ts.net."}, {"Peer", peers}};
        FakeTailscale tailscale;
        tailscale.on("status", {encodeJson(status, JsonStyle::compact)});
        tailscale.on("netcheck", {healthyNetcheckJson});
        StoreRig rig(home);
        rig.environment.tailscaleCandidates = {tailscale.path()};
        rig.environment.vscodeCLICandidates = {};
        rig.environment.toolSearchPath = home.file("no-tools-here");
        // A whole path: ssh, the judge below, takes "~" from the account, not from HOME.
        ASSERT_TRUE(home.write(".ssh/config", "Include " + home.file(".ssh/conf.d") + "/*.conf\n\n"
                                              "Host GitHub\n    HostName 10.0.0.1\n\n"
                                              "Host gpu *.lab\n    User lab\n\n"
                                              "Host * !skip\n    ServerAliveInterval 20\n"));
        ASSERT_TRUE(home.write(".ssh/conf.d/work.conf", "# work machines\nHost build build.lan\n    HostName 10.1.0.2\n"));
        AppStore store(false, rig.environment);
        ToastRecorder toasts(store);
        bool fetched = false;
        store.refreshAll(true, [&] { fetched = true; });
        ASSERT_TRUE(spinUntil([&] { return fetched; }, 30000));
        ASSERT_EQ(store.tailscale().peers.size(), std::size(cases)) << store.tailscale().errorMessage.value_or("");

        for (const Case& c : cases) {
            SCOPED_TRACE(c.id);
            const auto found = std::find_if(store.tailscale().peers.begin(), store.tailscale().peers.end(),
                                            [&](const TailscalePeer& p) { return p.id == c.id; });
            ASSERT_NE(found, store.tailscale().peers.end());
            const TailscalePeer peer = *found;
            const std::string before = home.read(".ssh/config").value_or("");
            const std::size_t hostsBefore = store.hosts().size();
            store.importTailscalePeer(peer);
            ASSERT_TRUE(toasts.last());
            EXPECT_EQ(store.selectedTab(), WorkspaceTab::config);
            if (!c.alias) {
                EXPECT_TRUE(toasts.last()->isError);
                EXPECT_EQ(toasts.last()->text.rfind("导入失败: ", 0), 0u) << *toasts.last();
                EXPECT_NE(toasts.last()->text.find(c.refusal), std::string::npos) << *toasts.last();
                EXPECT_EQ(store.hosts().size(), hostsBefore);
                EXPECT_EQ(home.read(".ssh/config").value_or(""), before);
                continue;
            }
            EXPECT_FALSE(toasts.last()->isError) << *toasts.last();
            ASSERT_EQ(store.hosts().size(), hostsBefore + 1);
            const SSHHostConfig host = *store.selectedHost();
            EXPECT_EQ(host.aliases, std::vector<std::string>{c.alias});
            EXPECT_EQ(host.hostName, c.address);
            // And ssh connects there by that name.
            EXPECT_EQ(test::sshEffectiveConfig(home.sshConfigPath(), c.alias).first("hostname"), c.address);
        }
        // The outside domain still goes where it went.
        EXPECT_EQ(test::sshEffectiveConfig(home.sshConfigPath(), "github.com").first("hostname"), "github.com");
        EXPECT_EQ(test::sshEffectiveConfig(home.sshConfigPath(), "GitHub").first("hostname"), "10.0.0.1");
        spinUntil([&] { return !store.isProbingNow(); }, 30000);
    });
}

// An edit ssh won't take as typed is told, for every name of the block, and
// judged by ssh -G: a new host's Port 22 above a Host * that sets another
// port gets its line; a pattern above that takes one of the block's names;
// an earlier Match exec that may give the field first; a rename whose place
// hangs on a Match exec keeps the block as it stands and names that line.
// In a network namespace of its own: the probe cycle after each save, and
// ssh's Match exec, reach nothing.
TEST(AppStoreNotices, WhatSshWillNotTakeIsToldAndJudgedBySsh)
{
    NetNamespace::run([](NetNamespace&) {
        struct Case {
            const char* name;
            std::string text;
            std::function<SSHHostConfig(const AppStore&)> edit; // the host to save
            std::string written;                                // a part of the file after the save
            std::vector<std::pair<std::string, std::string>> ssh; // (alias, "key value") ssh -G prints after
            std::string toast;
        };
        auto sheetHost = [](const char* alias, bool sharing) {
            // As the new-host sheet makes one, port 22 as it starts.
            SSHHostConfig host = AppStore::standardManagedHost();
            host.aliases = {alias};
            host.hostName = "10.1.2.3";
            host.user = "deploy";
            host.controlMaster = sharing;
            return host;
        };
        auto edited = [](const char* alias, std::function<void(SSHHostConfig&)> change) {
            return [alias, change](const AppStore& store) {
                SSHHostConfig host;
                for (const SSHHostConfig& held : store.hosts())
                    if (held.primaryAlias() == alias)
                        host = held;
                change(host);
                return host;
            };
        };
        const std::string saved = "已保存配置到 ~/.ssh/config";
        const Case cases[] = {
            {"a new host with port 22 above a Host * with Port 8022", "Host *\n    Port 8022\n",
             [&](const AppStore&) { return sheetHost("newhost", true); },
             "Host newhost\n    HostName 10.1.2.3\n    User deploy\n    Port 22\n", {{"newhost", "port 22"}}, saved},
            {"a new host with port 22 above a Match exec with Port 8022", "Match exec \"true\"\n    Port 8022\n",
             [&](const AppStore&) { return sheetHost("newhost", true); }, "    User deploy\n    Port 22\n",
             {{"newhost", "port 22"}}, saved},
            {"a new host without sharing above a Host * that shares", "Host *\n    ControlMaster auto\n",
             [&](const AppStore&) { return sheetHost("newhost", false); }, "    ConnectTimeout 6\n    ControlMaster no\n",
             {{"newhost", "controlmaster false"}}, saved},
            {"a new host with port 22 below an Include that gives a port first",
             // The Include names the file whole: ssh takes "~" from the account.
             "Include @extra\n\nHost other\n    Port 2\n",
             [&](const AppStore&) { return sheetHost("newhost", true); }, "    User deploy\n    Port 22\n",
             {{"newhost", "port 8022"}}, "已保存，但 ssh 仍使用 Port 8022：生效值来自 extra.conf 中 Host * 第 2 行"},
            {"a new host nothing later gives a port", "Host other\n    Port 8022\n",
             [&](const AppStore&) { return sheetHost("newhost", true); },
             "Host newhost\n    HostName 10.1.2.3\n    User deploy\n    IdentityFile", {{"newhost", "port 22"}}, saved},
            {"a pattern above takes the block's second name", "Host *.lan b\n    User early\n\nHost a b\n    User au\n",
             edited("a",
                    [](SSHHostConfig& h) {
                        h.user = "newuser";
                        h.fieldsSetByUser |= SSHHostField::user;
                    }),
             "Host a b\n    User newuser\n", {{"a", "user newuser"}, {"b", "user early"}},
             "已保存，但 ssh 连接 b 时仍使用 User early：生效值来自 Host *.lan b 第 2 行"},
            {"an earlier Match exec gives the field", "Match exec \"true\"\n    User admin\n\nHost prod\n    User old\n",
             edited("prod",
                    [](SSHHostConfig& h) {
                        h.user = "edited";
                        h.fieldsSetByUser |= SSHHostField::user;
                    }),
             "Host prod\n    User edited\n", {{"prod", "user admin"}},
             "已保存，但 ssh 可能仍使用 User admin：取决于 Match exec \"true\" 第 2 行 的运行时条件，ssh 连接时才能确定"},
            {"a rename whose place hangs on a Match exec", "Match exec \"false\"\n    HostName x\n\nHost a c\n    User u\n",
             edited("a", [](SSHHostConfig& h) { h.aliases = {"b", "c"}; }), "Host b c\n    User u\n",
             {{"b", "hostname b"}, {"c", "hostname c"}},
             "已保存，但 ssh 现在把 b 连接到 b，而改名前 a 连接的是 a（去向还取决于 Match exec \"false\" 第 2 行 "
             "的运行时条件，ssh 连接时才能确定，故未写入 HostName）"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            TempHome home;
            FakeTailscale tailscale;
            tailscale.on("status", {runningStatusJson});
            tailscale.on("netcheck", {healthyNetcheckJson});
            StoreRig rig(home);
            rig.environment.tailscaleCandidates = {tailscale.path()};
            rig.environment.vscodeCLICandidates = {};
            rig.environment.toolSearchPath = home.file("no-tools-here");
            std::string text = c.text;
            if (const std::size_t at = text.find("@extra"); at != std::string::npos)
                text.replace(at, 6, home.file(".ssh/extra.conf"));
            ASSERT_TRUE(home.write(".ssh/extra.conf", "Host *\n    Port 8022\n"));
            ASSERT_TRUE(home.write(".ssh/config", text));
            AppStore store(false, rig.environment);
            ToastRecorder toasts(store);
            store.saveHost(c.edit(store));
            const std::string written = home.read(".ssh/config").value_or("");
            EXPECT_TRUE(text::contains(written, c.written)) << written;
            for (const auto& [alias, line] : c.ssh) {
                const SshEffectiveConfig judged = sshEffectiveConfig(home.sshConfigPath(), alias);
                const std::string key = line.substr(0, line.find(' '));
                EXPECT_EQ(key + " " + judged.first(key), line) << alias << ": " << judged.failure;
            }
            ASSERT_TRUE(toasts.last());
            EXPECT_EQ(toasts.last()->text, c.toast);
            EXPECT_EQ(toasts.last()->isError, c.toast != saved);
            spinUntil([&] { return !store.isProbingNow(); }, 30000);
        }
    });
}

// --- Tunnels -----------------------------------------------------------------------------------------

TEST_F(AppStoreHosts, ToggleStartsAndStopsTheHostsTunnel)
{
    ASSERT_TRUE(home.write(".ssh/config", hostBlock("box")));
    open();
    const Uuid box = hostNamed(*store, "box").id;
    TunnelDaemonManager& tunnels = AppStoreTestAccess::tunnelManager(*store);

    store->toggleTunnel(box);
    EXPECT_TRUE(tunnels.state(box).isDesiredActive);
    EXPECT_EQ(toasts->last(), (Toast{"已启动 box 保活守护隧道", false}));
    store->toggleTunnel(box);
    EXPECT_FALSE(tunnels.state(box).isDesiredActive);
    EXPECT_EQ(toasts->last(), (Toast{"已停止 box 后台隧道", false}));

    const auto shown = toasts->toasts.size();
    store->toggleTunnel(Uuid::generate());
    EXPECT_EQ(toasts->toasts.size(), shown);
}

// --- The key pair ---------------------------------------------------------------------------------------

TEST_F(AppStoreHosts, KeyCreationRunsOffTheMainThreadAndPublishesTheKey)
{
    open();
    store->ensureMacSSHKey();
    store->ensureMacSSHKey(); // ignored while the first runs
    // The call came back before ssh-keygen was done with it.
    EXPECT_FALSE(store->macPublicKey());
    ASSERT_TRUE(spinUntil([&] { return store->macPublicKey().has_value(); }, 20000));
    spinFor(200);

    EXPECT_EQ(store->macPublicKeyPath(), std::optional<std::string>(home.sshDir() + "/id_ed25519.pub"));
    EXPECT_EQ(store->macPublicKey()->rfind("ssh-ed25519 ", 0), 0u);
    EXPECT_TRUE(pathExists(home.sshDir() + "/id_ed25519"));
    EXPECT_EQ(fileMode(home.sshDir() + "/id_ed25519"), 0600);
    EXPECT_EQ(toasts->toasts, (std::vector<Toast>{{"已准备好 Ed25519 公钥", false}}));
    ASSERT_EQ(store->events().size(), 1u);
    EXPECT_EQ(store->events()[0].hostAlias, std::string(localMachineAlias));
    EXPECT_EQ(store->events()[0].severity, EventSeverity::success);
    EXPECT_EQ(store->events()[0].title, "SSH 公钥已就绪");
    EXPECT_EQ(store->events()[0].detail, home.sshDir() + "/id_ed25519.pub");
}

TEST_F(AppStoreHosts, AnExistingKeyIsPublishedAndAPrivateKeyIsNeverOverwritten)
{
    ASSERT_TRUE(home.write(".ssh/id_ecdsa.pub", "ecdsa-sha2-nistp256 AAAAE2 me@box\n", 0644));
    open();
    store->ensureMacSSHKey();
    ASSERT_TRUE(spinUntil([&] { return toasts->toasts.size() == 1; }));
    EXPECT_EQ(store->macPublicKey(), std::optional<std::string>("ecdsa-sha2-nistp256 AAAAE2 me@box"));
    EXPECT_FALSE(pathExists(home.sshDir() + "/id_ed25519"));
    EXPECT_TRUE(eventTitled(*store, "SSH 公钥已就绪"));

    // A private key without its public half stays as it is.
    TempHome other;
    StoreRig otherRig(other);
    ASSERT_TRUE(other.write(".ssh/id_ed25519", "PRIVATE KEY BYTES"));
    AppStore second(false, otherRig.environment);
    ToastRecorder secondToasts(second);
    second.ensureMacSSHKey();
    ASSERT_TRUE(spinUntil([&] { return secondToasts.toasts.size() == 1; }));
    EXPECT_TRUE(secondToasts.toasts[0].isError);
    EXPECT_EQ(secondToasts.toasts[0].text.rfind("生成密钥失败: ", 0), 0u) << secondToasts.toasts[0].text;
    EXPECT_EQ(other.read(".ssh/id_ed25519"), std::optional<std::string>("PRIVATE KEY BYTES"));
    EXPECT_FALSE(second.macPublicKey());
    EXPECT_TRUE(second.events().empty());
}

} // namespace
} // namespace tw::test
