// Every view, built on a store whose hosts, probes, peers, outputs, events,
// tunnels and paths all hold markup that would load /dev/zero, a bold tag,
// an entity, an ampersand and Qt's window-title mark (and some of them at
// length): walked offscreen, every label is plain text, every tooltip,
// button, menu item and window title shows those characters as they are,
// nothing binds a mnemonic key, and no tab grows wider than the window.

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/DesignSystem/PlainText.h"
#include "Ui/Sidebar/HostSidebarModel.h"
#include "Ui/Sidebar/HostSidebarView.h"
#include "Ui/Views/FloatingPillHUDView.h"
#include "Ui/Views/HostConfigStudioView.h"
#include "Ui/Views/MenuBarPopoverView.h"
#include "Ui/Windows/MainControlCenterView.h"
#include "Ui/Windows/MainToast.h"
#include "Ui/Windows/MainWindowController.h"
#include "Ui/Windows/StatusBarController.h"

#include "ShellTestSupport.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QWindow>

#include <set>
#include <sstream>

namespace tw::test {
namespace {

// Every outside text of the store begins with this, then names its field.
const QString mark = QStringLiteral("<img src=\"/dev/zero\"><b>x</b>&amp;A&B[*]");
// The path inside the img tag. Every place an outside text is shown contains it, so searching for
// it finds each shown text wherever it sits in a longer string.
const QString anchor = QStringLiteral("/dev/zero");
// The count of characters before the anchor. For example, the mark begins with the 10 characters
// up to the opening quote, so an anchor found at position 10 means the mark starts at position 0.
const int anchorOffset = int(QStringLiteral("<img src=\"").size());

// The mark followed by the field name and optionally a run of '0' characters. For example,
// outside("banner", 180) is the mark, "banner" and 180 zeros. The field is later read back as the
// letters after the mark, and the zeros end it because they are not letters.
std::string outside(const std::string& field, int padding = 0)
{
    return mark.toStdString() + field + std::string(std::size_t(padding), '0');
}

// Removes U+200B and U+2060. Views may insert these as break points, and they do not change what a
// text says.
QString withoutInvisible(QString text)
{
    return text.remove(QChar(0x200B)).remove(QChar(0x2060));
}

// A single problem: where it was seen and what went wrong.
struct TextFinding {
    std::string where;
    std::string what;
};

// Collects what the views show and what they get wrong.
class Inspection {
public:
    // Every problem found, reported together at the end.
    std::vector<TextFinding> findings;
    // Lower-cased field names whose outside text was seen with the whole mark in front.
    std::set<std::string> fieldsSeen;

    // A text as it is shown: each outside text in it must begin with the
    // whole mark (it may be cut after that, with or without an ellipsis).
    void shown(const QString& shownText, const std::string& where)
    {
        // The configuration and the PowerShell script quote what they write, and
        // ssh lower-cases what it resolves: none of it changes how a text is shown.
        // Zero-width spaces are where a wrapped label may break a long run.
        const QString text = withoutInvisible(shownText)
                                 .replace(QStringLiteral("\\\""), QStringLiteral("\""))
                                 .replace(QStringLiteral("`\""), QStringLiteral("\""));
        // Each anchor occurrence is checked separately. The search resumes one past the last hit,
        // so every occurrence is visited once and the loop ends.
        for (qsizetype at = text.indexOf(anchor); at >= 0; at = text.indexOf(anchor, at + 1)) {
            // A negative start means the text begins partway into the mark. The piece is then
            // empty, which fails the length test below and is recorded.
            const qsizetype start = at - anchorOffset;
            // The piece runs from the mark's start to the end of the shown text, so everything
            // after it is compared as well.
            QString piece = start >= 0 ? text.mid(start) : QString();
            // A trailing ellipsis from elision is dropped so that a text cut inside the mark can
            // still match a prefix of it.
            if (piece.endsWith(QStringLiteral("…")))
                piece.chop(1);
            // The comparison ignores case because ssh lower-cases what it resolves. The field is
            // the leading run of letters after the mark, lower-cased; for "…user0000" that gives
            // "user".
            if (piece.startsWith(mark, Qt::CaseInsensitive)) {
                QString field = piece.mid(mark.size());
                const qsizetype end = field.indexOf(QRegularExpression(QStringLiteral("[^a-zA-Z]")));
                fieldsSeen.insert((end < 0 ? field : field.left(end)).toLower().toStdString());
            } else if (!mark.startsWith(piece, Qt::CaseInsensitive) || piece.size() < anchorOffset + anchor.size()) {
                findings.push_back({where, "shows \"" + shownText.toStdString() + "\" read as \"" + piece.toStdString() + "\""});
            }
        }
    }

    void toolTip(const QString& tip, const std::string& where)
    {
        // An empty tooltip shows nothing and is skipped.
        if (tip.isEmpty())
            return;
        // Text that Qt would not treat as rich text is shown as written and is checked directly.
        if (!Qt::mightBeRichText(tip)) {
            shown(tip, where + " tooltip");
            return;
        }
        // Rich text: any tag left in it is markup Qt would act on.
        if (tip.contains(QStringLiteral("<img"), Qt::CaseInsensitive) || tip.contains(QStringLiteral("<b>"))) {
            findings.push_back({where, "tooltip is markup: " + tip.toStdString()});
            return;
        }
        // Other rich text is rendered to plain text, so the check sees the characters Qt would
        // actually display.
        QTextDocument document;
        document.setHtml(tip);
        shown(withoutInvisible(document.toPlainText()), where + " tooltip");
    }

    // Button and menu texts are mnemonic text.
    void mnemonic(const QString& text, const std::string& where)
    {
        // Only texts that carry outside text are checked.
        if (!text.contains(anchor))
            return;
        // The mark contains "&A" and "&B". Left unescaped in a button or menu text, they would
        // make Qt bind an Alt shortcut, which QKeySequence::mnemonic reports.
        if (!QKeySequence::mnemonic(text).isEmpty())
            findings.push_back({where, "binds a key: " + text.toStdString()});
        // The mnemonic text is turned back into what the button shows before the mark is compared.
        shown(PlainText::shownText(text), where);
    }

    void label(const QLabel& label, const std::string& where)
    {
        const QString text = label.text();
        // A text holding the entity without the anchor is still checked, since an entity is markup
        // too.
        if (!text.contains(anchor) && !text.contains(QStringLiteral("&amp;")))
            return;
        // Labels must be explicitly PlainText. The default automatic format would render markup
        // that happens to look like rich text.
        if (label.textFormat() != Qt::PlainText)
            findings.push_back({where, "label text format is not plain: " + text.toStdString()});
        shown(text, where);
    }

    void widget(QWidget& widget, const std::string& where)
    {
        // Tooltip and window title are checked for every widget. After that, at most one of the
        // content checks below applies, chosen by the first cast that succeeds.
        toolTip(widget.toolTip(), where);
        if (widget.isWindow() && widget.windowHandle())
            shown(widget.windowHandle()->title(), where + " window title");
        if (auto* label = qobject_cast<QLabel*>(&widget))
            this->label(*label, where);
        else if (auto* elided = qobject_cast<ElidedLabel*>(&widget))
            shown(elided->text(), where);
        else if (auto* badge = qobject_cast<GlassBadgePill*>(&widget))
            shown(badge->text(), where);
        else if (auto* tile = qobject_cast<MetricReadoutTile*>(&widget))
            shown(tile->title() + tile->value() + tile->subtitle(), where);
        else if (auto* edit = qobject_cast<QLineEdit*>(&widget))
            shown(edit->text(), where);
        else if (auto* output = qobject_cast<QPlainTextEdit*>(&widget))
            shown(output->toPlainText(), where);
        else if (auto* button = qobject_cast<QAbstractButton*>(&widget))
            mnemonic(button->text(), where);
        // Menus are checked in addition to the cast chain. Each item's text is checked as mnemonic
        // text. An item's tooltip is skipped when it equals the shown item text, because that text
        // was already checked.
        if (auto* menu = qobject_cast<QMenu*>(&widget))
            for (QAction* action : menu->actions()) {
                mnemonic(action->text(), where + " item");
                toolTip(action->toolTip() == PlainText::shownText(action->text()) ? QString() : action->toolTip(),
                        where + " item");
            }
    }

    // Every widget of the application as it stands (windows, dialogs, menus).
    void everything(const std::string& surface)
    {
        // allWidgets lists every live widget, hidden ones included, so dialogs, menus and views on
        // tabs not shown are all inspected.
        for (QWidget* widget : QApplication::allWidgets()) {
            // Qt's own tooltip popup is skipped, since tooltip texts are checked on their owning
            // widgets.
            if (widget->objectName() == QStringLiteral("qtooltip_label"))
                continue;
            // The location is the surface, the class name and, when set, the object name.
            std::string where = surface + ": " + widget->metaObject()->className();
            if (!widget->objectName().isEmpty())
                where += "#" + widget->objectName().toStdString();
            this->widget(*widget, where);
        }
    }

    // One line per problem, for the assertion message.
    std::string report() const
    {
        std::ostringstream out;
        for (const TextFinding& finding : findings)
            out << finding.where << ": " << finding.what << "\n";
        return out.str();
    }
};

// Six rounds of posting and processing let chains of deferred updates settle. The final pass
// deletes widgets queued with deleteLater, so allWidgets no longer lists views left over from the
// previous tab or host.
void settleEvents()
{
    for (int round = 0; round < 6; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A local forward on loopback with the same port on both ends, enabled, whose label is outside
// text.
PortForwardRule forward(std::int64_t port, const std::string& label)
{
    PortForwardRule rule;
    rule.id = Uuid::generate();
    rule.kind = PortForwardKind::local;
    rule.bindAddress = "127.0.0.1";
    rule.localPort = port;
    rule.remoteHost = "127.0.0.1";
    rule.remotePort = port;
    rule.label = label;
    rule.isEnabled = true;
    return rule;
}

// Name and DNS name are built from the field plus "name" and "dns". A "peerwin" field therefore
// yields the "peerwindns" the final list expects. All peers share the "relay" field.
TailscalePeer peer(const std::string& field, const std::string& address, const std::string& os)
{
    TailscalePeer node;
    node.id = "peer-" + field;
    node.hostName = outside(field + "name");
    node.dnsName = outside(field + "dns") + ".tail0.ts.net.";
    node.os = os;
    node.tailscaleIPs = {address};
    node.online = true;
    node.relay = outside("relay");
    return node;
}

// Fixture with one Windows host and one POSIX host. Every outside text the store can hold is
// filled in, starting from a configuration that cannot be loaded.
class OutsideTextTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<UiRig> rig;
    std::unique_ptr<AppStore> store;
    SSHHostConfig windows;
    SSHHostConfig posix;

    // The store is built before fill() runs, so load-problem text and filled data are present
    // together.
    void SetUp() override
    {
        // A configuration the program cannot read, in folders whose names make
        // up the markup: the reason names the path.
        const std::string folder = home.file(".ssh/" + outside("configfolder"));
        // A folder where the file should be.
        ASSERT_TRUE(makeDirectories(folder + "/config"));
        // The rig is built after the folder exists, so the store's first load meets the folder at
        // the configuration path.
        rig = std::make_unique<UiRig>(home);
        rig->environment.paths.sshConfigPath = folder + "/config";
        store = rig->makeStore();
        // The load problem names the path, which contains the configfolder mark. Its message
        // becomes one of the texts that must be shown whole.
        ASSERT_TRUE(store->configLoadProblem());
        fill();
    }

    void TearDown() override
    {
        // The store is shut down explicitly, and only if SetUp got as far as creating it.
        if (store)
            store->shutdown();
    }

    void fill()
    {
        windows = AppStore::standardManagedHost();
        // Two aliases, so that a secondary alias must be shown whole too, not only the primary
        // one.
        windows.aliases = {outside("aliaswin"), outside("secondalias")};
        windows.hostName = outside("hostname");
        windows.user = outside("user");
        windows.identityFile = outside("identity");
        windows.proxyJump = outside("jump");
        windows.isWindowsHint = true;
        // Two forwards; port 18080 is also given an occupied owner further down.
        windows.portForwards = {forward(18080, outside("forwardlabel")), forward(3389, outside("rdplabel"))};
        posix = AppStore::standardManagedHost();
        posix.aliases = {outside("aliasposix")};
        posix.hostName = outside("posixhost");
        posix.user = outside("posixuser");
        posix.portForwards = {forward(18081, outside("posixforward"))};
        SSHConfigDocument document;
        document.entries = {SSHConfigEntry::host(windows), SSHConfigEntry::host(posix)};
        // Both hosts go in as one document, replacing the empty state that the failed load left.
        store->setSSHDocument(document);

        TailscaleSnapshot tailscale;
        tailscale.cliInstalled = true;
        tailscale.backendState = outside("backend");
        tailscale.magicDNSSuffix = outside("suffix");
        // Long texts carry a run of padding zeros to test elision, wrapping and the tab-width
        // check.
        tailscale.errorMessage = outside("tailscaleerror", 120);
        tailscale.peers = {peer("peerwin", "100.64.0.8", outside("os") + " windows"),
                           peer("peerlinux", "100.64.0.9", "linux")};
        store->setTailscale(tailscale);

        TailscaleNetworkSnapshot network;
        network.errorMessage = outside("networkerror");
        store->setNetwork(network);

        // Timestamps come from the rig's clock, so every probe, sample, event and result shares
        // one moment.
        const Date now = rig->clock->now();
        HostProbeSnapshot refused;
        refused.hostID = windows.id;
        refused.alias = windows.primaryAlias();
        refused.health = ProbeHealth::unreachable;
        refused.sshBanner = "SSH-2.0-" + outside("banner", 180);
        refused.authMessage = outside("authmessage");
        refused.errorHint = outside("errorhint", 120);
        refused.lastCheckedAt = now;
        // The probe carries its own copy of the Windows peer, with a current address set on that
        // copy.
        refused.tailscalePeer = tailscale.peers[0];
        refused.tailscalePeer->curAddr = "192.0.2.1:41641";
        // One failed and one pending stage, each quoting outside text.
        refused.stages = {
            {"tcp", "SSH 22 端口", "SSH-2.0-" + outside("stagebanner", 120), DiagnosticStepStatus::failed},
            {"auth", "Ed25519 免密", outside("stageauth"), DiagnosticStepStatus::pending},
        };
        refused.samples = {{Uuid::generate(), now, 12.5, true, outside("path")}};
        HostProbeSnapshot ready;
        ready.hostID = posix.id;
        ready.alias = posix.primaryAlias();
        ready.health = ProbeHealth::connected;
        ready.latestRTTMs = 8.5;
        ready.authVerified = true;
        ready.authMessage = outside("posixauth");
        ready.remoteSystemSummary = outside("systemsummary", 120);
        ready.lastCheckedAt = now;
        // Windows is unreachable and POSIX connected, so both probe layouts are walked.
        store->setProbesByHostID({{windows.id, refused}, {posix.id, ready}});

        TunnelRuntimeState tunnel;
        tunnel.hostID = windows.id;
        tunnel.isDesiredActive = true;
        tunnel.isConnecting = true;
        tunnel.reconnectCount = 3;
        tunnel.lastExitMessage = outside("exitmessage");
        TunnelRuntimeState running;
        running.hostID = posix.id;
        running.isDesiredActive = true;
        running.isRunning = true;
        running.pid = 4242;
        running.lastExitMessage = outside("runningexit");
        // One tunnel connecting after reconnects and one running, each with an exit message.
        store->setTunnelsByHostID({{windows.id, tunnel}, {posix.id, running}});

        PortOccupancy taken;
        taken.port = 18080;
        taken.isOccupied = true;
        taken.ownerDescription = outside("portowner");
        store->setPortOccupancyByPort({{18080, taken}});

        store->setEvents({
            {Uuid::generate(), now, outside("eventhost"), EventSeverity::error, outside("eventtitle"),
             outside("eventdetail", 120)},
        });
        // Host metadata is keyed by the Windows host's primary alias.
        store->setHostMetaByAlias({{windows.primaryAlias(), HostMeta{"3C:7C:3F:1A:2B:4D", outside("notes")}}});
        store->setMacPublicKeyPath(outside("keypath"));
        // A fixed key body with an outside comment, so only the comment needs to survive.
        store->setMacPublicKey("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH7q3Vd9kXo2mB5wLr8nTf4cYp6sJ1aZuGeQhK0vNxRD " +
                               outside("keycomment"));

        RemoteSystemMetrics metrics;
        metrics.cpuPercent = 12;
        metrics.gpuName = outside("gpuname");
        metrics.uptimeText = outside("uptime");
        metrics.fetchedAt = now;
        // Metrics exist only for the POSIX host.
        store->setMetricsByHostID({{posix.id, metrics}});

        RemoteCommandResult first;
        first.command = outside("command");
        first.stdout = outside("stdout") + "\n";
        first.stderr = outside("stderr") + "\n";
        first.exitCode = 0;
        first.durationMs = 300;
        first.finishedAt = now;
        RemoteCommandResult second = first;
        second.command = outside("secondcommand");
        // Two results on the POSIX host, the second with its own command.
        store->setCommandResultsByHostID({{posix.id, {first, second}}});
        // An error toast whose text is outside text.
        store->showToast(outside("toast"), true);
    }
};

// Not every filled field appears in the final list; os, notes, gpuname and a few others are only
// checked for being shown safely.
TEST_F(OutsideTextTest, EveryViewShowsOutsideTextAsItsCharacters)
{
    Inspection inspection;
    {
        // The controller lives in its own block, so the main window and its dialogs are gone
        // before the popover and HUD are walked.
        MainWindowController controller;
        controller.attach(store.get());
        controller.setContentFactory([](AppStore& s) -> QWidget* { return new MainControlCenterView(s); });
        controller.showWindow();
        QMainWindow* window = controller.window();
        ASSERT_TRUE(window);
        // Every host and tab is walked at both the minimum and the initial window size.
        for (const QSize size : {QSize(MainWindowController::minimumWidth, MainWindowController::minimumHeight),
                                 QSize(MainWindowController::initialWidth, MainWindowController::initialHeight)}) {
            window->resize(size);
            for (const SSHHostConfig* host : {&windows, &posix}) {
                store->setSelectedHostID(host->id);
                for (const auto& [tab, title] : EnumTraits<WorkspaceTab>::table) {
                    store->setSelectedTab(tab);
                    settleEvents();
                    // The surface is named by the tab title and the alias's field name, the part
                    // after the mark.
                    const std::string surface = std::string(title) + " " + host->aliases[0].substr(mark.size());
                    inspection.everything(surface);
                    // However long the texts, the tab fits the window: no sideways scrolling.
                    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("tabScrollArea"));
                    ASSERT_TRUE(scroll && scroll->widget());
                    // The tab's content must be no wider than the scroll viewport, however long
                    // its texts.
                    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width())
                        << surface << " at " << size.width() << "x" << size.height();
                    // Screenshots are kept only when the environment variable is set.
                    if (std::getenv("TIDEWATCH_UI_GALLERY"))
                        keepForGallery(window->grab().toImage(),
                                       "outside-" + std::to_string(size.width()) + "-" + host->aliases[0].substr(mark.size()) + "-"
                                           + std::to_string(int(tab)));
                }
            }
        }
        auto* content = qobject_cast<MainControlCenterView*>(window->centralWidget());
        ASSERT_TRUE(content);

        // The dialogs and menus the window opens.
        store->setSelectedTab(WorkspaceTab::config);
        settleEvents();
        auto* studio = qobject_cast<HostConfigStudioView*>(content->currentTabView());
        ASSERT_TRUE(studio);
        studio->openDeleteConfirmation();
        settleEvents();
        inspection.everything("studio delete dialog");
        // A pending delete makes the content view open its own confirmation, which must exist
        // before it is walked.
        content->setPendingDeleteHost(windows);
        settleEvents();
        ASSERT_TRUE(content->deleteConfirmation());
        inspection.everything("delete dialog");
        // The delete is cleared before the new-host sheet opens, so the two are not walked
        // together.
        content->setPendingDeleteHost(std::nullopt);
        content->setShowNewHostSheet(true);
        settleEvents();
        inspection.everything("new-host sheet");
        content->setShowNewHostSheet(false);
        auto* sidebar = content->findChild<HostSidebarView*>();
        ASSERT_TRUE(sidebar);
        // The context menu is owned here and is inspected directly, without being shown.
        std::unique_ptr<QMenu> menu(sidebar->contextMenuFor(windows.id));
        inspection.widget(*menu, "host context menu");
        settleEvents();
    }
    // Deferred deletes from the closed window are flushed, so later walks do not list its widgets.
    settleEvents();

    // Popover and HUD are built fresh for each selected host and are destroyed at the end of each
    // pass.
    for (const SSHHostConfig* host : {&windows, &posix}) {
        store->setSelectedHostID(host->id);
        MenuBarPopoverView popover(*store);
        popover.show();
        FloatingPillHUDView hud(*store);
        hud.show();
        settleEvents();
        inspection.everything("popover and HUD " + host->aliases[0].substr(mark.size()));
    }

    // The tray is built with a callback that returns true and is attached after the window is
    // gone.
    StatusBarController tray([] { return true; });
    tray.attach(store.get());
    settleEvents();
    ASSERT_TRUE(tray.trayIcon());
    const QString trayTip = tray.trayIcon()->toolTip();
    // The tray tooltip must not look like rich text at all, and its characters must still show the
    // whole mark.
    EXPECT_FALSE(Qt::mightBeRichText(trayTip)) << trayTip.toStdString();
    inspection.shown(withoutInvisible(trayTip), "tray tooltip");

    // All problems across every surface are reported in a single assertion.
    EXPECT_TRUE(inspection.findings.empty()) << inspection.report();

    // And each outside text was on screen somewhere, whole.
    for (const char* field :
         {"aliaswin", "secondalias", "hostname", "user", "identity", "jump", "forwardlabel", "rdplabel", "aliasposix",
          "posixhost", "posixuser", "posixforward", "suffix", "tailscaleerror", "peerwindns", "peerlinuxdns",
          "relay", "networkerror", "banner", "errorhint", "stagebanner", "stageauth", "systemsummary",
          "exitmessage", "runningexit", "portowner", "eventhost", "eventtitle", "eventdetail", "keypath",
          "keycomment", "uptime", "command", "stdout", "stderr", "configfolder"})
        EXPECT_TRUE(inspection.fieldsSeen.count(field)) << field << " was never shown whole";
}

} // namespace
} // namespace tw::test

namespace tw::test {
namespace {

// What a hostile host, tool or remote command hands back: a terminal's title
// and colour sequences, a bell, an RTL override, a NUL, overwriting CR and
// backspaces, DEL, C1 controls, markup, and Chinese and emoji that must stay.
const std::string hostile = std::string("\x1b]0;pwn\x07\x1b[31mRTX\xe2\x80\xae") + std::string(1, '\0')
                            + "evil\r\b\x7f\xc2\x85\xc2\x9b<b>x</b>\xe2\x81\xa6中文😀";
// What every view is expected to show in place of hostile. It is used as the expected value in
// several places below.
const QString hostileShown = QStringLiteral("\uFFFD]0;pwn\uFFFD\uFFFD[31mRTX\uFFFD\uFFFDevil\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"
                                            "<b>x</b>\uFFFD中文😀");

// True if any character is one that text::isUnshownCharacter flags. A newline is allowed only
// where the caller says the view shows lines.
bool isUnshown(const QString& text, bool linesShown)
{
    for (const char32_t c : text.toUcs4())
        if (text::isUnshownCharacter(c) && !(linesShown && c == U'\n'))
            return true;
    return false;
}

// Fixture with one host whose alias, address and user each end in hostile. The peer, probe,
// metrics, command results, event and Tailscale error carry it too.
class ControlCharacterTest : public ::testing::Test {
protected:
    TempHome home;
    std::unique_ptr<UiRig> rig;
    std::unique_ptr<AppStore> store;
    SSHHostConfig host;
    std::vector<std::string> findings;

    void SetUp() override
    {
        rig = std::make_unique<UiRig>(home);
        store = rig->makeStore();
        host = AppStore::standardManagedHost();
        host.aliases = {"web" + hostile};
        host.hostName = "10.0.0.1" + hostile;
        host.user = "ann" + hostile;
        SSHConfigDocument document;
        document.entries = {SSHConfigEntry::host(host)};
        store->setSSHDocument(document);

        TailscaleSnapshot tailscale;
        tailscale.cliInstalled = true;
        tailscale.backendState = "Running";
        tailscale.errorMessage = "tool said " + hostile;
        TailscalePeer peer;
        peer.id = "peer";
        // Newlines are put in the peer's name and OS so the sidebar's handling of them can be
        // checked separately.
        peer.hostName = "peer\n" + hostile;
        peer.dnsName = "peer" + hostile + ".tail0.ts.net";
        peer.os = "linux\n" + hostile;
        peer.tailscaleIPs = {"100.64.0.9"};
        peer.online = true;
        tailscale.peers = {peer};
        store->setTailscale(tailscale);

        const Date now = rig->clock->now();
        HostProbeSnapshot probe;
        probe.hostID = host.id;
        probe.alias = host.primaryAlias();
        probe.health = ProbeHealth::tcpReadyAuthPending;
        probe.sshBanner = "SSH-2.0-" + hostile;
        probe.authMessage = hostile;
        probe.errorHint = "hint " + hostile;
        // The backslash after hostile lets the check see that a backslash survives.
        probe.remoteSystemSummary = hostile + "\\ann";
        probe.lastCheckedAt = now;
        probe.stages = {{"tcp", "SSH 22 端口", "SSH-2.0-" + hostile, DiagnosticStepStatus::passed},
                        {"auth", "Ed25519 免密", hostile, DiagnosticStepStatus::failed}};
        store->setProbesByHostID({{host.id, probe}});

        RemoteSystemMetrics metrics;
        metrics.cpuPercent = 12;
        metrics.gpuName = hostile;
        // A carriage return and backspaces before hostile would overwrite the "3d" on a terminal.
        metrics.uptimeText = "3d\r\b\b\b" + hostile;
        metrics.fetchedAt = now;
        store->setMetricsByHostID({{host.id, metrics}});

        RemoteCommandResult result;
        result.command = "uname " + hostile;
        // CRLF line ends in stdout, so the console is checked for keeping lines while dropping the
        // CR.
        result.stdout = "line one\r\n" + hostile + "\r\nline three\n";
        result.stderr = hostile;
        result.exitCode = 0;
        result.durationMs = 300;
        result.finishedAt = now;
        // The same result is stored twice for the host.
        store->setCommandResultsByHostID({{host.id, {result, result}}});
        store->setEvents({{Uuid::generate(), now, hostile, EventSeverity::error, "title " + hostile, "detail " + hostile}});
        // The host is selected, so every tab shows its data.
        store->setSelectedHostID(host.id);
    }

    void TearDown() override
    {
        if (store)
            store->shutdown();
    }

    void check(const QString& text, bool linesShown, const std::string& where)
    {
        // A problem is recorded with the full shown text.
        if (isUnshown(text, linesShown))
            findings.push_back(where + ": " + text.toStdString());
    }

    // Every text every widget of the application shows now.
    void walk(const std::string& surface)
    {
        // Unlike Inspection::everything, Qt's tooltip label is not skipped here.
        for (QWidget* widget : QApplication::allWidgets()) {
            std::string where = surface + ": " + widget->metaObject()->className();
            if (!widget->objectName().isEmpty())
                where += "#" + widget->objectName().toStdString();
            // Tooltips may show newlines, but window titles may not.
            check(widget->toolTip(), true, where + " tooltip");
            if (widget->isWindow() && widget->windowHandle())
                check(widget->windowHandle()->title(), false, where + " title");
            // A label may keep newlines only if it wraps or is selectable by mouse.
            if (auto* label = qobject_cast<QLabel*>(widget))
                check(label->text(), label->wordWrap() || (label->textInteractionFlags() & Qt::TextSelectableByMouse),
                      where);
            else if (auto* elided = qobject_cast<ElidedLabel*>(widget))
                check(elided->text(), false, where);
            else if (auto* badge = qobject_cast<GlassBadgePill*>(widget))
                check(badge->text(), false, where);
            else if (auto* tile = qobject_cast<MetricReadoutTile*>(widget))
                check(tile->title() + tile->value() + tile->subtitle(), false, where);
            else if (auto* output = qobject_cast<QPlainTextEdit*>(widget))
                check(output->toPlainText(), true, where);
            else if (auto* button = qobject_cast<QAbstractButton*>(widget))
                check(button->text(), false, where);
            // Menu item text and tooltip are checked together, and both must be a single line.
            if (auto* menu = qobject_cast<QMenu*>(widget))
                for (QAction* action : menu->actions())
                    check(action->text() + action->toolTip(), false, where + " item");
        }
    }

    std::string report() const
    {
        std::string out;
        for (const std::string& finding : findings)
            out += finding + "\n";
        return out;
    }
};

TEST_F(ControlCharacterTest, NoViewShowsAControlCharacterOfOutsideText)
{
    MainWindowController controller;
    controller.attach(store.get());
    controller.setContentFactory([](AppStore& s) -> QWidget* { return new MainControlCenterView(s); });
    controller.showWindow();
    QMainWindow* window = controller.window();
    ASSERT_TRUE(window);
    window->resize(MainWindowController::initialWidth, MainWindowController::initialHeight);
    // An error toast quoting hostile is raised before the tabs are walked, so it is on screen for
    // every one.
    store->showToast("保存失败: " + hostile, true);
    for (const auto& [tab, title] : EnumTraits<WorkspaceTab>::table) {
        store->setSelectedTab(tab);
        settleEvents();
        walk(std::string(title));
        if (tab == WorkspaceTab::control) {
            // The metrics tiles: the GPU's name shows its characters and a
            // mark for each control.
            bool gpuSeen = false;
            // Labels named "subtitle" are searched for the GPU's name. The expected text stops
            // partway through hostileShown, so the tile shows only the start of the name.
            for (auto* subtitle : window->findChildren<QLabel*>(QStringLiteral("subtitle")))
                if (subtitle->text().contains(QStringLiteral("RTX"))) {
                    gpuSeen = true;
                    EXPECT_EQ(subtitle->text(), QStringLiteral("\uFFFD]0;pwn\uFFFD\uFFFD[31mRTX\uFFFD\uFFFDevil"));
                }
            EXPECT_TRUE(gpuSeen) << "the GPU tile shows its name";
            // The uptime badge shows one U+FFFD for each of the four characters after "3d", then
            // hostileShown.
            for (auto* badge : window->findChildren<GlassBadgePill*>())
                if (badge->text().startsWith(QStringLiteral("已运行 "))) {
                    EXPECT_EQ(badge->text(), QStringLiteral("已运行 3d\uFFFD\uFFFD\uFFFD\uFFFD") + hostileShown);
                }
            // The console keeps the output's lines, and nothing else that acts on them.
            auto* console = window->findChild<QPlainTextEdit*>();
            ASSERT_TRUE(console);
            EXPECT_EQ(console->toPlainText(), QStringLiteral("line one\n") + hostileShown + QStringLiteral("\nline three\n")
                                                  + hostileShown);
        }
        if (std::getenv("TIDEWATCH_UI_GALLERY"))
            keepForGallery(window->grab().toImage(), "controls-" + std::to_string(int(tab)));
    }

    // The sidebar paints its rows from the model's texts.
    auto* sidebar = window->findChild<HostSidebarView*>();
    ASSERT_TRUE(sidebar);
    HostSidebarModel* model = sidebar->model();
    bool hostRow = false;
    bool peerRow = false;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QString shown = model->data(model->index(row), Qt::DisplayRole).toString();
        check(shown, false, "sidebar row " + std::to_string(row));
        if (const SSHHostConfig* h = model->host(row)) {
            hostRow = true;
            // The file keeps the HostName as ssh reads it, lower-cased.
            const SidebarHostRow value{*h};
            // The row shows the alias. The address line is user@HostName, with the HostName part
            // lower-cased.
            EXPECT_EQ(shown, QStringLiteral("web") + hostileShown);
            EXPECT_EQ(value.addressLine().toStdString(),
                      (QStringLiteral("ann") + hostileShown + QStringLiteral("@10.0.0.1") + hostileShown.toLower()).toStdString());
        }
        if (const TailscalePeer* p = model->peer(row)) {
            peerRow = true;
            // The newline in the peer's name is dropped from its row text. In peerLine, the
            // newline in its OS shows as a space.
            EXPECT_EQ(shown, QStringLiteral("peer") + hostileShown);
            EXPECT_EQ(HostSidebarModel::peerLine(*p), QStringLiteral("100.64.0.9 · linux ") + hostileShown);
        }
    }
    EXPECT_TRUE(hostRow && peerRow);
    auto* toast = window->findChild<MainToast*>();
    ASSERT_TRUE(toast);
    // The toast keeps its prefix and shows hostileShown after it.
    EXPECT_EQ(toast->message(), QStringLiteral("保存失败: ") + hostileShown);

    // Popover and HUD are walked after the main window's checks, with the host still selected.
    MenuBarPopoverView popover(*store);
    popover.show();
    FloatingPillHUDView hud(*store);
    hud.show();
    settleEvents();
    walk("popover and HUD");
    StatusBarController tray([] { return true; });
    tray.attach(store.get());
    settleEvents();
    ASSERT_TRUE(tray.trayIcon());
    // The tray tooltip may show newlines.
    check(tray.trayIcon()->toolTip(), true, "tray tooltip");

    // Every control character found on any surface is reported in a single assertion.
    EXPECT_TRUE(findings.empty()) << report();
}

} // namespace
} // namespace tw::test
