/*
 * Builds the tray popover and keeps it in step with AppStore: the constructor assembles header,
 * host card, chip row and footer through the build helpers, which keep the widgets they create in
 * members. buildHostCard must set m_card before buildStatusRow and buildConnectingNote run,
 * because both parent their widgets to it. Store signals lead to refresh, which runs reserveRooms,
 * updates the Tailscale badge, then refreshCard for the selected host and refreshChips.
 * refreshCard also stores the chosen Recovery in m_recovery, and runRecovery later acts on that
 * stored value, so the recovery button always does what its last shown label said.
 */
#include "Ui/Views/MenuBarPopoverView.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/LiveTelemetryModel.h"
#include "Ui/Views/ViewText.h"
#include "Ui/Windows/ApplicationQuit.h"

#include "TidewatchCore/Model/DesktopTexts.h"
#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace tw {

namespace {

using FontDesign = DarkLook::FontDesign;

// Every popover button goes through here so all of them share the compact style; NoFocus keeps a
// click from moving keyboard focus onto a button.
LiquidGlassButton* actionButton(const QString& objectName, const QString& text, std::optional<Symbol> symbol, bool prominent,
                                const QColor& tint, QWidget* parent)
{
    const LiquidGlassButtonStyle style{.prominent = prominent, .tint = tint, .compact = true};
    auto* button = new LiquidGlassButton(text, symbol, style, parent);
    button->setObjectName(objectName);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// Copies the button's current style and flips only the prominent flag, so tint and compact size
// survive the change.
void setProminent(LiquidGlassButton* button, bool prominent)
{
    LiquidGlassButtonStyle style = button->buttonStyle();
    style.prominent = prominent;
    button->setButtonStyle(style);
}

// refresh runs on every store change it listens to, so this skips the setter whenever the label
// already reads the same.
void setTextIfChanged(QAbstractButton* button, const QString& text)
{
    if (button->text() != text)
        button->setText(text);
}


} // namespace

// The port goes through long long into a 32-byte buffer, which holds any 64-bit value. Example:
// user "ops", hostName "box", port 22 gives "ops@box:22"; with an empty user it gives "box:22".
std::string MenuBarPopoverView::addressLine(const SSHHostConfig& host)
{
    std::string line;
    if (!host.user.empty())
        line = host.user + "@";
    char port[32];
    std::snprintf(port, sizeof port, "%lld", static_cast<long long>(host.port));
    return line + host.hostName + ":" + port;
}

// Only Windows-hinted hosts get a recovery. An unreachable host gets wake-on-LAN, and only when a
// wake address is saved. A refused port gets the copy-script action when a Mac key exists, and key
// creation otherwise. Example: portRefused, Windows hint, no key gives createKey. An unreachable
// host with no wake address, any other health, and any non-Windows host all give none.
MenuBarPopoverView::Recovery MenuBarPopoverView::recovery(ProbeHealth health, const SSHHostConfig& host,
                                                          bool hasWakeAddress, bool hasMacKey)
{
    if (health == ProbeHealth::unreachable && host.isWindowsHint && hasWakeAddress)
        return Recovery::wakeOnLAN;
    if (health == ProbeHealth::portRefused && host.isWindowsHint)
        return hasMacKey ? Recovery::copyWindowsScript : Recovery::createKey;
    return Recovery::none;
}

MenuBarPopoverView::MenuBarPopoverView(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("menuBarPopoverView"));
    setFixedWidth(fixedWidth);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(Padding::popover, Padding::popover, Padding::popover, Padding::popover);
    root->setSpacing(Spacing::group);
    // The order of these adds is the top-to-bottom order of the popover: header, host card, chips,
    // divider, footer.
    root->addLayout(buildHeader());
    root->addWidget(buildHostCard());
    root->addWidget(buildChipRow());
    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    // The divider is a one-pixel translucent white line drawn through the style sheet, not the
    // frame's own shading.
    divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,36); border: none;"));
    root->addWidget(divider);
    root->addLayout(buildFooter());

    // Everything the popover shows; it is small and short-lived, so one
    // refresh per change is enough.
    for (auto signal : {&AppStore::hostsChanged, &AppStore::tailscaleChanged, &AppStore::selectedHostIDChanged,
                        &AppStore::macPublicKeyChanged})
        connect(&store, signal, this, &MenuBarPopoverView::refresh);
    // Any host's tunnel decides whether the note keeps its room.
    connect(&store, &AppStore::tunnelChanged, this, &MenuBarPopoverView::reserveRooms);
    // Per-host changes matter only for the host on the card.
    for (auto signal : {&AppStore::probeChanged, &AppStore::tunnelChanged, &AppStore::hostMetaChanged})
        connect(&store, signal, this, [this](const Uuid& hostID) {
            // The selected host is read again each time the signal fires, so a change to a host
            // that is not on the card triggers no refresh.
            const auto host = currentHost();
            if (host && host->id == hostID)
                refresh();
        });
    // Fills every widget once before any store signal arrives.
    refresh();
}

QLayout* MenuBarPopoverView::buildHeader()
{
    auto* header = new QHBoxLayout;
    header->setSpacing(Spacing::compact);
    auto* mark = new QLabel(this);
    mark->setObjectName(QStringLiteral("productMark"));
    // The mark is rendered at the widget's device pixel ratio, so it stays sharp on high-density
    // screens.
    mark->setPixmap(Symbols::pixmap(Symbol::linkCircleFill, 16, TWPalette::accentCyan(), devicePixelRatioF()));
    header->addWidget(mark);
    auto* product = ViewText::plainLabel(QString(), 15, QFont::Bold, false, this, FontDesign::rounded,
                                         QStringLiteral("productName"));
    product->setText(QStringLiteral("Tidewatch"));
    header->addWidget(product);
    header->addStretch(1);
    // The badge starts empty and refresh sets its text. Its room is kept, so the header lays out
    // the same with or without a Tailscale node.
    m_badge = new GlassBadgePill(QString(), std::nullopt, TWPalette::connectedPrimary(), this);
    m_badge->setObjectName(QStringLiteral("tailscaleBadge"));
    keepRoomWhenHidden(m_badge);
    header->addWidget(m_badge);
    return header;
}

// Regular material in a rounded rectangle of radius 16 with a faint white inner border.
QWidget* MenuBarPopoverView::buildHostCard()
{
    // m_card has to exist before buildStatusRow and buildConnectingNote below, which create their
    // widgets inside it.
    m_card = new RoundedPanel(16, Glass::materialColor(Glass::Material::regular), QColor::fromRgbF(1, 1, 1, 0.18f),
                              this);
    m_card->setObjectName(QStringLiteral("hostCard"));
    auto* card = new QVBoxLayout(m_card);
    card->setContentsMargins(Padding::tileLarge, Padding::tileLarge, Padding::tileLarge, Padding::tileLarge);
    card->setSpacing(Spacing::regular);
    card->addLayout(buildStatusRow());

    // What comes and goes in the card with the host's state keeps its room:
    // the hint (one line, cut with "…" and whole in its tooltip), and, where
    // the configuration can show them at all, the connecting note and the
    // recovery button (see reserveRooms). No button of the popover moves while
    // it is open, and the popover keeps its size.
    m_errorHint = new ElidedLabel(DarkLook::designFont(11), TWPalette::secondary(), m_card);
    m_errorHint->setObjectName(QStringLiteral("errorHint"));
    m_errorHint->setLineCount(errorHintLines);
    // However long the hint, it asks for no width of its own.
    m_errorHint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    keepRoomWhenHidden(m_errorHint);
    card->addWidget(m_errorHint);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(Spacing::compact);
    m_terminalButton = actionButton(QStringLiteral("terminalButton"), QStringLiteral("终端连接"), Symbol::terminalFill, true,
                                    TWPalette::accentCyan(), m_card);
    m_tunnelButton = actionButton(QStringLiteral("tunnelButton"), QStringLiteral("保活隧道"), Symbol::boltHorizontalCircle,
                                  false, TWPalette::connectedPrimary(), m_card);
    // The tunnel button switches to the prominent look while the tunnel runs (refreshCard), so
    // room for that look is reserved up front.
    m_tunnelButton->setRoomForProminentLook(true);
    for (LiquidGlassButton* button : {m_terminalButton, m_tunnelButton}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        actions->addWidget(button, 1);
    }
    card->addLayout(actions);
    // The connecting note sits directly under the terminal and tunnel buttons. Whether its room is
    // kept is decided by reserveRooms, not here.
    card->addWidget(buildConnectingNote());

    // The recovery button starts with no text or symbol. refreshCard gives it both for whichever
    // recovery applies.
    m_recoveryButton = actionButton(QStringLiteral("recoveryButton"), QString(), std::nullopt, false, TWPalette::accentCyan(), m_card);
    m_recoveryButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_recoveryButton->setRoomForProminentLook(true);
    card->addWidget(m_recoveryButton);

    connect(m_terminalButton, &QAbstractButton::clicked, this, &MenuBarPopoverView::connectTerminal);
    connect(m_tunnelButton, &QAbstractButton::clicked, this, &MenuBarPopoverView::toggleTunnel);
    connect(m_recoveryButton, &QAbstractButton::clicked, this, &MenuBarPopoverView::runRecovery);
    return m_card;
}

QLayout* MenuBarPopoverView::buildStatusRow()
{
    auto* status = new QHBoxLayout;
    status->setSpacing(Spacing::compact);
    // The dot starts in the unknown-health colour and does not pulse until the first refreshCard.
    m_pulseDot = new LivePulseDot(TWPalette::color(ProbeHealth::unknown), false, m_card);
    m_pulseDot->setObjectName(QStringLiteral("healthDot"));
    status->addWidget(m_pulseDot);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(Spacing::hairline);
    m_title = ViewText::plainLabel(QString(), 14, QFont::Bold, false, m_card, FontDesign::standard,
                                   QStringLiteral("hostTitle"));
    m_address = ViewText::plainLabel(QString(), 11, QFont::Normal, false, m_card, FontDesign::monospaced,
                                     QStringLiteral("hostAddress"));
    ViewText::setTextColour(m_address, TWPalette::secondary());
    titles->addWidget(m_title);
    titles->addWidget(m_address);
    // The title column takes the stretch, which pushes the latency label to the card's right edge.
    status->addLayout(titles, 1);
    m_latency = ViewText::plainLabel(QString(), 12, QFont::Bold, false, m_card, FontDesign::rounded,
                                     QStringLiteral("latencyText"));
    status->addWidget(m_latency);
    return status;
}

QWidget* MenuBarPopoverView::buildConnectingNote()
{
    // The icon and text are wrapped in one widget so the whole note can be shown, hidden and given
    // its room as a unit.
    auto* connecting = new QWidget(m_card);
    connecting->setObjectName(QStringLiteral("connectingNote"));
    auto* connectingRow = new QHBoxLayout(connecting);
    connectingRow->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    connectingRow->setSpacing(Spacing::glyph);
    auto* connectingIcon = new QLabel(connecting);
    connectingIcon->setPixmap(
        Symbols::pixmap(Symbol::arrowTriangle2Circlepath, 10.5, TWPalette::warningPrimary(), devicePixelRatioF()));
    // Two lines whatever it says (a connection being confirmed, or what failed
    // and when the next try comes), so the note's room never changes.
    auto* connectingText = new ElidedLabel(DarkLook::designFont(10.5), TWPalette::warningPrimary(), connecting);
    connectingText->setObjectName(QStringLiteral("connectingText"));
    connectingText->setLineCount(2);
    connectingText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The initial text matches the one refreshCard sets while a connection is being confirmed.
    connectingText->setText(QStringLiteral("正在确认 SSH 连接，目标恢复在线后会自动继续"));
    connectingRow->addWidget(connectingIcon, 0, Qt::AlignTop);
    connectingRow->addWidget(connectingText, 1);
    m_connectingNote = connecting;
    m_connectingText = connectingText;
    return connecting;
}

QWidget* MenuBarPopoverView::buildChipRow()
{
    m_chipRow = new QWidget(this);
    m_chipRow->setObjectName(QStringLiteral("hostChips"));
    auto* chips = new QHBoxLayout(m_chipRow);
    chips->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    chips->setSpacing(Spacing::tight);
    // maxChips (4) chips are created once and reused. refreshChips only shows, relabels and
    // rehighlights them, and hosts past the fourth get no chip.
    for (std::size_t index = 0; index < maxChips; ++index) {
        LiquidGlassButton* chip = actionButton(QStringLiteral("hostChip%1").arg(index), QString(), std::nullopt, false,
                                               TWPalette::accentCyan(), m_chipRow);
        // The selected chip is the prominent one: a selection moves no chip.
        chip->setRoomForProminentLook(true);
        // The slot reads m_chipHostIDs at click time, so it picks whatever host refreshChips last
        // placed at this index.
        connect(chip, &QAbstractButton::clicked, this, [this, index] { m_store.setSelectedHostID(m_chipHostIDs[index]); });
        m_chips[index] = chip;
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    return m_chipRow;
}

QLayout* MenuBarPopoverView::buildFooter()
{
    auto* footer = new QHBoxLayout;
    footer->setSpacing(Spacing::compact);
    auto* reprobeButton = actionButton(QStringLiteral("reprobeButton"), QStringLiteral("立即重测"), Symbol::arrowClockwise,
                                       false, TWPalette::accentCyan(), this);
    auto* consoleButton = actionButton(QStringLiteral("openConsoleButton"), QStringLiteral("打开控制台"), Symbol::macwindow,
                                       true, TWPalette::accentIndigo(), this);
    // The quit button shows only its power symbol, so the tooltip carries its meaning.
    auto* quitButton = actionButton(QStringLiteral("quitButton"), QString(), Symbol::power, false, TWPalette::accentCyan(), this);
    quitButton->setToolTip(QStringLiteral("退出 Tidewatch"));
    footer->addWidget(reprobeButton);
    footer->addStretch(1);
    footer->addWidget(consoleButton);
    footer->addWidget(quitButton);
    connect(reprobeButton, &QAbstractButton::clicked, this, &MenuBarPopoverView::reprobe);
    connect(consoleButton, &QAbstractButton::clicked, this, &MenuBarPopoverView::openConsole);
    // quitApplication is called through a capture-less lambda because it takes no arguments from
    // the click.
    connect(quitButton, &QAbstractButton::clicked, this, [] { quitApplication(); });
    return footer;
}

std::optional<SSHHostConfig> MenuBarPopoverView::currentHost() const
{
    return m_store.selectedHost();
}

// The note and the recovery button keep their rooms for every host as soon as
// one host could show them (a wanted tunnel; a Windows host): switching hosts
// with the chips then moves nothing either, and a configuration that can
// never show them keeps the popover compact.
void MenuBarPopoverView::reserveRooms()
{
    // A host counts as Windows by its isWindowsHint flag, and a tunnel counts as wanted when its
    // isDesiredActive is set, whether or not it is running.
    const auto hosts = m_store.hosts();
    const bool windows = std::any_of(hosts.begin(), hosts.end(), [](const SSHHostConfig& h) { return h.isWindowsHint; });
    const auto& tunnels = m_store.tunnelsByHostID();
    const bool wanted = std::any_of(tunnels.begin(), tunnels.end(),
                                    [](const auto& entry) { return entry.second.isDesiredActive; });
    keepRoomWhenHidden(m_recoveryButton, windows);
    keepRoomWhenHidden(m_connectingNote, wanted);
}

void MenuBarPopoverView::refresh()
{
    reserveRooms();
    const auto& selfNode = m_store.tailscale().selfNode;
    m_badge->setVisible(selfNode.has_value());
    if (selfNode)
        m_badge->setText(QString::fromStdString("TS " + selfNode->ipv4()));

    const auto host = currentHost();
    // Without a selected host the card is hidden and refreshCard is skipped, so the card's widgets
    // keep their last values until a host is selected again.
    m_card->setVisible(host.has_value());
    if (host)
        refreshCard(*host);
    refreshChips();
}

void MenuBarPopoverView::refreshCard(const SSHHostConfig& host)
{
    const auto& probes = m_store.probesByHostID();
    const auto found = probes.find(host.id);
    // A host with no probe result yet gets a placeholder snapshot stamped with the environment
    // clock's current time, so the card can still be drawn.
    const HostProbeSnapshot probe = found != probes.end()
                                        ? found->second
                                        : telemetry::placeholderProbe(host, m_store.environment().clock->now());
    const TunnelRuntimeState tunnel = m_store.tunnelState(host.id);

    const QColor& colour = TWPalette::color(probe.health);
    m_pulseDot->setColor(colour);
    // Only a connected host makes the dot pulse. Every other health shows a still dot in that
    // health's colour.
    m_pulseDot->setAnimating(probe.health == ProbeHealth::connected);
    ViewText::setTextColour(m_latency, colour);

    ViewText::setText(m_title, QString::fromStdString(host.displayTitle()));
    // The address comes from the store's sshHost view of the host rather than the config as given,
    // so it shows what the store resolves for the connection.
    ViewText::setText(m_address, QString::fromStdString(addressLine(m_store.sshHost(host))));
    if (probe.latestRTTMs) {
        char buffer[32];
        // "%.0f" rounds to whole milliseconds, for example 12.6 becomes "13 ms".
        std::snprintf(buffer, sizeof buffer, "%.0f ms", *probe.latestRTTMs);
        ViewText::setText(m_latency, QString::fromUtf8(buffer));
    } else {
        // Without a round-trip time, the latency slot shows the health's display title in the same
        // health colour.
        const std::string_view title = displayTitle(probe.health);
        ViewText::setText(m_latency, QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
    }

    m_errorHint->setVisible(probe.errorHint.has_value());
    if (probe.errorHint)
        m_errorHint->setText(QString::fromStdString(*probe.errorHint));

    // The label follows the wanted state while the prominent look follows the running state. A
    // tunnel that is wanted but not yet running therefore shows the stop label on a plain button.
    setTextIfChanged(m_tunnelButton, tunnel.isDesiredActive ? QStringLiteral("停隧道") : QStringLiteral("保活隧道"));
    setProminent(m_tunnelButton, tunnel.isRunning);
    // Connecting, or waiting for its next try: what it waits for, and until when.
    const std::optional<std::string> waiting = telemetry::tunnelWaitText(tunnel);
    // Connecting takes precedence over the wait text. When neither applies, the text is left as it
    // was and only the note is hidden.
    if (tunnel.isConnecting)
        m_connectingText->setText(QStringLiteral("正在确认 SSH 连接，目标恢复在线后会自动继续"));
    else if (waiting)
        m_connectingText->setText(QString::fromStdString(*waiting));
    m_connectingNote->setVisible(tunnel.isConnecting || waiting.has_value());

    // The result is kept in m_recovery so runRecovery performs exactly the action the button now
    // shows.
    m_recovery = recovery(probe.health, host, m_store.wolMAC(host).has_value(), m_store.macPublicKey().has_value());
    m_recoveryButton->setVisible(m_recovery != Recovery::none);
    switch (m_recovery) {
    case Recovery::wakeOnLAN:
        setTextIfChanged(m_recoveryButton, QStringLiteral("WoL 远程唤醒开机"));
        m_recoveryButton->setSystemImage(Symbol::powerCircleFill);
        // setButtonStyle replaces the whole style here, so each case sets prominence and tint
        // explicitly. Only wake-on-LAN is prominent, and only it uses the warning tint.
        m_recoveryButton->setButtonStyle({.prominent = true, .tint = TWPalette::warningPrimary(), .compact = true});
        break;
    case Recovery::copyWindowsScript:
        setTextIfChanged(m_recoveryButton, QStringLiteral("一键复制 Windows 开启脚本"));
        m_recoveryButton->setSystemImage(Symbol::docOnDocFill);
        m_recoveryButton->setButtonStyle({.prominent = false, .tint = TWPalette::accentCyan(), .compact = true});
        break;
    case Recovery::createKey:
        setTextIfChanged(m_recoveryButton, ViewText::qs(DesktopTexts::createKeyButton));
        m_recoveryButton->setSystemImage(Symbol::keyFill);
        m_recoveryButton->setButtonStyle({.prominent = false, .tint = TWPalette::accentCyan(), .compact = true});
        break;
    case Recovery::none:
        break;
    }
}

void MenuBarPopoverView::refreshChips()
{
    const auto hosts = m_store.hosts();
    // A single host needs no switcher, so the row appears only with two or more hosts.
    m_chipRow->setVisible(hosts.size() >= 2);
    const auto selected = m_store.selectedHost();
    for (std::size_t index = 0; index < maxChips; ++index) {
        LiquidGlassButton* chip = m_chips[index];
        const bool present = hosts.size() >= 2 && index < hosts.size();
        chip->setVisible(present);
        if (!present)
            continue;
        // The ID is recorded with the label so the chip's click slot selects this host.
        m_chipHostIDs[index] = hosts[index].id;
        setTextIfChanged(chip, PlainText::mnemonicText(QString::fromStdString(hosts[index].primaryAlias())));
        // Exactly the chip of the selected host is prominent. With no selection, no chip is.
        setProminent(chip, selected && selected->id == hosts[index].id);
    }
}

void MenuBarPopoverView::connectTerminal()
{
    // The popover asks to close even when no host is selected and nothing was opened.
    if (const auto host = currentHost())
        m_store.openTerminalSSH(*host);
    emit closeRequested();
}

void MenuBarPopoverView::toggleTunnel()
{
    // Toggling the tunnel does not close the popover; the tunnel signals refresh the card in
    // place.
    if (const auto host = currentHost())
        m_store.toggleTunnel(host->id);
}

void MenuBarPopoverView::runRecovery()
{
    // Nothing runs without a selected host, whatever m_recovery holds.
    const auto host = currentHost();
    if (!host)
        return;
    switch (m_recovery) {
    case Recovery::wakeOnLAN:
        m_store.sendWakeOnLAN(*host);
        break;
    case Recovery::copyWindowsScript:
        // The key is checked again at click time, and the script is built from it and the host's
        // user name.
        if (const auto& key = m_store.macPublicKey())
            m_store.copyToClipboard(BootstrapScriptBuilder::windowsAdminPairingScript(*key, host->user),
                                     "已复制 Windows 管理员开启脚本");
        break;
    case Recovery::createKey:
        m_store.ensureMacSSHKey();
        break;
    case Recovery::none:
        break;
    }
}

void MenuBarPopoverView::reprobe()
{
    // The completion callback may run after the store is gone. The QPointer becomes null then, and
    // the toast is skipped.
    QPointer<AppStore> store(&m_store);
    m_store.refreshAll(true, [store] {
        if (store)
            store->showToast("已完成实时链路探测", false);
    });
}

void MenuBarPopoverView::openConsole()
{
    // The main-window callback is optional and is only called when set; the popover asks to close
    // either way.
    if (m_store.onOpenMainWindowRequested())
        m_store.onOpenMainWindowRequested()();
    emit closeRequested();
}

} // namespace tw
