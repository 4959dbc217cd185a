// The new-host sheet: its defaults, the fill from an unconfigured peer, the
// required fields, a save landing in ~/.ssh/config byte for byte, and the
// refused saves that leave the sheet open with the typing in place.

#include "SidebarTestSupport.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Sidebar/NewHostSheet.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>


namespace tw {
namespace {

class NewHostSheetTest : public test::SidebarStoreTest {
protected:
    std::unique_ptr<NewHostSheet> openSheet()
    {
        auto sheet = std::make_unique<NewHostSheet>(*store);
        sheet->show();
        QCoreApplication::processEvents();
        return sheet;
    }
};

TEST_F(NewHostSheetTest, StartsFromItsDefaults)
{
    makeStore();
    auto sheet = openSheet();
    EXPECT_EQ(sheet->size(), QSize(460, 380));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->aliasField()->text().isEmpty());
    EXPECT_TRUE(sheet->hostNameField()->text().isEmpty());
    EXPECT_EQ(sheet->userField()->text().toStdString(), defaultWindowsUserName);
    EXPECT_EQ(sheet->portField()->value(), 22);
    EXPECT_TRUE(sheet->windowsSwitch()->isChecked());
    EXPECT_TRUE(sheet->requiredHint()->isVisible());
    EXPECT_EQ(sheet->requiredHint()->text(), QStringLiteral("别名与地址为必填"));
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    // No peers: no fill menu.
    EXPECT_FALSE(sheet->fillMenuButton()->isVisible());
}

TEST_F(NewHostSheetTest, RequiredFieldsIgnoreSurroundingWhiteSpace)
{
    makeStore();
    auto sheet = openSheet();
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("   "), QStringLiteral("127.0.0.1")},
        {QStringLiteral("box"), QStringLiteral("\t\n")},
        {QStringLiteral("\u3000"), QStringLiteral("127.0.0.1")},
    };
    for (const auto& [alias, address] : cases) {
        sheet->aliasField()->setText(alias);
        sheet->hostNameField()->setText(address);
        EXPECT_FALSE(sheet->canSave());
        EXPECT_FALSE(sheet->saveButton()->isEnabled());
        EXPECT_TRUE(sheet->requiredHint()->isVisible());
        QTest::keyClick(sheet.get(), Qt::Key_Return);
        EXPECT_EQ(store->hosts().size(), 2u);
        EXPECT_TRUE(sheet->isVisible());
    }
    sheet->aliasField()->setText(QStringLiteral("  box \n"));
    sheet->hostNameField()->setText(QStringLiteral(" 127.0.0.5 "));
    sheet->userField()->setText(QStringLiteral(" me "));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_FALSE(sheet->requiredHint()->isVisible());
    const SSHHostConfig draft = sheet->draftHost();
    EXPECT_EQ(draft.aliases, std::vector<std::string>{"box"});
    EXPECT_EQ(draft.hostName, "127.0.0.5");
    EXPECT_EQ(draft.user, "me");
}

TEST_F(NewHostSheetTest, FillsFromAnUnconfiguredPeerKeepingUserAndPort)
{
    makeStore();
    setPeers({test::loopbackPeer("n1", "alpha", "windows", "127.0.0.9"), // covered by alpha
              test::loopbackPeer("n2", "lab", "Windows", "127.0.0.3"),
              test::loopbackPeer("n3", "pi", "linux", "127.0.0.4")});
    auto sheet = openSheet();
    ASSERT_TRUE(sheet->fillMenuButton()->isVisible());
    EXPECT_EQ(sheet->fillMenuButton()->text(), QStringLiteral("从 Tailscale 填充"));
    const QList<QAction*> items = sheet->fillMenuButton()->menu()->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("lab · 127.0.0.3"));
    EXPECT_EQ(items[1]->text(), QStringLiteral("pi · 127.0.0.4"));

    sheet->userField()->setText(QStringLiteral("root"));
    sheet->portField()->setValue(2222);
    items[1]->trigger();
    EXPECT_EQ(sheet->aliasField()->text(), QStringLiteral("pi"));
    EXPECT_EQ(sheet->hostNameField()->text(), QStringLiteral("127.0.0.4"));
    EXPECT_FALSE(sheet->windowsSwitch()->isChecked());
    EXPECT_EQ(sheet->userField()->text(), QStringLiteral("root"));
    EXPECT_EQ(sheet->portField()->value(), 2222);
    items[0]->trigger();
    EXPECT_EQ(sheet->aliasField()->text(), QStringLiteral("lab"));
    EXPECT_TRUE(sheet->windowsSwitch()->isChecked());
}

TEST_F(NewHostSheetTest, APeerAddressThatIsNoAddressFillsNothing)
{
    makeStore();
    setPeers({test::loopbackPeer("n4", "evil", "linux", "`touch /tmp/x`")});
    auto sheet = openSheet();
    const QList<QAction*> items = sheet->fillMenuButton()->menu()->actions();
    ASSERT_EQ(items.size(), 1);
    items[0]->trigger();
    EXPECT_TRUE(sheet->aliasField()->text().isEmpty());
    EXPECT_TRUE(sheet->hostNameField()->text().isEmpty());
    EXPECT_TRUE(store->toastIsError());
    EXPECT_EQ(store->toastMessage().value_or(""), "无法填入: 节点「evil」的 Tailscale 地址「`touch /tmp/x`」不是 IP 地址");
}

TEST_F(NewHostSheetTest, SaveWritesTheStandardBlockSelectsItAndCloses)
{
    makeStore("");
    test::ToastRecorder toasts(*store);
    auto sheet = openSheet();
    sheet->aliasField()->setText(QStringLiteral("box"));
    sheet->hostNameField()->setText(QStringLiteral("127.0.0.1"));
    sheet->userField()->setText(QStringLiteral("me"));
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    EXPECT_FALSE(sheet->isVisible());
    ASSERT_EQ(store->hosts().size(), 1u);
    EXPECT_EQ(store->selectedHostID(), store->hosts().front().id);
    EXPECT_TRUE(store->hosts().front().isWindowsHint);
    EXPECT_EQ(toasts.last(), (test::Toast{"已保存配置到 ~/.ssh/config", false}));
    const std::string expected = "Host box\n"
                                 "    HostName 127.0.0.1\n"
                                 "    User me\n"
                                 "    IdentityFile ~/.ssh/id_ed25519\n"
                                 "    ServerAliveInterval 30\n"
                                 "    ServerAliveCountMax 3\n"
                                 "    ConnectTimeout 6\n"
                                 "    ControlMaster auto\n"
                                 "    ControlPath ~/.ssh/cm-%C\n"
                                 "    ControlPersist 10m\n";
    const std::string written = test::readFile(home.sshConfigPath()).value_or("");
    ASSERT_GE(written.size(), expected.size());
    EXPECT_EQ(written.substr(written.size() - expected.size()), expected) << written;
    EXPECT_EQ(written.find("Port"), std::string::npos);
    EXPECT_EQ(written.find("ProxyJump"), std::string::npos);
}

TEST_F(NewHostSheetTest, ReturnSavesAndEscapeCancels)
{
    makeStore();
    auto sheet = openSheet();
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    EXPECT_EQ(store->hosts().size(), 2u);

    auto second = openSheet();
    second->aliasField()->setText(QStringLiteral("box"));
    second->hostNameField()->setText(QStringLiteral("127.0.0.1"));
    QTest::keyClick(second->aliasField(), Qt::Key_Return);
    EXPECT_EQ(second->result(), QDialog::Accepted);
    EXPECT_EQ(store->hosts().size(), 3u);
}

// A refused save keeps the sheet open with what was typed; the store says why.
TEST_F(NewHostSheetTest, RefusedSavesLeaveTheSheetOpenAndTheFileAlone)
{
    makeStore();
    test::ToastRecorder toasts(*store);
    const std::string before = test::readFile(home.sshConfigPath()).value_or("");
    struct Case {
        QString alias;
        const char* toast;
    };
    const Case cases[] = {
        {QStringLiteral("alpha"), "保存失败: 主机别名「alpha」已被另一台主机使用"},
        {QStringLiteral("b2"), "保存失败: 主机别名「b2」已被另一台主机使用"},
        {QStringLiteral("my box"), "保存失败: 主机别名「my box」含有空白字符，读回时会变成多个别名"},
    };
    for (const Case& c : cases) {
        auto sheet = openSheet();
        sheet->aliasField()->setText(c.alias);
        sheet->hostNameField()->setText(QStringLiteral("127.0.0.7"));
        QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
        EXPECT_TRUE(sheet->isVisible()) << c.toast;
        EXPECT_EQ(sheet->aliasField()->text(), c.alias);
        EXPECT_EQ(sheet->hostNameField()->text(), QStringLiteral("127.0.0.7"));
        EXPECT_EQ(toasts.last(), (test::Toast{c.toast, true}));
        EXPECT_EQ(store->hosts().size(), 2u);
        EXPECT_EQ(test::readFile(home.sshConfigPath()).value_or(""), before);
    }
}

TEST_F(NewHostSheetTest, AFailedWriteLeavesTheSheetOpen)
{
    // A configuration that cannot be read (a folder in its place) is never overwritten.
    ASSERT_TRUE(test::makeDirectories(home.sshConfigPath()));
    makeStore("");
    test::ToastRecorder toasts(*store);
    auto sheet = openSheet();
    sheet->aliasField()->setText(QStringLiteral("box"));
    sheet->hostNameField()->setText(QStringLiteral("127.0.0.7"));
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->aliasField()->text(), QStringLiteral("box"));
    EXPECT_TRUE(store->hosts().empty());
    ASSERT_TRUE(toasts.last());
    EXPECT_TRUE(toasts.last()->isError);
    EXPECT_EQ(toasts.last()->text.rfind("保存失败: ", 0), 0u) << toasts.last()->text;
}

TEST_F(NewHostSheetTest, RendersForALook)
{
    makeStore();
    setPeers({test::loopbackPeer("n2", "lab", "Windows", "127.0.0.3")});
    auto sheet = openSheet();
    sheet->aliasField()->setText(QStringLiteral("win-gpu"));
    test::spinFor(100);
    const QImage image = test::renderWidget(*sheet, QColor(30, 33, 42));
    EXPECT_FALSE(image.isNull());
    test::keepForGallery(image, "new-host-sheet");
}

} // namespace
} // namespace tw
