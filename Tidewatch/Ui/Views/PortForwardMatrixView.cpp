/*
 * The tunnels tab for the selected host: a card with the tunnel's runtime state and a start/stop
 * button, a banner of local port conflicts, a grid of preset forwards, the list of configured
 * rules and a form for a custom rule. The constructor builds every card once; rebuild() then fills
 * them from the store's selected host and keeps a copy in m_shown, which later signals compare
 * against. Each edit copies the host from the store, changes its portForwards and saves it, and
 * the redraw comes back through the store's signals. The form's fields write into the m_new*
 * members, which updateCustomForm checks after each edit.
 */
#include "Ui/Views/PortForwardMatrixView.h"

#include "Store/AppStore.h"
#include "TidewatchCore/Config/HostValidation.h"
#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/LiveTelemetryModel.h"
#include "Ui/Views/ViewText.h"

#include "TidewatchCore/Model/DesktopTexts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace tw {

// Picks the port that actually listens: the server side for a remote forward, the local side for
// every other kind. For example, kind remote with local 3000 and remote 9000 gives 9000; kind
// local with the same ports gives 3000.
std::int64_t listeningPort(PortForwardKind kind, std::int64_t localPort, std::int64_t remotePort)
{
    return kind == PortForwardKind::remote ? remotePort : localPort;
}

namespace {

using ViewText::plainLabel;
using ViewText::qs;

using ViewText::symbolTitle;

// A tile or row on a faint rounded rectangle.
RoundedPanel* faintTile(double opacity, QWidget* parent)
{
    return new RoundedPanel(12, TWPalette::withOpacity(TWPalette::primary(), opacity), QColor(), parent);
}

constexpr int labelFieldWidth = 150;

// Empties a layout that rows are rebuilt into. Widgets are hidden at once but freed later with
// deleteLater, and each layout item is deleted straight away. Clearing the object name means a
// search by name finds only the new rows, not the old ones that are still waiting to be deleted.
void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // The row may be the sender of the click that led here.
            widget->hide();
            widget->setObjectName(QString());
            widget->deleteLater();
        }
        delete item;
    }
}

// The style shared by the banner's copy button, the preset add buttons, the rule shortcuts and the
// delete buttons.
LiquidGlassButtonStyle compactStyle() { return {false, TWPalette::accentCyan(), true}; }

// Keeps a port in the TCP range before it goes into a rule: 0 or a negative value becomes 1, and
// 70000 becomes 65535.
std::int64_t clampPort(std::int64_t port) { return std::clamp<std::int64_t>(port, 1, 65535); }

} // namespace

// The cards must exist before followStore and rebuild run, because rebuild writes into the widgets
// of each one. The final rebuild fills them for whatever host is already selected.
PortForwardMatrixView::PortForwardMatrixView(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("PortForwardMatrixView"));
    QWidget* placeholder = buildPlaceholder();
    m_content = new QWidget(this);
    auto* column = placeholderOrContentColumn(this, placeholder, m_content);

    column->addWidget(buildDaemonCard());
    column->addWidget(buildConflictBanner());
    column->addWidget(buildPresetsCard());
    column->addWidget(buildRulesCard());
    column->addWidget(buildCustomRuleCard());
    followStore();
    rebuild();
}

QWidget* PortForwardMatrixView::buildPlaceholder()
{
    // Shown in place of m_content whenever rebuild finds no selected host.
    m_placeholder = new ConcentricContentCard(CardShape::major, std::nullopt, this);
    m_placeholder->setObjectName(QStringLiteral("tunnelsPlaceholder"));
    auto* none = plainLabel(QStringLiteral("请先选择主机"), 13, QFont::Normal, true, m_placeholder);
    none->setAlignment(Qt::AlignCenter);
    none->setMinimumHeight(150);
    m_placeholder->contentLayout()->addWidget(none);
    return m_placeholder;
}

// The labels and the button start out empty or in their stopped form; updateDaemonCard fills and
// restyles them each time the host or its tunnel state changes.
QWidget* PortForwardMatrixView::buildDaemonCard()
{
    m_daemonCard = new ConcentricContentCard(CardShape::major, TWPalette::secondary(), m_content);
    m_daemonCard->setObjectName(QStringLiteral("daemonCard"));
    auto* daemonRow = new QHBoxLayout();
    daemonRow->setSpacing(Spacing::group);
    m_dot = new LivePulseDot(TWPalette::secondary(), false, m_daemonCard);
    m_dot->setObjectName(QStringLiteral("daemonDot"));
    daemonRow->addWidget(m_dot);
    auto* lines = new QVBoxLayout();
    lines->setSpacing(Spacing::caption);
    m_daemonTitle = plainLabel(QString(), 15.5, QFont::Bold, false, m_daemonCard);
    m_daemonTitle->setObjectName(QStringLiteral("daemonTitle"));
    m_daemonStatus = plainLabel(QString(), 12, QFont::Normal, true, m_daemonCard);
    m_daemonStatus->setObjectName(QStringLiteral("daemonStatus"));
    // ssh's word and what holds a port can be longer than the card: all of it shows, on two lines if need be.
    m_daemonStatus->setWordWrap(true);
    m_daemonDetail = plainLabel(QString(), 11, QFont::Normal, true, m_daemonCard, DarkLook::FontDesign::monospaced);
    m_daemonDetail->setObjectName(QStringLiteral("daemonDetail"));
    // The detail comes and goes as the tunnel connects and drops: its line is
    // kept, so the buttons of the cards below stay where they are.
    keepRoomWhenHidden(m_daemonDetail);
    lines->addWidget(m_daemonTitle);
    lines->addWidget(m_daemonStatus);
    lines->addWidget(m_daemonDetail);
    daemonRow->addLayout(lines, 1);
    m_daemonButton = new LiquidGlassButton(QStringLiteral("启动隧道守护"), Symbol::playCircleFill,
                                           LiquidGlassButtonStyle{true, TWPalette::connectedPrimary(), false}, m_daemonCard);
    m_daemonButton->setObjectName(QStringLiteral("daemonButton"));
    daemonRow->addWidget(m_daemonButton);
    m_daemonCard->contentLayout()->addLayout(daemonRow);
    // Acts on the host selected at the time of the click, not on m_shown, so a click with no
    // selection does nothing.
    connect(m_daemonButton, &QAbstractButton::clicked, this, [this] {
        if (const auto host = m_store.selectedHost())
            m_store.toggleTunnel(host->id);
    });

    return m_daemonCard;
}

// Stays hidden until rebuildBanner finds at least one conflict; the title, list and m_bannerPort
// are set there.
QWidget* PortForwardMatrixView::buildConflictBanner()
{
    m_banner = new ConcentricContentCard(CardShape::banner, TWPalette::dangerPrimary(), m_content);
    m_banner->setObjectName(QStringLiteral("conflictBanner"));
    auto* bannerRow = new QHBoxLayout();
    bannerRow->setSpacing(Spacing::relaxed);
    auto* warn = new QLabel(m_banner);
    warn->setPixmap(Symbols::pixmap(Symbol::exclamationmarkTriangleFill, 19, TWPalette::dangerPrimary()));
    bannerRow->addWidget(warn);
    auto* bannerLines = new QVBoxLayout();
    bannerLines->setSpacing(Spacing::caption);
    m_bannerTitle = plainLabel(QString(), 13, QFont::Bold, false, m_banner);
    m_bannerTitle->setObjectName(QStringLiteral("conflictTitle"));
    m_bannerList = plainLabel(QString(), 11.5, QFont::Normal, true, m_banner, DarkLook::FontDesign::monospaced);
    m_bannerList->setObjectName(QStringLiteral("conflictList"));
    m_bannerList->setWordWrap(true);
    bannerLines->addWidget(m_bannerTitle);
    bannerLines->addWidget(m_bannerList);
    bannerRow->addLayout(bannerLines, 1);
    bannerRow->addSpacing(Spacing::compact);
    auto* copyLsof = new LiquidGlassButton(QStringLiteral("复制排查命令"), Symbol::docOnDoc, compactStyle(), m_banner);
    copyLsof->setObjectName(QStringLiteral("copyLsofButton"));
    bannerRow->addWidget(copyLsof);
    m_banner->contentLayout()->addLayout(bannerRow);
    connect(copyLsof, &QAbstractButton::clicked, this, [this] {
        // Only the first conflict's port goes into the command. With m_bannerPort 8080 it copies
        // "lsof -nP -iTCP:8080 -sTCP:LISTEN", which lists whatever is listening on that TCP port.
        m_store.copyToClipboard("lsof -nP -iTCP:" + std::to_string(m_bannerPort) + " -sTCP:LISTEN", "已复制占用排查命令");
    });

    return m_banner;
}

// Only the empty grid is built here; rebuildPresets fills its tiles for each host.
QWidget* PortForwardMatrixView::buildPresetsCard()
{
    auto* presets = new ConcentricContentCard(CardShape::section, std::nullopt, m_content);
    presets->contentLayout()->setSpacing(Spacing::relaxed);
    presets->contentLayout()->addWidget(symbolTitle(QStringLiteral("AI 与开发常用一键映射预设"), Symbol::sparkles, presets));
    m_presetGrid = new QWidget(presets);
    // As many columns of at least 225 as the card holds, counted again on every resize.
    new AdaptiveGridLayout(presetMinimumWidth, Spacing::regular, Spacing::regular, m_presetGrid);
    presets->contentLayout()->addWidget(m_presetGrid);

    return presets;
}

// The count label and the list are filled by rebuildRules; the list's layout has no margins so the
// rows line up with the card's title.
QWidget* PortForwardMatrixView::buildRulesCard()
{
    auto* rules = new ConcentricContentCard(CardShape::section, std::nullopt, m_content);
    rules->contentLayout()->setSpacing(Spacing::relaxed);
    auto* rulesHeader = new QHBoxLayout();
    rulesHeader->addWidget(symbolTitle(QStringLiteral("已配置的转发规则"), Symbol::arrowLeftArrowRight, rules));
    rulesHeader->addStretch(1);
    m_rulesCount = plainLabel(QString(), 11.5, QFont::Normal, true, rules);
    m_rulesCount->setObjectName(QStringLiteral("rulesCount"));
    rulesHeader->addWidget(m_rulesCount);
    rules->contentLayout()->addLayout(rulesHeader);
    m_rulesList = new QWidget(rules);
    auto* list = new QVBoxLayout(m_rulesList);
    list->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    list->setSpacing(Spacing::compact);
    rules->contentLayout()->addWidget(m_rulesList);

    return rules;
}

// Each field writes its value into an m_new* member through textEdited, which fires only on user
// edits and not on setText or clear. customRule later reads these members, not the widgets.
QWidget* PortForwardMatrixView::buildCustomRuleCard()
{
    auto* custom = new ConcentricContentCard(CardShape::section, std::nullopt, m_content);
    custom->contentLayout()->setSpacing(Spacing::relaxed);
    auto* customHeader = new QHBoxLayout();
    customHeader->addWidget(symbolTitle(QStringLiteral("新增自定义端口规则"), Symbol::plusCircleFill, custom));
    customHeader->addStretch(1);
    m_duplicateLabel = plainLabel(QString(), 11, QFont::Medium, false, custom);
    m_duplicateLabel->setObjectName(QStringLiteral("duplicateLabel"));
    ViewText::setTextColour(m_duplicateLabel, TWPalette::warningPrimary());
    customHeader->addWidget(m_duplicateLabel);
    custom->contentLayout()->addLayout(customHeader);
    // One row where the card is wide enough; the button and fields wrap below where it is not.
    auto* form = new FlowLayout(Spacing::regular, Spacing::regular);
    m_kindPicker = new QComboBox(custom);
    m_kindPicker->setObjectName(QStringLiteral("kindPicker"));
    m_kindPicker->setFixedWidth(170);
    // Items are added in the order of the EnumTraits table, so a combo index maps straight back to
    // a table index in the handler below.
    for (const auto& [kind, name] : EnumTraits<PortForwardKind>::table)
        m_kindPicker->addItem(qs(displayName(kind)));
    form->addWidget(m_kindPicker);
    m_labelField = new QLineEdit(custom);
    m_labelField->setObjectName(QStringLiteral("labelField"));
    m_labelField->setPlaceholderText(QStringLiteral("备注 (如 vLLM)"));
    m_labelField->setFixedWidth(labelFieldWidth);
    form->addWidget(m_labelField);
    auto monoField = [custom](const char* name, const QString& placeholder, const QString& text, int width) {
        auto* edit = new QLineEdit(text, custom);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setPlaceholderText(placeholder);
        edit->setFont(DarkLook::designFont(12.5, QFont::Normal, DarkLook::FontDesign::monospaced));
        edit->setFixedWidth(width);
        return edit;
    };
    // The "8080" in both port fields is only their starting text; the bound port values change
    // only when the user edits a field.
    m_localPortField = monoField("localPortField", qs(DesktopTexts::localPortPlaceholder), QStringLiteral("8080"), 82);
    // The remote host field starts with whatever m_newRemoteHost already holds.
    m_remoteHostField = monoField("remoteHostField", QStringLiteral("目标主机"), m_newRemoteHost, 110);
    m_remotePortField = monoField("remotePortField", QStringLiteral("远端端口"), QStringLiteral("8080"), 82);
    form->addWidget(m_localPortField);
    form->addWidget(m_remoteHostField);
    form->addWidget(m_remotePortField);
    m_addButton = new LiquidGlassButton(QStringLiteral("添加并保存"), LiquidGlassButtonStyle{true, TWPalette::accentCyan(), false},
                                        custom);
    m_addButton->setObjectName(QStringLiteral("addRuleButton"));
    form->addWidget(m_addButton);
    custom->contentLayout()->addLayout(form);


    // An index of -1, as for an empty combo, leaves m_newKind unchanged, but the form is still
    // refreshed.
    connect(m_kindPicker, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0 && index < int(EnumTraits<PortForwardKind>::table.size()))
            m_newKind = EnumTraits<PortForwardKind>::table[std::size_t(index)].first;
        updateCustomForm();
    });
    // The label takes no part in validation, so this handler does not call updateCustomForm.
    connect(m_labelField, &QLineEdit::textEdited, this, [this](const QString& text) { m_newLabel = text; });
    // Text that is not a whole number leaves the bound value as it was.
    connect(m_localPortField, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        const qlonglong value = text.trimmed().toLongLong(&ok);
        if (ok) {
            m_newLocalPort = value;
            // Keeps the parsed number rather than the typed text, for use in the default label: "
            // 0800 " is stored as 800 and as the text "800". Values out of range are kept here and
            // clamped only in customRule.
            m_newLocalPortText = QString::number(value);
        }
        updateCustomForm();
    });
    connect(m_remotePortField, &QLineEdit::textEdited, this, [this](const QString& text) {
        bool ok = false;
        const qlonglong value = text.trimmed().toLongLong(&ok);
        if (ok)
            m_newRemotePort = value;
        updateCustomForm();
    });
    connect(m_remoteHostField, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_newRemoteHost = text;
        updateCustomForm();
    });
    // Like the daemon button, this uses the host selected at click time; addCustomRule reloads
    // that host from the store before it changes anything.
    connect(m_addButton, &QAbstractButton::clicked, this, [this] {
        if (const auto host = m_store.selectedHost())
            addCustomRule(host->id);
    });
    return custom;
}

// Host edits and selection changes both go through rebuild, which skips a host equal to the one
// shown. Occupancy changes redraw only the banner and the rules, the two places that show
// conflicts. Tunnel changes for any other host are ignored.
void PortForwardMatrixView::followStore()
{
    connect(&m_store, &AppStore::hostsChanged, this, [this] { rebuild(); });
    connect(&m_store, &AppStore::selectedHostIDChanged, this, [this] { rebuild(); });
    connect(&m_store, &AppStore::portOccupancyChanged, this, [this] {
        if (m_shown) {
            rebuildBanner(*m_shown);
            rebuildRules(*m_shown);
        }
    });
    connect(&m_store, &AppStore::tunnelChanged, this, [this](const Uuid& hostID) {
        if (!m_shown || m_shown->id != hostID)
            return;
        updateDaemonCard();
        // The rows only show their shortcuts while the tunnel runs.
        if (m_store.tunnelState(hostID).isRunning != m_rulesShowRunning)
            rebuildRules(*m_shown);
    });
}

// A rule counts as a duplicate when it has the same kind and the same listening port as the form.
// For example, a new local rule on 8080 matches an existing local rule with localPort 8080
// whatever its remote side is, but it does not match a remote rule whose remotePort is 8080.
bool PortForwardMatrixView::isDuplicate(const SSHHostConfig& host) const
{
    const std::int64_t port = listeningPort(m_newKind, m_newLocalPort, m_newRemotePort);
    return std::any_of(host.portForwards.begin(), host.portForwards.end(), [&](const PortForwardRule& rule) {
        return rule.kind == m_newKind && listeningPort(rule.kind, rule.localPort, rule.remotePort) == port;
    });
}

// With no host, the placeholder shows and m_shown is cleared, so the next host selected is always
// drawn in full. An unchanged host returns early and leaves the existing rows and their widgets in
// place.
void PortForwardMatrixView::rebuild()
{
    const std::optional<SSHHostConfig> host = m_store.selectedHost();
    m_placeholder->setVisible(!host);
    m_content->setVisible(bool(host));
    if (!host) {
        m_shown.reset();
        return;
    }
    if (m_shown && *m_shown == *host)
        return;
    // m_shown must be set first, because updateDaemonCard and updateCustomForm read it rather than
    // taking the host as an argument.
    m_shown = host;
    updateDaemonCard();
    rebuildBanner(*host);
    rebuildPresets(*host);
    rebuildRules(*host);
    updateCustomForm();
}

// Reads the tunnel state fresh from the store each time, since that state is not part of the host
// that rebuild compares. The colour is connected when the tunnel runs, warning when it is wanted
// but not running, and neutral otherwise. The dot pulses in both of the first two cases.
void PortForwardMatrixView::updateDaemonCard()
{
    if (!m_shown)
        return;
    const SSHHostConfig& host = *m_shown;
    const TunnelRuntimeState state = m_store.tunnelState(host.id);
    const QColor colour = state.isRunning        ? TWPalette::connectedPrimary()
                          : state.isDesiredActive ? TWPalette::warningPrimary()
                                                  : TWPalette::secondary();
    m_dot->setColor(colour);
    m_dot->setAnimating(state.isRunning || state.isDesiredActive);
    m_daemonCard->setTintOverlay(colour);
    ViewText::setText(m_daemonTitle, QStringLiteral("常驻保活与端口映射守护进程 (") + qs(host.primaryAlias()) + QStringLiteral(")"));
    // Only one status is shown, in this order of priority: running (with the PID, or 0 when there
    // is none, and the count of enabled rules), connecting, the last exit message, and finally the
    // idle prompt.
    QString status;
    if (state.isRunning) {
        const auto enabled = std::count_if(host.portForwards.begin(), host.portForwards.end(),
                                           [](const PortForwardRule& rule) { return rule.isEnabled; });
        status = QStringLiteral("运行中 · PID ") + QString::number(state.pid.value_or(0)) + QStringLiteral(" · ") +
                 QString::number(enabled) + QStringLiteral(" 条激活映射（断线后自动退避重连）");
    } else if (state.isConnecting) {
        status = QStringLiteral("正在确认 SSH 连接 · 目标上线后自动启动端口映射");
    } else if (state.lastExitMessage) {
        status = qs(*state.lastExitMessage);
    } else {
        status = QStringLiteral("未启动 · 点击右侧按钮即可在后台维持心跳与端口映射");
    }
    ViewText::setText(m_daemonStatus, status);
    // Builds a line of parts joined by " · ". For example, two reconnects and a connection at
    // 14:03:05 give "重连 2 次 · 连接于 14:03:05".
    QStringList detail;
    if (state.reconnectCount > 0)
        detail << QStringLiteral("重连 ") + QString::number(state.reconnectCount) + QStringLiteral(" 次");
    // The status line says what failed; this one when the next try comes.
    if (const auto retry = telemetry::nextRetryText(state))
        detail << qs(*retry);
    if (state.connectedSince) {
        // The time point is turned into milliseconds since its epoch for QDateTime, and then shown
        // as a local wall-clock time.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.connectedSince->time_since_epoch());
        const QDateTime since = QDateTime::fromMSecsSinceEpoch(ms.count());
        detail << QStringLiteral("连接于 ") + QLocale().toString(since.time(), QStringLiteral("HH:mm:ss"));
    }
    // When the tunnel is idle, the exit message already fills the status line; it is repeated here
    // only while running or connecting, where the status says something else.
    if (state.lastExitMessage && (state.isRunning || state.isConnecting))
        detail << qs(*state.lastExitMessage);
    ViewText::setText(m_daemonDetail, detail.join(QStringLiteral(" · ")));
    // Hidden when there is no part to show; keepRoomWhenHidden keeps its line, so the cards below
    // do not move.
    m_daemonDetail->setVisible(!detail.isEmpty());
    // The button follows isDesiredActive rather than isRunning, so it offers Stop while a tunnel
    // is still connecting or waiting to retry.
    if (state.isDesiredActive) {
        m_daemonButton->setText(QStringLiteral("停止隧道守护"));
        m_daemonButton->setSystemImage(Symbol::stopCircleFill);
        m_daemonButton->setButtonStyle({true, TWPalette::dangerPrimary(), false});
    } else {
        m_daemonButton->setText(QStringLiteral("启动隧道守护"));
        m_daemonButton->setSystemImage(Symbol::playCircleFill);
        m_daemonButton->setButtonStyle({true, TWPalette::connectedPrimary(), false});
    }
}

// Asks the store about each rule in turn and lists one entry per rule that reports a conflict. An
// owner the store cannot name is shown with a fixed fallback text.
void PortForwardMatrixView::rebuildBanner(const SSHHostConfig& host)
{
    std::vector<PortOccupancy> conflicts;
    for (const PortForwardRule& rule : host.portForwards) {
        if (auto conflict = m_store.portConflict(rule))
            conflicts.push_back(*conflict);
    }
    m_banner->setVisible(!conflicts.empty());
    if (conflicts.empty())
        return;
    m_bannerPort = conflicts.front().port;
    ViewText::setText(m_bannerTitle,
                      QStringLiteral("检测到 ") + QString::number(conflicts.size()) + QStringLiteral(" 个本地端口冲突"));
    QStringList entries;
    for (const PortOccupancy& conflict : conflicts)
        entries << QStringLiteral(":") + QString::number(conflict.port) + QStringLiteral(" 被 ") +
                       qs(conflict.ownerDescription.value_or("未知进程")) + QStringLiteral(" 占用");
    ViewText::setText(m_bannerList, entries.join(QStringLiteral(" · ")));
}

// Rebuilds every tile on each call. A preset counts as present when the host has a rule of the
// same kind and local port, whatever its remote side is; its button then reads "已添加" and is
// disabled. This is the only thing that stops the same preset being added twice.
void PortForwardMatrixView::rebuildPresets(const SSHHostConfig& host)
{
    QLayout* grid = m_presetGrid->layout();
    clearLayout(grid);
    const auto& presets = PortForwardRule::presets();
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const PortForwardRule& preset = presets[i];
        const bool present = std::any_of(host.portForwards.begin(), host.portForwards.end(), [&](const PortForwardRule& rule) {
            return rule.kind == preset.kind && rule.localPort == preset.localPort;
        });
        auto* tile = faintTile(0.04, m_presetGrid);
        tile->setObjectName(QStringLiteral("preset_") + QString::number(preset.localPort));
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(Padding::tile, Padding::tile, Padding::tile, Padding::tile);
        row->setSpacing(Spacing::regular);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(Spacing::line);
        auto* label = new ElidedLabel(DarkLook::designFont(12.5, QFont::DemiBold), TWPalette::primary(), tile);
        label->setText(qs(preset.label));
        texts->addWidget(label);
        auto* flow = new ElidedLabel(DarkLook::designFont(10.5, QFont::Normal, DarkLook::FontDesign::monospaced),
                                     TWPalette::secondary(), tile);
        flow->setText(qs(preset.displayFlow()));
        texts->addWidget(flow);
        row->addLayout(texts, 1);
        row->addSpacing(Spacing::label);
        auto* add = new LiquidGlassButton(present ? QStringLiteral("已添加") : QStringLiteral("添加"), compactStyle(), tile);
        add->setObjectName(QStringLiteral("presetButton"));
        add->setEnabled(!present);
        row->addWidget(add);
        const Uuid hostID = host.id;
        // The lambda captures a copy of the preset and the host's ID, not the host itself, so
        // addPreset works on the store's current copy of the host when the click comes.
        connect(add, &QAbstractButton::clicked, this, [this, hostID, preset] { addPreset(hostID, preset); });
        grid->addWidget(tile);
        tile->show();
    }
}

// The counter is raised on every build, and toggleRule compares it to learn whether a save has
// already redrawn the rows. The running state is recorded so that tunnelChanged can rebuild the
// rows only when it flips.
void PortForwardMatrixView::rebuildRules(const SSHHostConfig& host)
{
    ViewText::setText(m_rulesCount,
                      QStringLiteral("共 ") + QString::number(host.portForwards.size()) + QStringLiteral(" 条"));
    auto* list = static_cast<QVBoxLayout*>(m_rulesList->layout());
    clearLayout(list);
    ++m_rulesBuilds;
    const TunnelRuntimeState state = m_store.tunnelState(host.id);
    m_rulesShowRunning = state.isRunning;
    // With no rules, a single hint label takes the place of the rows.
    if (host.portForwards.empty()) {
        auto* empty = plainLabel(QStringLiteral("尚未添加端口映射规则，可从上方一键添加 Ollama / ComfyUI 等常用 AI 服务端口。"), 12,
                                 QFont::Normal, true, m_rulesList);
        empty->setObjectName(QStringLiteral("noRulesLabel"));
        empty->setWordWrap(true);
        empty->setContentsMargins(Padding::none, Spacing::compact, Padding::none, Spacing::compact);
        list->addWidget(empty);
        empty->show();
        return;
    }
    const Uuid hostID = host.id;
    for (const PortForwardRule& rule : host.portForwards) {
        auto* row = faintTile(0.035, m_rulesList);
        row->setObjectName(QStringLiteral("rule_") + QString::fromStdString(rule.id.toString()));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(Padding::cell, Padding::cell, Padding::cell, Padding::cell);
        layout->setSpacing(Spacing::regular);
        // Each row's handlers capture only IDs, so the rule is looked up again in the store's
        // current host when the row is clicked.
        auto* toggle = new ToggleSwitch(QString(), ToggleSwitch::Size::small, row);
        toggle->setObjectName(QStringLiteral("ruleEnabled"));
        toggle->setChecked(rule.isEnabled);
        layout->addWidget(toggle);
        const Uuid ruleID = rule.id;
        connect(toggle, &QAbstractButton::clicked, this,
                [this, ruleID, hostID](bool on) { toggleRule(ruleID, on, hostID); });
        layout->addWidget(new GlassBadgePill(qs(shortBadge(rule.kind)), std::nullopt, TWPalette::accentCyan(), row));
        auto* texts = new QVBoxLayout();
        texts->setSpacing(Spacing::hairline);
        texts->addWidget(plainLabel(rule.label.empty() ? QStringLiteral("端口映射") : qs(rule.label), 12.5, QFont::DemiBold,
                                    false, row));
        texts->addWidget(plainLabel(qs(rule.displayFlow()), 11, QFont::Normal, true, row, DarkLook::FontDesign::monospaced));
        if (const auto conflict = m_store.portConflict(rule)) {
            auto* line = plainLabel(QStringLiteral("⚠ 本机 :") + QString::number(rule.localPort) + QStringLiteral(" 已被 ") +
                                        qs(conflict->ownerDescription.value_or("其它进程")) +
                                        QStringLiteral(" 占用，隧道会反复失败"),
                                    10, QFont::Medium, false, row);
            line->setObjectName(QStringLiteral("ruleConflict"));
            ViewText::setTextColour(line, TWPalette::dangerPrimary());
            texts->addWidget(line);
        }
        layout->addLayout(texts, 1);
        // Shortcuts appear only while the tunnel runs and the rule is enabled. A rule that gives a
        // browser URL gets an open button; failing that, a rule whose remote port is 3389 gets an
        // RDP address to copy.
        if (state.isRunning && rule.isEnabled) {
            if (const auto url = rule.localBrowserURL()) {
                auto* open = new LiquidGlassButton(QStringLiteral("打开网页"), compactStyle(), row);
                open->setObjectName(QStringLiteral("openWebButton"));
                layout->addWidget(open);
                connect(open, &QAbstractButton::clicked, this, [this, target = *url] { m_store.openURL(target); });
            } else if (rule.remotePort == 3389) {
                auto* copy = new LiquidGlassButton(QStringLiteral("复制 RDP 地址"), compactStyle(), row);
                copy->setObjectName(QStringLiteral("copyRdpButton"));
                layout->addWidget(copy);
                const std::string address = "127.0.0.1:" + std::to_string(rule.localPort);
                connect(copy, &QAbstractButton::clicked, this,
                        [this, address] { m_store.copyToClipboard(address, "已复制 RDP 隧道地址 " + address); });
            }
        }
        auto* remove = new LiquidGlassButton(QString(), Symbol::trash, compactStyle(), row);
        remove->setObjectName(QStringLiteral("ruleDelete"));
        layout->addWidget(remove);
        connect(remove, &QAbstractButton::clicked, this, [this, ruleID, hostID] { removeRule(ruleID, hostID); });
        list->addWidget(row);
        row->show();
    }
}

// A dynamic forward has no fixed target, so the remote host and port fields are hidden for it. The
// duplicate check runs first, and validation runs only when there is no duplicate. The label shows
// whichever of the two failed, for example "<badge> :8080 已存在".
void PortForwardMatrixView::updateCustomForm()
{
    const bool dynamic = m_newKind == PortForwardKind::dynamic;
    m_remoteHostField->setVisible(!dynamic);
    m_remotePortField->setVisible(!dynamic);
    const bool duplicate = m_shown && isDuplicate(*m_shown);
    // A target the configuration would not read back is refused before the click, as a duplicate is.
    const std::optional<std::string> problem = duplicate ? std::nullopt : HostValidation::forwardProblem(customRule());
    m_addButton->setEnabled(!duplicate && !problem);
    m_duplicateLabel->setVisible(duplicate || problem);
    if (duplicate) {
        const std::int64_t port = listeningPort(m_newKind, m_newLocalPort, m_newRemotePort);
        ViewText::setText(m_duplicateLabel,
                           qs(shortBadge(m_newKind)) + QStringLiteral(" :") + QString::number(port) + QStringLiteral(" 已存在"));
    } else if (problem) {
        ViewText::setText(m_duplicateLabel, qs(*problem));
    }
}

// A host that is no longer in the store is ignored. No duplicate check happens here; this relies
// on the preset's button being disabled.
void PortForwardMatrixView::addPreset(const Uuid& hostID, const PortForwardRule& preset)
{
    std::optional<SSHHostConfig> host = m_store.currentHost(hostID);
    if (!host)
        return;
    host->portForwards.push_back(preset);
    m_store.saveHost(*host);
}

PortForwardRule PortForwardMatrixView::customRule() const
{
    PortForwardRule rule;
    rule.id = Uuid::generate();
    rule.kind = m_newKind;
    rule.bindAddress = "127.0.0.1";
    rule.localPort = clampPort(m_newLocalPort);
    rule.remotePort = clampPort(m_newRemotePort);
    rule.remoteHost = m_newRemoteHost.isEmpty() ? std::string("127.0.0.1") : m_newRemoteHost.toStdString();
    rule.label = m_newLabel.isEmpty() ? "自定义 :" + m_newLocalPortText.toStdString() : m_newLabel.toStdString();
    rule.isEnabled = true;
    return rule;
}

// The duplicate check runs again against the store's current host, because the button state came
// from m_shown. After the save, only the label is cleared. Because clear() does not fire
// textEdited, m_newLabel has to be cleared separately, while the ports and the target host are
// kept for the next rule.
void PortForwardMatrixView::addCustomRule(const Uuid& hostID)
{
    std::optional<SSHHostConfig> host = m_store.currentHost(hostID);
    if (!host || isDuplicate(*host))
        return;
    const PortForwardRule rule = customRule();
    host->portForwards.push_back(rule);
    m_store.saveHost(*host);
    m_newLabel.clear();
    m_labelField->clear();
}

// An unknown host or rule does nothing.
void PortForwardMatrixView::toggleRule(const Uuid& ruleID, bool enabled, const Uuid& hostID)
{
    std::optional<SSHHostConfig> host = m_store.currentHost(hostID);
    if (!host)
        return;
    const auto found = std::find_if(host->portForwards.begin(), host->portForwards.end(),
                                    [&](const PortForwardRule& rule) { return rule.id == ruleID; });
    if (found == host->portForwards.end())
        return;
    found->isEnabled = enabled;
    // Taken before the save so the check after it can tell whether saving already rebuilt the
    // rows.
    const unsigned buildsBefore = m_rulesBuilds;
    m_store.saveHost(*host);
    // A failed save keeps the stored rule: show it again. A saved one has already
    // rebuilt the rows through hostsChanged.
    if (m_shown && m_rulesBuilds == buildsBefore)
        rebuildRules(*m_shown);
}

// Removes every rule with that ID. The host is saved even when no rule matched.
void PortForwardMatrixView::removeRule(const Uuid& ruleID, const Uuid& hostID)
{
    std::optional<SSHHostConfig> host = m_store.currentHost(hostID);
    if (!host)
        return;
    std::erase_if(host->portForwards, [&](const PortForwardRule& rule) { return rule.id == ruleID; });
    m_store.saveHost(*host);
}

} // namespace tw
