/*
 * Shows the selected host's live telemetry as a column of cards: an empty-state card, hero,
 * network, fault-fix banner, diagnostic pipeline, latency chart and event stream. Every widget is
 * built once in the constructor, apart from the stage cells, which are rebuilt when the list of
 * stage ids changes. Each store signal is routed to the smallest refresh that covers it. Every
 * refresh asks LiveTelemetryModel for a description, compares it with the one kept from the last
 * update and returns early when nothing differs. Otherwise it applies the description, matching
 * buttons by objectName, and bumps a per-card counter in m_counts. Clicks look up the selected
 * host afresh and call the store.
 */
#include "Ui/Views/LiveTelemetryView.h"

#include "Store/AppStore.h"
#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/LatencyChartWidget.h"
#include "Ui/Views/TelemetryPieces.h"
#include "Ui/Views/ViewText.h"

#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

using namespace telemetry;

namespace {

using ViewText::qs;

// Converts a palette name into a colour. Only Tint::health depends on `health`, so callers showing
// cards without a probe pass ProbeHealth::unknown, which never takes effect for the other tints.
QColor tintColor(Tint tint, ProbeHealth health)
{
    switch (tint) {
    case Tint::health:
        return TWPalette::color(health);
    case Tint::connectedPrimary:
        return TWPalette::connectedPrimary();
    case Tint::warningPrimary:
        return TWPalette::warningPrimary();
    case Tint::dangerPrimary:
        return TWPalette::dangerPrimary();
    case Tint::accentCyan:
        return TWPalette::accentCyan();
    case Tint::accentIndigo:
        return TWPalette::accentIndigo();
    case Tint::secondary:
        return TWPalette::secondary();
    }
    return TWPalette::secondary();
}

QFont textFont(double points, QFont::Weight weight = QFont::Normal,
           DarkLook::FontDesign design = DarkLook::FontDesign::standard)
{
    return DarkLook::designFont(points, weight, design);
}

// The button is built with or without a symbol, depending on the spec. Its objectName is set to
// the action id, and refreshHero and refreshBanner later use that name to find the button's spec.
LiquidGlassButton* makeButton(const char* objectName, const ButtonSpec& spec, ProbeHealth health)
{
    const LiquidGlassButtonStyle style{spec.prominent, tintColor(spec.tint, health), spec.compact};
    auto* button = spec.symbol ? new LiquidGlassButton(QString::fromStdString(spec.text), *spec.symbol, style)
                               : new LiquidGlassButton(QString::fromStdString(spec.text), style);
    button->setObjectName(QString::fromLatin1(objectName));
    return button;
}

// Each property is compared before it is set, so a refresh that changes one button's label leaves
// the others' text, icon and style untouched.
void applyButton(LiquidGlassButton* button, const ButtonSpec& spec, ProbeHealth health)
{
    const QString text = QString::fromStdString(spec.text);
    if (button->text() != text)
        button->setText(text);
    if (button->systemImage() != spec.symbol)
        button->setSystemImage(spec.symbol);
    const LiquidGlassButtonStyle style{spec.prominent, tintColor(spec.tint, health), spec.compact};
    if (!(button->buttonStyle() == style))
        button->setButtonStyle(style);
}

// The small texts at the right of the cards' headers (a time, a count) change
// with the probes and mostly keep their width. QLabel asks its layouts again
// for every new text, and those theirs, up to the window; held at the size of
// its text, the label repaints alone for a text as wide.
bool setSteadyText(QLabel* label, const QString& text)
{
    // Returns false, and leaves the size as it is, when ViewText::setText reports the text
    // unchanged.
    if (!ViewText::setText(label, text))
        return false;
    // The label's minimum and maximum are pinned to its size hint; a wider or narrower text pins a
    // new size. A text of the same width then gives the layouts nothing to recompute.
    const QSize size = label->sizeHint();
    if (label->minimumSize() != size || label->maximumSize() != size)
        label->setFixedSize(size);
    return true;
}

// A card's first row: a label with its symbol on the left, a small text on the right.
QLabel* addHeader(QVBoxLayout* column, Symbol symbol, const char* title, QLabel* right)
{
    // The row reads symbol, title, stretch and then the optional right-hand label. The stretch
    // pushes that label against the card's right edge.
    auto* row = new QHBoxLayout;
    row->setSpacing(Spacing::tight);
    row->addWidget(new SymbolView(symbol, 13.5, TWPalette::primary()));
    QLabel* titleLabel = ViewText::label(QString(), 13.5, QFont::Bold, TWPalette::primary());
    titleLabel->setText(QString::fromUtf8(title));
    row->addWidget(titleLabel);
    row->addStretch(1);
    if (right)
        row->addWidget(right);
    column->addLayout(row);
    return titleLabel;
}

QVBoxLayout* cardColumn(ConcentricContentCard* card, int spacing)
{
    QVBoxLayout* column = card->contentLayout();
    column->setSpacing(spacing);
    return column;
}

} // namespace

// This owns no widgets. `panel` is the parent of the other three, and `id` is the stage id that
// refreshPipeline matches against the model's cells.
struct LiveTelemetryView::StageCell {
    std::string id;
    RoundedPanel* panel = nullptr;
    SymbolView* symbol = nullptr;
    QLabel* title = nullptr;
    ElidedLabel* detail = nullptr;
};

// These are the parts of one of the four network cells. The icon and both labels live inside
// `panel`; the struct itself is deleted in the destructor.
struct LiveTelemetryView::NetworkCell {
    RoundedPanel* panel = nullptr;
    SymbolView* icon = nullptr;
    QLabel* title = nullptr;
    QLabel* value = nullptr;
};

// These are the parts of one of the eventRowLimit rows built up front; `row` holds the other
// widgets and is hidden while no event fills it.
struct LiveTelemetryView::EventRow {
    QWidget* row = nullptr;
    ColorDot* dot = nullptr;
    QLabel* time = nullptr;
    QLabel* host = nullptr;
    QLabel* title = nullptr;
    ElidedLabel* detail = nullptr;
};

// The cards are added in this order, which is also their order on screen.
LiveTelemetryView::LiveTelemetryView(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("liveTelemetryView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    column->setSpacing(ConcentricContentCard::stackedSpacing(Spacing::cards));
    buildEmptyCard(column);
    buildHeroCard(column);
    buildNetworkCard(column);
    buildBannerCard(column);
    buildPipelineCard(column);
    buildChartCard(column);
    buildEventsCard(column);
    column->addStretch(1);

    // The first refresh fills every card before any signal can arrive. The counters are then
    // zeroed, so m_counts reports only updates caused by the store.
    refreshAll();
    m_counts = {};
    // Signals are connected only after the widgets exist and hold their first values.
    connectStore();
}

// The widgets sit in layouts under this view, so Qt deletes them with it. Only the plain
// bookkeeping structs are deleted here.
LiveTelemetryView::~LiveTelemetryView()
{
    for (StageCell* cell : m_stageCells)
        delete cell;
    for (NetworkCell* cell : m_networkCells)
        delete cell;
    for (EventRow* row : m_eventRows)
        delete row;
}

// --- Building ------------------------------------------------------------------------------

void LiveTelemetryView::buildEmptyCard(QVBoxLayout* column)
{
    m_emptyCard = new ConcentricContentCard(CardShape::major);
    m_emptyCard->setObjectName(QStringLiteral("telemetryEmptyCard"));
    QVBoxLayout* content = cardColumn(m_emptyCard, Spacing::relaxed);
    // The empty-state padding is added on top of the card's own margins at the top and bottom,
    // leaving the sides as they are.
    content->setContentsMargins(content->contentsMargins() + QMargins(Padding::none, Padding::emptyState, Padding::none, Padding::emptyState));
    auto* symbol = new SymbolView(Symbol::networkSlash, 32, TWPalette::secondary());
    content->addWidget(symbol, 0, Qt::AlignHCenter);
    QLabel* title = ViewText::label(QString(), 15, QFont::DemiBold, TWPalette::primary(),
                                    DarkLook::FontDesign::standard, nullptr, QStringLiteral("telemetryEmptyTitle"));
    title->setText(QStringLiteral("左侧还没有选中的 SSH 主机"));
    content->addWidget(title, 0, Qt::AlignHCenter);
    // Our own text, with the host name set in code style.
    QLabel* hint = ViewText::label(QString(), 12.5, QFont::Normal, TWPalette::secondary(),
                                   DarkLook::FontDesign::standard, nullptr, QStringLiteral("telemetryEmptyHint"));
    hint->setTextFormat(Qt::RichText);
    hint->setText(QStringLiteral("请在左侧选择 <span style=\"font-family:'DejaVu Sans Mono'\">win</span> "
                                 "或从 Tailscale 发现列表一键导入设备。"));
    content->addWidget(hint, 0, Qt::AlignHCenter);
    column->addWidget(m_emptyCard);
}

void LiveTelemetryView::buildHeroCard(QVBoxLayout* column)
{
    m_heroCard = new ConcentricContentCard(CardShape::hero, TWPalette::secondary());
    m_heroCard->setObjectName(QStringLiteral("heroCard"));
    QVBoxLayout* content = cardColumn(m_heroCard, Spacing::wide);

    auto* identity = new QHBoxLayout;
    identity->setSpacing(Spacing::group);
    m_heroIcon = new HeroIconTile;
    m_heroIcon->setObjectName(QStringLiteral("heroIcon"));
    identity->addWidget(m_heroIcon);
    auto* names = new QVBoxLayout;
    names->setSpacing(Spacing::label);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(Spacing::compact);
    m_heroTitle = ViewText::label(QString(), 21, QFont::Bold, TWPalette::primary(), DarkLook::FontDesign::rounded,
                                  nullptr, QStringLiteral("heroTitle"));
    titleLine->addWidget(m_heroTitle);
    m_healthPill = new GlassBadgePill(QString(), Symbol::exclamationmarkTriangleFill, TWPalette::secondary());
    m_healthPill->setObjectName(QStringLiteral("heroHealthPill"));
    titleLine->addWidget(m_healthPill);
    m_pathPill = new GlassBadgePill(QString(), Symbol::cloudFill, TWPalette::accentIndigo());
    m_pathPill->setObjectName(QStringLiteral("heroPathPill"));
    m_pathPill->hide();
    titleLine->addWidget(m_pathPill);
    titleLine->addStretch(1);
    names->addLayout(titleLine);
    m_heroSubtitle = new ElidedLabel(textFont(12, QFont::Normal, DarkLook::FontDesign::monospaced), TWPalette::secondary());
    m_heroSubtitle->setObjectName(QStringLiteral("heroSubtitle"));
    names->addWidget(m_heroSubtitle);
    identity->addLayout(names, 1);
    identity->addSpacing(Spacing::regular);
    content->addLayout(identity);

    // The buttons keep their size and wrap onto a second line when the card narrows.
    auto* actions = new FlowLayout(Spacing::regular, Spacing::regular);
    // All six buttons start from this blank spec. The first refreshHero fills in their looks and
    // hides the ones the model leaves out, such as remote desktop on a non-Windows host.
    const ButtonSpec initial{"", "", std::nullopt, false, Tint::accentCyan, false};
    for (const char* id : {heroAction::terminal, heroAction::editor, heroAction::tunnel, heroAction::ping,
                           heroAction::diagnostics, heroAction::remoteDesktop}) {
        LiquidGlassButton* button = makeButton(id, initial, ProbeHealth::unknown);
        // The tunnel button is prominent while the tunnel runs: at one size in
        // both looks, it moves none of the buttons after it.
        button->setRoomForProminentLook(std::string_view(id) == heroAction::tunnel);
        m_heroButtons.push_back(button);
        actions->addWidget(button);
    }
    content->addLayout(actions);

    // The indices follow the id list above: 0 terminal, 1 editor, 2 tunnel, 3 ping, 4 diagnostics,
    // 5 remote desktop. Reordering that list requires changing these too.
    connect(m_heroButtons[0], &QAbstractButton::clicked, this,
            [this] { withSelectedHost([](AppStore& s, const SSHHostConfig& h) { s.openTerminalSSH(h); }); });
    connect(m_heroButtons[1], &QAbstractButton::clicked, this,
            [this] { withSelectedHost([](AppStore& s, const SSHHostConfig& h) { s.openInEditor(h); }); });
    connect(m_heroButtons[2], &QAbstractButton::clicked, this,
            [this] { withSelectedHost([](AppStore& s, const SSHHostConfig& h) { s.toggleTunnel(h.id); }); });
    // Ping goes through the store's selected-host call and does not look the host up here.
    connect(m_heroButtons[3], &QAbstractButton::clicked, this, [this] {
        m_store.pingTailscaleForSelected();
    });
    connect(m_heroButtons[4], &QAbstractButton::clicked, this,
            [this] { withSelectedHost([](AppStore& s, const SSHHostConfig& h) { s.copySSHDiagnostics(h); }); });
    connect(m_heroButtons[5], &QAbstractButton::clicked, this,
            [this] { withSelectedHost([](AppStore& s, const SSHHostConfig& h) { s.openRemoteDesktop(h); }); });

    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(Spacing::relaxed);
    // These four tiles line up one by one with HeroModel::tiles: latency, jitter, uptime and
    // tunnel.
    for (const char* name : {"tileLatency", "tileJitter", "tileUptime", "tileTunnel"}) {
        auto* tile = new MetricReadoutTile(QString(), QString(), QString(), Symbol::speedometer, TWPalette::accentCyan());
        tile->setObjectName(QString::fromLatin1(name));
        m_tiles.push_back(tile);
        tiles->addWidget(tile, 1);
    }
    content->addLayout(tiles);
    column->addWidget(m_heroCard);
}

void LiveTelemetryView::buildNetworkCard(QVBoxLayout* column)
{
    m_networkCard = new ConcentricContentCard(CardShape::section, TWPalette::secondary());
    m_networkCard->setObjectName(QStringLiteral("networkCard"));
    QVBoxLayout* content = cardColumn(m_networkCard, Spacing::relaxed);

    auto* header = new QHBoxLayout;
    header->setSpacing(Spacing::compact);
    auto* label = new QHBoxLayout;
    label->setSpacing(Spacing::tight);
    label->addWidget(new SymbolView(Symbol::network, 13.5, TWPalette::primary()));
    QLabel* title = ViewText::label(QString(), 13.5, QFont::Bold, TWPalette::primary());
    title->setText(QStringLiteral("本机网络环境"));
    label->addWidget(title);
    header->addLayout(label);
    m_verdictPill = new GlassBadgePill(QString(), Symbol::exclamationmarkTriangleFill, TWPalette::secondary());
    m_verdictPill->setObjectName(QStringLiteral("networkVerdictPill"));
    header->addWidget(m_verdictPill);
    header->addStretch(1);
    // Both header buttons are compact, non-prominent and cyan. They never change, so no refresh
    // touches them.
    const LiquidGlassButtonStyle compact{false, TWPalette::accentCyan(), true};
    auto* recheck = new LiquidGlassButton(QStringLiteral("重测"), Symbol::arrowClockwise, compact);
    recheck->setObjectName(QStringLiteral("networkRecheckButton"));
    header->addWidget(recheck);
    auto* copyReport = new LiquidGlassButton(QStringLiteral("复制报告"), Symbol::docOnDoc, compact);
    copyReport->setObjectName(QStringLiteral("networkCopyReportButton"));
    header->addWidget(copyReport);
    content->addLayout(header);
    connect(recheck, &QAbstractButton::clicked, this, [this] {
        m_store.refreshNetworkEnvironment();
    });
    connect(copyReport, &QAbstractButton::clicked, this, [this] {
        m_store.copyTelemetryReport();
    });

    auto* cells = new QHBoxLayout;
    cells->setSpacing(Spacing::regular);
    // The cell order matches NetworkModel::cells: UDP, IPv4, IPv6 and then the nearest DERP
    // latency.
    for (const char* name : {"networkCellUDP", "networkCellIPv4", "networkCellIPv6", "networkCellDERP"}) {
        auto* cell = new NetworkCell;
        cell->panel = new RoundedPanel(11);
        cell->panel->setObjectName(QString::fromLatin1(name));
        cell->panel->setColors(TWPalette::withOpacity(TWPalette::primary(), 0.04), QColor());
        auto* row = new QHBoxLayout(cell->panel);
        row->setContentsMargins(Padding::cell, Padding::cell, Padding::cell, Padding::cell);
        row->setSpacing(Spacing::cell);
        cell->icon = new SymbolView(Symbol::globe, 12, TWPalette::secondary());
        row->addWidget(cell->icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(Spacing::hairline);
        cell->title = ViewText::label(QString(), 10.5, QFont::Normal, TWPalette::secondary());
        cell->title->setObjectName(QStringLiteral("title"));
        texts->addWidget(cell->title);
        cell->value = ViewText::label(QString(), 12.5, QFont::DemiBold, TWPalette::primary(),
                                      DarkLook::FontDesign::rounded);
        cell->value->setObjectName(QStringLiteral("value"));
        texts->addWidget(cell->value);
        row->addLayout(texts);
        row->addStretch(1);
        m_networkCells.push_back(cell);
        cells->addWidget(cell->panel, 1);
    }
    content->addLayout(cells);

    auto* verdict = new QHBoxLayout;
    verdict->setSpacing(Spacing::compact);
    m_networkSummary = ViewText::label(QString(), 11.5, QFont::Medium, TWPalette::secondary(),
                                       DarkLook::FontDesign::standard, nullptr, QStringLiteral("networkSummary"));
    verdict->addWidget(m_networkSummary);
    verdict->addStretch(1);
    m_networkCheckedAt = ViewText::label(QString(), 10.5, QFont::Normal, TWPalette::tertiary(),
                                         DarkLook::FontDesign::monospaced, nullptr, QStringLiteral("networkCheckedAt"));
    verdict->addWidget(m_networkCheckedAt);
    content->addLayout(verdict);
    column->addWidget(m_networkCard);
}

void LiveTelemetryView::buildBannerCard(QVBoxLayout* column)
{
    m_bannerCard = new ConcentricContentCard(CardShape::section, TWPalette::secondary());
    m_bannerCard->setObjectName(QStringLiteral("faultFixBanner"));
    auto* row = new QHBoxLayout;
    row->setSpacing(Spacing::group);
    m_bannerSymbol = new SymbolView(Symbol::exclamationmarkOctagonFill, 24, TWPalette::secondary());
    m_bannerSymbol->setObjectName(QStringLiteral("bannerSymbol"));
    row->addWidget(m_bannerSymbol);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(Spacing::label);
    m_bannerTitle = ViewText::label(QString(), 13.5, QFont::Bold, TWPalette::primary(),
                                    DarkLook::FontDesign::standard, nullptr, QStringLiteral("bannerTitle"));
    texts->addWidget(m_bannerTitle);
    m_bannerDetail = ViewText::label(QString(), 12, QFont::Normal, TWPalette::secondary(),
                                     DarkLook::FontDesign::standard, nullptr, QStringLiteral("bannerDetail"));
    m_bannerDetail->setWordWrap(true);
    texts->addWidget(m_bannerDetail);
    // The title and the detail stay together, centred beside the buttons.
    texts->insertStretch(0, 1);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    row->addSpacing(Spacing::regular);

    m_bannerButtonColumn = new QWidget;
    m_bannerButtonColumn->setObjectName(QStringLiteral("bannerButtons"));
    auto* buttons = new QVBoxLayout(m_bannerButtonColumn);
    buttons->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    buttons->setSpacing(Spacing::tight);
    // The buttons that stand in for each other share one place, and the wake
    // place stays while no wake button is due: a button never moves into the
    // place of another, and the one that sends packets never appears there.
    // Each button has its own look from the start, so each place has its size.
    const std::vector<ButtonSpec> specs = allBannerButtons();
    // The slots group the indices returned by allBannerButtons: {wake, set up wake}, {copy script,
    // make key} and {guide}. Each slot holds buttons that replace each other.
    for (const std::vector<std::size_t>& slotButtons : {std::vector<std::size_t>{0, 1}, {2, 3}, {4}}) {
        auto* slot = new ButtonSlot(Qt::AlignRight | Qt::AlignVCenter);
        for (const std::size_t i : slotButtons) {
            // Every button starts hidden with its final look. refreshBanner shows only those the
            // current model lists.
            LiquidGlassButton* button = makeButton(specs[i].id.c_str(), specs[i], ProbeHealth::unknown);
            button->hide();
            m_bannerButtons.push_back(button);
            slot->addButton(button);
        }
        buttons->addWidget(slot, 0, Qt::AlignRight);
    }
    // At the top: a detail that grows by a line moves no button.
    row->addWidget(m_bannerButtonColumn, 0, Qt::AlignTop);
    m_bannerCard->contentLayout()->addLayout(row);

    // The indices follow allBannerButtons: 0 wake, 1 set up wake, 2 copy script, 3 make key, 4
    // guide.
    connect(m_bannerButtons[0], &QAbstractButton::clicked, this,
            [this] { withSelectedHost([](AppStore& s, const SSHHostConfig& h) { s.sendWakeOnLAN(h); }); });
    connect(m_bannerButtons[1], &QAbstractButton::clicked, this, [this] {
        // Writing the tab replaces this view: nothing may touch it afterwards.
        m_store.setSelectedTab(WorkspaceTab::pairing);
    });
    connect(m_bannerButtons[2], &QAbstractButton::clicked, this, [this] {
        withSelectedHost([](AppStore& s, const SSHHostConfig& h) {
            // The key is checked again at click time, because it may have gone since the banner
            // last showed this button.
            if (!s.macPublicKey())
                return;
            s.copyToClipboard(BootstrapScriptBuilder::windowsAdminPairingScript(*s.macPublicKey(), h.user),
                              "已复制 Windows 管理员一键开启脚本");
        });
    });
    connect(m_bannerButtons[3], &QAbstractButton::clicked, this, [this] {
        m_store.ensureMacSSHKey();
    });
    connect(m_bannerButtons[4], &QAbstractButton::clicked, this, [this] {
        m_store.setSelectedTab(WorkspaceTab::pairing);
    });
    // The banner stays hidden until refreshBanner finds a health for which showsFaultFixBanner is
    // true.
    m_bannerCard->hide();
    column->addWidget(m_bannerCard);
}

void LiveTelemetryView::buildPipelineCard(QVBoxLayout* column)
{
    m_pipelineCard = new ConcentricContentCard(CardShape::section);
    m_pipelineCard->setObjectName(QStringLiteral("pipelineCard"));
    QVBoxLayout* content = cardColumn(m_pipelineCard, Spacing::relaxed);
    m_pipelineHeader = ViewText::label(QString(), 11, QFont::Normal, TWPalette::secondary(),
                                       DarkLook::FontDesign::monospaced, nullptr, QStringLiteral("pipelineLastChecked"));
    addHeader(content, Symbol::checklist, "4 阶段实时诊断流水线", m_pipelineHeader);
    // The row starts empty; refreshPipeline adds the stage panels and the chevrons between them.
    m_stageRow = new QHBoxLayout;
    m_stageRow->setSpacing(Spacing::regular);
    content->addLayout(m_stageRow);
    column->addWidget(m_pipelineCard);
}

void LiveTelemetryView::buildChartCard(QVBoxLayout* column)
{
    m_chartCard = new ConcentricContentCard(CardShape::major);
    m_chartCard->setObjectName(QStringLiteral("latencyChartCard"));
    QVBoxLayout* content = cardColumn(m_chartCard, Spacing::relaxed);
    m_sampleWindowLabel = ViewText::label(QString(), 11, QFont::Medium, TWPalette::secondary(),
                                          DarkLook::FontDesign::standard, nullptr, QStringLiteral("sampleWindow"));
    addHeader(content, Symbol::chartXyaxisLine, "实时延迟与稳定性曲线", m_sampleWindowLabel);

    m_chart = new LatencyChartWidget;
    m_chart->setColors({TWPalette::accentCyan(), TWPalette::dangerPrimary(), TWPalette::secondary(),
                        TWPalette::withOpacity(TWPalette::primary(), 0.10)});
    // The chart starts hidden and the empty state visible. refreshChart detects its first change
    // by comparing isHidden() with whether any RTT exists.
    m_chart->hide();
    content->addWidget(m_chart);

    m_chartEmptyState = new QWidget;
    m_chartEmptyState->setObjectName(QStringLiteral("chartEmptyState"));
    // The minimum height keeps the empty state from collapsing the card while there is nothing to
    // draw.
    m_chartEmptyState->setMinimumHeight(140);
    auto* empty = new QVBoxLayout(m_chartEmptyState);
    empty->setSpacing(Spacing::regular);
    empty->addStretch(1);
    empty->addWidget(new SymbolView(Symbol::waveformPathEcg, 20, TWPalette::secondary()), 0, Qt::AlignHCenter);
    QLabel* text = ViewText::label(QString(), 12, QFont::Normal, TWPalette::secondary(),
                                   DarkLook::FontDesign::standard, nullptr, QStringLiteral("chartEmptyText"));
    text->setText(QStringLiteral("暂无成功 RTT 采样数据；开启 Windows sshd 或主机上线后曲线将自动绘制。"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    empty->addWidget(text);
    empty->addStretch(1);
    content->addWidget(m_chartEmptyState);
    column->addWidget(m_chartCard);
}

void LiveTelemetryView::buildEventsCard(QVBoxLayout* column)
{
    m_eventsCard = new ConcentricContentCard(CardShape::major);
    m_eventsCard->setObjectName(QStringLiteral("eventStreamCard"));
    QVBoxLayout* content = cardColumn(m_eventsCard, Spacing::relaxed);
    m_eventCount = ViewText::label(QString(), 11, QFont::Normal, TWPalette::secondary(),
                                   DarkLook::FontDesign::standard, nullptr, QStringLiteral("eventCount"));
    addHeader(content, Symbol::clockArrowCirclepath, "连接状态与重连事件流", m_eventCount);

    m_noEvents = ViewText::label(QString(), 12, QFont::Normal, TWPalette::secondary(),
                                 DarkLook::FontDesign::standard, nullptr, QStringLiteral("noEvents"));
    m_noEvents->setText(QStringLiteral("尚无状态变化记录"));
    content->addWidget(m_noEvents);

    auto* rows = new QVBoxLayout;
    rows->setSpacing(Spacing::compact);
    // Exactly eventRowLimit rows are made. eventRows never returns more, so refreshEvents can fill
    // them by index.
    for (std::size_t i = 0; i < eventRowLimit; ++i) {
        auto* row = new EventRow;
        row->row = new QWidget;
        row->row->setObjectName(QStringLiteral("eventRow%1").arg(i));
        auto* line = new QHBoxLayout(row->row);
        line->setContentsMargins(Padding::none, Padding::thin, Padding::none, Padding::thin);
        line->setSpacing(Spacing::regular);
        row->dot = new ColorDot(TWPalette::accentCyan());
        line->addWidget(row->dot);
        row->time = ViewText::label(QString(), 11, QFont::Normal, TWPalette::secondary(),
                                    DarkLook::FontDesign::monospaced, nullptr, QStringLiteral("time"));
        line->addWidget(row->time);
        row->host = ViewText::label(QString(), 11.5, QFont::DemiBold, TWPalette::primary(),
                                    DarkLook::FontDesign::monospaced, nullptr, QStringLiteral("host"));
        line->addWidget(row->host);
        row->title = ViewText::label(QString(), 12, QFont::DemiBold, TWPalette::primary(),
                                     DarkLook::FontDesign::standard, nullptr, QStringLiteral("title"));
        line->addWidget(row->title);
        row->detail = new ElidedLabel(textFont(11.5), TWPalette::secondary());
        row->detail->setObjectName(QStringLiteral("detail"));
        line->addWidget(row->detail, 1);
        row->row->hide();
        m_eventRows.push_back(row);
        rows->addWidget(row->row);
    }
    content->addLayout(rows);
    column->addWidget(m_eventsCard);
}

// --- Following the store -----------------------------------------------------------------------

void LiveTelemetryView::connectStore()
{
    // Host list or selection changes redraw every host card. Per-host signals are filtered by
    // showsHost and refresh only the cards they affect.
    AppStore* store = &m_store;
    // Which host is shown, and its record.
    connect(store, &AppStore::hostsChanged, this, &LiveTelemetryView::refreshHostCards);
    connect(store, &AppStore::selectedHostIDChanged, this, &LiveTelemetryView::refreshHostCards);
    // One host's data: only the shown host's concerns this tab.
    connect(store, &AppStore::probeChanged, this, [this](const Uuid& hostID) {
        if (showsHost(hostID))
            refreshHostCards();
    });
    // A tunnel change touches only the hero: its tunnel button and fourth tile.
    connect(store, &AppStore::tunnelChanged, this, [this](const Uuid& hostID) {
        if (const auto host = showsHost(hostID) ? shownHost() : std::nullopt)
            refreshHero(*host, probeFor(*host));
    });
    // Host metadata reaches only the banner, which reads the wake address through wolMAC.
    connect(store, &AppStore::hostMetaChanged, this, [this](const Uuid& hostID) {
        if (const auto host = showsHost(hostID) ? shownHost() : std::nullopt)
            refreshBanner(*host, probeFor(*host));
    });
    // Settings reach only the hero, whose editor button label comes from the preferred editor.
    connect(store, &AppStore::settingsChanged, this, [this] {
        if (const auto host = shownHost())
            refreshHero(*host, probeFor(*host));
    });
    // The public key decides whether the banner offers the script copy or the key creation.
    connect(store, &AppStore::macPublicKeyChanged, this, [this] {
        if (const auto host = shownHost())
            refreshBanner(*host, probeFor(*host));
    });
    connect(store, &AppStore::networkChanged, this, &LiveTelemetryView::refreshNetwork);
    connect(store, &AppStore::eventsChanged, this, &LiveTelemetryView::refreshEvents);
}

std::optional<SSHHostConfig> LiveTelemetryView::shownHost() const
{
    // This reads the store on every call, not a cached copy, so host edits show up on the next
    // refresh.
    return m_store.selectedHost();
}

bool LiveTelemetryView::showsHost(const Uuid& hostID) const
{
    // This compares against the id recorded by the last refreshHostCards and is false while no
    // host is shown. A signal for another host is therefore ignored.
    return m_shownHostID && *m_shownHostID == hostID;
}

bool LiveTelemetryView::hasRemoteDesktopClient()
{
    // A search of the whole PATH on every probe of the shown host is wasted:
    // a client installed meanwhile shows its button within a few seconds.
    constexpr qint64 lookUpEveryMs = 10'000;
    // The timer is invalid before the first call, so the first call always looks up. Say that
    // happens at 0 ms: a call at 4 000 ms reuses the answer, and one at 10 000 ms looks up again.
    if (!m_remoteDesktopLookedUp.isValid() || m_remoteDesktopLookedUp.elapsed() >= lookUpEveryMs) {
        m_hasRemoteDesktopClient = m_store.hasUURemoteApp();
        m_remoteDesktopLookedUp.start();
    }
    return m_hasRemoteDesktopClient;
}

HostProbeSnapshot LiveTelemetryView::probeFor(const SSHHostConfig& host) const
{
    // A real probe from the store is preferred. A copy is returned either way.
    const auto& probes = m_store.probesByHostID();
    if (const auto found = probes.find(host.id); found != probes.end())
        return found->second;
    // A placeholder probe carries a fixed time, m_placeholderSince, rather than the clock's now.
    // Successive placeholders therefore compare equal. The clock is only a fallback while that
    // time is unset.
    return placeholderProbe(host, m_placeholderSince.value_or(m_store.environment().clock->now()));
}

void LiveTelemetryView::withSelectedHost(const std::function<void(AppStore&, const SSHHostConfig&)>& action)
{
    // The host is looked up now, not taken from the last refresh.
    if (const auto host = m_store.selectedHost())
        action(m_store, *host);
}

void LiveTelemetryView::refreshAll()
{
    refreshHostCards();
    refreshNetwork();
    refreshEvents();
}

void LiveTelemetryView::refreshHostCards()
{
    const auto host = shownHost();
    const std::optional<Uuid> id = host ? std::optional<Uuid>(host->id) : std::nullopt;
    // Only a change of selected host id resets the placeholder time. Record edits of the same host
    // keep it.
    if (id != m_shownHostID) {
        m_shownHostID = id;
        // A host shown before its first probe shows the time it came on screen.
        m_placeholderSince = m_store.environment().clock->now();
    }
    ViewText::showWidget(m_emptyCard, !host);
    for (QWidget* card : {static_cast<QWidget*>(m_heroCard), static_cast<QWidget*>(m_networkCard),
                          static_cast<QWidget*>(m_pipelineCard), static_cast<QWidget*>(m_chartCard),
                          static_cast<QWidget*>(m_eventsCard)})
        ViewText::showWidget(card, host.has_value());
    // Without a host, only the empty card shows, and the banner is hidden directly instead of
    // going through refreshBanner.
    if (!host) {
        ViewText::showWidget(m_bannerCard, false);
        return;
    }
    // One probe snapshot feeds all four host cards, so they agree with each other within a single
    // refresh.
    const HostProbeSnapshot probe = probeFor(*host);
    refreshHero(*host, probe);
    refreshBanner(*host, probe);
    refreshPipeline(probe);
    refreshChart(probe);
}

void LiveTelemetryView::refreshHero(const SSHHostConfig& host, const HostProbeSnapshot& probe)
{
    // The host record goes through m_store.sshHost before modelling. The tunnel state and editor
    // setting are read fresh from the store.
    HeroModel model = heroModel(m_store.sshHost(host), probe, m_store.tunnelState(host.id),
                                m_store.settings().preferredEditor, hasRemoteDesktopClient());
    // Health is compared as well as the model, because the overlay, icon gradient and Tint::health
    // colours come from it and not from the model.
    if (m_heroModel == model && m_heroHealth == probe.health)
        return;
    // The counter is bumped only on an actual redraw, after the equality check.
    ++m_counts.hero;
    const ProbeHealth health = probe.health;
    const QColor healthColor = TWPalette::color(health);

    m_heroCard->setTintOverlay(healthColor);
    m_heroIcon->setContent(model.iconSymbol, healthColor, TWPalette::gradient(health));
    ViewText::setText(m_heroTitle, qs(model.title));
    m_healthPill->setText(QString::fromStdString(model.healthPill.text));
    m_healthPill->setSystemImage(model.healthPill.symbol);
    m_healthPill->setTint(healthColor);
    if (model.pathPill) {
        m_pathPill->setText(QString::fromStdString(model.pathPill->text));
        m_pathPill->setSystemImage(model.pathPill->symbol);
        m_pathPill->setTint(tintColor(model.pathPill->tint, health));
    }
    ViewText::showWidget(m_pathPill, model.pathPill.has_value());
    m_heroSubtitle->setText(QString::fromStdString(model.subtitle));

    // Buttons are matched by objectName against the model's ids. A button the model omits is
    // hidden, not deleted, so it keeps its place in the flow layout's order.
    for (LiquidGlassButton* button : m_heroButtons) {
        const std::string id = button->objectName().toStdString();
        const auto spec = std::find_if(model.buttons.begin(), model.buttons.end(),
                                       [&](const ButtonSpec& b) { return b.id == id; });
        if (spec != model.buttons.end())
            applyButton(button, *spec, health);
        ViewText::showWidget(button, spec != model.buttons.end());
    }
    // This runs over the four tiles built in buildHeroCard, matching the model's fixed array of
    // four.
    for (std::size_t i = 0; i < m_tiles.size(); ++i) {
        const TileSpec& tile = model.tiles[i];
        m_tiles[i]->setTitle(QString::fromStdString(tile.title));
        m_tiles[i]->setValue(QString::fromStdString(tile.value));
        m_tiles[i]->setSubtitle(QString::fromStdString(tile.subtitle));
        m_tiles[i]->setSystemImage(tile.symbol);
        m_tiles[i]->setAccent(tintColor(tile.accent, health));
    }
    m_heroModel = std::move(model);
    m_heroHealth = health;
}

void LiveTelemetryView::refreshNetwork()
{
    // The network card depends only on the store's network snapshot, not on any host.
    NetworkModel model = networkModel(m_store.network());
    if (m_networkModel == model)
        return;
    ++m_counts.network;
    // No network tint is Tint::health, so the health argument is irrelevant here.
    const QColor tint = tintColor(model.tint, ProbeHealth::unknown);
    m_networkCard->setTintOverlay(tint);
    m_verdictPill->setText(QString::fromStdString(model.verdict));
    m_verdictPill->setSystemImage(model.verdictSymbol);
    m_verdictPill->setTint(tint);
    // These cells are filled by index, in the same order buildNetworkCard created them.
    for (std::size_t i = 0; i < m_networkCells.size(); ++i) {
        const NetworkCellSpec& spec = model.cells[i];
        m_networkCells[i]->icon->setSymbol(spec.symbol);
        m_networkCells[i]->icon->setColor(tintColor(spec.iconTint, ProbeHealth::unknown));
        ViewText::setText(m_networkCells[i]->title, qs(spec.title));
        ViewText::setText(m_networkCells[i]->value, qs(spec.value));
    }
    ViewText::setText(m_networkSummary, qs(model.summary));
    // The check time uses setSteadyText, so a new time of the same width does not re-lay out the
    // card.
    setSteadyText(m_networkCheckedAt, qs(model.checkedAt));
    m_networkModel = std::move(model);
}

void LiveTelemetryView::refreshBanner(const SSHHostConfig& host, const HostProbeSnapshot& probe)
{
    const bool shown = showsFaultFixBanner(probe.health);
    // When the banner goes away, the count rises only on the transition from shown to hidden. The
    // widget is hidden every time regardless.
    if (!shown) {
        if (m_bannerShown) {
            ++m_counts.banner;
            m_bannerShown = false;
        }
        ViewText::showWidget(m_bannerCard, false);
        return;
    }
    // The two flags come from the store: whether a public key exists, and whether the host has a
    // wake address.
    BannerModel model = bannerModel(host, probe, m_store.macPublicKey().has_value(),
                                    m_store.wolMAC(host).has_value());
    // An equal model redraws nothing only if the banner is already shown. A banner coming back
    // with the same model is still drawn and shown.
    if (m_bannerShown && m_bannerModel == model && m_bannerHealth == probe.health)
        return;
    ++m_counts.banner;
    m_bannerShown = true;
    const ProbeHealth health = probe.health;
    const QColor healthColor = TWPalette::color(health);
    m_bannerCard->setTintOverlay(healthColor);
    m_bannerSymbol->setSymbol(model.symbol);
    m_bannerSymbol->setColor(healthColor);
    ViewText::setText(m_bannerTitle, qs(model.title));
    ViewText::setText(m_bannerDetail, qs(model.detail));
    for (LiquidGlassButton* button : m_bannerButtons) {
        const std::string id = button->objectName().toStdString();
        const auto spec = std::find_if(model.buttons.begin(), model.buttons.end(),
                                       [&](const ButtonSpec& b) { return b.id == id; });
        if (spec != model.buttons.end())
            applyButton(button, *spec, health);
        ViewText::showWidget(button, spec != model.buttons.end());
    }
    // The button column is hidden for a non-Windows host, whose model has no buttons, so the texts
    // take the full width.
    ViewText::showWidget(m_bannerButtonColumn, !model.buttons.empty());
    ViewText::showWidget(m_bannerCard, true);
    m_bannerModel = std::move(model);
    m_bannerHealth = health;
}

void LiveTelemetryView::refreshPipeline(const HostProbeSnapshot& probe)
{
    // The header is compared with the label's current text rather than with a stored model,
    // because the check time changes with every probe.
    std::vector<StageCellSpec> cells = pipelineCells(probe.stages);
    const std::string header = pipelineHeaderText(probe.lastCheckedAt);
    const bool headerChanged = m_pipelineHeader->text().toStdString() != header;
    if (!headerChanged && m_stageModel == cells)
        return;
    ++m_counts.pipeline;
    setSteadyText(m_pipelineHeader, qs(header));

    // Cells are kept by stage id; only a different list of stages makes new ones.
    std::vector<std::string> ids;
    for (const StageCellSpec& cell : cells)
        ids.push_back(cell.id);
    std::vector<std::string> shownIds;
    for (const StageCell* cell : m_stageCells)
        shownIds.push_back(cell->id);
    // Panels are rebuilt only when the ordered list of stage ids differs. With the same four
    // stages, the existing panels are recoloured and relabelled in place.
    if (ids != shownIds) {
        ++m_counts.stageCellBuilds;
        for (StageCell* cell : m_stageCells) {
            // Deleting the panel deletes its children and removes it from m_stageRow. The struct
            // is deleted separately.
            delete cell->panel;
            delete cell;
        }
        for (QWidget* chevron : m_stageChevrons)
            delete chevron;
        m_stageCells.clear();
        m_stageChevrons.clear();
        // N stages give N panels and N − 1 chevrons between them; four stages give four panels and
        // three chevrons.
        for (std::size_t i = 0; i < cells.size(); ++i) {
            auto* cell = new StageCell;
            cell->id = cells[i].id;
            cell->panel = new RoundedPanel(12);
            cell->panel->setObjectName(QStringLiteral("stage_%1").arg(QString::fromStdString(cells[i].id)));
            auto* row = new QHBoxLayout(cell->panel);
            row->setContentsMargins(Padding::tile, Padding::tile, Padding::tile, Padding::tile);
            row->setSpacing(Spacing::regular);
            cell->symbol = new SymbolView(Symbol::clockFill, 16, TWPalette::secondary());
            cell->symbol->setObjectName(QStringLiteral("symbol"));
            row->addWidget(cell->symbol);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(Spacing::line);
            cell->title = ViewText::label(QString(), 12, QFont::DemiBold, TWPalette::primary(),
                                          DarkLook::FontDesign::standard, nullptr, QStringLiteral("title"));
            texts->addWidget(cell->title);
            cell->detail = new ElidedLabel(textFont(10.5), TWPalette::secondary());
            cell->detail->setObjectName(QStringLiteral("detail"));
            texts->addWidget(cell->detail);
            row->addLayout(texts, 1);
            m_stageRow->addWidget(cell->panel, 1);
            m_stageCells.push_back(cell);
            if (i + 1 < cells.size()) {
                auto* chevron = new SymbolView(Symbol::chevronRight, 10, TWPalette::tertiary());
                chevron->setObjectName(QStringLiteral("stageChevron"));
                m_stageRow->addWidget(chevron);
                m_stageChevrons.push_back(chevron);
            }
        }
    }
    // From here on, m_stageCells is in the same order as `cells`, so filling by index reaches the
    // right stage.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        StageCell* cell = m_stageCells[i];
        const QColor color = tintColor(cells[i].tint, probe.health);
        // The fill and the edge take the stage colour at 8% and 22% opacity respectively.
        cell->panel->setColors(TWPalette::withOpacity(color, 0.08), TWPalette::withOpacity(color, 0.22));
        cell->symbol->setSymbol(cells[i].symbol);
        cell->symbol->setColor(color);
        ViewText::setText(cell->title, qs(cells[i].title));
        cell->detail->setText(QString::fromStdString(cells[i].detail));
    }
    m_stageModel = std::move(cells);
}

void LiveTelemetryView::refreshChart(const HostProbeSnapshot& probe)
{
    // The sample-count text changes with the number of samples, so it is checked on its own.
    const bool textChanged = setSteadyText(m_sampleWindowLabel, qs(sampleWindowText(probe.samples)));
    const bool drawn = hasAnyRTT(probe.samples);
    // This is true when the chart's visibility disagrees with `drawn`. For example, a hidden chart
    // (true) with RTTs present (drawn true) counts as a change.
    const bool stateChanged = m_chart->isHidden() == drawn;
    // Samples reach the chart only when something will be drawn; the && skips setSamples entirely
    // otherwise.
    const bool samplesChanged = drawn && m_chart->setSamples(probe.samples);
    if (stateChanged) {
        ViewText::showWidget(m_chart, drawn);
        ViewText::showWidget(m_chartEmptyState, !drawn);
    }
    // Any of the three changes counts as one chart update.
    if (textChanged || stateChanged || samplesChanged)
        ++m_counts.chart;
}

void LiveTelemetryView::refreshEvents()
{
    const auto& events = m_store.events();
    // The count covers every event in the store, while the rows stop at eventRowLimit. With 8
    // events, the count shows 8 and six rows are shown.
    const bool countChanged = setSteadyText(m_eventCount, qs(eventCountText(events.size())));
    std::vector<EventRowSpec> rows = eventRows(events);
    // A changed count alone forces the rows to be rewritten. An unchanged count with different
    // rows does the same.
    if (!countChanged && m_eventModel == rows)
        return;
    ++m_counts.events;
    ViewText::showWidget(m_noEvents, rows.empty());
    // This loops over all six built rows. Indices beyond the model's rows are hidden, so rows left
    // over from a longer list disappear.
    for (std::size_t i = 0; i < m_eventRows.size(); ++i) {
        EventRow* row = m_eventRows[i];
        if (i >= rows.size()) {
            ViewText::showWidget(row->row, false);
            continue;
        }
        const EventRowSpec& spec = rows[i];
        row->dot->setColor(tintColor(spec.dotTint, ProbeHealth::unknown));
        ViewText::setText(row->time, qs(spec.time));
        ViewText::setText(row->host, qs(spec.host));
        ViewText::setText(row->title, qs(spec.title));
        row->detail->setText(QString::fromStdString(spec.detail));
        ViewText::showWidget(row->row, true);
    }
    m_eventModel = std::move(rows);
}

} // namespace tw
