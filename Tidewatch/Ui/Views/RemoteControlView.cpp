/*
 * Shows the selected host's remote system metrics as four gauges, a grid of quick-command tiles
 * for its shell, a field for a custom command, and a console with the latest command result and a
 * history menu. The constructor builds a placeholder and the content once, then connects to the
 * store's signals. Each signal re-reads the store and refreshes only the parts it affects, and
 * per-host signals are dropped unless their id is the selected host's. Commands start through the
 * store's runQuickCommand, and the store's running command key disables the tiles and the run
 * button while one is in flight. Tiles are rebuilt only when the shell kind changes, and re-laid
 * out when the tile area's width changes.
 */
#include "Ui/Views/RemoteControlView.h"

#include "Store/AppStore.h"
#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/ViewText.h"
#include "Ui/Windows/CommandReturn.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tw {

using namespace ViewText;
using DarkLook::FontDesign;

namespace {

// Formats one double with a printf pattern. snprintf truncates output longer than the 64-byte
// buffer instead of overflowing it.
QString printf1(const char* format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return QString::fromUtf8(buffer);
}

// Same as printf1 for two values, with a 96-byte buffer.
QString printf2(const char* format, double first, double second)
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, format, first, second);
    return QString::fromUtf8(buffer);
}

QString percentText(std::optional<double> percent)
{
    // "%.0f" rounds, so 42.6 gives "43%". A missing value gives "--".
    return percent ? printf1("%.0f%%", *percent) : QStringLiteral("--");
}

QString trimmed(const QString& text)
{
    return text.trimmed();
}

// The first count user-perceived characters of text.
QString firstCharacters(const std::string& text, int count)
{
    const QString all = QString::fromStdString(text);
    // Counts grapheme clusters rather than code units, so a base letter with combining marks, or a
    // multi-unit emoji, counts as one character.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, all);
    int seen = 0;
    // Each successful step passes one grapheme. toNextBoundary returns -1 at the end of the text,
    // which ends the loop early.
    while (seen < count && finder.toNextBoundary() != -1)
        ++seen;
    // Text shorter than count comes back whole. For example, "GeForce" with count 3 stops at
    // position 3 and gives "GeF", while a 10-character name with count 22 runs out of boundaries
    // and is returned unchanged.
    return seen < count || finder.position() < 0 ? all : all.left(finder.position());
}

// The gauge's capsule bar: a faint track and the accent gradient over q percent of it.
class GaugeBar : public QWidget {
public:
    explicit GaugeBar(QWidget* parent) : QWidget(parent) { setFixedHeight(5); }
    void set(std::optional<double> percent, const QColor& accent)
    {
        // Missing, negative and NaN values become 0 (NaN fails the >= 0 test), and anything above
        // 100 is capped. So 130 draws as 100 and -5 draws as 0.
        const double q = (!percent || !(*percent >= 0)) ? 0.0 : std::min(*percent, 100.0);
        // Repaints only when the clamped value or the colour actually changed.
        if (q == m_fraction && accent == m_accent)
            return;
        m_fraction = q;
        m_accent = accent;
        update();
    }
    // Returns the clamped percentage from 0 to 100, not a 0-to-1 fraction.
    double fraction() const { return m_fraction; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QRectF track = rect();
        painter.setBrush(TWPalette::withOpacity(TWPalette::primary(), 0.08));
        painter.drawRoundedRect(track, 2.5, 2.5);
        // The fill width scales with the percentage. On a 200-pixel track at 35 the fill is 70
        // pixels wide.
        const double width = track.width() * m_fraction / 100.0;
        // At zero only the faint track is drawn.
        if (width <= 0)
            return;
        // The gradient spans only the filled part, so the fade to 75% opacity always ends at the
        // fill's right edge whatever the value.
        QLinearGradient fill(0, 0, width, 0);
        fill.setColorAt(0, m_accent);
        fill.setColorAt(1, TWPalette::withOpacity(m_accent, 0.75));
        painter.setBrush(fill);
        // A radius of 2.5 is half the fixed height of 5, which gives both the track and the fill
        // round capsule ends.
        painter.drawRoundedRect(QRectF(0, 0, width, track.height()), 2.5, 2.5);
    }

private:
    double m_fraction = 0;
    QColor m_accent;
};

// A rounded panel of base at fill opacity, with a white inner border at border opacity (none at 0).
RoundedPanel* panel(double radius, double fill, double border, QWidget* parent, const QColor& base = TWPalette::primary())
{
    return new RoundedPanel(radius, TWPalette::withOpacity(base, fill),
                            border > 0 ? TWPalette::withOpacity(Qt::white, border) : QColor(), parent);
}

// A preset's tile: the whole rounded rectangle is the button.
class QuickTileButton : public QAbstractButton {
public:
    explicit QuickTileButton(QWidget* parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }
    // refreshCommandState sets this to 0.45 while the host is not connected and back to 1 when it
    // is; paintEvent applies it to the whole tile.
    double opacity = 1.0;
    // Once refreshShell has given the tile a layout, its contents decide the size; before that,
    // 210 by 46 is used.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(210, 46); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(opacity);
        // Insets the rectangle by half the 0.75 pen width so the stroke stays inside the widget's
        // bounds.
        const QRectF r = QRectF(rect()).adjusted(0.375, 0.375, -0.375, -0.375);
        // A pressed tile doubles its fill opacity from 0.04 to 0.08.
        painter.setBrush(TWPalette::withOpacity(TWPalette::primary(), isDown() ? 0.08 : 0.04));
        painter.setPen(QPen(TWPalette::withOpacity(Qt::white, 0.08), 0.75));
        painter.drawRoundedRect(r, 12, 12);
    }
};

BusySpinner* miniSpinner(QWidget* parent) { return new BusySpinner(BusySpinner::Size::mini, parent); }

// Installs a zero-margin horizontal layout on owner and returns it for the caller to fill.
QHBoxLayout* row(QWidget* owner, int spacing)
{
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    layout->setSpacing(spacing);
    return layout;
}

} // namespace

// --- Texts and colours -----------------------------------------------------------------------

QString RemoteControlView::memSubtitle(const std::optional<RemoteSystemMetrics>& m)
{
    // Needs both used and total memory. For example, 3.24 used of 16 gives "3.2 / 16 GB"; with
    // either missing it shows the waiting text.
    if (!m || !m->memUsedGB || !m->memTotalGB)
        return QStringLiteral("等待数据");
    return printf2("%.1f / %.0f GB", *m->memUsedGB, *m->memTotalGB);
}

QString RemoteControlView::diskSubtitle(const std::optional<RemoteSystemMetrics>& m)
{
    // Needs both free and total disk space. For example, 120.4 free of 512 prints as free "120 /
    // 512 GB".
    if (!m || !m->diskFreeGB || !m->diskTotalGB)
        return QStringLiteral("等待数据");
    return printf2("剩余 %.0f / %.0f GB", *m->diskFreeGB, *m->diskTotalGB);
}

QString RemoteControlView::gpuValueText(const std::optional<RemoteSystemMetrics>& m)
{
    if (!m)
        return QStringLiteral("--");
    // Utilisation is preferred. A known GPU name without utilisation shows the online text, and
    // everything else shows "--".
    if (m->gpuUtilPercent)
        return printf1("%.0f%%", *m->gpuUtilPercent);
    if (m->gpuName)
        return QStringLiteral("在线");
    return QStringLiteral("--");
}

QString RemoteControlView::gpuSubtitle(const std::optional<RemoteSystemMetrics>& m)
{
    // No metrics, or no GPU name, shows the no-GPU text. Otherwise the memory pair is preferred,
    // and the name cut to 22 graphemes is the fallback.
    if (!m || !m->gpuName)
        return QStringLiteral("无独显 / 无驱动");
    if (m->gpuMemUsedGB && m->gpuMemTotalGB)
        return printf2("%.1f/%.0f GB 显存", *m->gpuMemUsedGB, *m->gpuMemTotalGB);
    return firstCharacters(*m->gpuName, 22);
}

QColor RemoteControlView::gaugeAccent(std::optional<double> p)
{
    // Missing values use the neutral secondary colour. As examples, 95 is danger, 75 is warning
    // and 50 is the connected colour.
    if (!p)
        return TWPalette::secondary();
    if (*p >= 90)
        return TWPalette::dangerPrimary();
    if (*p >= 70 && *p < 90)
        return TWPalette::warningPrimary();
    return TWPalette::connectedPrimary();
}

// --- Construction ------------------------------------------------------------------------------

RemoteControlView::RemoteControlView(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("RemoteControlView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    outer->setSpacing(Spacing::none);

    // The placeholder and the content both sit in the outer layout; refreshAll shows exactly one
    // of them, depending on whether a host is selected.
    buildPlaceholder();
    outer->addWidget(m_placeholder);

    m_content = new QWidget(this);
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    column->setSpacing(ConcentricContentCard::stackedSpacing(Spacing::cards));
    buildMetricsCard(m_content);
    buildQuickCommandsCard(m_content);
    buildCustomCommandCard(m_content);
    buildConsoleCard(m_content);
    outer->addWidget(m_content);
    // The stretch keeps the cards packed at the top when the view is taller than they are.
    outer->addStretch(1);

    auto* s = &store;
    // A change to the hosts or to the selection can change every part, so both signals redraw
    // everything.
    connect(s, &AppStore::hostsChanged, this, [this] { refreshAll(); });
    connect(s, &AppStore::selectedHostIDChanged, this, [this] { refreshAll(); });
    // A probe change flips the connected state, which affects the metrics states as well as
    // whether tiles and the run button are enabled.
    connect(s, &AppStore::probeChanged, this, [this](const Uuid& id) {
        if (const auto h = host(); h && h->id == id) {
            refreshMetrics();
            refreshCommandState();
        }
    });
    connect(s, &AppStore::metricsChanged, this, [this](const Uuid& id) {
        if (const auto h = host(); h && h->id == id)
            refreshMetrics();
    });
    // The fetching flag is not tied to a host, so this refresh is not filtered by id.
    connect(s, &AppStore::isFetchingMetricsChanged, this, [this] { refreshMetrics(); });
    connect(s, &AppStore::commandResultsChanged, this, [this](const Uuid& id) {
        if (const auto h = host(); h && h->id == id)
            refreshConsole();
    });
    // A command starting or finishing changes the tile spinners and the enabled state of every
    // tile and of the run button.
    connect(s, &AppStore::runningCommandKeyChanged, this, [this] { refreshCommandState(); });
    // The first refresh fills the view before any signal arrives.
    refreshAll();
}

void RemoteControlView::buildPlaceholder()
{
    auto* card = new ConcentricContentCard(CardShape::major, std::nullopt, this);
    card->setObjectName(QStringLiteral("noHostPlaceholder"));
    auto* column = new QWidget(card);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(Padding::none, Padding::emptyState, Padding::none, Padding::emptyState);
    layout->setSpacing(Spacing::relaxed);
    auto* icon = symbolIcon(Symbol::cpu, 32, TWPalette::secondary(), column);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addWidget(label(QStringLiteral("请先在左侧选择一台 SSH 主机"), 15, QFont::DemiBold, TWPalette::primary(),
                            FontDesign::standard, column),
                      0, Qt::AlignHCenter);
    card->contentLayout()->addWidget(column);
    m_placeholder = card;
}

// Stores the created widgets in gauge so that setGauge can update them later. The tile is created
// without a parent and is re-parented when the caller adds it to the gauge row's layout.
QWidget* RemoteControlView::makeGauge(Gauge& gauge, const QString& title, Symbol icon, const char* name)
{
    auto* tile = panel(15, 0.045, 0.10, nullptr);
    tile->setObjectName(QString::fromLatin1(name));
    tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(Padding::box, Padding::box, Padding::box, Padding::box);
    column->setSpacing(Spacing::compact);
    auto* header = new QWidget(tile);
    auto* headerRow = row(header, Spacing::tight);
    // The symbol is kept so setGauge can redraw the icon in a new accent colour.
    gauge.symbol = icon;
    gauge.icon = symbolIcon(icon, 11.5, TWPalette::secondary(), header);
    headerRow->addWidget(gauge.icon);
    headerRow->addWidget(label(title, 11.5, QFont::Medium, TWPalette::secondary(), FontDesign::standard, header));
    headerRow->addStretch(1);
    column->addWidget(header);
    gauge.value = label(QStringLiteral("--"), 21, QFont::Bold, TWPalette::primary(), FontDesign::rounded, tile);
    gauge.value->setObjectName(QStringLiteral("value"));
    column->addWidget(gauge.value);
    gauge.bar = new GaugeBar(tile);
    gauge.bar->setObjectName(QStringLiteral("bar"));
    column->addWidget(gauge.bar);
    gauge.subtitle = label(QString(), 10.5, QFont::Medium, TWPalette::secondary(), FontDesign::standard, tile);
    gauge.subtitle->setObjectName(QStringLiteral("subtitle"));
    column->addWidget(gauge.subtitle);
    gauge.tile = tile;
    return tile;
}

void RemoteControlView::setGauge(Gauge& gauge, std::optional<double> percent, const QString& value,
                                 const QString& subtitle)
{
    // The accent depends only on the percentage. The tile carries it as its "accent" property as
    // well.
    const QColor accent = gaugeAccent(percent);
    setText(gauge.value, value);
    setText(gauge.subtitle, subtitle);
    // The cast holds because makeGauge always stores a GaugeBar in bar.
    static_cast<GaugeBar*>(gauge.bar)->set(percent, accent);
    gauge.tile->setProperty("accent", accent);
    // The icon pixmap is re-rendered, at the screen's pixel ratio, only when the accent changes,
    // not on every metrics update.
    if (accent != gauge.accent) {
        gauge.accent = accent;
        gauge.icon->setPixmap(Symbols::pixmap(gauge.symbol, 13.5, accent, gauge.icon->devicePixelRatioF()));
    }
}

void RemoteControlView::buildMetricsCard(QWidget* parent)
{
    // The cyan tint is what the card starts with; refreshMetrics swaps it for the secondary colour
    // while the host is not connected.
    m_metricsCard = new ConcentricContentCard(CardShape::major, TWPalette::accentCyan(), parent);
    m_metricsCard->setObjectName(QStringLiteral("remoteMetricsCard"));
    auto* column = m_metricsCard->contentLayout();
    column->setSpacing(Spacing::group);

    auto* header = new QWidget(m_metricsCard);
    auto* headerRow = row(header, Spacing::compact);
    headerRow->addWidget(symbolLabel(Symbol::waveformPathEcgRectangleFill, QStringLiteral("远程系统状态"), 14, QFont::Bold,
                                     TWPalette::primary(), header));
    m_uptimeBadge = new GlassBadgePill(QString(), Symbol::clockFill, TWPalette::connectedPrimary(), header);
    m_uptimeBadge->setObjectName(QStringLiteral("uptimeBadge"));
    headerRow->addWidget(m_uptimeBadge);
    // Holds a spinner and a label; refreshMetrics shows it only while the store is fetching
    // metrics.
    m_fetching = new QWidget(header);
    m_fetching->setObjectName(QStringLiteral("metricsFetching"));
    auto* fetchingRow = row(m_fetching, Spacing::glyph);
    fetchingRow->addWidget(miniSpinner(m_fetching));
    fetchingRow->addWidget(label(QStringLiteral("抓取中"), 10.5, QFont::Medium, TWPalette::secondary(),
                                 FontDesign::standard, m_fetching));
    headerRow->addWidget(m_fetching);
    headerRow->addStretch(1);
    m_updatedAt = label(QString(), 10.5, QFont::Normal, tertiary(), FontDesign::monospaced, header);
    m_updatedAt->setObjectName(QStringLiteral("metricsUpdatedAt"));
    headerRow->addWidget(m_updatedAt);
    m_refresh = new LiquidGlassButton(QStringLiteral("刷新"), Symbol::arrowClockwise,
                                      {.prominent = false, .tint = TWPalette::accentCyan(), .compact = true}, header);
    m_refresh->setObjectName(QStringLiteral("metricsRefreshButton"));
    // Reads the selection when clicked. refreshMetrics enables the button only while connected and
    // not already fetching.
    connect(m_refresh, &QAbstractButton::clicked, this, [this] {
        if (const auto h = host())
            m_store.refreshSystemMetrics(*h, false);
    });
    headerRow->addWidget(m_refresh);
    column->addWidget(header);

    // Builds a padded row holding only the icon; each caller appends its own text. The row's
    // layout comes from row(), so the later casts to QHBoxLayout hold.
    auto messageRow = [this](Symbol symbol, const QColor& colour) {
        auto* rowWidget = new QWidget(m_metricsCard);
        auto* layout = row(rowWidget, Spacing::compact);
        layout->setContentsMargins(Padding::none, Padding::small, Padding::none, Padding::small);
        layout->addWidget(symbolIcon(symbol, 12, colour, rowWidget));
        return rowWidget;
    };
    m_warningRow = messageRow(Symbol::exclamationmarkTriangleFill, TWPalette::warningPrimary());
    m_warningRow->setObjectName(QStringLiteral("metricsWarningRow"));
    auto* warning = label(QStringLiteral("主机未处于「SSH 已就绪」状态，指标暂不可用。链路恢复后切回本页会自动抓取。"), 12,
                          QFont::Normal, TWPalette::secondary(), FontDesign::standard, m_warningRow);
    warning->setWordWrap(true);
    warning->setObjectName(QStringLiteral("message"));
    m_warningRow->layout()->addWidget(warning);
    // A stretch factor of 1 lets the text take the rest of the row's width and wrap there instead
    // of pushing the icon.
    static_cast<QHBoxLayout*>(m_warningRow->layout())->setStretchFactor(warning, 1);
    m_errorRow = messageRow(Symbol::xmarkOctagonFill, TWPalette::dangerPrimary());
    m_errorRow->setObjectName(QStringLiteral("metricsErrorRow"));
    // What ssh said can be long: three lines at most, the whole in the tooltip.
    m_errorText = new ElidedLabel(DarkLook::designFont(12), TWPalette::secondary(), m_errorRow);
    m_errorText->setObjectName(QStringLiteral("message"));
    m_errorText->setLineCount(3);
    m_errorRow->layout()->addWidget(m_errorText);
    static_cast<QHBoxLayout*>(m_errorRow->layout())->setStretchFactor(m_errorText, 1);

    m_gaugeRow = new QWidget(m_metricsCard);
    m_gaugeRow->setObjectName(QStringLiteral("gaugeRow"));
    auto* gauges = row(m_gaugeRow, Spacing::relaxed);
    // The order CPU, memory, disk, GPU in m_gauges is the index order that refreshMetrics relies
    // on.
    gauges->addWidget(makeGauge(m_gauges[0], QStringLiteral("CPU"), Symbol::cpu, "gaugeCpu"), 1);
    gauges->addWidget(makeGauge(m_gauges[1], QStringLiteral("内存"), Symbol::memorychip, "gaugeMemory"), 1);
    gauges->addWidget(makeGauge(m_gauges[2], QStringLiteral("磁盘 /"), Symbol::internaldrive, "gaugeDisk"), 1);
    gauges->addWidget(makeGauge(m_gauges[3], QStringLiteral("GPU"), Symbol::memorychipFill, "gaugeGpu"), 1);

    // The warning, the error and the gauges take turns in one place as high as
    // the highest of them: the tiles and fields below never move when the host
    // drops or comes back, so a click lands on the command it was aimed at.
    auto* states = new QWidget(m_metricsCard);
    states->setObjectName(QStringLiteral("metricsStates"));
    auto* stack = new QStackedLayout(states);
    // StackAll keeps every page laid over the others, so the visibility that refreshMetrics sets,
    // not the current index, decides which state shows.
    stack->setStackingMode(QStackedLayout::StackAll);
    for (QWidget* state : {m_warningRow, m_errorRow, m_gaugeRow})
        stack->addWidget(state);
    column->addWidget(states);
    parent->layout()->addWidget(m_metricsCard);
}

void RemoteControlView::buildQuickCommandsCard(QWidget* parent)
{
    auto* card = new ConcentricContentCard(CardShape::section, std::nullopt, parent);
    card->setObjectName(QStringLiteral("quickCommandsCard"));
    card->contentLayout()->setSpacing(Spacing::relaxed);
    auto* header = new QWidget(card);
    auto* headerRow = row(header, Spacing::compact);
    headerRow->addWidget(symbolLabel(Symbol::boltFill, QStringLiteral("常用快捷命令"), 13.5, QFont::Bold, TWPalette::primary(), header));
    headerRow->addStretch(1);
    m_shellLabel = label(QString(), 10.5, QFont::Medium, tertiary(), FontDesign::monospaced, header);
    m_shellLabel->setObjectName(QStringLiteral("shellLabel"));
    headerRow->addWidget(m_shellLabel);
    card->contentLayout()->addWidget(header);
    m_tileArea = new QWidget(card);
    // The filter receives the tile area's resize events, so layoutTiles can change the column
    // count as the card's width changes.
    m_tileArea->installEventFilter(this);
    m_tileGrid = new QGridLayout(m_tileArea);
    m_tileGrid->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    m_tileGrid->setHorizontalSpacing(Spacing::regular);
    m_tileGrid->setVerticalSpacing(Spacing::regular);
    card->contentLayout()->addWidget(m_tileArea);
    parent->layout()->addWidget(card);
}

void RemoteControlView::buildCustomCommandCard(QWidget* parent)
{
    auto* card = new ConcentricContentCard(CardShape::section, std::nullopt, parent);
    card->setObjectName(QStringLiteral("customCommandCard"));
    card->contentLayout()->setSpacing(Spacing::regular);
    card->contentLayout()->addWidget(
        symbolLabel(Symbol::terminalFill, QStringLiteral("自定义命令"), 13.5, QFont::Bold, TWPalette::primary(), card));
    auto* line = new QWidget(card);
    auto* lineRow = row(line, Spacing::regular);
    // The field sits on a black panel at 0.22 opacity with no border; the prompt and the line edit
    // share it.
    auto* fieldBox = panel(10, 0.22, 0, line, Qt::black);
    auto* fieldRow = row(fieldBox, Spacing::cell);
    fieldRow->setContentsMargins(Padding::panel, Padding::row, Padding::panel, Padding::row);
    m_prompt = label(QString(), 12.5, QFont::Bold, TWPalette::accentCyan(), FontDesign::monospaced, fieldBox);
    m_prompt->setObjectName(QStringLiteral("customCommandPrompt"));
    fieldRow->addWidget(m_prompt);
    m_field = new QLineEdit(fieldBox);
    m_field->setObjectName(QString::fromLatin1(commandFieldName));
    m_field->setFrame(false);
    m_field->setFont(DarkLook::designFont(12.5, QFont::Normal, FontDesign::monospaced));
    // A transparent background lets the panel's fill show behind the text.
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    fieldRow->addWidget(m_field, 1);
    lineRow->addWidget(fieldBox, 1);
    m_run = new LiquidGlassButton(QStringLiteral("执行"), Symbol::playFill,
                                  {.prominent = true, .tint = TWPalette::accentCyan(), .compact = true}, line);
    m_run->setObjectName(QStringLiteral("runCustomCommandButton"));
    lineRow->addWidget(m_run);
    // Disabled, it looks the same: the field beside it says why.
    m_run->setDisabledLook(LiquidGlassButton::DisabledLook::unchanged);
    // The menu's one Ctrl+Return runs the command while this field has the focus.
    setCommandReturnButton(m_field, m_run);
    card->contentLayout()->addWidget(line);
    parent->layout()->addWidget(card);

    // Editing the text can make the run button enabled or disabled, because empty and
    // whitespace-only text cannot run.
    connect(m_field, &QLineEdit::textChanged, this, [this] { refreshCommandState(); });
    // Return goes straight to runTypedCommand, which checks the host, the text and whether a
    // command is already running.
    connect(m_field, &QLineEdit::returnPressed, this, [this] { runTypedCommand(); });
    // A click also requires a connected host, through canRunTypedCommand.
    connect(m_run, &QAbstractButton::clicked, this, [this] {
        if (canRunTypedCommand())
            runTypedCommand();
    });
}

void RemoteControlView::buildConsoleCard(QWidget* parent)
{
    auto* card = new ConcentricContentCard(CardShape::section, std::nullopt, parent);
    card->setObjectName(QStringLiteral("consoleCard"));
    card->contentLayout()->setSpacing(Spacing::regular);
    auto* header = new QWidget(card);
    auto* headerRow = row(header, Spacing::compact);
    headerRow->addWidget(
        symbolLabel(Symbol::appleterminalFill, QStringLiteral("命令输出控制台"), 13.5, QFont::Bold, TWPalette::primary(), header));
    headerRow->addStretch(1);
    m_exitLine = label(QString(), 10.5, QFont::Normal, tertiary(), FontDesign::monospaced, header);
    m_exitLine->setObjectName(QStringLiteral("consoleExitLine"));
    headerRow->addWidget(m_exitLine);
    m_copy = new LiquidGlassButton(QStringLiteral("复制输出"), Symbol::docOnDoc,
                                   {.prominent = false, .tint = TWPalette::accentCyan(), .compact = true}, header);
    m_copy->setObjectName(QStringLiteral("copyOutputButton"));
    // Copies the result the console is currently showing; while nothing is shown, the click does
    // nothing.
    connect(m_copy, &QAbstractButton::clicked, this, [this] {
        if (m_shownLatest)
            copyOutput(*m_shownLatest, "已复制命令输出");
    });
    headerRow->addWidget(m_copy);
    m_history = new GlassMenuButton(QString(), GlassMenuButton::Look::borderless, header);
    m_history->setObjectName(QStringLiteral("historyButton"));
    m_history->setIcon(Symbols::icon(Symbol::clockArrowCirclepath, 12, TWPalette::primary()));
    m_historyMenu = new QMenu(m_history);
    m_historyMenu->setObjectName(QStringLiteral("historyMenu"));
    m_history->setMenu(m_historyMenu);
    // The history button comes with the second result and counts them: its
    // place and its widest count's width are kept, so "复制输出" never moves.
    m_history->setText(QStringLiteral("历史 (88)"));
    m_history->setMinimumWidth(m_history->sizeHint().width());
    m_history->setText(QString());
    keepRoomWhenHidden(m_history);
    headerRow->addWidget(m_history);
    card->contentLayout()->addWidget(header);

    m_consoleEmpty = new QWidget(card);
    m_consoleEmpty->setObjectName(QStringLiteral("consoleEmpty"));
    // Gives the empty state a height of at least 90 pixels, so the card does not collapse before
    // the first command.
    m_consoleEmpty->setMinimumHeight(90);
    auto* emptyRow = row(m_consoleEmpty, Spacing::regular);
    emptyRow->addStretch(1);
    emptyRow->addWidget(symbolIcon(Symbol::textCursor, 18, TWPalette::secondary(), m_consoleEmpty));
    emptyRow->addWidget(label(QStringLiteral("还没有执行过命令。点击上方任一快捷命令或输入自定义命令后，输出会显示在这里。"), 12,
                              QFont::Normal, TWPalette::secondary(), FontDesign::standard, m_consoleEmpty));
    emptyRow->addStretch(1);
    card->contentLayout()->addWidget(m_consoleEmpty);

    m_consoleBody = new QWidget(card);
    auto* body = new QVBoxLayout(m_consoleBody);
    body->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    body->setSpacing(Spacing::tight);
    m_commandLine = label(QString(), 11, QFont::DemiBold, TWPalette::accentCyan(), FontDesign::monospaced, m_consoleBody);
    m_commandLine->setObjectName(QStringLiteral("consoleCommandLine"));
    m_commandLine->setWordWrap(true);
    m_commandLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Caps the echoed command at two lines plus 2 pixels; with a line spacing of 15 that is 32
    // pixels, and anything longer is cut off.
    m_commandLine->setMaximumHeight(QFontMetrics(m_commandLine->font()).lineSpacing() * 2 + 2);
    body->addWidget(m_commandLine);
    auto* outputBox = panel(12, 0.3, 0, m_consoleBody, Qt::black);
    auto* outputLayout = new QVBoxLayout(outputBox);
    outputLayout->setContentsMargins(Padding::panel, Padding::panel, Padding::panel, Padding::panel);
    m_output = new QPlainTextEdit(outputBox);
    m_output->setObjectName(QStringLiteral("consoleOutput"));
    m_output->setReadOnly(true);
    m_output->setFrameShape(QFrame::NoFrame);
    m_output->setFont(DarkLook::designFont(11.5, QFont::Normal, FontDesign::monospaced));
    m_output->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // Keeping the scroll bar always on means the text's width does not jump when the output grows
    // past the box's height.
    m_output->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The output area's height is held between 106 and 276 pixels; text beyond that scrolls.
    m_output->setMinimumHeight(130 - 24);
    m_output->setMaximumHeight(300 - 24);
    outputLayout->addWidget(m_output);
    body->addWidget(outputBox);
    card->contentLayout()->addWidget(m_consoleBody);
    parent->layout()->addWidget(card);
}

// --- State -----------------------------------------------------------------------------------

std::optional<SSHHostConfig> RemoteControlView::host() const
{
    // Each call asks the store afresh, so every state check below sees the current selection.
    return m_store.selectedHost();
}

bool RemoteControlView::connected() const
{
    // Connected only when a probe for the selected host exists and reports connected health; a
    // host without a probe counts as not connected.
    const auto h = host();
    if (!h)
        return false;
    const auto& probes = m_store.probesByHostID();
    const auto it = probes.find(h->id);
    return it != probes.end() && it->second.health == ProbeHealth::connected;
}

bool RemoteControlView::canRunTypedCommand() const
{
    // Whitespace-only text counts as empty, so the run button stays disabled for it.
    return host() && connected() && !m_store.runningCommandKey() && !trimmed(m_field->text()).isEmpty();
}

bool RemoteControlView::runTypedCommand()
{
    const auto h = host();
    // The command is sent and compared in its trimmed form: "  uptime " becomes "uptime".
    const QString command = trimmed(m_field->text());
    // A command in flight would refuse this one; the typed text stays for later.
    if (!h || command.isEmpty() || m_store.runningCommandKey())
        return false;
    const std::string text = command.toStdString();
    m_store.runQuickCommand(*h, text, "自定义命令");
    // Success is judged by the store's running key now equalling the command text. When the store
    // declines the command, the key differs and the typed text is kept.
    if (m_store.runningCommandKey() != std::optional<std::string>(text))
        return false;
    // The field is cleared only once the command has actually started.
    m_field->clear();
    return true;
}

// Walks up from the focused widget through its parents to the enclosing view. Returns null when
// nothing has the focus or the focus is outside any such view.
RemoteControlView* RemoteControlView::focusedView()
{
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget()) {
        if (auto* view = qobject_cast<RemoteControlView*>(widget))
            return view;
    }
    return nullptr;
}

void RemoteControlView::copyOutput(const RemoteCommandResult& result, const char* toast)
{
    // The clipboard gets the same display text the console is built from, and the toast text is
    // passed through to the store.
    m_store.copyToClipboard(result.displayText(), toast);
}

void RemoteControlView::refreshAll()
{
    // Without a host only the placeholder shows, and none of the refreshes run, because they all
    // need the host.
    const bool hasHost = host().has_value();
    showWidget(m_placeholder, !hasHost);
    showWidget(m_content, hasHost);
    if (!hasHost)
        return;
    refreshMetrics();
    refreshShell();
    refreshCommandState();
    refreshConsole();
}

void RemoteControlView::refreshMetrics()
{
    const auto h = host();
    if (!h)
        return;
    const bool isConnected = connected();
    std::optional<RemoteSystemMetrics> metrics;
    // With no metrics recorded for the host, the optional stays empty and every gauge falls back
    // to its waiting text and "--".
    if (const auto it = m_store.metricsByHostID().find(h->id); it != m_store.metricsByHostID().end())
        metrics = it->second;

    m_metricsCard->setTintOverlay(isConnected ? TWPalette::accentCyan() : TWPalette::secondary());
    // The uptime badge appears only for a non-empty uptime text; an empty string hides it just as
    // a missing one does.
    const bool badge = metrics && metrics->uptimeText && !metrics->uptimeText->empty();
    if (badge)
        m_uptimeBadge->setText(QStringLiteral("已运行 ") + qs(*metrics->uptimeText));
    showWidget(m_uptimeBadge, badge);
    showWidget(m_fetching, m_store.isFetchingMetrics());
    if (metrics)
        setText(m_updatedAt, QStringLiteral("更新于 ") + timeOfDay(metrics->fetchedAt));
    // The updated-at label shows only when there are metrics whose fetch time it can report.
    showWidget(m_updatedAt, metrics.has_value());
    enableWidget(m_refresh, isConnected && !m_store.isFetchingMetrics());

    // Exactly one state shows: the warning while disconnected, the error while connected with an
    // error message, and the gauges otherwise, even before any metrics arrive.
    const bool error = isConnected && metrics && metrics->errorMessage;
    showWidget(m_warningRow, !isConnected);
    showWidget(m_errorRow, error);
    showWidget(m_gaugeRow, isConnected && !error);
    if (error)
        m_errorText->setText(QStringLiteral("指标抓取失败：") + qs(*metrics->errorMessage));

    const std::optional<double> cpu = metrics ? metrics->cpuPercent : std::nullopt;
    // The memory and disk percentages are derived by the metrics type from its used and total
    // figures.
    const std::optional<double> mem = metrics ? metrics->memUsedPercent() : std::nullopt;
    const std::optional<double> disk = metrics ? metrics->diskUsedPercent() : std::nullopt;
    const std::optional<double> gpu = metrics ? metrics->gpuUtilPercent : std::nullopt;
    // CPU uses the load subtitle once a value exists; the other gauges build their subtitles from
    // the metrics' figures.
    setGauge(m_gauges[0], cpu, percentText(cpu), cpu ? QStringLiteral("处理器负载") : QStringLiteral("等待数据"));
    setGauge(m_gauges[1], mem, percentText(mem), memSubtitle(metrics));
    setGauge(m_gauges[2], disk, percentText(disk), diskSubtitle(metrics));
    setGauge(m_gauges[3], gpu, gpuValueText(metrics), gpuSubtitle(metrics));
}

void RemoteControlView::refreshShell()
{
    const auto h = host();
    if (!h)
        return;
    // The Windows hint switches the shell label, the prompt, the placeholder and the tile presets
    // between PowerShell and shell versions.
    const bool windows = h->isWindowsHint;
    setText(m_shellLabel, windows ? QStringLiteral("PowerShell 环境") : QStringLiteral("Shell 环境"));
    setText(m_prompt, windows ? QStringLiteral("PS>") : QStringLiteral("$"));
    const QString placeholder = windows ? QStringLiteral("输入 PowerShell 命令，回车执行") : QStringLiteral("输入 Shell 命令，回车执行");
    // The placeholder is set only when it changes, because this method runs on every host and
    // selection change.
    if (m_field->placeholderText() != placeholder)
        m_field->setPlaceholderText(placeholder);
    // The tiles depend only on the shell kind, so they are kept as long as that stays the same.
    if (m_tilesForWindows == windows)
        return;
    m_tilesForWindows = windows;
    // Deleting each button also deletes its child icon, spinner and labels through Qt's parent
    // ownership.
    for (Tile& tile : m_tiles)
        delete tile.button;
    m_tiles.clear();
    const auto& presets = QuickCommandSnippet::presets(windows);
    for (const QuickCommandSnippet& snippet : presets) {
        Tile tile;
        tile.command = snippet.command;
        tile.disruptive = snippet.isDisruptive;
        // Disruptive presets get the warning tint, and their titles get a small warning icon.
        const QColor& tint = snippet.isDisruptive ? TWPalette::warningPrimary() : TWPalette::accentCyan();
        auto* button = new QuickTileButton(m_tileArea);
        button->setObjectName(qs("quickCommandTile." + snippet.id));
        button->setMinimumWidth(150);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* content = row(button, Spacing::brand);
        content->setContentsMargins(Padding::chip, Padding::chip, Padding::chip, Padding::chip);
        auto* iconBox = panel(8, 0.16, 0, button, tint);
        iconBox->setFixedSize(28, 28);
        auto* iconLayout = new QHBoxLayout(iconBox);
        iconLayout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
        tile.icon = symbolIcon(snippet.symbol, 12.5, tint, iconBox);
        iconLayout->addWidget(tile.icon, 0, Qt::AlignCenter);
        // The spinner shares the icon box with the icon; refreshCommandState shows the spinner in
        // place of the icon while this tile's command runs.
        tile.spinner = miniSpinner(iconBox);
        tile.spinner->setObjectName(QStringLiteral("runningIndicator"));
        tile.spinner->hide();
        iconLayout->addWidget(tile.spinner, 0, Qt::AlignCenter);
        content->addWidget(iconBox);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(Spacing::hairline);
        auto* titleRow = new QHBoxLayout();
        titleRow->setSpacing(Spacing::label);
        titleRow->addWidget(label(qs(snippet.title), 12, QFont::DemiBold, TWPalette::primary(), FontDesign::standard, button));
        if (snippet.isDisruptive)
            titleRow->addWidget(symbolIcon(Symbol::exclamationmarkTriangleFill, 8.5, TWPalette::warningPrimary(), button));
        titleRow->addStretch(1);
        texts->addLayout(titleRow);
        if (!snippet.hint.empty())
            texts->addWidget(label(qs(snippet.hint), 9.5, QFont::Normal, TWPalette::secondary(), FontDesign::standard, button));
        content->addLayout(texts, 1);
        // The children ignore the mouse, so a press anywhere on the tile reaches the button, and
        // the whole rectangle acts as the button.
        for (QWidget* child : button->findChildren<QWidget*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The command and the title are copied into the click handler, so it does not depend on
        // the preset list afterwards.
        const std::string command = snippet.command;
        const std::string title = snippet.title;
        connect(button, &QAbstractButton::clicked, this, [this, command, title] {
            if (const auto h = host())
                m_store.runQuickCommand(*h, command, title);
        });
        tile.button = button;
        m_tiles.push_back(tile);
    }
    // Resetting the count to 0 defeats layoutTiles' early return, so the new buttons are always
    // placed in the grid.
    m_tileColumns = 0;
    layoutTiles();
}

void RemoteControlView::layoutTiles()
{
    // As many columns of at least 210 points as the card's width holds.
    const int columns = std::max(1, (m_tileArea->width() + 10) / (210 + 10));
    if (columns == m_tileColumns)
        return;
    m_tileColumns = columns;
    // Every button is taken out and put back in row-major order, so a new column count re-flows
    // all the tiles.
    for (Tile& tile : m_tiles)
        m_tileGrid->removeWidget(tile.button);
    // The old stretches are cleared first; otherwise columns that are now empty would keep taking
    // space.
    for (int c = 0; c < m_tileGrid->columnCount(); ++c)
        m_tileGrid->setColumnStretch(c, 0);
    for (std::size_t i = 0; i < m_tiles.size(); ++i)
        m_tileGrid->addWidget(m_tiles[i].button, int(i) / columns, int(i) % columns);
    for (int c = 0; c < columns; ++c)
        m_tileGrid->setColumnStretch(c, 1);
}

bool RemoteControlView::eventFilter(QObject* watched, QEvent* event)
{
    // Reflows on every resize of the tile area; layoutTiles itself returns early when the column
    // count is unchanged. The event still goes on to the base class.
    if (watched == m_tileArea && event->type() == QEvent::Resize)
        layoutTiles();
    return QWidget::eventFilter(watched, event);
}

void RemoteControlView::refreshCommandState()
{
    if (!host())
        return;
    const bool isConnected = connected();
    const auto& running = m_store.runningCommandKey();
    for (Tile& tile : m_tiles) {
        auto* button = static_cast<QuickTileButton*>(tile.button);
        // A tile counts as running when the store's running key equals its command text.
        const bool isRunning = running && *running == tile.command;
        showWidget(tile.spinner, isRunning);
        showWidget(tile.icon, !isRunning);
        // Any running command disables every tile, not only the tile that started it.
        enableWidget(button, isConnected && !running);
        // Disconnected tiles are dimmed as well as disabled; the repaint is requested only when
        // the opacity changes.
        const double opacity = isConnected ? 1.0 : 0.45;
        if (button->opacity != opacity) {
            button->opacity = opacity;
            button->update();
        }
    }
    enableWidget(m_run, canRunTypedCommand());
}

void RemoteControlView::refreshConsole()
{
    const auto h = host();
    if (!h)
        return;
    // A static empty vector lets results bind to a reference that stays valid for hosts with no
    // results.
    static const std::vector<RemoteCommandResult> none;
    const auto& all = m_store.commandResultsByHostID();
    const auto it = all.find(h->id);
    const std::vector<RemoteCommandResult>& results = it == all.end() ? none : it->second;
    const bool any = !results.empty();
    showWidget(m_consoleEmpty, !any);
    showWidget(m_consoleBody, any);
    showWidget(m_exitLine, any);
    showWidget(m_copy, any);
    // The history button appears from the second result on; keepRoomWhenHidden keeps its space
    // while it is hidden.
    showWidget(m_history, results.size() >= 2);
    if (any) {
        // The front result is shown as the latest one, so the list is read newest first.
        const RemoteCommandResult& latest = results.front();
        char exitLine[96];
        // An exit code of 0 after 1234 ms gives "exit 0 · 1.2s · ", followed by the finish time of
        // day.
        std::snprintf(exitLine, sizeof exitLine, "exit %d · %.1fs · ", int(latest.exitCode), latest.durationMs / 1000.0);
        setText(m_exitLine, QString::fromUtf8(exitLine) + timeOfDay(latest.finishedAt));
        setText(m_commandLine, (h->isWindowsHint ? QStringLiteral("PS> ") : QStringLiteral("$ ")) + qs(latest.command));
        // The output is replaced only when a different result arrives, so repeated refreshes for
        // the same result leave the scroll position and selection alone.
        if (!m_shownLatest || !(*m_shownLatest == latest)) {
            m_shownLatest = latest;
            // The console shows the output's lines; what else would act on the text is marked.
            const QString shown = PlainText::shownLines(qs(latest.displayText()));
            if (m_output->toPlainText() != shown)
                m_output->setPlainText(shown);
        }
    } else {
        // Clearing the shown result leaves the copy button with nothing to copy.
        m_shownLatest.reset();
    }
    // The menu is rebuilt only when the list differs from the one it was last built from.
    if (results.size() >= 2 && results != m_historyShown) {
        m_historyShown = results;
        m_history->setText(QStringLiteral("历史 (%1)").arg(results.size()));
        m_historyMenu->clear();
        for (const RemoteCommandResult& result : results) {
            // Each entry shows the finish time and the first 40 graphemes of the command. Its
            // action copies that result's output, which is captured by value in the handler.
            QAction* item = m_historyMenu->addAction(PlainText::mnemonicText(
                timeOfDay(result.finishedAt) + QStringLiteral(" · ") + firstCharacters(result.command, 40)));
            connect(item, &QAction::triggered, this, [this, result] { copyOutput(result, "已复制该条输出"); });
        }
    }
}

} // namespace tw
