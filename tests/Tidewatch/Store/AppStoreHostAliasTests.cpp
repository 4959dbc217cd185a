// Saves that would give two hosts one alias, or an alias the configuration
// reads back differently, are refused before anything is written.

#include "ActionTestSupport.h"

#include "TidewatchCore/Config/HostAliasCheck.h"

namespace tw {
namespace {

// Tests that AppStore::saveHost refuses an alias another host already has, or an alias with
// whitespace, pattern characters or shell characters, and leaves the file and host list untouched.
// It also checks hostAliasProblem directly. Each store test writes this two-host config, with
// alpha also named a2, into the temporary home. It then saves through the store and checks the
// error toast and the file's bytes. Aliases already in the file stay editable; only newly added
// aliases are checked.
constexpr const char* twoHosts = "Host alpha a2\n"
                                 "    HostName 127.0.0.1\n"
                                 "    Port 1\n"
                                 "\n"
                                 "Host beta\n"
                                 "    HostName 127.0.0.2\n"
                                 "    Port 1\n";

class AppStoreHostAliasTest : public test::ActionTest {
protected:
    // Gives each new host a newly generated id, port 1 and a default address that no host in the
    // file uses.
    SSHHostConfig newHost(std::vector<std::string> aliases, std::string address = "127.0.0.3")
    {
        SSHHostConfig host;
        host.id = Uuid::generate();
        host.aliases = std::move(aliases);
        host.hostName = std::move(address);
        host.port = 1;
        return host;
    }
};

TEST_F(AppStoreHostAliasTest, RefusesAnAliasAnotherHostHas)
{
    home.write(".ssh/config", twoHosts);
    auto store = makeStore();
    test::ToastRecorder toasts(*store);
    // Keeping the file's bytes lets each refusal prove that nothing was written.
    const std::string before = *home.read(".ssh/config");
    // The refused lists clash on a primary alias, a second alias (a2), and an alias later in the
    // list (beta).
    const std::vector<std::vector<std::string>> refused = {{"alpha"}, {"a2"}, {"new", "beta"}};
    for (const auto& aliases : refused) {
        store->saveHost(newHost(aliases));
        ASSERT_TRUE(toasts.last());
        EXPECT_TRUE(toasts.last()->isError);
        EXPECT_NE(toasts.last()->text.find("已被另一台主机使用"), std::string::npos) << toasts.last()->text;
        EXPECT_EQ(store->hosts().size(), 2u);
        EXPECT_EQ(*home.read(".ssh/config"), before);
    }
    // A host without an alias is named by its address.
    SSHHostConfig bare = newHost({}, "beta");
    // With no alias, the address "beta" serves as its name, so it clashes with the beta host and
    // the count stays at two.
    store->saveHost(bare);
    EXPECT_EQ(store->hosts().size(), 2u);

    // Renaming beta to alpha's alias is refused too; keeping its own is not.
    SSHHostConfig beta = hostNamed(*store, "beta");
    beta.aliases = {"a2"};
    // Taking alpha's second alias is refused, so beta keeps its old alias list.
    store->saveHost(beta);
    EXPECT_EQ(hostNamed(*store, "beta").aliases, std::vector<std::string>{"beta"});
    beta.aliases = {"beta", "b3"};
    // Keeping its own alias and adding an unused one is accepted.
    store->saveHost(beta);
    EXPECT_EQ(hostNamed(*store, "beta").aliases, (std::vector<std::string>{"beta", "b3"}));
    settle(*store);
}

TEST_F(AppStoreHostAliasTest, RefusedDuplicateKeepsReloadAndDeleteApart)
{
    home.write(".ssh/config", twoHosts);
    auto store = makeStore();
    // After the refused save and a reload from disk, two hosts remain with distinct ids, and
    // deleting alpha leaves only beta.
    store->saveHost(newHost({"alpha"}));
    store->reloadConfigFromDisk();
    const auto hosts = store->hosts();
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_NE(hosts[0].id, hosts[1].id);
    store->deleteHost(hostNamed(*store, "alpha").id);
    ASSERT_EQ(store->hosts().size(), 1u);
    EXPECT_EQ(store->hosts().front().primaryAlias(), "beta");
}

TEST_F(AppStoreHostAliasTest, AHostTheFileAlreadySharesAnAliasWithCanStillBeEdited)
{
    // The file itself gives beta to two hosts. Saving the third host with unchanged aliases still
    // succeeds.
    home.write(".ssh/config", std::string(twoHosts) + "\nHost beta\n    HostName 127.0.0.9\n    Port 1\n");
    auto store = makeStore();
    ASSERT_EQ(store->hosts().size(), 3u);
    SSHHostConfig second = store->hosts()[2];
    second.user = "ops";
    store->saveHost(second);
    EXPECT_EQ(store->hosts()[2].user, "ops");
    settle(*store);
}

TEST_F(AppStoreHostAliasTest, RefusesAnAliasTheConfigurationWouldReadBackDifferently)
{
    home.write(".ssh/config", twoHosts);
    auto store = makeStore();
    test::ToastRecorder toasts(*store);
    const std::string before = *home.read(".ssh/config");
    // The refused aliases cover ASCII, no-break and ideographic spaces, the * and ! pattern forms,
    // and shell metacharacters. Every toast starts with "保存失败: " and names its reason.
    const std::pair<const char*, const char*> cases[] = {
        {"my box", "含有空白字符"},
        {"my\u00a0box", "含有空白字符"},
        {"my\u3000box", "含有空白字符"},
        {"web*", "通配模式"},
        {"!web", "通配模式"},
        // ssh itself refuses these in a destination; pasted, they would run commands.
        {"x$(touch${IFS}/tmp/pwned)", "ssh 不接受的字符"},
        {"box;id", "ssh 不接受的字符"},
        {"`id`", "ssh 不接受的字符"},
        {"a|b", "ssh 不接受的字符"},
        {"a&b", "ssh 不接受的字符"},
        {"it's", "ssh 不接受的字符"},
        {"a\\b", "ssh 不接受的字符"},
        {"a{b}", "ssh 不接受的字符"},
        {"a>b", "ssh 不接受的字符"},
    };
    for (const auto& [alias, reason] : cases) {
        store->saveHost(newHost({alias}));
        ASSERT_TRUE(toasts.last());
        EXPECT_TRUE(toasts.last()->isError) << alias;
        EXPECT_EQ(toasts.last()->text.rfind("保存失败: ", 0), 0u);
        EXPECT_NE(toasts.last()->text.find(reason), std::string::npos) << toasts.last()->text;
        EXPECT_EQ(*home.read(".ssh/config"), before);
    }
    EXPECT_EQ(store->hosts().size(), 2u);
}

TEST_F(AppStoreHostAliasTest, AnAliasWithShellCharactersTheFileAlreadyHasCanStillBeEdited)
{
    // The existing "box;old" alias does not block other edits, but adding a new alias with ";" is
    // refused and the list stays as it was.
    home.write(".ssh/config", "Host box;old\n    HostName 127.0.0.1\n    Port 1\n");
    auto store = makeStore();
    ASSERT_EQ(store->hosts().size(), 1u);
    SSHHostConfig host = store->hosts()[0];
    host.user = "ops";
    store->saveHost(host);
    EXPECT_EQ(store->hosts()[0].user, "ops");
    // A new alias of the same kind on it is still refused.
    host.aliases.push_back("more;id");
    store->saveHost(host);
    EXPECT_EQ(store->hosts()[0].aliases, std::vector<std::string>{"box;old"});
    settle(*store);
}

TEST(HostAliasCheckTest, APlainNewAliasPasses)
{
    SSHConfigDocument document;
    SSHHostConfig existing;
    existing.id = Uuid::generate();
    existing.aliases = {"alpha"};
    document.entries.push_back(SSHConfigEntry::host(existing));
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {"gpu-box.lan"};
    EXPECT_EQ(hostAliasProblem(document, host), std::nullopt);
    // Aliases are compared by exact text, so "Alpha" does not clash with "alpha".
    host.aliases = {"Alpha"}; // the key is the exact text
    EXPECT_EQ(hostAliasProblem(document, host), std::nullopt);
    // Characters such as _ - @ : . % + = , ~ are accepted.
    for (const char* alias : {"Build_Box-2", "user@box", "box:2222", "100.64.0.7", "fe80::1%eth0", "a+b=c,d~e"}) {
        host.aliases = {alias};
        EXPECT_EQ(hostAliasProblem(document, host), std::nullopt) << alias;
    }
}

} // namespace
} // namespace tw
