// The configuration tab on a store in a temporary home: the preview follows
// every keystroke, a save writes exactly the previewed block and nothing else,
// outside edits survive an open tab (a rename of the edited host too, with its
// tunnel on a loopback sshd), typed edits survive the tab being rebuilt, the
// fields show what ssh will use and where it comes from, a refused save is
// told before it is tried, and delete acts on the host it named.

#include "Store/AppStore.h"
#include "Store/Launchers.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "Ui/DesignSystem/ConcentricContentCard.h"
#include "Ui/Views/HostConfigStudioView.h"
#include "Ui/Windows/MainControlCenterView.h"
#include "Ui/Windows/MainWindowController.h"

#include "StoreTestSupport.h"
#include "UiTestSupport.h"
#include "support/ProcessTable.h"
#include "support/SshdFixture.h"
#include "support/TempHome.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

const std::string preamble = "# kept as written\nInclude ~/.orbstack/ssh/config\n\n";
// Blocks as the engine writes them, so an unchanged host reads back byte for byte.
const std::string blockA = "Host alpha a2\n    HostName 10.0.0.1\n    User deploy\n    ServerAliveInterval 30\n"
                           "    ServerAliveCountMax 3\n    ConnectTimeout 6\n    Compression yes\n\n";
const std::string matchBlock = "Match host *.internal\n    User robot\n\n";
const std::string blockB = "Host beta\n    HostName 10.0.0.2\n    Port 2222\n    ServerAliveInterval 30\n"
                           "    ServerAliveCountMax 3\n    ConnectTimeout 6\n";

// The main window on the configuration tab, shown as the user opens it.
struct StudioWindow {
    AppStore store;
    MainWindowController controller;

    explicit StudioWindow(const AppStoreEnvironment& environment)
        : store(false, environment)
    {
        store.setSelectedTab(WorkspaceTab::config);
        controller.attach(&store);
        controller.setContentFactory([](AppStore& s) -> QWidget* { return new MainControlCenterView(s); });
        controller.showWindow();
    }
};

class HostConfigStudioViewTest : public ::testing::Test {
protected:
    test::TempHome home;
    AppStoreEnvironment environment;
    std::shared_ptr<test::RecordingPlatformActions> platform = std::make_shared<test::RecordingPlatformActions>();
    std::unique_ptr<AppStore> store;
    std::unique_ptr<HostConfigStudioView> view;

    void SetUp() override
    {
        test::uiApplication();
        environment = test::viewTestEnvironment(home, std::make_shared<test::ManualClock>(), platform);
    }
    void TearDown() override
    {
        view.reset();
        if (store)
            store->shutdown();
    }

    void open(const std::string& config, bool monitoring = false)
    {
        ASSERT_TRUE(home.write(".ssh/config", config));
        store = std::make_unique<AppStore>(monitoring, environment);
        view = std::make_unique<HostConfigStudioView>(*store);
        view->resize(1000, 800);
        view->show();
    }

    std::string configText() const { return home.read(".ssh/config").value_or("<missing>"); }

    template <typename T = QLineEdit>
    T* find(const char* name) const
    {
        T* widget = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    void type(const char* field, const QString& text)
    {
        QLineEdit* edit = find(field);
        edit->setFocus();
        edit->selectAll();
        if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x7f && c != u'\t'; })) {
            QTest::keyClicks(edit, text);
        } else {
            // White space a key click cannot carry: what the field sends for typed text.
            edit->setText(text);
            Q_EMIT edit->textEdited(text);
        }
    }

    void empty(const char* field)
    {
        QLineEdit* edit = find(field);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
    }

    void close()
    {
        view.reset();
        store->shutdown();
        store.reset();
    }

    SSHHostConfig hostAt(std::size_t index) const { return store->hosts().at(index); }
    std::string notice() const { return find<QLabel>("diskChangeNotice")->text().toStdString(); }
    bool noticeShown() const { return find<QLabel>("diskChangeNotice")->isVisibleTo(view.get()); }
    std::size_t eventsTitled(const std::string& title) const
    {
        return std::count_if(store->events().begin(), store->events().end(),
                             [&](const ConnectionEvent& event) { return event.title == title; });
    }
    std::string preview() const { return view->previewText().toStdString(); }
    void click(const char* name) { find<QAbstractButton>(name)->click(); }

    // The main window at one of its sizes, laid out.
    static void resizeAndSettle(QMainWindow* window, const QSize& size)
    {
        window->resize(size);
        for (int round = 0; round < 6; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }
    // A note shown whole: as tall as its wrapped text, inside its card.
    static void expectWholeInItsCard(QLabel* note, int windowWidth)
    {
        EXPECT_TRUE(note->isVisible()) << note->objectName().toStdString();
        EXPECT_GE(note->height(), note->heightForWidth(note->width())) << windowWidth;
        const QRect inCard(note->mapTo(note->parentWidget(), QPoint()), note->size());
        EXPECT_TRUE(note->parentWidget()->rect().contains(inCard)) << windowWidth;
    }
};

TEST_F(HostConfigStudioViewTest, PreviewIsTheSerializedDraftAfterEveryKeystroke)
{
    open(preamble + blockA + matchBlock + blockB);
    EXPECT_EQ(preview(), SSHConfigEngine::serializeHost(hostAt(0)));
    QLineEdit* user = find("userField");
    user->setFocus();
    user->selectAll();
    for (const QChar c : QStringLiteral("ops")) {
        QTest::keyClick(user, c.toLatin1());
        ASSERT_TRUE(view->draft());
        EXPECT_EQ(preview(), SSHConfigEngine::serializeHost(view->previewHost()));
    }
    EXPECT_EQ(view->draft()->user, "ops");
    EXPECT_NE(preview().find("User ops"), std::string::npos);

    // Aliases change the preview's Host line at once, the draft only on save.
    type("aliasesField", QStringLiteral("  x\ty\u3000 \u00a0 z "));
    EXPECT_EQ(preview().substr(0, 11), "Host x y z\n");
    EXPECT_EQ(view->draft()->aliases, (std::vector<std::string>{"alpha", "a2"}));
    view->copyConnectCommand();
    ASSERT_FALSE(platform->copiedTexts.empty());
    EXPECT_EQ(platform->copiedTexts.back(), QStringLiteral("ssh x"));

    // The engine's floors show in the preview, the field keeps what was
    // typed; a 0 is the field emptied, whose line goes.
    type("serverAliveIntervalField", QStringLiteral("3"));
    type("serverAliveCountMaxField", QStringLiteral("0"));
    EXPECT_NE(preview().find("ServerAliveInterval 5"), std::string::npos) << preview();
    EXPECT_EQ(preview().find("ServerAliveCountMax"), std::string::npos) << preview();
    EXPECT_EQ(find("serverAliveIntervalField")->text(), QStringLiteral("3"));
    EXPECT_EQ(find("serverAliveCountMaxField")->text(), QStringLiteral("0"));
    // Text that is no number leaves the value alone.
    type("portField", QStringLiteral("x"));
    EXPECT_EQ(view->draft()->port, hostAt(0).port);
}

TEST_F(HostConfigStudioViewTest, APreviewLineTooLongForTheCardShowsItsScrollBar)
{
    open("Host alpha\n    HostName 127.0.0.1\n    IdentityFile ~/.ssh/" + std::string(120, 'k') + "\n\n");
    QCoreApplication::sendPostedEvents();
    auto* scroll = find<QScrollArea>("previewScroll");
    ASSERT_NE(scroll, nullptr);
    ASSERT_GT(scroll->horizontalScrollBar()->maximum(), 0) << "the line is cut, not scrolled";
    EXPECT_TRUE(scroll->horizontalScrollBar()->isVisibleTo(view.get()));
}

TEST_F(HostConfigStudioViewTest, TheCopiedCommandIsQuotedLikeEveryOtherCopy)
{
    // Names a file can hold and a paste must not run: the copy is one ssh
    // argument, with "--" before one that looks like an option.
    const std::pair<std::string, QString> cases[] = {
        {"x$(touch${IFS}/tmp/pwned)`id`;id", QStringLiteral("ssh 'x$(touch${IFS}/tmp/pwned)`id`;id'")},
        {"-oProxyCommand=id", QStringLiteral("ssh -- -oProxyCommand=id")},
        {"plain-box", QStringLiteral("ssh plain-box")},
    };
    for (const auto& [alias, expected] : cases) {
        SCOPED_TRACE(alias);
        open("Host " + alias + "\n    HostName 10.0.0.1\n");
        ASSERT_EQ(hostAt(0).primaryAlias(), alias);
        click("copyCommandButton");
        ASSERT_FALSE(platform->copiedTexts.empty());
        EXPECT_EQ(platform->copiedTexts.back(), expected);
        EXPECT_EQ(platform->copiedTexts.back().toStdString(), Launchers::sshCommand(alias));
        view.reset();
        store.reset();
    }
}

TEST_F(HostConfigStudioViewTest, SaveWritesThePreviewedBlockAndLeavesEveryOtherLine)
{
    open(preamble + blockA + matchBlock + blockB);
    click("saveHostButton");
    EXPECT_EQ(configText(), preamble + blockA + matchBlock + blockB) << "a save without edits changes nothing";
    type("hostNameField", QStringLiteral("100.64.0.9"));
    type("portField", QStringLiteral("2200"));
    type("aliasesField", QStringLiteral("alpha gamma"));
    const std::string expectedBlock = SSHConfigEngine::serializeHost(view->previewHost());
    click("saveHostButton");
    const std::string written = configText();
    EXPECT_EQ(written, preamble + expectedBlock + "\n\n" + matchBlock + blockB) << written;
    EXPECT_EQ(hostAt(0).aliases, (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(hostAt(0).port, 2200);
    // Only spaces keep the aliases as they are.
    type("aliasesField", QStringLiteral("   "));
    click("saveHostButton");
    EXPECT_EQ(hostAt(0).aliases, (std::vector<std::string>{"alpha", "gamma"}));
}

TEST_F(HostConfigStudioViewTest, ANameInAnotherEncodingShowsDecodedAndStaysAsTheFileHasIt)
{
    const std::string block = "Host caf\xe9 cafe2\n    HostName 10.0.0.1\n    User old\n    # r\xe9seau\n";
    open(block);
    const QString replacement(QChar(0xFFFD));
    EXPECT_EQ(find("aliasesField")->text(), QStringLiteral("caf") + replacement + QStringLiteral(" cafe2"));
    EXPECT_NE(view->previewText().indexOf(replacement), -1);
    view->resize(1120, 740);
    test::keepForGallery(test::renderWidget(*view, QColor(24, 27, 35)), "host-config-studio-latin1-name");
    type("userField", QStringLiteral("new"));
    click("saveHostButton");
    std::string expected = block;
    expected.replace(expected.find("User old"), 8, "User new");
    EXPECT_EQ(configText(), expected);
    EXPECT_EQ(hostAt(0).aliases, (std::vector<std::string>{"caf\xe9", "cafe2"}));
}

TEST_F(HostConfigStudioViewTest, AnOutsideEditReachesAnUneditedDraft)
{
    open(blockA + blockB);
    // Another writer changes the user while the tab is open.
    SSHHostConfig changed = hostAt(0);
    changed.user = "elsewhere";
    store->saveHost(changed);
    EXPECT_EQ(view->draft()->user, "elsewhere");
    EXPECT_EQ(find("userField")->text(), QStringLiteral("elsewhere"));
    EXPECT_EQ(preview(), SSHConfigEngine::serializeHost(hostAt(0)));
    click("saveHostButton");
    EXPECT_EQ(hostAt(0).user, "elsewhere");
}

TEST_F(HostConfigStudioViewTest, AnOutsideEditSurvivesASaveOfOtherFields)
{
    open(blockA + blockB);
    type("hostNameField", QStringLiteral("10.9.9.9"));
    // Meanwhile the file gets another user and a forward.
    SSHHostConfig changed = hostAt(0);
    changed.user = "elsewhere";
    changed.portForwards.push_back(PortForwardRule::presets().front());
    store->saveHost(changed);
    // The typed host name stays in the form.
    EXPECT_EQ(find("hostNameField")->text(), QStringLiteral("10.9.9.9"));
    click("saveHostButton");
    const SSHHostConfig saved = hostAt(0);
    EXPECT_EQ(saved.hostName, "10.9.9.9");
    EXPECT_EQ(saved.user, "elsewhere");
    EXPECT_EQ(saved.portForwards.size(), 1u);
    // A file reload while edits are open keeps them too.
    type("userField", QStringLiteral("mine"));
    ASSERT_TRUE(home.write(".ssh/config", configText() + "Host added\n    HostName 10.0.0.3\n\n"));
    store->reloadConfigFromDisk();
    EXPECT_EQ(find("userField")->text(), QStringLiteral("mine"));
    click("saveHostButton");
    EXPECT_EQ(hostAt(0).user, "mine");
    EXPECT_EQ(store->hosts().size(), 3u);
}

// Another program renames or removes the block of the host whose fields hold
// typed edits: the edits stay. A rename (the same block under another Host
// line, found once) keeps the host's id and the save writes under the new
// name; otherwise nothing can be saved until the user selects a host.
TEST_F(HostConfigStudioViewTest, TypedEditsOutliveARenameOnDiskAndStayUnsaveableWhenTheHostIsGone)
{
    const std::string afterHostLine = blockA.substr(blockA.find('\n') + 1);
    const std::string gamma = "Host gamma\n" + afterHostLine;
    std::string movedAddress = gamma;
    movedAddress.replace(movedAddress.find("10.0.0.1"), 8, "10.0.0.7");
    struct Case {
        const char* name;
        std::string outside;
        bool typed;
        bool renamed;
        bool comesBack; // the original text returns while the edits wait
    };
    const Case cases[] = {
        {"renamed", gamma + blockB, true, true, false},
        {"renamed and moved below another host", blockB + "\n" + gamma, true, true, false},
        {"renamed, nothing typed", gamma + blockB, false, false, false},
        {"renamed with another address", movedAddress + blockB, true, false, false},
        {"copied under two new names", gamma + "Host delta\n" + afterHostLine + blockB, true, false, false},
        {"deleted", blockB, true, false, false},
        {"deleted, then written back", blockB, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(blockA + blockB);
        const Uuid alphaID = hostAt(0).id;
        if (c.typed)
            type("userField", QStringLiteral("mine"));
        ASSERT_TRUE(home.write(".ssh/config", c.outside));
        store->reloadConfigFromDisk();

        if (!c.typed) {
            // Nothing to keep: the tab shows the host the store selects now.
            EXPECT_FALSE(store->currentHost(alphaID));
            EXPECT_EQ(view->draft()->id, store->selectedHost()->id);
            EXPECT_FALSE(noticeShown());
            close();
            continue;
        }
        EXPECT_EQ(find("userField")->text(), QStringLiteral("mine"));
        EXPECT_TRUE(noticeShown());
        if (c.renamed) {
            ASSERT_TRUE(store->currentHost(alphaID));
            EXPECT_EQ(store->currentHost(alphaID)->primaryAlias(), "gamma");
            EXPECT_EQ(store->selectedHostID(), alphaID);
            EXPECT_EQ(find("aliasesField")->text(), QStringLiteral("gamma"));
            EXPECT_EQ(notice(), "「alpha a2」已在 ~/.ssh/config 中改名为「gamma」；未保存的修改仍在，保存时写入改名后的主机。");
            EXPECT_EQ(eventsTitled("主机已在 ~/.ssh/config 中改名"), 1u);
            click("saveHostButton");
            EXPECT_FALSE(store->toastIsError()) << store->toastMessage().value_or("");
            const std::string saved = configText();
            EXPECT_NE(saved.find("Host gamma\n    HostName 10.0.0.1\n    User mine\n"), std::string::npos) << saved;
            EXPECT_EQ(saved.find("alpha"), std::string::npos) << saved;
            EXPECT_NE(saved.find("Host beta"), std::string::npos) << saved;
            EXPECT_FALSE(noticeShown());
            close();
            continue;
        }

        EXPECT_FALSE(store->currentHost(alphaID));
        EXPECT_EQ(notice(), "「alpha a2」已不在 ~/.ssh/config 中（被其他程序删除或改名），这里未保存的修改无法保存；"
                            "在左侧选择其他主机即可放弃。");
        EXPECT_EQ(eventsTitled("正在编辑的主机已不在 ~/.ssh/config 中"), 1u);
        // Neither saved as a new host nor over the host the sidebar stands on.
        const std::string outside = configText();
        click("saveHostButton");
        EXPECT_TRUE(store->toastIsError());
        EXPECT_NE(store->toastMessage().value_or("").find("alpha"), std::string::npos);
        click("deleteHostButton");
        EXPECT_EQ(view->findChild<QMessageBox*>(QStringLiteral("studioDeleteConfirmation")), nullptr);
        store->reloadConfigFromDisk();
        EXPECT_EQ(configText(), outside);
        EXPECT_EQ(find("userField")->text(), QStringLiteral("mine"));
        EXPECT_EQ(eventsTitled("正在编辑的主机已不在 ~/.ssh/config 中"), 1u); // said once

        if (c.comesBack) {
            ASSERT_TRUE(home.write(".ssh/config", blockA + blockB));
            store->reloadConfigFromDisk();
            EXPECT_EQ(hostAt(0).id, alphaID);
            EXPECT_EQ(find("userField")->text(), QStringLiteral("mine"));
            EXPECT_FALSE(noticeShown());
            click("saveHostButton");
            EXPECT_EQ(hostAt(0).user, "mine");
            close();
            continue;
        }
        // Selecting a host, even the one the sidebar shows for the gone one, lets the edits go.
        const SSHHostConfig first = hostAt(0);
        store->setSelectedHostID(first.id);
        EXPECT_EQ(view->draft()->id, first.id);
        EXPECT_EQ(find("userField")->text(), QString::fromStdString(first.user));
        EXPECT_FALSE(noticeShown());
        close();
    }
}

// The same with the store's own watcher and a tunnel on a loopback sshd: the
// tunnel goes on under the new name, and the save writes the typed value there.
TEST_F(HostConfigStudioViewTest, ARenameOnDiskKeepsTheTunnelAndTheTypedEdits)
{
    test::SshdFixture sshd;
    ASSERT_TRUE(sshd.isRunning());
    environment.timings.minimumProbePause = 600;
    const std::string lab = sshd.clientConfigBlock("lab");
    // The monitoring store probes every host: this one on a loopback port nobody listens on.
    const std::string spare = "Host spare\n    HostName 127.0.0.1\n    Port 1\n";
    open(lab + "\n" + spare, true);
    const Uuid labID = hostAt(0).id;
    store->toggleTunnel(labID);
    ASSERT_TRUE(test::spinUntil([&] { return store->tunnelState(labID).isRunning; }, 30000)) << sshd.log();
    const pid_t first = *store->tunnelState(labID).pid;

    type("serverAliveIntervalField", QStringLiteral("45"));
    const std::string renamed = "Host lab2\n" + lab.substr(lab.find('\n') + 1) + "\n" + spare;
    const std::string editing = home.sshConfigPath() + ".editing";
    ASSERT_TRUE(test::writeFile(editing, renamed));
    ASSERT_EQ(std::rename(editing.c_str(), home.sshConfigPath().c_str()), 0);
    ASSERT_TRUE(test::spinUntil([&] {
        const auto host = store->currentHost(labID);
        return host && host->primaryAlias() == "lab2";
    }));
    EXPECT_EQ(find("serverAliveIntervalField")->text(), QStringLiteral("45"));
    EXPECT_NE(notice().find("改名为「lab2」"), std::string::npos) << notice();
    // Started again under the name the file gives it now.
    EXPECT_TRUE(test::spinUntil([&] {
        const TunnelRuntimeState state = store->tunnelState(labID);
        return state.isRunning && state.pid && *state.pid != first;
    }, 30000)) << sshd.log();
    EXPECT_TRUE(test::spinUntil([&] {
        const auto info = test::readProcessInfo(first);
        return !info || info->isZombie();
    }));

    click("saveHostButton");
    const std::string saved = configText();
    EXPECT_NE(saved.find("Host lab2\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("ServerAliveInterval 45"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Host lab\n"), std::string::npos) << saved;
    EXPECT_TRUE(test::spinUntil([&] { return store->tunnelState(labID).isRunning; }, 30000)) << sshd.log();
    EXPECT_EQ(store->tunnelsByHostID().size(), 1u);
}

// Both notes in the window at its smallest and its first size: wrapped
// inside the header card, never cut.
TEST_F(HostConfigStudioViewTest, TheNoteOnTheFileFitsTheWindow)
{
    const std::string gamma = "Host gamma\n" + blockA.substr(blockA.find('\n') + 1);
    for (const auto& [name, outside] : {std::pair{"renamed", gamma + blockB}, std::pair{"gone", blockB}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(home.write(".ssh/config", blockA + blockB));
        StudioWindow shown(environment);
        AppStore& windowStore = shown.store;
        QMainWindow* window = shown.controller.window();
        ASSERT_TRUE(window);
        auto* studio = window->findChild<HostConfigStudioView*>();
        ASSERT_TRUE(studio);
        auto* user = studio->findChild<QLineEdit*>(QStringLiteral("userField"));
        user->setText(QStringLiteral("mine"));
        Q_EMIT user->textEdited(user->text());
        ASSERT_TRUE(home.write(".ssh/config", outside));
        windowStore.reloadConfigFromDisk();

        auto* note = studio->findChild<QLabel*>(QStringLiteral("diskChangeNotice"));
        ASSERT_TRUE(note);
        for (const QSize size : {QSize(MainWindowController::minimumWidth, MainWindowController::minimumHeight),
                                 QSize(MainWindowController::initialWidth, MainWindowController::initialHeight)}) {
            resizeAndSettle(window, size);
            expectWholeInItsCard(note, size.width());
            test::keepForGallery(window->grab().toImage(), std::string("studio-note-") + name + "-"
                                                               + std::to_string(size.width()));
        }
        windowStore.shutdown();
    }
}

// The main window builds a tab's view each time its tab is shown; typed
// edits outlive the studio's view across other tabs and a hidden window, and
// end when another host is selected, whichever tab is shown then.
TEST_F(HostConfigStudioViewTest, TypedEditsOutliveTabSwitchesAndAHiddenWindow)
{
    ASSERT_TRUE(home.write(".ssh/config", blockA + blockB));
    StudioWindow shown(environment);
    AppStore& windowStore = shown.store;
    QMainWindow* window = shown.controller.window();
    ASSERT_TRUE(window);
    auto studio = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChild<HostConfigStudioView*>();
    };
    auto field = [&](const char* name) {
        HostConfigStudioView* shown = studio();
        EXPECT_TRUE(shown);
        return shown ? shown->findChild<QLineEdit*>(QString::fromLatin1(name)) : nullptr;
    };
    auto typeInto = [&](const char* name, const QString& text) {
        QLineEdit* edit = field(name);
        ASSERT_TRUE(edit);
        edit->setText(text);
        Q_EMIT edit->textEdited(text);
    };
    auto* rail = window->findChild<QAbstractButton*>(QStringLiteral("tabButton_tunnels"));
    ASSERT_TRUE(rail);
    const Uuid alpha = windowStore.hosts().at(0).id;

    typeInto("serverAliveIntervalField", QStringLiteral("44"));
    typeInto("aliasesField", QStringLiteral("alpha renamed"));
    const QPointer<HostConfigStudioView> first = studio();
    rail->click();                                       // another tab, by the rail
    windowStore.setSelectedTab(WorkspaceTab::config);    // and back, as the View menu does
    ASSERT_TRUE(studio());
    EXPECT_FALSE(first) << "the tab's view is built again";
    EXPECT_EQ(field("serverAliveIntervalField")->text(), QStringLiteral("44"));
    EXPECT_EQ(field("aliasesField")->text(), QStringLiteral("alpha renamed"));
    EXPECT_NE(studio()->previewText().indexOf(QStringLiteral("ServerAliveInterval 44")), -1);

    window->hide();
    window->show();
    EXPECT_EQ(field("serverAliveIntervalField")->text(), QStringLiteral("44"));
    // A host selected and given back while another tab is shown ends the edits.
    windowStore.setSelectedTab(WorkspaceTab::pairing);
    ASSERT_FALSE(studio()); // gone, as it is once the event loop has run
    windowStore.setSelectedHostID(windowStore.hosts().at(1).id);
    windowStore.setSelectedHostID(alpha);
    windowStore.setSelectedTab(WorkspaceTab::config);
    EXPECT_EQ(field("serverAliveIntervalField")->text(), QStringLiteral("30"));
    EXPECT_EQ(field("aliasesField")->text(), QStringLiteral("alpha a2"));

    // Edits carried over a tab switch are the ones a save writes.
    typeInto("userField", QStringLiteral("mine"));
    windowStore.setSelectedTab(WorkspaceTab::telemetry);
    windowStore.setSelectedTab(WorkspaceTab::config);
    studio()->findChild<QAbstractButton*>(QStringLiteral("saveHostButton"))->click();
    EXPECT_EQ(windowStore.hosts().at(0).user, "mine");
    EXPECT_NE(configText().find("    User mine\n"), std::string::npos) << configText();
    windowStore.shutdown();
}

// The notes on where values come from and why a save would be refused, in
// the window at its smallest and its first size: wrapped inside their cards,
// never cut.
TEST_F(HostConfigStudioViewTest, TheNotesOnSshsValuesFitTheWindow)
{
    const std::string config = "Host *\n    User robey\n    Port 2022\n    ServerAliveInterval 10\n    ServerAliveCountMax 2\n"
                               "    ControlMaster auto\n    ControlPath ~/.ssh/shared-%C\n    ConnectTimeout 9\n\n"
                               "Host alpha\n    HostName 10.0.0.1\n    User deploy\n\n" + blockB;
    for (const bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "unreadable" : "readable");
        ASSERT_TRUE(home.write(".ssh/config", config));
        StudioWindow shown(environment);
        AppStore& windowStore = shown.store;
        QMainWindow* window = shown.controller.window();
        auto* studio = window->findChild<HostConfigStudioView*>();
        ASSERT_TRUE(studio);
        std::vector<const char*> notes = {"connectionSourcesNote", "keepAliveSourcesNote", "sshValuesNotice"};
        auto* user = studio->findChild<QLineEdit*>(QStringLiteral("userField"));
        user->setText(QStringLiteral("mine"));
        Q_EMIT user->textEdited(user->text());
        // And a value the save would refuse, told in the same note.
        auto* persist = studio->findChild<QLineEdit*>(QStringLiteral("controlPersistField"));
        persist->setText(QStringLiteral("=yes"));
        Q_EMIT persist->textEdited(persist->text());
        EXPECT_NE(studio->findChild<QLabel*>(QStringLiteral("sshValuesNotice"))->text().indexOf(QStringLiteral("保存时会被拒绝")),
                  -1);
        if (unreadable) {
            const std::string path = home.sshConfigPath();
            ASSERT_EQ(std::rename(path.c_str(), (path + ".aside").c_str()), 0);
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            windowStore.reloadConfigFromDisk();
            windowStore.setToastMessage(std::nullopt);
            notes.push_back("configLoadNotice");
        }
        for (const QSize size : {QSize(MainWindowController::minimumWidth, MainWindowController::minimumHeight),
                                 QSize(MainWindowController::initialWidth, MainWindowController::initialHeight)}) {
            resizeAndSettle(window, size);
            for (const char* name : notes) {
                SCOPED_TRACE(name);
                auto* note = studio->findChild<QLabel*>(QString::fromLatin1(name));
                ASSERT_TRUE(note);
                expectWholeInItsCard(note, size.width());
            }
            const std::string name =
                std::string("studio-ssh-values-") + (unreadable ? "unreadable-" : "") + std::to_string(size.width());
            test::keepForGallery(window->grab().toImage(), name);
            // The whole tab, the part below the fold too.
            test::keepForGallery(test::renderWidget(*studio, QColor(20, 24, 32)), name + "-tab");
        }
        if (unreadable) {
            ASSERT_EQ(::rmdir(home.sshConfigPath().c_str()), 0);
            ASSERT_EQ(std::rename((home.sshConfigPath() + ".aside").c_str(), home.sshConfigPath().c_str()), 0);
        }
        windowStore.shutdown();
    }
}

TEST_F(HostConfigStudioViewTest, DeleteActsOnTheHostTheDialogNamed)
{
    open(blockA + blockB);
    type("aliasesField", QStringLiteral("renamed"));
    click("deleteHostButton");
    auto* dialog = view->findChild<QMessageBox*>(QStringLiteral("studioDeleteConfirmation"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), QStringLiteral("确定删除主机「alpha」？"));
    // The selection moves before the user confirms.
    const Uuid alpha = hostAt(0).id;
    store->setSelectedHostID(hostAt(1).id);
    dialog->findChild<QAbstractButton*>(QStringLiteral("studioDeleteConfirmButton"))->click();
    ASSERT_EQ(store->hosts().size(), 1u);
    EXPECT_EQ(hostAt(0).primaryAlias(), "beta");
    EXPECT_NE(hostAt(0).id, alpha);
    EXPECT_EQ(configText(), blockB);
}

TEST_F(HostConfigStudioViewTest, CancelKeepsTheHostAndAnEmptyConfigShowsThePlaceholder)
{
    open(blockA);
    click("deleteHostButton");
    auto* dialog = view->findChild<QMessageBox*>(QStringLiteral("studioDeleteConfirmation"));
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QAbstractButton*>(QStringLiteral("studioDeleteCancelButton"))->click();
    EXPECT_EQ(store->hosts().size(), 1u);
    EXPECT_EQ(configText(), blockA);
    click("deleteHostButton");
    dialog = view->findChild<QMessageBox*>(QStringLiteral("studioDeleteConfirmation"));
    dialog->findChild<QAbstractButton*>(QStringLiteral("studioDeleteConfirmButton"))->click();
    EXPECT_TRUE(store->hosts().empty());
    EXPECT_TRUE(find<QWidget>("studioPlaceholder")->isVisible());
}

TEST_F(HostConfigStudioViewTest, SelectingAnotherHostDropsTheEditsAndThePeerMenuFillsTheAddress)
{
    open(blockA + blockB);
    EXPECT_FALSE(find<QToolButton>("peerMenuButton")->isVisible());
    type("userField", QStringLiteral("unsaved"));
    store->setSelectedHostID(hostAt(1).id);
    EXPECT_EQ(find("aliasesField")->text(), QStringLiteral("beta"));
    store->setSelectedHostID(hostAt(0).id);
    EXPECT_EQ(find("userField")->text(), QStringLiteral("deploy"));

    TailscaleSnapshot snapshot;
    TailscalePeer peer;
    peer.hostName = "desk";
    peer.dnsName = "desk.tail.ts.net.";
    peer.os = "Windows";
    peer.tailscaleIPs = {"100.64.0.7"};
    snapshot.peers = {peer};
    store->setTailscale(snapshot);
    auto* menuButton = find<QToolButton>("peerMenuButton");
    EXPECT_TRUE(menuButton->isVisible());
    ASSERT_EQ(menuButton->menu()->actions().size(), 1);
    EXPECT_EQ(menuButton->menu()->actions().front()->text(), QStringLiteral("desk (100.64.0.7)"));
    menuButton->menu()->actions().front()->trigger();
    EXPECT_EQ(find("hostNameField")->text(), QStringLiteral("100.64.0.7"));
    EXPECT_TRUE(find<QCheckBox>("windowsSwitch")->isChecked());
    EXPECT_EQ(find("aliasesField")->text(), QStringLiteral("alpha a2"));

    // A peer chooses its own addresses: one that is no address fills nothing.
    peer.tailscaleIPs = {"1.2.3.4 ProxyCommand=x"};
    snapshot.peers = {peer};
    store->setTailscale(snapshot);
    menuButton->menu()->actions().front()->trigger();
    EXPECT_EQ(find("hostNameField")->text(), QStringLiteral("100.64.0.7"));
    EXPECT_TRUE(store->toastIsError());
    EXPECT_EQ(store->toastMessage().value_or(""), "无法填入: 节点「desk」的 Tailscale 地址「1.2.3.4 ProxyCommand=x」不是 IP 地址");
}

// The block's own line is what the fields edit; where ssh takes an earlier
// line, the tab says so and names it, and says nothing once ssh follows the
// block. A field the block leaves out shows ssh's value, named under its card.
TEST_F(HostConfigStudioViewTest, ShowsWhereSshTakesAnotherValueFrom)
{
    open("Host *\n    User robey\n    Port 2022\n\n" + blockA);
    EXPECT_EQ(find("userField")->text(), QStringLiteral("deploy"));
    QLabel* notice = find<QLabel>("sshValuesNotice");
    EXPECT_TRUE(notice->isVisibleTo(view.get()));
    // The block has no Port line: Host *'s port is no shadow of it, only the value shown.
    EXPECT_EQ(notice->text(), QStringLiteral("ssh 实际使用 User robey · 生效值来自 Host * 第 2 行"));
    EXPECT_EQ(find("portField")->text(), QStringLiteral("2022"));
    QLabel* sources = find<QLabel>("connectionSourcesNote");
    EXPECT_TRUE(sources->isVisibleTo(view.get()));
    EXPECT_EQ(sources->text(), QStringLiteral("Port 2022 · 来自 Host * 第 3 行"));
    test::keepForGallery(test::renderWidget(*view, QColor(20, 24, 32)), "host-config-studio-shadowed");

    view.reset();
    store->shutdown();
    store.reset();
    open(blockA + "Host *\n    User robey\n");
    EXPECT_TRUE(find<QLabel>("sshValuesNotice")->isHidden());
}

// Keep-alive, sharing and time-out where the block leaves them out: the
// fields show what ssh will use, never the program's defaults, and the card
// names the line each value comes from.
TEST_F(HostConfigStudioViewTest, FieldsTheBlockLeavesOutShowWhatSshUses)
{
    const std::string alpha = "Host alpha\n    HostName 10.0.0.1\n";
    const std::string keepAlive = "Host *\n    ServerAliveInterval 10\n    ServerAliveCountMax 2\n";
    ASSERT_TRUE(home.write(".ssh/extra.conf", "ServerAliveInterval 20\n"));
    struct Case {
        const char* name;
        std::string config;
        const char* interval;
        const char* countMax;
        const char* persist;
        bool sharing;
        const char* note; // under the keep-alive card; empty: hidden
    };
    const Case cases[] = {
        {"a wildcard block above", keepAlive + "\n" + alpha, "10", "2", "", false,
         "ServerAliveInterval 10 · 来自 Host * 第 2 行\nServerAliveCountMax 2 · 来自 Host * 第 3 行"},
        {"a wildcard block below", alpha + "\n" + keepAlive, "10", "2", "", false,
         "ServerAliveInterval 10 · 来自 Host * 第 5 行\nServerAliveCountMax 2 · 来自 Host * 第 6 行"},
        {"nothing sets them: ssh's own defaults", alpha, "0", "3", "", false, ""},
        {"the block's own lines", "Host alpha\n    HostName 10.0.0.1\n    ServerAliveInterval 45\n\n" + keepAlive,
         "45", "2", "", false, "ServerAliveCountMax 2 · 来自 Host * 第 7 行"},
        {"an included file", "Include " + home.path() + "/.ssh/extra.conf\n\n" + alpha, "20", "3", "", false,
         "ServerAliveInterval 20 · 来自 extra.conf 第 1 行"},
        {"sharing and time-out from a wildcard block",
         alpha + "\nHost *\n    ControlMaster auto\n    ControlPath ~/.ssh/s-%C\n    ControlPersist 5m\n"
                 "    ConnectTimeout 9\n",
         "0", "3", "5m", true,
         "ControlMaster auto · 来自 Host * 第 5 行\nControlPath ~/.ssh/s-%C · 来自 Host * 第 6 行\n"
         "ControlPersist 5m · 来自 Host * 第 7 行\nConnectTimeout 9 · 来自 Host * 第 8 行"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.config);
        EXPECT_EQ(find("serverAliveIntervalField")->text().toStdString(), c.interval);
        EXPECT_EQ(find("serverAliveCountMaxField")->text().toStdString(), c.countMax);
        EXPECT_EQ(find("controlPersistField")->text().toStdString(), c.persist);
        EXPECT_EQ(find<QCheckBox>("controlMasterSwitch")->isChecked(), c.sharing);
        QLabel* note = find<QLabel>("keepAliveSourcesNote");
        EXPECT_EQ(note->text().toStdString(), c.note);
        EXPECT_EQ(note->isVisibleTo(view.get()), *c.note != '\0');
        // Showing is not editing: nothing is unsaved, nothing is overridden.
        EXPECT_FALSE(find<QLabel>("sshValuesNotice")->isVisibleTo(view.get()))
            << find<QLabel>("sshValuesNotice")->text().toStdString();
        ASSERT_TRUE(view->draft());
        EXPECT_EQ(*view->draft(), hostAt(0));
        close();
    }
}

// A host the program has just written (not read back yet) marks no field as
// read from its block; its own lines are still its own, not "another line".
TEST_F(HostConfigStudioViewTest, AHostJustAddedShowsItsOwnValues)
{
    open(blockB);
    SSHHostConfig added = AppStore::standardManagedHost();
    added.aliases = {"fresh"};
    added.hostName = "10.0.0.9";
    added.serverAliveInterval = 40;
    store->saveHost(added);
    ASSERT_EQ(store->selectedHostID(), added.id);
    ASSERT_EQ(view->draft()->id, added.id);
    EXPECT_EQ(find("serverAliveIntervalField")->text(), QStringLiteral("40"));
    EXPECT_TRUE(find<QCheckBox>("controlMasterSwitch")->isChecked());
    EXPECT_TRUE(find<QLabel>("keepAliveSourcesNote")->isHidden()) << find<QLabel>("keepAliveSourcesNote")->text().toStdString();
    EXPECT_TRUE(find<QLabel>("connectionSourcesNote")->isHidden()) << find<QLabel>("connectionSourcesNote")->text().toStdString();
}

// Typing the program's default into a field ssh takes from Host * makes it the
// block's own line: the save writes it, and the other lines stay as they were.
// An emptied keep-alive field is a cleared value, not one left alone.
TEST_F(HostConfigStudioViewTest, TypingIntoAFieldTheBlockLeavesOutWritesItsLine)
{
    const std::string wildcard = "Host *\n    ServerAliveInterval 10\n    ServerAliveCountMax 2\n\n";
    open(wildcard + "Host alpha\n    HostName 10.0.0.1\n    User deploy\n\n" + blockB);
    type("serverAliveIntervalField", QStringLiteral("30"));
    EXPECT_EQ(find("serverAliveIntervalField")->text(), QStringLiteral("30"));
    EXPECT_EQ(find<QLabel>("keepAliveSourcesNote")->text(), QStringLiteral("ServerAliveCountMax 2 · 来自 Host * 第 3 行"));
    const SSHHostConfig previewed = view->previewHost();
    EXPECT_EQ(previewed.serverAliveInterval, 30);
    EXPECT_EQ(previewed.fieldsSetByUser, unsigned(SSHHostField::serverAliveInterval));
    EXPECT_NE(preview().find("ServerAliveInterval 30"), std::string::npos) << preview();

    click("saveHostButton");
    // Written, and told that Host * above still decides.
    EXPECT_EQ(store->toastMessage().value_or(""), "已保存，但 ssh 仍使用 ServerAliveInterval 10：生效值来自 Host * 第 2 行");
    const std::string written = configText();
    ASSERT_EQ(written.substr(0, wildcard.size()), wildcard) << written;
    const std::string alpha = written.substr(wildcard.size(), written.find("Host beta") - wildcard.size());
    EXPECT_EQ(alpha.substr(0, 11), "Host alpha\n") << alpha;
    for (const char* line : {"    HostName 10.0.0.1\n", "    User deploy\n", "    ServerAliveInterval 30\n"})
        EXPECT_NE(alpha.find(line), std::string::npos) << line << alpha;
    EXPECT_EQ(written.substr(written.find("Host beta")), blockB);
    EXPECT_EQ(find("serverAliveIntervalField")->text(), QStringLiteral("30"));

    // Emptied: the value goes (0), and the field stays empty while typed in.
    empty("serverAliveIntervalField");
    EXPECT_EQ(find("serverAliveIntervalField")->text(), QString());
    ASSERT_TRUE(view->draft());
    EXPECT_EQ(view->draft()->serverAliveInterval, 0);
    EXPECT_TRUE(view->previewHost().fieldsSetByUser & SSHHostField::serverAliveInterval);
    // A port has to stay one: emptied, it keeps its value.
    empty("portField");
    EXPECT_EQ(view->draft()->port, 22);
}

// An edit is told when a line ssh reads before the block overrides it, and
// not when the line it would meet is the block's own or comes after it.
TEST_F(HostConfigStudioViewTest, AnEditAnEarlierLineOverridesIsTold)
{
    const std::string alpha = "Host alpha\n    HostName 10.0.0.1\n    User deploy\n";
    struct Case {
        const char* name;
        std::string config;
        const char* field;
        const char* typed;
        const char* told; // empty: nothing
        std::size_t host = 0; // the one edited, in file order
    };
    const Case cases[] = {
        {"a port above", "Host *\n    Port 2022\n\n" + alpha, "portField", "2200",
         "ssh 实际使用 Port 2022 · 生效值来自 Host * 第 2 行"},
        // Another host's block counts where it names this one too.
        {"another block naming it", "Host beta\n    Port 2300\n\nHost other alpha\n    Port 2100\n\n" + alpha,
         "portField", "2200", "ssh 实际使用 Port 2100 · 生效值来自 Host other alpha 第 5 行", 2},
        {"a port below", alpha + "\nHost *\n    Port 2022\n", "portField", "2200", ""},
        {"the block's own user", alpha, "userField", "mine", ""},
        {"a user above", "Host *\n    User robey\n\n" + alpha, "userField", "mine",
         "ssh 实际使用 User robey · 生效值来自 Host * 第 2 行"},
        // Named by its line in the file as it is, blank lines and all.
        {"a port above blank lines", "# top\n\n\n\nHost *\n    Port 2022\n\n\n" + alpha, "portField", "2200",
         "ssh 实际使用 Port 2022 · 生效值来自 Host * 第 6 行"},
        // A ProxyCommand ssh meets first leaves no jump host; the block's
        // own one is not met first, since the jump host is written above it.
        {"a jump host where the block has its own ProxyCommand",
         "# top\nHost alpha\n    ProxyCommand none\n    HostName 10.0.0.1\n", "proxyJumpField", "gate", ""},
        {"a jump host behind a ProxyCommand above", "Host *\n    ProxyCommand none\n\n" + alpha, "proxyJumpField", "gate",
         "ssh 实际使用 ProxyCommand none · 生效值来自 Host * 第 2 行"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.config);
        store->setSelectedHostID(hostAt(c.host).id);
        ASSERT_EQ(view->draft()->primaryAlias(), "alpha");
        type(c.field, QString::fromUtf8(c.typed));
        QLabel* notice = find<QLabel>("sshValuesNotice");
        EXPECT_EQ(notice->text().toStdString(), c.told);
        EXPECT_EQ(notice->isVisibleTo(view.get()), *c.told != '\0');
        close();
    }
}

// The sharing switch where ssh would share nothing: on, the block gets the
// program's socket path and persistence too, or no master would be made; off
// again, those go with it. Off where Host * shares: the block says no.
// A typed value the file would not give back, or ssh would refuse, is told
// under the fields as it is typed, and the save refuses it without touching
// the file. A value ssh reads back as typed is neither.
TEST_F(HostConfigStudioViewTest, ATypedValueSshWouldNotReadBackIsToldAndNotSaved)
{
    const std::string config = "Host alpha\n    HostName 10.0.0.1\n    ControlMaster auto\n    ControlPersist 10m\n";
    struct Case {
        const char* field;
        const char* typed;
        const char* told; // empty: nothing told, and the save writes it
    };
    const Case cases[] = {
        {"controlPersistField", "=yes", "主机 alpha 的 ControlPersist 不能含有引号、=、# 或空白字符: 「=yes」"},
        {"controlPersistField", "\"=yes\"", "主机 alpha 的 ControlPersist 不能含有引号、=、# 或空白字符"},
        {"controlPersistField", "forever", "主机 alpha 的 ControlPersist 「forever」不被 ssh 接受"},
        {"hostNameField", "1.2.3.4 ProxyCommand=x", "主机 alpha 的 HostName 不能含有引号、=、# 或空白字符"},
        {"proxyJumpField", "\"gate\"", "主机 alpha 的 ProxyJump 不能含有引号、=、# 或空白字符"},
        {"controlPersistField", "30m", ""},
        {"userField", "John Smith", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.typed);
        open(config);
        type(c.field, QString::fromUtf8(c.typed));
        QLabel* notice = find<QLabel>("sshValuesNotice");
        const std::string told = notice->text().toStdString();
        click("saveHostButton");
        if (!*c.told) {
            EXPECT_FALSE(notice->isVisibleTo(view.get())) << told;
            EXPECT_FALSE(store->toastIsError()) << store->toastMessage().value_or("");
            EXPECT_NE(configText(), config);
            close();
            continue;
        }
        EXPECT_TRUE(notice->isVisibleTo(view.get()));
        EXPECT_EQ(told.rfind(c.told, 0), 0u) << told;
        EXPECT_NE(told.find("保存时会被拒绝"), std::string::npos) << told;
        EXPECT_TRUE(store->toastIsError());
        EXPECT_EQ(store->toastMessage().value_or("").rfind(std::string("保存失败: ") + c.told, 0), 0u)
            << store->toastMessage().value_or("");
        EXPECT_EQ(configText(), config);
        close();
    }
}

TEST_F(HostConfigStudioViewTest, TheSharingSwitchSetsWhatSharingNeeds)
{
    open("Host alpha\n    HostName 10.0.0.1\n");
    auto* sharing = find<QCheckBox>("controlMasterSwitch");
    ASSERT_FALSE(sharing->isChecked());
    sharing->click();
    const SSHHostConfig defaults = AppStore::standardManagedHost();
    SSHHostConfig host = view->previewHost();
    EXPECT_TRUE(host.controlMaster);
    EXPECT_EQ(host.controlPath, defaults.controlPath);
    EXPECT_EQ(host.controlPersist, defaults.controlPersist);
    EXPECT_EQ(host.fieldsSetByUser,
              unsigned(SSHHostField::controlMaster | SSHHostField::controlPath | SSHHostField::controlPersist));
    EXPECT_EQ(find("controlPersistField")->text().toStdString(), defaults.controlPersist);
    sharing->click();
    host = view->previewHost();
    EXPECT_FALSE(host.controlMaster);
    EXPECT_EQ(host.fieldsSetByUser, unsigned(SSHHostField::controlMaster));
    EXPECT_EQ(find("controlPersistField")->text(), QString());
    close();

    // A path of none from Host * is no path: the block gets one.
    open("Host alpha\n    HostName 10.0.0.1\n\nHost *\n    ControlPath none\n    ControlPersist 5m\n");
    find<QCheckBox>("controlMasterSwitch")->click();
    host = view->previewHost();
    EXPECT_EQ(host.controlPath, defaults.controlPath);
    EXPECT_EQ(host.fieldsSetByUser, unsigned(SSHHostField::controlMaster | SSHHostField::controlPath));
    close();

    // ssh has a path and persistence already: only the switch is the user's.
    open("Host alpha\n    HostName 10.0.0.1\n\nHost *\n    ControlPath ~/.ssh/s-%C\n    ControlPersist 5m\n");
    find<QCheckBox>("controlMasterSwitch")->click();
    EXPECT_EQ(view->previewHost().fieldsSetByUser, unsigned(SSHHostField::controlMaster));
    close();

    open("Host alpha\n    HostName 10.0.0.1\n\nHost *\n    ControlMaster auto\n");
    ASSERT_TRUE(find<QCheckBox>("controlMasterSwitch")->isChecked());
    find<QCheckBox>("controlMasterSwitch")->click();
    host = view->previewHost();
    EXPECT_FALSE(host.controlMaster);
    EXPECT_EQ(host.fieldsSetByUser, unsigned(SSHHostField::controlMaster));
}

// A configuration the store cannot read refuses every save: the tab says so
// from the moment it is known, before anything is typed, and stops once the
// file reads again.
TEST_F(HostConfigStudioViewTest, AnUnreadableConfigurationIsToldBeforeTyping)
{
    open(blockA + blockB);
    EXPECT_FALSE(find<QLabel>("configLoadNotice")->isVisibleTo(view.get()));
    const std::string config = home.sshConfigPath();
    const std::string aside = config + ".aside";
    ASSERT_EQ(std::rename(config.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    store->reloadConfigFromDisk();
    ASSERT_TRUE(store->configLoadProblem());
    QLabel* notice = find<QLabel>("configLoadNotice");
    EXPECT_TRUE(notice->isVisibleTo(view.get()));
    EXPECT_EQ(notice->text().toStdString(), *store->configLoadProblem() + "；在它可读之前，保存与删除都会被拒绝。");
    // It lasts: the toast going leaves it in place.
    store->setToastMessage(std::nullopt);
    EXPECT_TRUE(notice->isVisibleTo(view.get()));

    ASSERT_EQ(::rmdir(config.c_str()), 0);
    ASSERT_EQ(std::rename(aside.c_str(), config.c_str()), 0);
    store->reloadConfigFromDisk();
    EXPECT_FALSE(notice->isVisibleTo(view.get()));
    close();

    // Unreadable from the start: no host to edit, and the placeholder says why.
    ASSERT_EQ(std::rename(config.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    store = std::make_unique<AppStore>(false, environment);
    view = std::make_unique<HostConfigStudioView>(*store);
    view->show();
    EXPECT_TRUE(find<QWidget>("studioPlaceholder")->isVisible());
    EXPECT_TRUE(find<QLabel>("placeholderLoadNotice")->isVisible());
    EXPECT_NE(find<QLabel>("placeholderLoadNotice")->text().toStdString().find(*store->configLoadProblem()),
              std::string::npos);
    view->resize(1120 - 268 - 2 * 22, 400);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    test::keepForGallery(test::renderWidget(*view, QColor(20, 24, 32)), "studio-placeholder-unreadable");
}

TEST_F(HostConfigStudioViewTest, Picture)
{
    open(preamble + blockA + blockB);
    view->resize(1000, 760);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QColor backdrop(20, 24, 32);
    const QImage image = test::renderWidget(*view, backdrop);
    test::keepForGallery(image, "host-config-studio");

    // The cards sit side by side inside the tab's width, none cut off at its right edge.
    for (auto* card : view->findChildren<ConcentricContentCard*>()) {
        if (!card->isVisible())
            continue;
        const QRect frame(card->mapTo(view.get(), QPoint()), card->size());
        EXPECT_LE(frame.right(), view->width()) << card->objectName().toStdString();
    }
    // The prominent save button is drawn in the accent: cyan at its centre.
    auto* save = view->findChild<QWidget*>(QStringLiteral("saveHostButton"));
    ASSERT_TRUE(save);
    const QColor button = image.pixelColor(save->mapTo(view.get(), save->rect().center()));
    EXPECT_GT(button.blue(), button.red() + 40) << button.name().toStdString();
    // The preview shows the block's text on its dark box: light glyph pixels in it.
    auto* preview = view->findChild<QLabel*>(QStringLiteral("previewText"));
    ASSERT_TRUE(preview);
    const QRect box(preview->mapTo(view.get(), QPoint()), preview->size());
    int bright = 0;
    for (int y = box.top(); y < std::min(box.bottom(), image.height()); ++y)
        for (int x = box.left(); x < std::min(box.right(), image.width()); ++x)
            bright += image.pixelColor(x, y).lightness() > 160;
    EXPECT_GT(bright, 100);
}

} // namespace
} // namespace tw
