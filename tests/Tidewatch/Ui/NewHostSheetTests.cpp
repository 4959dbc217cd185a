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

// Fixture for the new-host sheet over the sidebar test store. Every test calls makeStore() before
// openSheet(), because openSheet() dereferences store.
class NewHostSheetTest : public test::SidebarStoreTest {
protected:
    // Builds a sheet over the current store, shows it and drains pending events before returning
    // it. The caller owns the sheet, and it closes when the returned pointer goes out of scope.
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
    // Size and modality are pinned exactly, so a layout change that resizes the sheet must update
    // these numbers.
    EXPECT_EQ(sheet->size(), QSize(460, 380));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->aliasField()->text().isEmpty());
    EXPECT_TRUE(sheet->hostNameField()->text().isEmpty());
    // The user field starts from defaultWindowsUserName, which goes with the Windows switch
    // starting checked.
    EXPECT_EQ(sheet->userField()->text().toStdString(), defaultWindowsUserName);
    EXPECT_EQ(sheet->portField()->value(), 22);
    EXPECT_TRUE(sheet->windowsSwitch()->isChecked());
    // With both required fields empty, the hint shows and save stays disabled. Later tests rely on
    // this starting state.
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
    // Each case leaves one required field blank once trimmed: ASCII spaces, a tab and newline, and
    // U+3000. The last case shows that a full-width space also counts as white space.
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
        // Return on a sheet that cannot save must do nothing. The store keeps the two hosts that
        // makeStore() with its default configuration starts with, and the sheet stays open.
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
    // n1's name is alpha, which is already configured in the default store, so it is left out of
    // the menu. n2 spells its OS "Windows" with a capital and still switches the Windows hint on.
    setPeers({test::loopbackPeer("n1", "alpha", "windows", "127.0.0.9"), // covered by alpha
              test::loopbackPeer("n2", "lab", "Windows", "127.0.0.3"),
              test::loopbackPeer("n3", "pi", "linux", "127.0.0.4")});
    auto sheet = openSheet();
    ASSERT_TRUE(sheet->fillMenuButton()->isVisible());
    EXPECT_EQ(sheet->fillMenuButton()->text(), QStringLiteral("从 Tailscale 填充"));
    const QList<QAction*> items = sheet->fillMenuButton()->menu()->actions();
    // Only the two unconfigured peers are listed, in peer order, each labelled as name · address.
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("lab · 127.0.0.3"));
    EXPECT_EQ(items[1]->text(), QStringLiteral("pi · 127.0.0.4"));

    // User and port are set before filling to show that a fill leaves them alone. It replaces only
    // the alias, the address and the Windows switch.
    sheet->userField()->setText(QStringLiteral("root"));
    sheet->portField()->setValue(2222);
    items[1]->trigger();
    EXPECT_EQ(sheet->aliasField()->text(), QStringLiteral("pi"));
    EXPECT_EQ(sheet->hostNameField()->text(), QStringLiteral("127.0.0.4"));
    // pi runs linux, so the fill turns the switch off. Choosing lab afterwards turns it back on.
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
    // The peer's address is shell text, not an IP. It is still listed in the menu, but choosing it
    // must fill neither field.
    setPeers({test::loopbackPeer("n4", "evil", "linux", "`touch /tmp/x`")});
    auto sheet = openSheet();
    const QList<QAction*> items = sheet->fillMenuButton()->menu()->actions();
    ASSERT_EQ(items.size(), 1);
    items[0]->trigger();
    EXPECT_TRUE(sheet->aliasField()->text().isEmpty());
    EXPECT_TRUE(sheet->hostNameField()->text().isEmpty());
    // The refusal is raised as an error toast naming the peer and the address. The same text is
    // repeated in the sheet's own notice.
    EXPECT_TRUE(store->toastIsError());
    EXPECT_EQ(store->toastMessage().value_or(""), "无法填入: 节点「evil」的 Tailscale 地址「`touch /tmp/x`」不是 IP 地址");
    EXPECT_TRUE(sheet->sheetNotice()->isVisible());
    EXPECT_EQ(sheet->sheetNotice()->text().toStdString(), *store->toastMessage());
}

TEST_F(NewHostSheetTest, SaveWritesTheStandardBlockSelectsItAndCloses)
{
    // makeStore("") starts from an empty configuration. The saved host is then the only one, and
    // the file ends with exactly its block.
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
    // A successful save also selects the new host in the store.
    EXPECT_EQ(store->selectedHostID(), store->hosts().front().id);
    // The Windows switch starts on and is left alone here, so the stored host carries
    // isWindowsHint.
    EXPECT_TRUE(store->hosts().front().isWindowsHint);
    EXPECT_EQ(toasts.last(), (test::Toast{"已保存配置到 ~/.ssh/config", false}));
    // The standard block. Alias, address and user come from the fields, followed by fixed
    // identity, keep-alive, timeout and connection-sharing options.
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
    // Only the tail of the file is compared, so whatever precedes the block is not pinned. The
    // size guard comes first because substr with a start past the end would throw.
    ASSERT_GE(written.size(), expected.size());
    EXPECT_EQ(written.substr(written.size() - expected.size()), expected) << written;
    // The default port 22 is left out of the block, and with no jump host there is no ProxyJump
    // line anywhere in the file.
    EXPECT_EQ(written.find("Port"), std::string::npos);
    EXPECT_EQ(written.find("ProxyJump"), std::string::npos);
}

TEST_F(NewHostSheetTest, ReturnSavesAndEscapeCancels)
{
    makeStore();
    auto sheet = openSheet();
    // Escape rejects the sheet, and the store keeps its two default hosts.
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    EXPECT_EQ(store->hosts().size(), 2u);

    auto second = openSheet();
    second->aliasField()->setText(QStringLiteral("box"));
    second->hostNameField()->setText(QStringLiteral("127.0.0.1"));
    // Return pressed inside a line edit saves too, not only Return sent to the sheet itself. The
    // user field keeps its default here.
    QTest::keyClick(second->aliasField(), Qt::Key_Return);
    EXPECT_EQ(second->result(), QDialog::Accepted);
    EXPECT_EQ(store->hosts().size(), 3u);
}

// What the store would refuse is said in the sheet, under the field, as it is
// typed: the sheet stays as it was, with the typing, and nothing is written.
TEST_F(NewHostSheetTest, RefusedValuesAreToldUnderTheirFieldAndBlockTheSave)
{
    makeStore();
    test::ToastRecorder toasts(*store);
    const std::string before = test::readFile(home.sshConfigPath()).value_or("");
    // One refusal per case. A null user leaves the default user field as it is.
    struct Case {
        QString alias, hostName, user;
        const char* field; // objectName of the field told
        const char* reason;
    };
    // The b2 case has an empty address yet still reports the alias. b2 is taken by another host in
    // the default store, so the alias check runs before the missing address is considered.
    const Case cases[] = {
        {QStringLiteral("bad;alias $(x)"), QStringLiteral("127.0.0.7"), QString(), "aliasField",
         "主机别名「bad;alias $(x)」含有 ssh 不接受的字符 (引号、$、;、&、|、括号等)"},
        {QStringLiteral("alpha"), QStringLiteral("127.0.0.7"), QString(), "aliasField",
         "主机别名「alpha」已被另一台主机使用"},
        {QStringLiteral("b2"), QString(), QString(), "aliasField", "主机别名「b2」已被另一台主机使用"},
        {QStringLiteral("my box"), QStringLiteral("127.0.0.7"), QString(), "aliasField",
         "主机别名「my box」含有空白字符，读回时会变成多个别名"},
        {QStringLiteral("-oProxyCommand=x"), QStringLiteral("127.0.0.7"), QString(), "aliasField",
         "主机别名 -oProxyCommand=x 以 \"-\" 开头，ssh 会把它当作选项"},
        {QStringLiteral("box"), QStringLiteral("bad;alias $(x)"), QString(), "hostNameField",
         "主机 box 的 HostName 不能含有引号、=、# 或空白字符: 「bad;alias $(x)」"},
        {QStringLiteral("box"), QStringLiteral("127.0.0.7\u001b"), QString(), "hostNameField",
         "主机 box 的 HostName 含有控制字符"},
        // The alias is told first; the address waits until it is mended.
        {QStringLiteral("bad;alias"), QStringLiteral("a b"), QString(), "aliasField",
         "主机别名「bad;alias」含有 ssh 不接受的字符 (引号、$、;、&、|、括号等)"},
        {QStringLiteral("box"), QStringLiteral("127.0.0.7"), QStringLiteral("me\u0007"), "userField",
         "主机 box 的 User 含有控制字符"},
    };
    for (const Case& c : cases) {
        // A fresh sheet per case keeps notices from the previous case from carrying over. The old
        // sheet is destroyed at the end of each pass.
        auto sheet = openSheet();
        sheet->aliasField()->setText(c.alias);
        sheet->hostNameField()->setText(c.hostName);
        // isNull separates QString(), meaning leave the field alone, from an empty string, which
        // would clear it.
        if (!c.user.isNull())
            sheet->userField()->setText(c.user);
        const std::string where = c.alias.toStdString() + " / " + c.hostName.toStdString();
        // refusal() names the field the store would object to and the reason. Only the first
        // refusal found is reported.
        const auto refusal = sheet->refusal();
        ASSERT_TRUE(refusal) << where;
        EXPECT_EQ(refusal->field->objectName().toStdString(), c.field) << where;
        EXPECT_EQ(refusal->reason, c.reason) << where;
        // Exactly one of the three notices may be visible, the one under the refused field.
        // noticeFor must return a label for every field.
        for (QLineEdit* field : {sheet->aliasField(), sheet->hostNameField(), sheet->userField()}) {
            QLabel* notice = sheet->noticeFor(field);
            ASSERT_TRUE(notice);
            const bool told = field == refusal->field;
            EXPECT_EQ(notice->isVisible(), told) << where << " " << field->objectName().toStdString();
            if (told) {
                EXPECT_EQ(notice->text().toStdString(), c.reason) << where;
            }
        }
        EXPECT_FALSE(sheet->canSave()) << where;
        EXPECT_FALSE(sheet->saveButton()->isEnabled()) << where;
        // The disabled button explains itself with a tooltip made of the same reason behind a
        // fixed prefix.
        EXPECT_EQ(sheet->saveButton()->toolTip().toStdString(), std::string("无法保存: ") + c.reason) << where;

        // Neither the button nor Return saves; what was typed stays.
        QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
        // Return typed into the alias field is tried as well as the disabled button. Neither may
        // save, close the sheet or clear the typing.
        QTest::keyClick(sheet->aliasField(), Qt::Key_Return);
        EXPECT_TRUE(sheet->isVisible()) << where;
        EXPECT_EQ(sheet->aliasField()->text(), c.alias);
        EXPECT_EQ(sheet->hostNameField()->text(), c.hostName);
        EXPECT_EQ(store->hosts().size(), 2u);
        // The configuration file must be unchanged byte for byte, and no toast may have been
        // raised.
        EXPECT_EQ(test::readFile(home.sshConfigPath()).value_or(""), before);
        EXPECT_FALSE(toasts.last()) << where;
    }

    // Mended, the reason goes and the save goes through.
    auto sheet = openSheet();
    sheet->aliasField()->setText(QStringLiteral("bad;alias $(x)"));
    sheet->hostNameField()->setText(QStringLiteral("127.0.0.7"));
    ASSERT_TRUE(sheet->noticeFor(sheet->aliasField())->isVisible());
    // Changing the alias re-checks at once. The notice hides, save is enabled and the tooltip is
    // emptied, with no further event needed.
    sheet->aliasField()->setText(QStringLiteral("bad-alias"));
    EXPECT_FALSE(sheet->noticeFor(sheet->aliasField())->isVisible());
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_TRUE(sheet->saveButton()->toolTip().isEmpty());
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    // The mended save adds a third host to the two default ones.
    EXPECT_EQ(store->hosts().size(), 3u);
}

// A reason that quotes what was typed shows it as its characters.
TEST_F(NewHostSheetTest, AReasonShowsTheTypedTextAsItsCharacters)
{
    makeStore();
    auto sheet = openSheet();
    // Markup followed by U+202E. A plain-text label shows the tags literally, and the override is
    // replaced by U+FFFD in the quoted alias.
    sheet->aliasField()->setText(QStringLiteral("<b>x</b>\u202e$(x)"));
    sheet->hostNameField()->setText(QStringLiteral("127.0.0.7"));
    QLabel* notice = sheet->noticeFor(sheet->aliasField());
    ASSERT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
    // contains rather than equality is used because the reason puts other words around the quoted
    // alias.
    EXPECT_TRUE(notice->text().contains(QStringLiteral("<b>x</b>\uFFFD$(x)"))) << notice->text().toStdString();
}

TEST_F(NewHostSheetTest, AFailedWriteLeavesTheSheetOpen)
{
    // A configuration that cannot be read (a folder in its place) is never overwritten.
    ASSERT_TRUE(test::makeDirectories(home.sshConfigPath()));
    // The configuration path is a folder, so loading yields no hosts and the write on save fails.
    makeStore("");
    test::ToastRecorder toasts(*store);
    auto sheet = openSheet();
    sheet->aliasField()->setText(QStringLiteral("box"));
    sheet->hostNameField()->setText(QStringLiteral("127.0.0.7"));
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->aliasField()->text(), QStringLiteral("box"));
    // No host is added after the failed write, and the error toast begins with the save-failed
    // prefix.
    EXPECT_TRUE(store->hosts().empty());
    ASSERT_TRUE(toasts.last());
    EXPECT_TRUE(toasts.last()->isError);
    // rfind with a start position of 0 only matches at the very beginning, so this is a
    // starts-with check.
    EXPECT_EQ(toasts.last()->text.rfind("保存失败: ", 0), 0u) << toasts.last()->text;
    // The toast is behind the sheet: the sheet says it too, until the typing changes.
    EXPECT_TRUE(sheet->sheetNotice()->isVisible());
    EXPECT_EQ(sheet->sheetNotice()->text().toStdString(), toasts.last()->text);
    // Any edit to the typing hides the sheet notice.
    sheet->aliasField()->setText(QStringLiteral("box2"));
    EXPECT_FALSE(sheet->sheetNotice()->isVisible());
}

TEST_F(NewHostSheetTest, RendersForALook)
{
    makeStore();
    setPeers({test::loopbackPeer("n2", "lab", "Windows", "127.0.0.3")});
    auto sheet = openSheet();
    sheet->aliasField()->setText(QStringLiteral("win-gpu"));
    test::spinFor(100);
    // The sheet is rendered over a fixed dark colour and kept for the gallery. The only assertion
    // is that the render produced an image.
    const QImage image = test::renderWidget(*sheet, QColor(30, 33, 42));
    EXPECT_FALSE(image.isNull());
    test::keepForGallery(image, "new-host-sheet");

    // With a refusal told under the alias, everything still fits the sheet.
    sheet->aliasField()->setText(QStringLiteral("bad;alias $(x)"));
    sheet->hostNameField()->setText(QStringLiteral("127.0.0.7"));
    test::spinFor(100);
    QLabel* notice = sheet->noticeFor(sheet->aliasField());
    ASSERT_TRUE(notice->isVisible());
    for (QWidget* shown : {static_cast<QWidget*>(notice), static_cast<QWidget*>(sheet->saveButton()),
                           static_cast<QWidget*>(sheet->windowsSwitch())}) {
        // Each widget's box, mapped into sheet coordinates, must lie wholly inside the sheet.
        const QRect box(shown->mapTo(sheet.get(), QPoint(0, 0)), shown->size());
        EXPECT_TRUE(sheet->rect().contains(box)) << shown->objectName().toStdString();
        // A widget must be at least as tall as it needs. Wrapping widgets such as a word-wrapped
        // notice report this through heightForWidth; others use their minimum size hint. A shorter
        // widget would clip its text.
        const int needed = shown->hasHeightForWidth() ? shown->heightForWidth(shown->width()) : shown->minimumSizeHint().height();
        EXPECT_GE(shown->height(), needed) << shown->objectName().toStdString();
    }
    test::keepForGallery(test::renderWidget(*sheet, QColor(30, 33, 42)), "new-host-sheet-refused");
}

} // namespace
} // namespace tw
