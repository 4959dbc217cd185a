// The settings record and the wanted-tunnel list in the real defaults file.

#include "StoreTestSupport.h"

#include "support/LoopbackServer.h"

#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/JsonSupport.h"
#include "TidewatchCore/Model/ModelsJson.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace tw::test {
namespace {

QString key(const char* name)
{
    return QString::fromUtf8(name);
}

class AppStorePersistence : public ::testing::Test {
protected:
    TempHome home;
    StoreRig rig{home};

    QSettings defaults() const
    {
        return QSettings(QString::fromStdString(rig.environment.paths.settingsFilePath), QSettings::IniFormat);
    }

    void storeRaw(const char* name, const QVariant& value) const
    {
        QSettings file = defaults();
        file.setValue(key(name), value);
        file.sync();
    }

    std::unique_ptr<AppStore> makeStore(bool monitoring = false) const
    {
        return std::make_unique<AppStore>(monitoring, rig.environment);
    }

    // Two hosts, a then b, on a loopback port nothing listens on.
    void writeTwoHosts() const
    {
        const int port = freeLoopbackPort();
        const std::string block = "    HostName 127.0.0.1\n    Port " + std::to_string(port) + "\n";
        ASSERT_TRUE(home.write(".ssh/config", "Host a\n" + block + "\nHost b\n" + block));
    }

    std::optional<std::vector<std::string>> storedTunnels() const
    {
        const QVariant value = defaults().value(key(AppStore::persistedTunnelsDefaultsKey));
        if (!value.isValid())
            return std::nullopt;
        return decodeJson<std::vector<std::string>>(value.toString().toStdString());
    }
};

TEST_F(AppStorePersistence, FirstLaunchUsesTheDefaultsAndWritesNothing)
{
    auto store = makeStore();
    EXPECT_EQ(store->settings(), AppStore::defaultSettings());
    EXPECT_EQ(store->settings().probeIntervalSeconds, 4.0);
    EXPECT_EQ(store->settings().authVerifyIntervalSeconds, 30.0);
    EXPECT_TRUE(store->settings().showMenuBarItem);
    EXPECT_FALSE(store->settings().showFloatingHUD);
    EXPECT_TRUE(store->settings().notifyOnDrop);
    EXPECT_FALSE(store->settings().hideDockWhenClosed);
    EXPECT_EQ(store->settings().preferredEditor, PreferredEditor::vscode);
    EXPECT_TRUE(defaults().allKeys().isEmpty());
}

TEST_F(AppStorePersistence, StoredRecordsAreReadFieldByField)
{
    struct Case {
        const char* name;
        std::string stored;
        TidewatchSettings expected;
    };
    const std::string valid = R"({"probeIntervalSeconds":7,"authVerifyIntervalSeconds":45,"showMenuBarItem":false,)"
                              R"("showFloatingHUD":true,"notifyOnDrop":false,"hideDockWhenClosed":true,)"
                              R"("preferredEditor":"Cursor")";
    const TidewatchSettings storedValues{7, 45, false, true, false, true, PreferredEditor::cursor};
    const TidewatchSettings fallback = AppStore::defaultSettings();
    // A field that does not read takes its default alone; the rest stay as stored.
    const auto withDefault = [&](auto member) {
        TidewatchSettings settings = storedValues;
        settings.*member = fallback.*member;
        return settings;
    };
    const Case cases[] = {
        {"valid", valid + "}", storedValues},
        {"one key more", valid + R"(,"futureKey":[1,2]})", storedValues},
        {"editor as the case name", R"({"probeIntervalSeconds":7,"authVerifyIntervalSeconds":45,"showMenuBarItem":false,)"
                                    R"("showFloatingHUD":true,"notifyOnDrop":false,"hideDockWhenClosed":true,)"
                                    R"("preferredEditor":"vscode"})",
         withDefault(&TidewatchSettings::preferredEditor)},
        {"a key missing", R"({"probeIntervalSeconds":7,"authVerifyIntervalSeconds":45,"showMenuBarItem":false,)"
                          R"("showFloatingHUD":true,"notifyOnDrop":false,"preferredEditor":"Cursor"})",
         withDefault(&TidewatchSettings::hideDockWhenClosed)},
        {"wrong type", R"({"probeIntervalSeconds":"7","authVerifyIntervalSeconds":45,"showMenuBarItem":false,)"
                       R"("showFloatingHUD":true,"notifyOnDrop":false,"hideDockWhenClosed":true,)"
                       R"("preferredEditor":"Cursor"})",
         withDefault(&TidewatchSettings::probeIntervalSeconds)},
        {"not JSON", "{probeIntervalSeconds: 7", fallback},
        {"not an object", "[7]", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeRaw(AppStore::settingsDefaultsKey, QString::fromStdString(c.stored));
        auto store = makeStore();
        EXPECT_EQ(store->settings(), c.expected);
        // Reading never rewrites what is stored.
        EXPECT_EQ(defaults().value(key(AppStore::settingsDefaultsKey)).toString().toStdString(), c.stored);
    }
}

TEST_F(AppStorePersistence, EveryWriteIsStoredAtOnceEvenAnEqualOne)
{
    storeRaw(AppStore::settingsDefaultsKey, QStringLiteral("garbage"));
    auto store = makeStore();
    int visibilityCalls = 0;
    store->setOnSettingsVisibilityChanged([&] { ++visibilityCalls; });
    int changeSignals = 0;
    QObject::connect(store.get(), &AppStore::settingsChanged, [&] { ++changeSignals; });

    store->setSettings(store->settings());
    EXPECT_EQ(visibilityCalls, 1);
    // Written again, but nothing changed for the views.
    EXPECT_EQ(changeSignals, 0);
    const std::string written = defaults().value(key(AppStore::settingsDefaultsKey)).toString().toStdString();
    EXPECT_EQ(decodeJson<TidewatchSettings>(written), AppStore::defaultSettings());
    EXPECT_NE(written.find(R"("preferredEditor":"VS Code")"), std::string::npos) << written;

    TidewatchSettings changed = store->settings();
    changed.probeIntervalSeconds = 11;
    changed.preferredEditor = PreferredEditor::antigravity;
    store->setSettings(changed);
    EXPECT_EQ(visibilityCalls, 2);
    EXPECT_EQ(changeSignals, 1);

    // A new store, as at the next launch, reads what the last write left.
    store.reset();
    EXPECT_EQ(makeStore()->settings(), changed);
}

TEST_F(AppStorePersistence, OneWantedTunnelSurvivesARestartOfTheStore)
{
    writeTwoHosts();
    {
        auto store = makeStore();
        const SSHHostConfig a = store->hosts().at(0);
        AppStoreTestAccess::tunnelManager(*store).startTunnel(a, rig.environment.paths.sshConfigPath);
        EXPECT_TRUE(store->tunnelsByHostID().at(a.id).isDesiredActive);
        EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"a"}));
        // Quitting ends the process but keeps the wish.
        store->shutdown();
        EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"a"}));
    }
    auto store = makeStore(true);
    const SSHHostConfig a = store->hosts().at(0);
    const SSHHostConfig b = store->hosts().at(1);
    ASSERT_TRUE(store->tunnelsByHostID().count(a.id));
    EXPECT_TRUE(store->tunnelsByHostID().at(a.id).isDesiredActive);
    EXPECT_FALSE(store->tunnelsByHostID().count(b.id));
    EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"a"}));
    store->shutdown();
}

// A stored name without a host is a wanted tunnel whose host is not there
// now (a configuration emptied for a moment, say): it stays in the list.
TEST_F(AppStorePersistence, WantedTunnelsStartInDocumentOrderAndUnknownAliasesStay)
{
    writeTwoHosts();
    storeRaw(AppStore::persistedTunnelsDefaultsKey, QStringLiteral(R"(["b","a","x","a"])"));

    // Built with monitoring off nothing is restored, and the list stays.
    {
        auto quiet = makeStore(false);
        EXPECT_TRUE(quiet->tunnelsByHostID().empty());
        EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"b", "a", "x", "a"}));
    }

    auto monitored = makeStore(true);
    const SSHHostConfig a = monitored->hosts().at(0);
    const SSHHostConfig b = monitored->hosts().at(1);
    ASSERT_EQ(monitored->tunnelsByHostID().size(), 2u);
    EXPECT_TRUE(monitored->tunnelsByHostID().at(a.id).isDesiredActive);
    EXPECT_TRUE(monitored->tunnelsByHostID().at(b.id).isDesiredActive);
    // Rewritten in document order, each name once, x after the hosts there are.
    EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"a", "b", "x"}));
    monitored->shutdown();
}

// An editor reordered a Host line while the program was closed: the wanted
// tunnel follows its host by any of its aliases, and a host whose first alias
// a stored name is keeps it over another host that merely lists it too.
TEST_F(AppStorePersistence, AWantedTunnelFollowsItsHostThroughAReorderedHostLine)
{
    const int port = freeLoopbackPort();
    const std::string block = "    HostName 127.0.0.1\n    Port " + std::to_string(port) + "\n";
    ASSERT_TRUE(home.write(".ssh/config", "Host lab2 lab\n" + block + "\nHost c d\n" + block + "\nHost d\n" + block));
    storeRaw(AppStore::persistedTunnelsDefaultsKey, QStringLiteral(R"(["lab","d"])"));

    auto store = makeStore(true);
    ASSERT_EQ(store->hosts().size(), 3u);
    EXPECT_TRUE(store->tunnelState(store->hosts().at(0).id).isDesiredActive);
    EXPECT_FALSE(store->tunnelState(store->hosts().at(1).id).isDesiredActive);
    EXPECT_TRUE(store->tunnelState(store->hosts().at(2).id).isDesiredActive);
    EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"lab2", "d"}));
    store->shutdown();
}

// A host named in an old encoding is stored as JSON holds it, with U+FFFD for
// its byte: its wanted tunnel still finds it at the next start.
TEST_F(AppStorePersistence, AWantedTunnelOfAHostNamedInAnotherEncodingSurvivesARestart)
{
    const int port = freeLoopbackPort();
    ASSERT_TRUE(home.write(".ssh/config", "Host caf\xe9\n    HostName 127.0.0.1\n    Port " + std::to_string(port) + "\n"));
    {
        auto store = makeStore();
        AppStoreTestAccess::tunnelManager(*store).startTunnel(store->hosts().at(0), rig.environment.paths.sshConfigPath);
        store->shutdown();
    }
    EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"caf\xEF\xBF\xBD"}));
    auto store = makeStore(true);
    ASSERT_EQ(store->hosts().size(), 1u);
    EXPECT_TRUE(store->tunnelState(store->hosts().at(0).id).isDesiredActive);
    EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"caf\xEF\xBF\xBD"}));
    store->shutdown();
}

// A configuration that can't be read at start hides which hosts the list
// names; the wanted tunnels start once it reads, and only that once. A
// folder stands in for the unreadable file: root reads a chmod 000 one.
TEST_F(AppStorePersistence, WantedTunnelsWaitForAConfigurationUnreadableAtStart)
{
    writeTwoHosts();
    storeRaw(AppStore::persistedTunnelsDefaultsKey, QStringLiteral(R"(["b","a"])"));
    const std::string config = rig.environment.paths.sshConfigPath;
    const std::string aside = config + ".aside";
    ASSERT_EQ(std::rename(config.c_str(), aside.c_str()), 0);
    ASSERT_TRUE(makeDirectories(config));

    auto store = makeStore(true);
    ASSERT_TRUE(store->configLoadProblem());
    EXPECT_TRUE(store->tunnelsByHostID().empty());
    store->reloadConfigFromDisk();
    EXPECT_TRUE(store->tunnelsByHostID().empty());
    EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"b", "a"}));

    ASSERT_EQ(::rmdir(config.c_str()), 0);
    ASSERT_EQ(std::rename(aside.c_str(), config.c_str()), 0);
    store->reloadConfigFromDisk();
    ASSERT_FALSE(store->configLoadProblem());
    ASSERT_EQ(store->hosts().size(), 2u);
    const SSHHostConfig a = store->hosts().at(0);
    const SSHHostConfig b = store->hosts().at(1);
    EXPECT_TRUE(store->tunnelState(a.id).isDesiredActive);
    EXPECT_TRUE(store->tunnelState(b.id).isDesiredActive);
    EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"a", "b"}));

    // Stopped by the user, it stays stopped through the next read.
    store->toggleTunnel(a.id);
    store->reloadConfigFromDisk();
    EXPECT_FALSE(store->tunnelState(a.id).isDesiredActive);
    EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"b"}));
    store->shutdown();
}

TEST_F(AppStorePersistence, UnusableWantedListsStartNothingAndStayStored)
{
    writeTwoHosts();
    const QVariant cases[] = {
        QStringLiteral(R"(["x"])"),         // no such host
        QStringLiteral(R"([])"),            // empty
        QStringLiteral(R"({"a":true})"),    // not a list
        QStringLiteral(R"(["a",1])"),       // not all texts
        QStringLiteral("a"),                // not JSON
    };
    for (const QVariant& stored : cases) {
        SCOPED_TRACE(stored.toString().toStdString());
        storeRaw(AppStore::persistedTunnelsDefaultsKey, stored);
        auto store = makeStore(true);
        EXPECT_TRUE(store->tunnelsByHostID().empty());
        EXPECT_EQ(defaults().value(key(AppStore::persistedTunnelsDefaultsKey)), stored);
        store->shutdown();
    }
}

// A settings file grown to megabytes of keys of no concern to the program:
// the interactive store keeps what is its own (the wanted tunnel included),
// sets the original aside whole and says so; the file it goes on with is small.
TEST_F(AppStorePersistence, AnOversizedSettingsFileIsSetAsideKeepingTheProgramsOwnKeys)
{
    writeTwoHosts();
    TidewatchSettings chosen = AppStore::defaultSettings();
    chosen.probeIntervalSeconds = 7;
    chosen.preferredEditor = PreferredEditor::cursor;
    storeRaw(AppStore::settingsDefaultsKey, QString::fromStdString(encodeJson(Json(chosen), JsonStyle::compact)));
    storeRaw(AppStore::persistedTunnelsDefaultsKey, QStringLiteral(R"(["b"])"));
    const std::string path = rig.environment.paths.settingsFilePath;
    {
        std::FILE* file = std::fopen(path.c_str(), "a");
        ASSERT_NE(file, nullptr);
        for (int index = 0; index < 30000; ++index)
            std::fprintf(file, "zz.other.tool.%06d=%s\n", index, std::string(60, 'v').c_str());
        std::fclose(file);
    }
    const std::string original = readFile(path).value_or("");
    ASSERT_GT(original.size(), 2'000'000u);

    // Built without monitoring (a snapshot, the dump), nothing of the user's is touched.
    {
        auto quiet = makeStore(false);
        EXPECT_EQ(quiet->settings(), chosen);
        EXPECT_EQ(readFile(path).value_or(""), original);
    }

    auto store = makeStore(true);
    EXPECT_EQ(store->settings(), chosen);
    const SSHHostConfig b = store->hosts().at(1);
    ASSERT_TRUE(store->tunnelsByHostID().count(b.id));
    EXPECT_TRUE(store->tunnelsByHostID().at(b.id).isDesiredActive);
    EXPECT_EQ(storedTunnels(), (std::vector<std::string>{"b"}));
    EXPECT_LT(readFile(path).value_or("").size(), 4096u);

    const std::vector<std::string> aside = folderEntries(parentDirectory(path));
    const auto setAside = std::find_if(aside.begin(), aside.end(), [](const std::string& name) {
        return name.rfind("Tidewatch.conf.set-aside-", 0) == 0;
    });
    ASSERT_NE(setAside, aside.end()) << ::testing::PrintToString(aside);
    EXPECT_EQ(readFile(parentDirectory(path) + "/" + *setAside).value_or(""), original);
    ASSERT_TRUE(store->toastMessage());
    EXPECT_NE(store->toastMessage()->find(*setAside), std::string::npos) << *store->toastMessage();
    EXPECT_NE(store->toastMessage()->find("30000 项"), std::string::npos) << *store->toastMessage();
    EXPECT_TRUE(std::any_of(store->events().begin(), store->events().end(), [](const ConnectionEvent& event) {
        return event.title == "设置文件过大，已移到一旁";
    }));
    store->shutdown();
}

} // namespace
} // namespace tw::test
