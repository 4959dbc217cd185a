// The configuration tab on a store in a temporary home: the preview follows
// every keystroke, a save writes exactly the previewed block and nothing else,
// outside edits survive an open tab (a rename of the edited host too, with its
// tunnel on a loopback sshd), and delete acts on the host it named.

#include "Store/AppStore.h"
#include "Store/Launchers.h"
#include "TidewatchCore/SSHConfigEngine.h"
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
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>

namespace tw {
namespace {

const std::string preamble = "# kept as written\nInclude ~/.orbstack/ssh/config\n\n";
// Blocks as the engine writes them, so an unchanged host reads back byte for byte.
const std::string blockA = "Host alpha a2\n    HostName 10.0.0.1\n    User deploy\n    ServerAliveInterval 30\n"
                           "    ServerAliveCountMax 3\n    ConnectTimeout 6\n    Compression yes\n\n";
const std::string matchBlock = "Match host *.internal\n    User robot\n\n";
const std::string blockB = "Host beta\n    HostName 10.0.0.2\n    Port 2222\n    ServerAliveInterval 30\n"
                           "    ServerAliveCountMax 3\n    ConnectTimeout 6\n";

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

    // The engine's floors show in the preview, the field keeps what was typed.
    type("serverAliveIntervalField", QStringLiteral("3"));
    type("serverAliveCountMaxField", QStringLiteral("0"));
    EXPECT_NE(preview().find("ServerAliveInterval 5"), std::string::npos) << preview();
    EXPECT_NE(preview().find("ServerAliveCountMax 1"), std::string::npos) << preview();
    EXPECT_EQ(find("serverAliveIntervalField")->text(), QStringLiteral("3"));
    // Text that is no number leaves the value alone.
    type("portField", QStringLiteral("x"));
    EXPECT_EQ(view->draft()->port, hostAt(0).port);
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
        AppStore windowStore(false, environment);
        windowStore.setSelectedTab(WorkspaceTab::config);
        MainWindowController controller;
        controller.attach(&windowStore);
        controller.setContentFactory([](AppStore& s) -> QWidget* { return new MainControlCenterView(s); });
        controller.showWindow();
        QMainWindow* window = controller.window();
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
            window->resize(size);
            for (int round = 0; round < 6; ++round) {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            }
            EXPECT_TRUE(note->isVisible());
            EXPECT_GE(note->height(), note->heightForWidth(note->width())) << size.width();
            const QRect inCard(note->mapTo(note->parentWidget(), QPoint()), note->size());
            EXPECT_TRUE(note->parentWidget()->rect().contains(inCard)) << size.width();
            test::keepForGallery(window->grab().toImage(), std::string("studio-note-") + name + "-"
                                                               + std::to_string(size.width()));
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
}

// The block's own line is what the fields edit; where ssh takes an earlier
// line, the tab says so and names it, and says nothing once ssh follows the block.
TEST_F(HostConfigStudioViewTest, ShowsWhereSshTakesAnotherValueFrom)
{
    open("Host *\n    User robey\n    Port 2022\n\n" + blockA);
    EXPECT_EQ(find("userField")->text(), QStringLiteral("deploy"));
    QLabel* notice = find<QLabel>("sshValuesNotice");
    EXPECT_TRUE(notice->isVisibleTo(view.get()));
    // The block has no Port line: Host *'s port is no shadow of it.
    EXPECT_EQ(notice->text(), QStringLiteral("ssh 实际使用 User robey · 生效值来自 Host * 第 2 行"));
    test::keepForGallery(test::renderWidget(*view, QColor(20, 24, 32)), "host-config-studio-shadowed");

    view.reset();
    store->shutdown();
    store.reset();
    open(blockA + "Host *\n    User robey\n");
    EXPECT_TRUE(find<QLabel>("sshValuesNotice")->isHidden());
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
