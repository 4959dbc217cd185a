/*
 * The app's sidebar: a brand header with a notice for an unreadable config, a Tailscale status
 * card, the scrolling host and peer list, and a bottom bar of buttons. The list is a
 * HostSidebarList over a HostSidebarModel, drawn by HostSidebarDelegate. The delegate sizes and
 * paints each row by its kind and turns a left click on a peer's import button into importClicked.
 * HostSidebarView sends row clicks, double-clicks, imports and context-menu commands to the
 * AppStore. A selection goes to the store and comes back through the model's highlight.
 * TailscaleHeaderCard and the config notice re-read the store when it signals a change.
 */
#include "Ui/Sidebar/HostSidebarView.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Sidebar/HostSidebarModel.h"
#include "Ui/Sidebar/SidebarHostRow.h"
#include "Ui/Views/ViewText.h"

#include "Store/AppStore.h"
#include "Store/Launchers.h"

#include "TidewatchCore/Model/TextUtil.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include <cmath>

namespace tw {

namespace {

// The horizontal margin between the list's edge and every row's drawn shape.
constexpr double listSideInset = 12;
constexpr double captionInset = 6;
constexpr double peerHorizontalInset = 10;
constexpr double peerVerticalInset = 7;
// Width kept for a peer's system icon before its two text lines.
constexpr double peerIconSlot = 22;

// One button style shared by the Tailscale card's button and the bottom bar.
const LiquidGlassButtonStyle sidebarButtonStyle{false, TWPalette::accentCyan(), true};
constexpr double hintInset = 6;

// A path breaks only at spaces otherwise: a long home folder would run out of the column.
QString breakableAtSlashes(QString text)
{
    // A zero-width space after each slash gives word wrap a break point there: "/home/a" becomes
    // "/", break, "home/", break, "a".
    return text.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));
}

// Fonts and the metrics derived from them, computed together so row heights and painting use the
// same numbers. Caption and hint heights are rounded up to whole pixels.
struct ListFonts {
    QFont caption = DarkLook::designFont(11, QFont::DemiBold);
    QFont hint = DarkLook::designFont(12);
    QFont peerName = DarkLook::designFont(12, QFont::DemiBold);
    QFont peerLine = DarkLook::designFont(10, QFont::Normal, DarkLook::FontDesign::monospaced);
    QFont button = DarkLook::designFont(11.5, QFont::DemiBold);
    double captionHeight = std::ceil(QFontMetricsF(caption).height());
    double hintHeight = std::ceil(QFontMetricsF(hint).height());
    double peerNameHeight = QFontMetricsF(peerName).height();
    double peerLineHeight = QFontMetricsF(peerLine).height();
    // The import label's advance plus 22 of padding; the height adds 11 to the font's height.
    double buttonWidth = std::ceil(QFontMetricsF(button).horizontalAdvance(QStringLiteral("导入"))) + 22;
    double buttonHeight = std::ceil(QFontMetricsF(button).height()) + 11;
};

const ListFonts& listFonts()
{
    // Built on the first call and shared after that, so every size and paint call reuses one set
    // of metrics.
    static const ListFonts shared;
    return shared;
}

double peerRowHeight()
{
    const ListFonts& f = listFonts();
    // The taller of the import button and the two text lines (name, 1 pixel gap, address line),
    // plus the top and bottom insets. For example, a button of 28 against lines of 16 + 1 + 13 =
    // 30 gives 14 + 30 = 44.
    return std::ceil(2 * peerVerticalInset
                     + std::max(f.buttonHeight, f.peerNameHeight + 1 + f.peerLineHeight));
}

// The product's gradient tile with the link symbol.
class BrandTile final : public QWidget {
public:
    explicit BrandTile(QWidget* parent) : QWidget(parent) { setFixedSize(28, 28); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Glass::fillShape(painter, rect(), 9, Glass::diagonalGradient(TWPalette::accentCyan(), TWPalette::accentIndigo()));
        Symbols::draw(painter, rect(), Symbol::link, 13.5, Qt::white);
    }
};

// A one-line text on a faint capsule; a text longer than the column is cut with "…".
class CapsuleLabel final : public TextLabel {
public:
    explicit CapsuleLabel(QWidget* parent) : TextLabel(parent)
    {
        setContentsMargins(8, 3, 8, 3);
        // A minimum width of 1 lets the layout narrow the capsule below its text; paintEvent then
        // cuts the text to fit.
        setMinimumWidth(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Glass::fillShape(painter, rect(), -1, TWPalette::withOpacity(TWPalette::primary(), 0.06));
        painter.setFont(font());
        painter.setPen(TWPalette::secondary());
        const QRect box = contentsRect();
        // Cut to the contents rectangle, inside the 8-pixel side margins, so the text never
        // overlaps the capsule's rounded ends.
        painter.drawText(box, Qt::AlignCenter, fontMetrics().elidedText(text(), Qt::ElideRight, box.width()));
    }
};

// A rounded box tinted in the warning colour, like a selected row in cyan.
class WarningBox final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor& warning = TWPalette::warningPrimary();
        Glass::fillShape(painter, rect(), warningBoxRadius, TWPalette::withOpacity(warning, 0.12));
        Glass::strokeInner(painter, rect(), warningBoxRadius, 0.75, TWPalette::withOpacity(warning, 0.35));
    }

private:
    static constexpr double warningBoxRadius = 11;
};

// The list of hosts and peers. A row that keeps its height whatever its data
// is repainted alone when its data changes: QListView would lay every row out
// again for it, and repaint the whole list each time.
class HostSidebarList final : public QListView {
public:
    using QListView::QListView;

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override
    {
        const auto* rows = qobject_cast<const HostSidebarModel*>(model());
        // A single fixed-height row goes to QAbstractItemView, which updates just that index.
        // Ranges and the hint row take QListView's path, which lays the rows out again so the
        // hint's new height is measured.
        if (rows && topLeft == bottomRight && topLeft.isValid() && rows->keepsItsHeight(topLeft.row()))
            QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
        else
            QListView::dataChanged(topLeft, bottomRight, roles);
    }
};

} // namespace

// Windows is checked first, then the lower-cased system name: "macOS" contains "mac", "iOS" and
// "Android" get the phone, and anything else gets the server rack.
Symbol peerIcon(const TailscalePeer& peer)
{
    if (peer.isWindows())
        return Symbol::pc;
    const std::string lower = text::toLowerASCII(peer.os);
    if (text::contains(lower, "mac"))
        return Symbol::desktopcomputer;
    if (text::contains(lower, "android") || text::contains(lower, "ios"))
        return Symbol::iphone;
    return Symbol::serverRack;
}

// --- delegate ------------------------------------------------------------------

QRectF HostSidebarDelegate::rowRect(const QRect& itemRect, double gapAfter)
{
    // The item's gap is trimmed off the bottom, so the space between rows stays empty.
    return QRectF(itemRect).adjusted(listSideInset, 0, -listSideInset, -gapAfter);
}

QRectF HostSidebarDelegate::importButtonRect(const QRect& itemRect)
{
    const ListFonts& f = listFonts();
    const QRectF row = QRectF(itemRect).adjusted(listSideInset, 0, -listSideInset, 0);
    // Centred within the peer row's own height, measured from the row's top, because itemRect also
    // holds the gap below the row.
    const double top = row.top() + (peerRowHeight() - f.buttonHeight) / 2;
    return QRectF(row.right() - peerHorizontalInset - f.buttonWidth, top, f.buttonWidth, f.buttonHeight);
}

QSize HostSidebarDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The delegate is only set on views over a HostSidebarModel, so the cast relies on that.
    const auto* model = static_cast<const HostSidebarModel*>(index.model());
    const ListFonts& f = listFonts();
    double height = 0;
    switch (model->kind(index.row())) {
    case HostSidebarModel::RowKind::hostCaption:
    case HostSidebarModel::RowKind::peerCaption:
        height = f.captionHeight;
        break;
    case HostSidebarModel::RowKind::emptyHint: {
        // The reason an unreadable file gives can take several lines.
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        // Uses the viewport's width when there is a view, else option.rect's, less the same insets
        // paint uses: a 260-wide viewport leaves 260 - 24 - 12 = 224.
        const double width = (view ? view->viewport()->width() : option.rect.width()) - 2 * listSideInset - 2 * hintInset;
        const QRectF text = QFontMetricsF(f.hint).boundingRect(QRectF(0, 0, std::max(width, 1.0), 1e6),
                                                               Qt::AlignLeft | Qt::TextWordWrap,
                                                               breakableAtSlashes(index.data().toString()));
        // At least one line of hint, plus the insets above and below.
        height = std::max(f.hintHeight, std::ceil(text.height())) + 2 * hintInset;
        break;
    }
    case HostSidebarModel::RowKind::host:
        height = SidebarHostRow::height();
        break;
    case HostSidebarModel::RowKind::peer:
        height = peerRowHeight();
        break;
    }
    // The row's height includes its gap, which rowRect later trims off again.
    return QSize(option.rect.width(), int(std::ceil(height + model->gapAfter(index.row()))));
}

void HostSidebarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = static_cast<const HostSidebarModel*>(index.model());
    const int row = index.row();
    const QRectF rect = rowRect(option.rect, model->gapAfter(row));
    const ListFonts& f = listFonts();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);

    switch (model->kind(row)) {
    case HostSidebarModel::RowKind::hostCaption:
    case HostSidebarModel::RowKind::peerCaption:
        painter->setFont(f.caption);
        painter->setPen(TWPalette::secondary());
        painter->drawText(rect.adjusted(captionInset, 0, -captionInset, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          index.data().toString());
        break;
    case HostSidebarModel::RowKind::emptyHint:
        painter->setFont(f.hint);
        painter->setPen(TWPalette::secondary());
        painter->drawText(rect.adjusted(hintInset, hintInset, -hintInset, -hintInset),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
                          breakableAtSlashes(index.data().toString()));
        break;
    case HostSidebarModel::RowKind::host: {
        const SSHHostConfig& host = *model->host(row);
        // The probe, tunnel and highlight are read from the model at paint time, so the row always
        // shows the store's current records.
        const SidebarHostRow value{host, model->probe(host.id), model->tunnel(host.id), model->isHighlighted(host.id)};
        value.paint(*painter, rect);
        break;
    }
    case HostSidebarModel::RowKind::peer: {
        const TailscalePeer& peer = *model->peer(row);
        Glass::fillShape(*painter, rect, 11, TWPalette::withOpacity(TWPalette::primary(), 0.045));
        const QRectF content = rect.adjusted(peerHorizontalInset, peerVerticalInset, -peerHorizontalInset,
                                             -peerVerticalInset);
        Symbols::draw(*painter, QRectF(content.left(), content.top(), peerIconSlot, content.height()),
                      peerIcon(peer), 13.5, peer.online ? TWPalette::accentCyan() : TWPalette::secondary());

        // Placed from option.rect through the same function editorEvent uses, so the clickable
        // area is exactly where the button is drawn.
        const QRectF button = importButtonRect(option.rect);
        Glass::fillMaterial(*painter, button, -1, Glass::Material::ultraThin);
        Glass::fillShape(*painter, button, -1, QColor(255, 255, 255, 20));
        Glass::strokeInner(*painter, button, -1, 0.85,
                           Glass::verticalGradient(QColor(255, 255, 255, 87), QColor(255, 255, 255, 26)));
        painter->setFont(f.button);
        painter->setPen(TWPalette::primary());
        painter->drawText(button, Qt::AlignCenter, QStringLiteral("导入"));

        const double left = content.left() + peerIconSlot + 8;
        // The texts run up to 4 pixels before the button, and their width never goes negative in a
        // narrow column.
        const double width = std::max(0.0, button.left() - 4 - left);
        // The name line and the address line are centred together within the content area.
        const double top = content.center().y() - (f.peerNameHeight + 1 + f.peerLineHeight) / 2;
        painter->setFont(f.peerName);
        painter->setPen(TWPalette::primary());
        painter->drawText(QRectF(left, top, width, f.peerNameHeight), Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetricsF(f.peerName).elidedText(HostSidebarModel::peerName(peer),
                                                               Qt::ElideRight, width));
        painter->setFont(f.peerLine);
        painter->setPen(TWPalette::secondary());
        painter->drawText(QRectF(left, top + f.peerNameHeight + 1, width, f.peerLineHeight),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetricsF(f.peerLine).elidedText(HostSidebarModel::peerLine(peer), Qt::ElideRight, width));
        break;
    }
    }
    painter->restore();
}

bool HostSidebarDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                      const QModelIndex& index)
{
    const auto* sidebarModel = static_cast<const HostSidebarModel*>(model);
    // Only a mouse release on a peer row matters here. A left-button release inside the import
    // button emits importClicked and consumes the event; everything else goes to the base class.
    if (event->type() == QEvent::MouseButtonRelease
        && sidebarModel->kind(index.row()) == HostSidebarModel::RowKind::peer) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && importButtonRect(option.rect).contains(mouse->position())) {
            emit importClicked(index.row());
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

// --- Tailscale header card --------------------------------------------------------

TailscaleHeaderCard::TailscaleHeaderCard(AppStore& store, QWidget* parent)
    : QWidget(parent), m_store(store), m_dot(new LivePulseDot(TWPalette::warningPrimary(), false, this)),
      m_title(ViewText::label(QString(), 12.5, QFont::DemiBold, TWPalette::primary(), DarkLook::FontDesign::standard,
                              this)),
      m_subtitle(ViewText::label(QString(), 11, QFont::Normal, TWPalette::secondary(),
                                 DarkLook::FontDesign::monospaced, this)),
      m_button(new LiquidGlassButton(QString(), sidebarButtonStyle, this)), m_suffix(new CapsuleLabel(this))
{
    setObjectName(QStringLiteral("tailscaleHeaderCard"));
    m_dot->setObjectName(QStringLiteral("tailscaleDot"));
    m_title->setObjectName(QStringLiteral("tailscaleTitle"));
    m_subtitle->setObjectName(QStringLiteral("tailscaleSubtitle"));
    // A minimum width of 1 lets the card narrow below a long subtitle, such as an error message.
    m_subtitle->setMinimumWidth(1);
    m_button->setObjectName(QStringLiteral("tailscaleButton"));
    m_suffix->setObjectName(QStringLiteral("magicDNSSuffix"));
    m_suffix->setTextFormat(Qt::PlainText);
    m_suffix->setFont(DarkLook::designFont(10, QFont::Normal, DarkLook::FontDesign::monospaced));
    // The button stretches across the card's width.
    m_button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Padding::panel, Padding::panel, Padding::panel, Padding::panel);
    layout->setSpacing(Spacing::tight);
    auto* row = new QHBoxLayout;
    row->setSpacing(Spacing::compact);
    row->addWidget(m_dot, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(Spacing::hairline);
    column->addWidget(m_title);
    column->addWidget(m_subtitle);
    row->addLayout(column, 1);
    layout->addLayout(row);
    layout->addWidget(m_button);
    layout->addWidget(m_suffix, 0, Qt::AlignLeft);

    connect(m_button, &QAbstractButton::clicked, this, [this] { m_store.openTailscaleApp(); });
    connect(&store, &AppStore::tailscaleChanged, this, &TailscaleHeaderCard::follow);
    // The first call fills the card before any tailscaleChanged arrives.
    follow();
}

void TailscaleHeaderCard::follow()
{
    const TailscaleSnapshot& tailscale = m_store.tailscale();
    // Only the "Running" backend state counts as running; any other state shows the warning colour
    // and the open-or-install button.
    const bool running = tailscale.backendState == "Running";
    m_dot->setColor(running ? TWPalette::connectedPrimary() : TWPalette::warningPrimary());
    m_dot->setAnimating(running);
    ViewText::setText(m_title, running ? QStringLiteral("Tailscale 组网运行中") : QStringLiteral("Tailscale 未就绪"));
    QString subtitle;
    // The subtitle shows the device's own IPv4 address first, then an error message, else a
    // placeholder while checking.
    if (tailscale.selfNode)
        subtitle = QString::fromStdString(tailscale.selfNode->ipv4());
    else if (tailscale.errorMessage)
        subtitle = QString::fromStdString(*tailscale.errorMessage);
    else
        subtitle = QStringLiteral("检测中...");
    // One line: a long error message is cut with "…", not wrapped, and its
    // tooltip holds the whole text.
    ViewText::setText(m_subtitle, subtitle);

    m_button->setVisible(!running);
    const QString buttonText = tailscale.cliInstalled ? QStringLiteral("打开 Tailscale") : QStringLiteral("获取 Tailscale 安装命令");
    // An equal text is not set again, so an unchanged snapshot leaves the button untouched.
    if (m_button->text() != buttonText)
        m_button->setText(buttonText);
    m_button->setSystemImage(tailscale.cliInstalled ? Symbol::arrowUpForwardAppFill : Symbol::arrowDownCircleFill);

    // The MagicDNS capsule is hidden while the suffix is empty.
    m_suffix->setVisible(!tailscale.magicDNSSuffix.empty());
    ViewText::setText(m_suffix, QString::fromStdString(tailscale.magicDNSSuffix));
}

void TailscaleHeaderCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = rect();
    Glass::fillMaterial(painter, card, 14, Glass::Material::regular);
    Glass::strokeInner(painter, card, 14, 0.75, QColor(255, 255, 255, 56));
}

// --- the sidebar ---------------------------------------------------------------------

HostSidebarView::HostSidebarView(AppStore& store, QWidget* parent)
    : QWidget(parent), m_store(store), m_model(new HostSidebarModel(store, this)),
      m_list(new HostSidebarList(this)), m_card(new TailscaleHeaderCard(store, this)),
      m_newHost(new LiquidGlassButton(QStringLiteral("新建"), Symbol::plus, sidebarButtonStyle, this)),
      m_refresh(new LiquidGlassButton(QString(), Symbol::arrowClockwise, sidebarButtonStyle, this)),
      m_settings(new LiquidGlassButton(QString(), Symbol::gearshapeFill, sidebarButtonStyle, this))
{
    setObjectName(QStringLiteral("hostSidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    layout->setSpacing(Spacing::none);
    // The order from top to bottom is header, card, list, then bottom bar; the list's stretch of 1
    // gives it all the spare height.
    layout->addWidget(buildBrandHeader());
    auto* cardHolder = new QHBoxLayout;
    cardHolder->setContentsMargins(Padding::tileLarge, Padding::none, Padding::tileLarge, Padding::tileLarge);
    cardHolder->addWidget(m_card);
    layout->addLayout(cardHolder);
    buildList();
    layout->addWidget(m_list, 1);
    layout->addLayout(buildBottomBar());
}

QWidget* HostSidebarView::buildBrandHeader()
{
    auto* brand = new QWidget(this);
    brand->setObjectName(QStringLiteral("brandHeader"));
    auto* header = new QVBoxLayout(brand);
    // The window's title-bar height above the brand.
    constexpr int titleBarRoom = 38;
    // The top margin leaves the title-bar room above the brand; the sides match the card and the
    // bottom bar.
    header->setContentsMargins(Padding::tileLarge, titleBarRoom, Padding::tileLarge, Padding::panel);
    header->setSpacing(Spacing::regular);
    auto* brandRow = new QHBoxLayout;
    brandRow->setSpacing(Spacing::brand);
    brandRow->addWidget(new BrandTile(brand), 0, Qt::AlignVCenter);
    auto* brandColumn = new QVBoxLayout;
    brandColumn->setSpacing(Spacing::hairline);
    brandColumn->addWidget(ViewText::label(QStringLiteral("Tidewatch"), 14.5, QFont::Bold, TWPalette::primary(),
                                           DarkLook::FontDesign::rounded, brand));
    brandColumn->addWidget(ViewText::label(QStringLiteral("Tailscale · SSH 控制中心"), 10.5, QFont::Normal,
                                           TWPalette::secondary(), DarkLook::FontDesign::standard, brand));
    brandRow->addLayout(brandColumn, 1);
    header->addLayout(brandRow);
    // The config notice sits under the brand row and is shown only while a load problem exists.
    header->addWidget(buildConfigProblemNotice(brand));
    return brand;
}

QWidget* HostSidebarView::buildConfigProblemNotice(QWidget* parent)
{
    // Here, not only in a toast: the hosts below stay those last read, and
    // saves are refused, for as long as the file cannot be read.
    m_configNotice = new WarningBox(parent);
    m_configNotice->setObjectName(QStringLiteral("configProblemNotice"));
    auto* row = new QHBoxLayout(m_configNotice);
    row->setContentsMargins(Padding::cell, Padding::row, Padding::cell, Padding::row);
    row->setSpacing(Spacing::tight);
    row->addWidget(ViewText::symbolIcon(Symbol::exclamationmarkTriangleFill, 11, TWPalette::warningPrimary(),
                                        m_configNotice),
                   0, Qt::AlignTop);
    m_configNoticeText = ViewText::label(QString(), 10.5, QFont::DemiBold, TWPalette::warningPrimary(),
                                         DarkLook::FontDesign::standard, m_configNotice,
                                         QStringLiteral("configProblemText"));
    m_configNoticeText->setWordWrap(true);
    row->addWidget(m_configNoticeText, 1);
    connect(&m_store, &AppStore::configLoadProblemChanged, this, &HostSidebarView::followConfigProblem);
    // Called once after connecting, so the notice starts in the store's current state.
    followConfigProblem();
    return m_configNotice;
}

void HostSidebarView::followConfigProblem()
{
    const std::optional<std::string>& problem = m_store.configLoadProblem();
    const QString reason = problem ? QString::fromStdString(*problem) : QString();
    // Text and tooltip are reset only when the reason changes; visibility is set on every call.
    if (m_configNoticeReason != reason) {
        m_configNoticeReason = reason;
        // The label gets the slash-breakable text so a long path wraps, while the tooltip gets the
        // reason unchanged.
        ViewText::setText(m_configNoticeText, breakableAtSlashes(reason));
        PlainText::setToolTip(m_configNoticeText, reason);
    }
    ViewText::showWidget(m_configNotice, problem.has_value());
}

void HostSidebarView::buildList()
{
    m_list->setObjectName(QStringLiteral("hostList"));
    m_list->setModel(m_model);
    auto* delegate = new HostSidebarDelegate(m_list);
    m_list->setItemDelegate(delegate);
    m_list->setFrameShape(QFrame::NoFrame);
    // Rows are never selected by the view: the highlighted row comes from the model, which follows
    // the store's selection.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setFocusPolicy(Qt::NoFocus);
    // Rows differ in height, so scrolling goes by pixels rather than by whole items.
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setMouseTracking(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->setAutoFillBackground(false);
    m_list->viewport()->setAutoFillBackground(false);
    // The list and its viewport draw no background, so the sidebar behind them shows through.
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));

    connect(m_list, &QAbstractItemView::clicked, this, &HostSidebarView::selectRow);
    // A double-click selects the host first, then opens its terminal.
    connect(m_list, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        selectRow(index);
        openTerminalForRow(index);
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, &HostSidebarView::showContextMenu);
    connect(delegate, &HostSidebarDelegate::importClicked, this, &HostSidebarView::importPeerAt);
}

QLayout* HostSidebarView::buildBottomBar()
{
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(Padding::tileLarge, Padding::panel, Padding::tileLarge, Padding::panel);
    bar->setSpacing(Spacing::compact);
    m_newHost->setObjectName(QStringLiteral("newHostButton"));
    m_refresh->setObjectName(QStringLiteral("refreshButton"));
    m_refresh->setToolTip(QStringLiteral("立即刷新 Tailscale 与 SSH 探测"));
    m_settings->setObjectName(QStringLiteral("settingsButton"));
    bar->addWidget(m_newHost);
    bar->addWidget(m_refresh);
    bar->addStretch(1);
    bar->addWidget(m_settings);

    connect(m_newHost, &QAbstractButton::clicked, this, &HostSidebarView::newHostRequested);
    // Refresh asks the store to probe right away.
    connect(m_refresh, &QAbstractButton::clicked, this, [this] { m_store.probeSelectedNow(); });
    // The settings button itself is passed along with the request.
    connect(m_settings, &QAbstractButton::clicked, this, [this] { emit settingsPopoverToggleRequested(m_settings); });
    return bar;
}

void HostSidebarView::selectRow(const QModelIndex& index)
{
    // Clicks on captions, the hint and peer rows select nothing.
    if (const SSHHostConfig* host = m_model->host(index.row()))
        m_store.setSelectedHostID(host->id);
}

void HostSidebarView::openTerminalForRow(const QModelIndex& index)
{
    const SSHHostConfig* row = m_model->host(index.row());
    if (!row)
        return;
    // Opens the store's current record for the id, and nothing when the store no longer has that
    // host.
    if (const auto host = m_store.currentHost(row->id))
        m_store.openTerminalSSH(*host);
}

void HostSidebarView::importPeerAt(int row)
{
    const TailscalePeer* peer = m_model->peer(row);
    if (!peer)
        return;
    const TailscalePeer chosen = *peer; // the import changes the list the pointer points into
    m_store.importTailscalePeer(chosen);
}

void HostSidebarView::showContextMenu(const QPoint& position)
{
    // A click outside any row gives row -1, for which host returns none, so no menu opens.
    const SSHHostConfig* host = m_model->host(m_list->indexAt(position).row());
    if (!host)
        return;
    QMenu* menu = contextMenuFor(host->id, this);
    // The menu deletes itself on closing, so each right-click builds a fresh menu from the current
    // state.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(m_list->viewport()->mapToGlobal(position));
}

QMenu* HostSidebarView::contextMenuFor(const Uuid& hostID, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("hostContextMenu"));
    const QColor iconColour = TWPalette::primary();
    // Guarded pointer: if the store is gone when an item fires, the command does nothing.
    QPointer<AppStore> store(&m_store);
    // Each command takes the host's record when it runs: the menu may stay
    // open while a reload replaces it.
    auto withHost = [store, hostID](auto action) {
        // Wraps each command so it looks up the host by id when triggered and does nothing if the
        // host has been removed.
        return [store, hostID, action] {
            if (!store)
                return;
            if (const auto host = store->currentHost(hostID))
                action(*store, *host);
        };
    };
    // Each item gets an icon in one colour and an object name, and is connected with the menu as
    // context, so the connection ends with the menu.
    auto add = [&](const QString& title, Symbol symbol, const char* name, auto action) {
        QAction* item = menu->addAction(Symbols::icon(symbol, 14, iconColour), title);
        item->setObjectName(QString::fromUtf8(name));
        QObject::connect(item, &QAction::triggered, menu, withHost(action));
        return item;
    };

    add(QStringLiteral("终端 SSH 连接"), Symbol::terminalFill, "openTerminalAction",
        [](AppStore& s, const SSHHostConfig& host) { s.openTerminalSSH(host); });
    // The editor's name comes from the settings when the menu is built.
    add(QString::fromStdString(std::string(rawValue(m_store.settings().preferredEditor))) + QStringLiteral(" 远程开发"),
        Symbol::chevronLeftForwardslashChevronRight, "openEditorAction",
        [](AppStore& s, const SSHHostConfig& host) { s.openInEditor(host); });
    menu->addSeparator();
    add(QStringLiteral("复制 ssh 命令"), Symbol::docOnDoc, "copySSHCommandAction", [](AppStore& s, const SSHHostConfig& host) {
        // The command is built from the host's primary alias, and the same text goes into the
        // confirmation message.
        const std::string command = Launchers::sshCommand(host.primaryAlias());
        s.copyToClipboard(command, "已复制 " + command);
    });
    add(QStringLiteral("复制主机地址"), Symbol::network, "copyAddressAction", [](AppStore& s, const SSHHostConfig& host) {
        // The address is the store's resolved target host for this host, not the alias.
        const std::string address = s.sshHost(host).effectiveTargetHost();
        s.copyToClipboard(address, "已复制 " + address);
    });
    menu->addSeparator();
    const auto& tunnels = m_store.tunnelsByHostID();
    const auto tunnel = tunnels.find(hostID);
    // The label reflects whether the tunnel was wanted when the menu was built; the action toggles
    // whatever the state is when it fires.
    const bool wanted = tunnel != tunnels.end() && tunnel->second.isDesiredActive;
    add(wanted ? QStringLiteral("停止保活隧道") : QStringLiteral("启动保活隧道"), Symbol::boltHorizontalCircle,
        "toggleTunnelAction", [](AppStore& s, const SSHHostConfig& host) { s.toggleTunnel(host.id); });
    menu->addSeparator();
    QAction* remove = add(QStringLiteral("删除主机…"), Symbol::trash, "deleteHostAction",
                          [self = QPointer<HostSidebarView>(this)](AppStore&, const SSHHostConfig& host) {
                              if (self)
                                  emit self->deleteHostRequested(host);
                          });
    // The delete item's icon is recoloured in the danger colour, unlike the others.
    remove->setIcon(Symbols::icon(Symbol::trash, 14, TWPalette::dangerPrimary()));
    return menu;
}

} // namespace tw
