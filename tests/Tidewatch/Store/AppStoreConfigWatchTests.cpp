// Watching ~/.ssh for outside edits of the configuration, on a real folder.

#include "StoreTestSupport.h"

#include "support/LoopbackServer.h"

#include "Ui/Sidebar/HostSidebarModel.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigLoading.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tw::test {
namespace {

constexpr const char* reloadTitle = "已自动重载 ~/.ssh/config";

class AppStoreConfigWatch : public ::testing::Test {
protected:
    TempHome home;
    StoreRig rig{home};

    AppStoreConfigWatch()
    {
        // Long pauses between cycles: only the watcher is under test here.
        rig.environment.timings.minimumProbePause = 600;
        writeConfig("Host alpha\n    HostName 127.0.0.1\n\nHost beta\n    HostName 127.0.0.2\n");
    }

    void writeConfig(const std::string& text) const { ASSERT_TRUE(home.write(".ssh/config", text)); }

    // What editors do: write a new file beside it, then rename it over the old one.
    void replaceFile(const std::string& relative, const std::string& text) const
    {
        const std::string temporary = home.file(relative + ".editing");
        ASSERT_TRUE(writeFile(temporary, text, 0600));
        ASSERT_EQ(std::rename(temporary.c_str(), home.file(relative).c_str()), 0);
    }
    void replaceConfig(const std::string& text) const { replaceFile(".ssh/config", text); }
    // What a shell's ">" does: the same inode, truncated and written.
    void writeInPlace(const std::string& relative, const std::string& text) const
    {
        const int fd = ::open(home.file(relative).c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << relative;
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    std::unique_ptr<AppStore> makeStore(bool monitoring = true) const
    {
        return std::make_unique<AppStore>(monitoring, rig.environment);
    }

    static std::size_t reloadEvents(const AppStore& store)
    {
        std::size_t count = 0;
        for (const ConnectionEvent& event : store.events())
            count += event.title == reloadTitle ? 1 : 0;
        return count;
    }

    // Long enough for any folder event to pass the 100 ms debounce and its check.
    static void settle() { spinFor(400); }
};

TEST_F(AppStoreConfigWatch, AnOutsideReplaceReloadsOnceAndKeepsIdentities)
{
    auto store = makeStore();
    ASSERT_TRUE(AppStoreTestAccess::hasConfigWatcher(*store));
    const SSHHostConfig alpha = store->hosts().at(0);
    const SSHHostConfig beta = store->hosts().at(1);
    store->setSelectedHostID(beta.id);

    replaceConfig("Host alpha\n    HostName 127.9.9.9\n\nHost beta\n    HostName 127.0.0.2\n\nHost gamma\n    HostName g\n");
    ASSERT_TRUE(spinUntil([&] { return reloadEvents(*store) > 0; }, 5000));
    settle();
    EXPECT_EQ(reloadEvents(*store), 1u);
    const ConnectionEvent& event = store->events().front();
    EXPECT_EQ(event.hostAlias, "ssh-config");
    EXPECT_EQ(event.severity, EventSeverity::info);
    EXPECT_EQ(event.detail, "检测到外部修改，已同步最新主机配置");

    const auto hosts = store->hosts();
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].id, alpha.id);
    EXPECT_EQ(hosts[0].hostName, "127.9.9.9");
    EXPECT_EQ(hosts[1].id, beta.id);
    EXPECT_NE(hosts[2].id, alpha.id);
    EXPECT_EQ(store->selectedHostID(), beta.id);
    store->shutdown();
}

TEST_F(AppStoreConfigWatch, ABurstOfChangesGivesOneCheck)
{
    // The writes are 30 ms apart; a busy machine may take far longer than
    // that to run the loop between them, so the wait is given room to hold
    // the whole burst.
    rig.environment.timings.configChangeDebounce = 1.5;
    auto store = makeStore();
    for (int i = 0; i < 3; ++i) {
        replaceConfig("Host alpha\n    HostName 127.0.0." + std::to_string(10 + i) + "\n");
        spinFor(30);
    }
    ASSERT_TRUE(spinUntil([&] { return reloadEvents(*store) > 0; }, 30000));
    // Past another whole wait: a second check would have come by now.
    spinFor(2000);
    EXPECT_EQ(reloadEvents(*store), 1u);
    EXPECT_EQ(store->hosts().at(0).hostName, "127.0.0.12");
    store->shutdown();
}

TEST_F(AppStoreConfigWatch, TheStoresOwnSaveIsNoOutsideEditButAnEditRightAfterIt)
{
    auto store = makeStore();
    int documentWrites = 0;
    QObject::connect(store.get(), &AppStore::hostsChanged, [&] { ++documentWrites; });

    SSHConfigDocument document = store->sshDocument();
    document.entries.at(0).hostConfig()->hostName = "127.1.1.1";
    SSHConfigEngine::saveDocument(document, home.sshConfigPath());
    AppStoreTestAccess::noteInternalConfigSave(*store);
    settle();
    EXPECT_EQ(reloadEvents(*store), 0u);
    EXPECT_EQ(documentWrites, 0);

    // What the file holds decides, not when it was written: a change at once
    // after the store's own save is an outside edit all the same.
    replaceConfig("Host alpha\n    HostName 127.2.2.2\n");
    ASSERT_TRUE(spinUntil([&] { return reloadEvents(*store) > 0; }, 10000));
    EXPECT_EQ(store->hosts().at(0).hostName, "127.2.2.2");
    // A later check finds nothing new.
    AppStoreTestAccess::checkExternalConfigChange(*store);
    EXPECT_EQ(reloadEvents(*store), 1u);
    store->shutdown();
}

TEST_F(AppStoreConfigWatch, RemovingTheFileEmptiesHostsAndSelection)
{
    auto store = makeStore();
    ASSERT_TRUE(store->selectedHostID());
    ASSERT_EQ(::unlink(home.sshConfigPath().c_str()), 0);
    ASSERT_TRUE(spinUntil([&] { return reloadEvents(*store) > 0; }, 5000));
    EXPECT_TRUE(store->hosts().empty());
    EXPECT_FALSE(store->selectedHostID());
    EXPECT_EQ(store->sshDocument().preambleLines,
              (std::vector<std::string>{std::string(SSHConfigEngine::managedHeaderLine)}));

    // A file that comes back is a change again.
    writeConfig("Host back\n    HostName 127.0.0.7\n");
    ASSERT_TRUE(spinUntil([&] { return reloadEvents(*store) == 2; }, 5000));
    EXPECT_EQ(store->selectedHost()->primaryAlias(), "back");
    EXPECT_EQ(store->selectedHostID(), store->hosts().at(0).id);
    store->shutdown();
}

TEST_F(AppStoreConfigWatch, OtherFilesOfTheFolderChangeNothing)
{
    auto store = makeStore();
    int documentWrites = 0;
    QObject::connect(store.get(), &AppStore::hostsChanged, [&] { ++documentWrites; });
    ASSERT_TRUE(home.write(".ssh/tidewatch_forwards.json", "{}"));
    const std::string side = home.file(".ssh/known_hosts.new");
    ASSERT_TRUE(writeFile(side, "x", 0600));
    ASSERT_EQ(std::rename(side.c_str(), home.file(".ssh/known_hosts").c_str()), 0);
    settle();
    EXPECT_EQ(documentWrites, 0);
    EXPECT_EQ(reloadEvents(*store), 0u);
    store->shutdown();
}

TEST_F(AppStoreConfigWatch, ChangesWithinOneSecondAreSeen)
{
    // Two versions of the file whose times differ only below the second.
    const auto setTime = [&](long nanoseconds) {
        const timespec times[2] = {{1'700'000'000, nanoseconds}, {1'700'000'000, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, home.sshConfigPath().c_str(), times, 0), 0);
    };
    setTime(100);
    auto store = makeStore(false);
    // Taken when the file is read, so the first check finds what was read.
    EXPECT_TRUE(AppStoreTestAccess::lastSeenConfigModDate(*store));
    rig.clock->advance(10);
    AppStoreTestAccess::checkExternalConfigChange(*store);
    EXPECT_EQ(reloadEvents(*store), 0u);

    writeConfig("Host alpha\n    HostName 127.4.4.4\n");
    setTime(200);
    AppStoreTestAccess::checkExternalConfigChange(*store);
    EXPECT_EQ(reloadEvents(*store), 1u);
    EXPECT_EQ(store->hosts().at(0).hostName, "127.4.4.4");
    // The same file again is no change.
    AppStoreTestAccess::checkExternalConfigChange(*store);
    EXPECT_EQ(reloadEvents(*store), 1u);
}

TEST_F(AppStoreConfigWatch, ReloadKeepsOrMovesTheSelection)
{
    struct Case {
        const char* name;
        std::string newText;
        const char* selectedBefore;
        std::optional<std::string> selectedAfter;
    };
    const Case cases[] = {
        {"another host changed", "Host alpha\n    HostName 127.1.1.1\n\nHost beta\n    HostName 127.0.0.2\n", "beta", "beta"},
        {"selected host renamed", "Host alpha\n    HostName 127.0.0.1\n\nHost beta2\n    HostName 127.0.0.2\n", "beta",
         "alpha"},
        {"moved to the front", "Host beta\n    HostName 127.0.0.2\n\nHost alpha\n    HostName 127.0.0.1\n", "alpha",
         "alpha"},
        {"all hosts gone", "Match all\n    User x\n", "alpha", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig("Host alpha\n    HostName 127.0.0.1\n\nHost beta\n    HostName 127.0.0.2\n");
        auto store = makeStore(false);
        for (const SSHHostConfig& host : store->hosts()) {
            if (host.primaryAlias() == c.selectedBefore)
                store->setSelectedHostID(host.id);
        }
        const auto before = store->hosts();
        writeConfig(c.newText);
        store->reloadConfigFromDisk();
        // The activation reload is silent.
        EXPECT_TRUE(store->events().empty());
        if (c.selectedAfter) {
            ASSERT_TRUE(store->selectedHost());
            EXPECT_EQ(store->selectedHost()->primaryAlias(), *c.selectedAfter);
            EXPECT_EQ(store->selectedHostID(), store->selectedHost()->id);
        } else {
            EXPECT_FALSE(store->selectedHostID());
            EXPECT_FALSE(store->selectedHost());
            ASSERT_EQ(store->sshDocument().entries.size(), 1u);
            EXPECT_FALSE(store->sshDocument().entries[0].isHost());
        }
        for (const SSHHostConfig& now : store->hosts()) {
            for (const SSHHostConfig& old : before) {
                if (old.primaryAlias() == now.primaryAlias()) {
                    EXPECT_EQ(old.id, now.id) << now.primaryAlias();
                }
            }
        }
    }
}

TEST_F(AppStoreConfigWatch, AFolderMadeLaterIsWatchedAndSoIsTheFileInIt)
{
    removeTree(home.sshDir());
    auto store = makeStore();
    EXPECT_TRUE(AppStoreTestAccess::hasConfigWatcher(*store));
    ASSERT_TRUE(makeDirectories(home.sshDir()));
    writeConfig("Host late\n    HostName 127.0.0.9\n");
    ASSERT_TRUE(spinUntil([&] { return !store->hosts().empty(); }, 10000));
    EXPECT_EQ(store->hosts().at(0).primaryAlias(), "late");

    // From then on the file itself is watched: an edit in place shows too.
    const int fd = ::open(home.sshConfigPath().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    const std::string text = "Host late\n    HostName 127.0.0.10\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    EXPECT_TRUE(spinUntil([&] { return store->hosts().at(0).hostName == "127.0.0.10"; }, 10000));
    store->shutdown();
}

// --- Files the configuration includes --------------------------------------

// Where alpha's address shows: what the store says ssh uses, and the sidebar's row.
struct SeenAddresses {
    std::string store;
    std::string sidebar;
};

SeenAddresses seenAddresses(const AppStore& store, const HostSidebarModel& sidebar)
{
    const SSHHostConfig* row = sidebar.host(1);
    return {store.sshHost(store.hosts().at(0)).hostName, row ? row->hostName : "no row"};
}

TEST_F(AppStoreConfigWatch, AnEditOfAnyFileSshReadsReachesStoreAndSidebar)
{
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::pair<std::string, std::string>> files; // home-relative path, text
        std::vector<std::string> folders;                       // made before the store starts
        std::string before;                                     // alpha's address at start
        std::function<void()> edit;
        std::string after;
        bool refusedAfter = false; // ssh no longer reads the configuration at all
    };
    // Every host stays on loopback, whatever the files say, as the loop probes it.
    const std::string alpha = "\nHost alpha\n    HostName 127.0.0.1\n    Port 1\n";
    const std::string alphaAt5 = "Host alpha\n    HostName 127.0.0.5\n";
    const std::string alphaAt6 = "Host alpha\n    HostName 127.0.0.6\n";
    const Case cases[] = {
        {"an included file replaced", "Include extra.conf\n" + alpha, {{".ssh/extra.conf", alphaAt5}},
         {}, "127.0.0.5", [&] { replaceFile(".ssh/extra.conf", alphaAt6); }, "127.0.0.6"},
        {"an included file rewritten in place", "Include extra.conf\n" + alpha,
         {{".ssh/extra.conf", alphaAt5}}, {}, "127.0.0.5", [&] { writeInPlace(".ssh/extra.conf", alphaAt6); },
         "127.0.0.6"},
        {"a file included by an included file", "Include first.conf\n" + alpha,
         {{".ssh/first.conf", "Include nested/second.conf\n"}, {".ssh/nested/second.conf", alphaAt5}}, {},
         "127.0.0.5", [&] { writeInPlace(".ssh/nested/second.conf", alphaAt6); }, "127.0.0.6"},
        {"an included file deleted", "Include extra.conf\n" + alpha, {{".ssh/extra.conf", alphaAt5}},
         {}, "127.0.0.5", [&] { ASSERT_EQ(::unlink(home.file(".ssh/extra.conf").c_str()), 0); }, "127.0.0.1"},
        {"the first file in an empty folder", "Include ~/.ssh/conf.d/*.conf\n" + alpha, {},
         {".ssh/conf.d"}, "127.0.0.1", [&] { ASSERT_TRUE(home.write(".ssh/conf.d/lab.conf", alphaAt6)); }, "127.0.0.6"},
        {"the first file in a folder made later", "Include conf.d/*.conf\n" + alpha, {}, {},
         "127.0.0.1", [&] { ASSERT_TRUE(home.write(".ssh/conf.d/lab.conf", alphaAt6)); }, "127.0.0.6"},
        {"a file in a folder a wildcard level matches", "Include hosts/*/config\n" + alpha, {},
         {".ssh/hosts"}, "127.0.0.1", [&] { ASSERT_TRUE(home.write(".ssh/hosts/lab/config", alphaAt6)); }, "127.0.0.6"},
        {"an Include inside the host's own block", "Host alpha\n    Include alpha.conf\n    HostName 127.0.0.1\n    Port 1\n",
         {{".ssh/alpha.conf", "HostName 127.0.0.5\n"}}, {}, "127.0.0.5",
         [&] { replaceFile(".ssh/alpha.conf", "HostName 127.0.0.6\n"); }, "127.0.0.6"},
        // ssh stops at a file it can't open; what the rest says is all the views have left to show.
        {"an included file that can no longer be opened", "Include extra.conf\n" + alpha,
         {{".ssh/extra.conf", alphaAt5}}, {}, "127.0.0.5",
         [&] {
             ASSERT_EQ(::unlink(home.file(".ssh/extra.conf").c_str()), 0);
             ASSERT_EQ(::symlink("extra.conf", home.file(".ssh/extra.conf").c_str()), 0);
         },
         "127.0.0.1", true},
    };
    // Read at once, and as the running program reads: off the main thread,
    // the watches set from what that reading found.
    for (const bool inBackground : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (inBackground ? ", read in the background" : ""));
        rig.environment.readsConfigInBackground = inBackground;
        removeTree(home.sshDir());
        ASSERT_TRUE(makeDirectories(home.sshDir()));
        for (const std::string& folder : c.folders)
            ASSERT_TRUE(makeDirectories(home.file(folder)));
        for (const auto& [path, text] : c.files)
            ASSERT_TRUE(home.write(path, text));
        writeConfig(c.config);
        auto store = makeStore();
        HostSidebarModel sidebar(*store);
        ASSERT_TRUE(spinUntil([&] { return !store->hosts().empty() && !AppStoreTestAccess::isReadingConfig(*store); }));
        EXPECT_EQ(seenAddresses(*store, sidebar).store, c.before);
        int changes = 0;
        QObject::connect(store.get(), &AppStore::hostsChanged, [&] { ++changes; });

        c.edit();
        // The document is the same: only what ssh makes of it changed.
        if (!spinUntil([&] { return changes > 0; }, 10000)) {
            ADD_FAILURE() << "the edit was not taken in";
            store->shutdown();
            continue;
        }
        const SeenAddresses seen = seenAddresses(*store, sidebar);
        EXPECT_EQ(seen.store, c.after);
        EXPECT_EQ(seen.sidebar, c.after);
        EXPECT_EQ(store->sshResolution(store->hosts().at(0)).refusal.empty(), !c.refusedAfter)
            << store->sshResolution(store->hosts().at(0)).refusal;
        EXPECT_EQ(reloadEvents(*store), 1u);
        store->shutdown();
    }
}

TEST_F(AppStoreConfigWatch, AnEditOfAnyOfManyIncludedFilesIsSeenRightAfterTheReading)
{
    // More files than the watches set in one turn of the event loop, the
    // edited one last of all: it is watched late, or a check finds the edit.
    rig.environment.readsConfigInBackground = true;
    writeConfig("Include ~/.ssh/d/*\n\nHost alpha\n    HostName 127.0.0.1\n");
    for (int i = 0; i < 999; ++i)
        ASSERT_TRUE(home.write(".ssh/d/f" + std::to_string(1000 + i), "Host inc-" + std::to_string(i) + "\n"));
    ASSERT_TRUE(home.write(".ssh/d/f1999", "Host alpha\n    HostName 127.0.0.5\n"));
    auto store = makeStore();
    ASSERT_TRUE(spinUntil([&] { return !store->hosts().empty() && !AppStoreTestAccess::isReadingConfig(*store); }));
    ASSERT_EQ(store->sshHost(store->hosts().at(0)).hostName, "127.0.0.5");
    int changes = 0;
    QObject::connect(store.get(), &AppStore::hostsChanged, [&] { ++changes; });

    writeInPlace(".ssh/d/f1999", "Host alpha\n    HostName 127.0.0.6\n");
    ASSERT_TRUE(spinUntil([&] { return changes > 0; }));
    EXPECT_EQ(store->sshHost(store->hosts().at(0)).hostName, "127.0.0.6");
    store->shutdown();
}

TEST_F(AppStoreConfigWatch, AnIncludeTheStoresOwnSaveAddsIsWatchedToo)
{
    // The last block keeps alpha on loopback until its own Include gives it an address.
    writeConfig("Host alpha\n    Port 1\n\nHost *\n    HostName 127.0.0.1\n");
    ASSERT_TRUE(home.write(".ssh/alpha.conf", "HostName 127.0.0.5\n"));
    auto store = makeStore();
    SSHHostConfig alpha = store->hosts().at(0);
    alpha.extraDirectives.push_back({"Include", "alpha.conf"});
    store->saveHost(alpha);
    ASSERT_EQ(store->sshHost(store->hosts().at(0)).hostName, "127.0.0.5");
    int changes = 0;
    QObject::connect(store.get(), &AppStore::hostsChanged, [&] { ++changes; });

    writeInPlace(".ssh/alpha.conf", "HostName 127.0.0.6\n");
    ASSERT_TRUE(spinUntil([&] { return changes > 0; }, 10000));
    EXPECT_EQ(store->sshHost(store->hosts().at(0)).hostName, "127.0.0.6");
    store->shutdown();
}

TEST_F(AppStoreConfigWatch, EveryReloadHandsTheProbeWhatSshUsesNow)
{
    // It greets and hangs up: the login check that follows fails at once.
    TcpTestServer server(TcpTestServer::withBanner("SSH-2.0-x\r\n", TcpTestServer::Mode::bannerThenClose));
    ASSERT_TRUE(server.listening()) << server.error();
    const std::string refused = "Host alpha\n    Port " + std::to_string(freeLoopbackPort()) + "\n";
    // A whole path: the login check's ssh takes "~" and relative paths from the
    // account, not from this test's home.
    writeConfig("Include " + home.file(".ssh/extra.conf") + "\n\nHost alpha\n    HostName 127.0.0.1\n");
    ASSERT_TRUE(home.write(".ssh/extra.conf", refused));
    auto store = makeStore(false);
    const Uuid alpha = store->hosts().at(0).id;
    const auto runCycle = [&] {
        bool finished = false;
        store->refreshAll(true, [&] { finished = true; });
        ASSERT_TRUE(spinUntil([&] { return finished; }, 30000));
    };
    runCycle();
    EXPECT_EQ(store->probesByHostID().at(alpha).health, ProbeHealth::portRefused);
    int changes = 0;
    QObject::connect(store.get(), &AppStore::hostsChanged, [&] { ++changes; });

    // Nothing changed: the reload on activation tells no view anything.
    store->reloadConfigFromDisk();
    EXPECT_EQ(changes, 0);

    ASSERT_TRUE(home.write(".ssh/extra.conf", "Host alpha\n    Port " + std::to_string(server.port()) + "\n"));
    store->reloadConfigFromDisk();
    EXPECT_EQ(changes, 1);
    runCycle();
    EXPECT_GT(server.acceptedCount(), 0);
    EXPECT_NE(store->probesByHostID().at(alpha).health, ProbeHealth::portRefused);
}

TEST_F(AppStoreConfigWatch, AReadingOffTheMainThreadIsTakenInAndAnEditDuringItFollows)
{
    rig.environment.readsConfigInBackground = true;
    auto store = makeStore();
    // The constructor leaves the reading to another thread.
    EXPECT_TRUE(store->hosts().empty());
    EXPECT_TRUE(AppStoreTestAccess::isReadingConfig(*store));
    // Whether the reading saw the old file or this one, the store ends with this one.
    replaceConfig("Host alpha\n    HostName 127.0.0.1\n\nHost gamma\n    HostName 127.0.0.3\n");
    const auto aliases = [&] {
        std::vector<std::string> names;
        for (const SSHHostConfig& host : store->hosts())
            names.push_back(host.primaryAlias());
        return names;
    };
    ASSERT_TRUE(spinUntil([&] {
        return !AppStoreTestAccess::isReadingConfig(*store) && aliases() == std::vector<std::string>{"alpha", "gamma"};
    }));
    // The first host is selected, as at a start that reads at once.
    ASSERT_TRUE(store->selectedHostID().has_value());
    EXPECT_EQ(*store->selectedHostID(), store->hosts().at(0).id);
    const Uuid alphaID = store->hosts().at(0).id;

    // A save while an outside edit is being read: the save goes onto the
    // edit, and the reading begun before it does not undo the save.
    replaceConfig("Host alpha\n    HostName 127.0.0.1\n\nHost gamma\n    HostName 127.0.0.3\n\nHost delta\n    HostName 127.0.0.4\n");
    store->reloadConfigFromDisk();
    ASSERT_TRUE(AppStoreTestAccess::isReadingConfig(*store));
    SSHHostConfig alpha = *store->currentHost(alphaID);
    alpha.user = "saved";
    alpha.fieldsSetByUser |= SSHHostField::user;
    store->saveHost(alpha);
    ASSERT_TRUE(spinUntil([&] { return !AppStoreTestAccess::isReadingConfig(*store); }));
    settle();
    EXPECT_EQ(aliases(), (std::vector<std::string>{"alpha", "gamma", "delta"}));
    ASSERT_TRUE(store->currentHost(alphaID).has_value());
    EXPECT_EQ(store->currentHost(alphaID)->user, "saved");
    const std::string onDisk = home.read(".ssh/config").value_or("");
    EXPECT_NE(onDisk.find("Host delta"), std::string::npos) << onDisk;
    EXPECT_NE(onDisk.find("User saved"), std::string::npos) << onDisk;
    store->shutdown();
}

TEST_F(AppStoreConfigWatch, AFileTooLargeToBeAConfigurationKeepsTheHostsAndIsTold)
{
    auto store = makeStore();
    ASSERT_EQ(store->hosts().size(), 2u);
    // Sparse: the size without the disk.
    const std::string big = home.file(".ssh/config.big");
    ASSERT_TRUE(writeFile(big, "Host huge\n"));
    ASSERT_EQ(::truncate(big.c_str(), SSHConfigEngine::configurationSizeLimit + 1), 0);
    ASSERT_EQ(std::rename(big.c_str(), home.file(".ssh/config").c_str()), 0);
    ASSERT_TRUE(spinUntil([&] { return store->configLoadProblem().has_value(); }));
    EXPECT_NE(store->configLoadProblem()->find("64 MB"), std::string::npos) << *store->configLoadProblem();
    EXPECT_EQ(store->hosts().size(), 2u);
    EXPECT_TRUE(store->toastIsError());
    // Nothing is written over it.
    SSHHostConfig alpha = store->hosts().at(0);
    alpha.user = "lost";
    alpha.fieldsSetByUser |= SSHHostField::user;
    store->saveHost(alpha);
    struct stat info {};
    ASSERT_EQ(::stat(home.file(".ssh/config").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, SSHConfigEngine::configurationSizeLimit + 1);
    EXPECT_NE(store->toastMessage().value_or("").find("保存失败"), std::string::npos) << store->toastMessage().value_or("");
    store->shutdown();
}

TEST_F(AppStoreConfigWatch, ShutdownEndsTheWatching)
{
    auto store = makeStore();
    store->shutdown();
    spinFor(50);
    replaceConfig("Host alpha\n    HostName 127.8.8.8\n");
    settle();
    EXPECT_EQ(reloadEvents(*store), 0u);
    EXPECT_EQ(store->hosts().at(0).hostName, "127.0.0.1");
}

} // namespace
} // namespace tw::test
