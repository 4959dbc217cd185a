// The pairing and guides tab: the local key, the copied scripts against the
// core's builders, the Wake-on-LAN field across host changes and a send from
// the tab inside a network namespace of the test's own.

#include "UiTestSupport.h"

#include "ActionTestSupport.h"
#include "support/LoopbackServer.h"
#include "support/NetNamespace.h"

#include "Store/AppStore.h"
#include "Ui/DesignSystem/GlassBadgePill.h"
#include "Ui/Views/PairingAndGuideView.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Probe/HostMetaStore.h"
#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tw::test {
namespace {

std::string hostBlock(const std::string& alias, const std::string& hostName, const std::string& user = "")
{
    return "Host " + alias + "\n    HostName " + hostName + (user.empty() ? "" : "\n    User " + user)
           + "\n    Port 1\n\n";
}

// Members are built in declaration order, so home exists before rig takes it. They are destroyed
// in reverse order, so the view goes before the toast recorder, and that goes before the store it
// watches.
class PairingViewTest : public ::testing::Test {
protected:
    QApplication& app = uiApplication();
    TempHome home;
    StoreRig rig{home};
    std::unique_ptr<AppStore> store;
    std::unique_ptr<ToastRecorder> toasts;
    std::unique_ptr<PairingAndGuideView> view;

    void SetUp() override
    {
        // The config is written before the store is made, so its host list holds win-pc (user
        // Gamer), nas (user alice) and win-b (no user).
        ASSERT_TRUE(home.write(".ssh/config", hostBlock("win-pc", "127.0.0.7", "Gamer") + hostBlock("nas", "127.0.0.8", "alice")
                                                  + hostBlock("win-b", "127.0.0.9")));
        store = std::make_unique<AppStore>(false, rig.environment);
        toasts = std::make_unique<ToastRecorder>(*store);
        view = std::make_unique<PairingAndGuideView>(*store);
        view->resize(980, 1800);
        view->show();
    }

    // Finds a host by a linear scan over the store's current hosts. On a miss it records a
    // non-fatal failure and returns a default-constructed config, so the test goes on and reports
    // further checks.
    SSHHostConfig hostNamed(const std::string& alias) const
    {
        for (const SSHHostConfig& host : store->hosts()) {
            if (host.primaryAlias() == alias)
                return host;
        }
        ADD_FAILURE() << "no host " << alias;
        return {};
    }
    // Selection goes through the store by host id, as a user's choice would, so the view reacts
    // through its store connection rather than a direct call.
    void select(const std::string& alias) { store->setSelectedHostID(hostNamed(alias).id); }

    // A missing child fails the test with the object name in the message.
    template <typename T = QWidget>
    T* find(const char* name) const
    {
        T* widget = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    // Requires exactly one new copied text for the click. Otherwise it returns a sentinel that no
    // builder output equals, so the comparison fails and shows what happened.
    QString copiedAfterClicking(QWidget* button)
    {
        const std::size_t before = rig.platform->copiedTexts.size();
        QTest::mouseClick(button, Qt::LeftButton);
        if (rig.platform->copiedTexts.size() != before + 1)
            return QStringLiteral("<nothing copied>");
        return rig.platform->copiedTexts.back();
    }
    // Converts through UTF-8, so keys and scripts compare as the builders produced them.
    static QString q(const std::string& text) { return QString::fromStdString(text); }
};

TEST_F(PairingViewTest, WithoutAKeyTheCardsOfferToMakeOneAndCopyNoScript)
{
    ASSERT_FALSE(store->macPublicKey());
    EXPECT_FALSE(find("createKeyButton")->isHidden());
    EXPECT_TRUE(find("copyKeyButton")->isHidden());
    EXPECT_EQ(find<QLabel>("keyPath")->text(), QStringLiteral("~/.ssh/id_ed25519.pub"));
    EXPECT_TRUE(find<QLabel>("keyText")->text().isEmpty());
    EXPECT_TRUE(find("copyPairingButton")->isHidden());
    EXPECT_FALSE(find("pairingCreateKeyButton")->isHidden());
    EXPECT_TRUE(find("pairingScriptBox")->isHidden());
    // The hint's last word differs by host kind, 脚本 (script) here and 命令 (command) once the POSIX
    // host nas is selected.
    EXPECT_EQ(find<QLabel>("pairingHint")->text(), QStringLiteral("请先在上方卡片生成本机 Ed25519 公钥，脚本会自动填入。"));
    select("nas");
    EXPECT_EQ(find<QLabel>("pairingHint")->text(), QStringLiteral("请先在上方卡片生成本机 Ed25519 公钥，命令会自动填入。"));
    EXPECT_TRUE(rig.platform->copiedTexts.empty());
}

TEST_F(PairingViewTest, TheCopiedScriptsAreTheBuildersForTheSelectedHostAndTheNewKey)
{
    // Key creation finishes asynchronously, so the test spins the event loop until the store holds
    // a key. On timeout it prints the last toast, which carries the failure text.
    QTest::mouseClick(find("pairingCreateKeyButton"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return store->macPublicKey().has_value(); }, 30000)) << (toasts->last() ? toasts->last()->text : "no toast");
    const std::string key = *store->macPublicKey();
    EXPECT_TRUE(find("copyPairingButton")->isVisibleTo(view.get()));
    EXPECT_TRUE(find("createKeyButton")->isHidden());
    EXPECT_EQ(find<QLabel>("keyText")->text(), q(key));
    EXPECT_EQ(find<QLabel>("keyPath")->text(), q(*store->macPublicKeyPath()));

    EXPECT_EQ(copiedAfterClicking(find("copyKeyButton")), q(key));
    EXPECT_EQ(toasts->last(), (Toast{"已复制本机公钥", false}));

    // The Windows host's own user.
    select("win-pc");
    EXPECT_EQ(find<QLabel>("pairingTitle")->text(), QStringLiteral("Windows 管理员一键开启 OpenSSH 脚本"));
    // The Windows script is built for the host's own User value, Gamer.
    EXPECT_EQ(copiedAfterClicking(find("copyPairingButton")), q(BootstrapScriptBuilder::windowsAdminPairingScript(key, "Gamer")));
    EXPECT_EQ(toasts->last(), (Toast{"已复制 Windows 管理员开启脚本", false}));
    EXPECT_EQ(find<QLabel>("pairingScript")->text(), q(BootstrapScriptBuilder::windowsAdminPairingScript(key, "Gamer")));
    // A Windows host without a user gets the script for an empty user.
    select("win-b");
    // win-b has no User line, so the builder gets an empty string rather than a default name.
    EXPECT_EQ(copiedAfterClicking(find("copyPairingButton")), q(BootstrapScriptBuilder::windowsAdminPairingScript(key, "")));
    // A POSIX host: the deploy command for its alias, which carries port, key and jump.
    select("nas");
    EXPECT_EQ(find<QLabel>("pairingTitle")->text(), QStringLiteral("macOS / Linux 免密公钥一键部署命令"));
    // The POSIX command is built from the alias nas, not from its HostName.
    EXPECT_EQ(copiedAfterClicking(find("copyPairingButton")), q(BootstrapScriptBuilder::posixKeyDeployCommand(key, "nas")));
    EXPECT_EQ(toasts->last(), (Toast{"已复制一键部署命令", false}));
    EXPECT_TRUE(find("wolCard")->isHidden());

    // The snippets, whatever the host.
    EXPECT_EQ(copiedAfterClicking(find("antiSleepCard")->findChild<QWidget*>(QStringLiteral("copyButton"))),
              q(BootstrapScriptBuilder::windowsAntiSleepScript()));
    EXPECT_EQ(toasts->last(), (Toast{"已复制 Windows 防休眠脚本", false}));
    EXPECT_EQ(copiedAfterClicking(find("tunBypassCard")->findChild<QWidget*>(QStringLiteral("copyButton"))),
              q(BootstrapScriptBuilder::clashTunBypassSnippet()));
    EXPECT_EQ(toasts->last(), (Toast{"已复制 TUN 绕过规则", false}));

    // Without hosts: the Windows script for the default account, no Wake-on-LAN card.
    ASSERT_TRUE(home.write(".ssh/config", ""));
    // After the reload with an empty config, no host is selected. The pairing button then falls
    // back to the Windows script for defaultWindowsUserName.
    store->reloadConfigFromDisk();
    ASSERT_TRUE(store->hosts().empty());
    EXPECT_TRUE(find("wolCard")->isHidden());
    EXPECT_EQ(copiedAfterClicking(find("copyPairingButton")),
              q(BootstrapScriptBuilder::windowsAdminPairingScript(key, std::string(defaultWindowsUserName))));
    // One child widget named "scenario.<something>" is expected per drop scenario, so adding a
    // scenario to the builder needs no change here.
    EXPECT_EQ(view->findChildren<QWidget*>(QRegularExpression(QStringLiteral("^scenario\\."))).size(),
              qsizetype(BootstrapScriptBuilder::dropScenarios().size()));
}

TEST_F(PairingViewTest, TheScriptBoxShowsItsScrollBarForLinesItCannotHold)
{
    // A fixed key avoids key generation, so the script box shows real script text at once.
    store->setMacPublicKey(std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH7q3Vd9kXo2mB5wLr8nTf4cYp6sJ1aZuGeQhK0vNxRD me@here"));
    for (const char* alias : {"nas", "win-pc"}) {
        SCOPED_TRACE(alias);
        select(alias);
        // Narrowing to 700 makes the longest script line wider than the box. Sending posted events
        // and processing the queue lets the layout settle before the scroll bar range is read.
        view->resize(700, 1800);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        auto* scroll = find<QScrollArea>("pairingScriptScroll");
        ASSERT_NE(scroll, nullptr);
        // A maximum above zero means the content is wider than the viewport.
        ASSERT_GT(scroll->horizontalScrollBar()->maximum(), 0);
        EXPECT_TRUE(scroll->horizontalScrollBar()->isVisibleTo(view.get()));
    }
    // The one-line command has room for its bar: it needs no vertical one.
    select("nas");
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // The nas command is a single line, so only the horizontal bar is needed, and the box is tall
    // enough to hold it as well.
    EXPECT_FALSE(find<QScrollArea>("pairingScriptScroll")->verticalScrollBar()->isVisibleTo(view.get()));
}

TEST_F(PairingViewTest, TheWakeOnLANFieldFollowsTheSelectedHost)
{
    select("win-pc");
    auto* field = find<QLineEdit>("wolMACField");
    auto* save = find("saveMACButton");
    auto* badge = find<GlassBadgePill>("wolStatusBadge");
    EXPECT_FALSE(find("wolCard")->isHidden());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(badge->text(), QStringLiteral("尚未配置 MAC"));
    EXPECT_TRUE(find("sendWOLButton")->isHidden());

    // One group is short by a digit and the other has a seventh group. Return must neither save
    // nor clear the field, and must show the format error.
    for (const char* invalid : {"aa-bb-cc-dd-ee-f", "aa-bb-cc-dd-ee-ff-0"}) {
        field->setText(QString::fromLatin1(invalid));
        EXPECT_FALSE(save->isEnabled()) << invalid;
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(toasts->last(), (Toast{"MAC 格式不正确，应为 6 组十六进制（如 84:1B:77:AA:BB:CC）", true}));
        EXPECT_EQ(field->text(), QString::fromLatin1(invalid));
        EXPECT_FALSE(store->wolMAC(hostNamed("win-pc")));
    }

    // Dashes and lowercase are accepted. Saving normalises to upper-case colon form, so
    // aa-bb-cc-dd-ee-0f is stored as AA:BB:CC:DD:EE:0F.
    field->setText(QStringLiteral("aa-bb-cc-dd-ee-0f"));
    EXPECT_TRUE(save->isEnabled());
    // The send button depends on a stored address, not on the field's text.
    EXPECT_TRUE(find("sendWOLButton")->isHidden()) << "typing alone shows no send button";
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), QStringLiteral("AA:BB:CC:DD:EE:0F"));
    EXPECT_EQ(store->hostMetaByAlias().at("win-pc").wolMACAddress, "AA:BB:CC:DD:EE:0F");
    EXPECT_EQ(toasts->last(), (Toast{"已保存 win-pc 的 WoL MAC 地址", false}));
    EXPECT_EQ(badge->text(), QStringLiteral("已配置 AA:BB:CC:DD:EE:0F"));
    EXPECT_FALSE(find("sendWOLButton")->isHidden());

    // Another Windows host without an address: its own empty field, so "保存"
    // cannot store the first host's address for it.
    select("win-b");
    // The field is reloaded from the newly selected host, so win-pc's address does not remain in
    // it for win-b.
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(store->hostMetaByAlias().count("win-b"), 0u);
    EXPECT_EQ(badge->text(), QStringLiteral("尚未配置 MAC"));
    EXPECT_TRUE(find("sendWOLButton")->isHidden());

    // Twelve bare hex digits are split into six pairs, giving 11:22:33:44:55:66.
    field->setText(QStringLiteral("112233445566"));
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(store->hostMetaByAlias().at("win-b").wolMACAddress, "11:22:33:44:55:66");
    select("win-pc");
    // Each host keeps its own entry, and saving win-b's address left win-pc's untouched.
    EXPECT_EQ(field->text(), QStringLiteral("AA:BB:CC:DD:EE:0F"));
    EXPECT_EQ(store->hostMetaByAlias().at("win-pc").wolMACAddress, "AA:BB:CC:DD:EE:0F");
    select("nas");
    EXPECT_TRUE(find("wolCard")->isHidden());
}

TEST_F(PairingViewTest, TheRepairRowsRunTheirActionsAtOnce)
{
    // Clearing sockets reports through a toast and also records an event in the store.
    QTest::mouseClick(find("repairClearSockets"), Qt::LeftButton);
    ASSERT_TRUE(toasts->last());
    EXPECT_FALSE(store->events().empty());
    toasts->toasts.clear();
    // This error toast holds only while the fixture's environment finds no Tailscale CLI.
    QTest::mouseClick(find("repairRestartTailscale"), Qt::LeftButton);
    EXPECT_EQ(toasts->last(), (Toast{"未找到 Tailscale CLI", true}));
}

TEST_F(PairingViewTest, RendersForAPerson)
{
    QTest::mouseClick(find("createKeyButton"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return store->macPublicKey().has_value(); }, 30000));
    select("win-pc");
    find<QLineEdit>("wolMACField")->setText(QStringLiteral("84:1B:77:AA:BB:CC"));
    QTest::mouseClick(find("saveMACButton"), Qt::LeftButton);
    // Nested layouts post further layout requests while handling one, so several passes are sent
    // before the size hint is read.
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Resizing to the hinted height renders the whole tab without clipping, and the second round
    // of passes settles the new size.
    view->resize(980, view->sizeHint().height());
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    keepForGallery(renderWidget(*view, QColor(20, 22, 28)), "pairing");
}

// The send button hands the saved address to the store, which broadcasts it
// on the namespace's test interface.
TEST(PairingViewWakeOnLAN, TheSendButtonBroadcastsTheSavedAddress)
{
    // Everything runs inside the namespace, so the broadcast reaches only the test's own
    // interface.
    NetNamespace::run([](NetNamespace& ns) {
        // A QApplication must exist inside the namespace callback before any widget is made.
        uiApplication();
        const auto testHost = ns.addVethHost();
        // Port 9 is the usual Wake-on-LAN port. Binding before the click means the datagram cannot
        // arrive before the listener exists.
        const int listener = bindUDP(9);
        ASSERT_GE(listener, 0) << std::strerror(errno);

        TempHome home;
        // The fake CLI answers status and netcheck as a running, healthy Tailscale.
        FakeTailscale tailscale;
        tailscale.on("status", {runningStatusJson});
        tailscale.on("netcheck", {healthyNetcheckJson});
        StoreRig rig(home);
        rig.environment.tailscaleCandidates = {tailscale.path()};
        // A short reprobe delay lets the follow-up probe after sending happen within the test's
        // wait.
        rig.environment.timings.wakeOnLANReprobeDelay = 0.3;
        // The host's HostName is the veth peer address, and it has no User line.
        ASSERT_TRUE(home.write(".ssh/config", hostBlock("win-pc", testHost.hostAddress)));
        AppStore store(false, rig.environment);
        ToastRecorder toasts(store);
        PairingAndGuideView view(store);
        view.show();
        // Return saves the address, normalised to AA:BB:CC:DD:EE:FF, which is what makes the send
        // button appear.
        view.findChild<QLineEdit*>(QStringLiteral("wolMACField"))->setText(QStringLiteral("aabbccddeeff"));
        QTest::keyClick(view.findChild<QLineEdit*>(QStringLiteral("wolMACField")), Qt::Key_Return);
        auto* send = view.findChild<QWidget*>(QStringLiteral("sendWOLButton"));
        ASSERT_FALSE(send->isHidden());
        QTest::mouseClick(send, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return eventTitled(store, "已发送 Wake-on-LAN 魔术包").has_value(); }));

        // Waits up to 20000 ms for the datagram.
        pollfd ready{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 20000), 1);
        unsigned char packet[200];
        // A magic packet is 6 bytes of 0xFF followed by the MAC repeated 16 times, so 6 + 16 × 6 =
        // 102. Byte 6 is the first address byte, 0xAA, and byte 11 is its last, 0xFF.
        ASSERT_EQ(::recv(listener, packet, sizeof packet, 0), 102);
        EXPECT_EQ(packet[6], 0xAA);
        EXPECT_EQ(packet[11], 0xFF);
        // These waits let the status call and probing end before the store and view go out of
        // scope. Their results are not checked.
        spinUntil([&] { return callsOf(tailscale, "status") == 1; });
        spinUntil([&] { return !store.isProbingNow(); });
        ::close(listener);
    });
}

} // namespace
} // namespace tw::test
