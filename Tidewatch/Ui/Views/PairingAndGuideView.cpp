/*
 * Builds the key-and-setup page: a stack of cards for the Mac public key, the pairing script or
 * command, two copyable snippets, Wake-on-LAN, repair actions and a list of drop scenarios. The
 * constructor creates the vertical layout first, because each build method appends its card to
 * parent->layout() in the order called. refresh reads the store's key and the selected host to
 * choose between the Windows and the macOS/Linux variant, swapping paired widgets that show with
 * and without a key, and ends in refreshWOL. syncWOLInput loads the selected host's saved MAC into
 * the field when the selection changes, and saveMACIfValid normalises the field before storing it.
 * Every copy goes through AppStore::copyToClipboard with a toast.
 */
#include "Ui/Views/PairingAndGuideView.h"

#include "Store/AppStore.h"
#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/ViewText.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Model/DesktopTexts.h"
#include "TidewatchCore/Probe/WakeOnLANService.h"
#include "TidewatchCore/Remote/BootstrapScriptBuilder.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace tw {

using namespace ViewText;
using DarkLook::FontDesign;

namespace {

// The layout is installed on owner with zero margins, so callers only choose the spacing between
// items.
QHBoxLayout* row(QWidget* owner, int spacing)
{
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    layout->setSpacing(spacing);
    return layout;
}

// A clickable container whose content comes from child widgets in its layout. It draws only a
// faint rounded backdrop, at 0.08 opacity while pressed and 0.04 otherwise.
class PlainButton : public QAbstractButton {
public:
    explicit PlainButton(QWidget* parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }
    // The size hint is the layout's, and an empty size when no layout is installed yet.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(TWPalette::withOpacity(TWPalette::primary(), isDown() ? 0.08 : 0.04));
        painter.setPen(QPen(TWPalette::withOpacity(Qt::white, 0.08), 0.75));
        // The rectangle is inset by 0.375, half the 0.75 pen width, so the whole stroke stays
        // inside the widget and is not clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.375, 0.375, -0.375, -0.375), 12, 12);
    }
};

// Selectable monospaced text on a dark rounded box.
QLabel* snippetText(const QString& text, double points, QWidget* parent)
{
    // Mouse selection lets the user copy parts of a key or script by hand as well as with the copy
    // buttons.
    auto* content = label(text, points, QFont::Normal, TWPalette::primary(), FontDesign::monospaced, parent);
    content->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return content;
}

// The label is reparented into the box and set to wrap, so long snippets break inside the box
// instead of widening it.
QWidget* snippetBox(QLabel* content, QWidget* parent)
{
    auto* box = new RoundedPanel(10, TWPalette::withOpacity(Qt::black, 0.24), QColor(), parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(Padding::cell, Padding::cell, Padding::cell, Padding::cell);
    content->setParent(box);
    content->setWordWrap(true);
    layout->addWidget(content);
    return box;
}

// The optional out-parameters hand back the title and subtitle labels so callers can set their
// text later. The title is found by the object name "title" among the children of the symbolLabel
// row, and findChild gives nullptr when no such child exists.
QWidget* headerColumn(Symbol symbol, const QString& title, const QString& subtitle, QLabel** titleLabel,
                      QLabel** subtitleLabel, QWidget* parent)
{
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    layout->setSpacing(Spacing::caption);
    auto* titleRow = symbolLabel(symbol, title, 14, QFont::Bold, TWPalette::primary(), column);
    layout->addWidget(titleRow);
    auto* sub = label(subtitle, 11.5, QFont::Normal, TWPalette::secondary(), FontDesign::standard, column);
    sub->setWordWrap(true);
    layout->addWidget(sub);
    if (titleLabel)
        *titleLabel = titleRow->findChild<QLabel*>(QStringLiteral("title"));
    if (subtitleLabel)
        *subtitleLabel = sub;
    return column;
}

// The badge's width for the widest of its texts: none saved, or an address
// (six pairs of the widest hexadecimal digit).
int widestWakeBadge(const GlassBadgePill& badge)
{
    // Among the sixteen hexadecimal digits, the one with the greatest advance in the badge's font
    // wins; on a tie the earlier digit is kept.
    const QFontMetricsF metrics(badge.textFont());
    QChar widest = QLatin1Char('0');
    for (const QChar digit : QStringLiteral("0123456789ABCDEF"))
        if (metrics.horizontalAdvance(digit) > metrics.horizontalAdvance(widest))
            widest = digit;
    const QString pair(2, widest);
    // Six pairs of that digit joined by colons, for example "88:88:88:88:88:88" if '8' is widest,
    // so any real address fits.
    const QString address = QStringList(6, pair).join(QLatin1Char(':'));
    GlassBadgePill probe(QStringLiteral("已配置 ") + address, Symbol::checkmarkShieldFill, badge.tint());
    GlassBadgePill none(QStringLiteral("尚未配置 MAC"), Symbol::exclamationmarkCircleFill, badge.tint());
    // Two throwaway badges with the same tint are measured, one for the saved-address text and one
    // for the unsaved text, and the wider hint decides the width.
    return std::max(probe.sizeHint().width(), none.sizeHint().width());
}

// The store takes the toast as std::string, so the QString is converted here.
void copy(AppStore& store, const std::string& text, const QString& toast)
{
    store.copyToClipboard(text, toast.toStdString());
}

} // namespace

PairingAndGuideView::PairingAndGuideView(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("PairingAndGuideView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    column->setSpacing(ConcentricContentCard::stackedSpacing(Spacing::cards));
    // Each build call appends its card to this widget's layout, so the order of calls is the order
    // of the cards on the page.
    buildKeyCard(this);
    buildPairingCard(this);
    buildSnippetRow(this);
    buildWOLCard(this);
    buildRepairCard(this);
    buildScenarioCard(this);
    // The trailing stretch keeps the cards packed at the top when the page is taller than its
    // content.
    column->addStretch(1);

    connect(&store, &AppStore::macPublicKeyChanged, this, [this] { refresh(); });
    connect(&store, &AppStore::hostsChanged, this, [this] { refresh(); });
    // The field is synced before refresh, because refreshWOL checks the field's text and must see
    // the newly selected host's address, not the previous one's.
    connect(&store, &AppStore::selectedHostIDChanged, this, [this] {
        syncWOLInput();
        refresh();
    });
    // A meta change on the selected host only touches the wake card. The field is not reloaded, so
    // text the user is typing stays.
    connect(&store, &AppStore::hostMetaChanged, this, [this](const Uuid& id) {
        if (const auto h = host(); h && h->id == id)
            refreshWOL();
    });
    // Same order as on a selection change: the field first, then everything that reads it.
    syncWOLInput();
    refresh();
}

std::optional<SSHHostConfig> PairingAndGuideView::host() const
{
    return m_store.selectedHost();
}

// With no selected host the Windows variant is shown, so the page never ends up without a pairing
// text.
bool PairingAndGuideView::windowsVariant() const
{
    const auto h = host();
    return !h || h->isWindowsHint;
}

// Without a key, an empty string is passed to the builders. refresh and the copy button only use
// the result when a key exists.
std::string PairingAndGuideView::pairingText() const
{
    const std::string key = m_store.macPublicKey().value_or(std::string());
    const auto h = host();
    // The POSIX branch dereferences h safely, because windowsVariant is true whenever no host is
    // selected.
    if (windowsVariant())
        return BootstrapScriptBuilder::windowsAdminPairingScript(key, h ? h->user : std::string(defaultWindowsUserName));
    return BootstrapScriptBuilder::posixKeyDeployCommand(key, h->primaryAlias());
}

void PairingAndGuideView::buildKeyCard(QWidget* parent)
{
    auto* card = new ConcentricContentCard(CardShape::major, std::nullopt, parent);
    card->setObjectName(QStringLiteral("macKeyCard"));
    card->contentLayout()->setSpacing(Spacing::regular);
    auto* header = new QWidget(card);
    auto* headerRow = row(header, Spacing::compact);
    headerRow->addWidget(
        symbolLabel(Symbol::keyFill, qs(DesktopTexts::keyCardTitle), 14, QFont::Bold, TWPalette::primary(), header));
    headerRow->addStretch(1);
    // The copy button and the create button take the same spot; refresh shows exactly one of them
    // depending on whether a key exists.
    m_copyKey = new LiquidGlassButton(QStringLiteral("复制公钥"), Symbol::docOnDoc,
                                      {.prominent = false, .tint = TWPalette::accentCyan(), .compact = true}, header);
    m_copyKey->setObjectName(QStringLiteral("copyKeyButton"));
    connect(m_copyKey, &QAbstractButton::clicked, this, [this] {
        if (const auto& key = m_store.macPublicKey())
            copy(m_store, *key, qs(DesktopTexts::keyCopied));
    });
    headerRow->addWidget(m_copyKey);
    m_createKey = new LiquidGlassButton(QStringLiteral("一键生成 Ed25519 密钥"),
                                        {.prominent = true, .tint = TWPalette::accentCyan(), .compact = false}, header);
    m_createKey->setObjectName(QStringLiteral("createKeyButton"));
    connect(m_createKey, &QAbstractButton::clicked, this, [this] {
        // ensureMacSSHKey runs in the store; this page updates when macPublicKeyChanged fires.
        m_store.ensureMacSSHKey();
    });
    headerRow->addWidget(m_createKey);
    card->contentLayout()->addWidget(header);
    m_keyPath = label(QString(), 11, QFont::Normal, TWPalette::secondary(), FontDesign::monospaced, card);
    m_keyPath->setObjectName(QStringLiteral("keyPath"));
    card->contentLayout()->addWidget(m_keyPath);
    m_keyText = snippetText(QString(), 11.5, card);
    m_keyText->setObjectName(QStringLiteral("keyText"));
    card->contentLayout()->addWidget(snippetBox(m_keyText, card));
    parent->layout()->addWidget(card);
}

void PairingAndGuideView::buildPairingCard(QWidget* parent)
{
    auto* card = new ConcentricContentCard(CardShape::major, TWPalette::accentCyan(), parent);
    card->setObjectName(QStringLiteral("pairingCard"));
    card->contentLayout()->setSpacing(Spacing::relaxed);
    auto* header = new QWidget(card);
    auto* headerRow = row(header, Spacing::compact);
    // The title and subtitle start empty and are filled by refresh, which picks the text for the
    // current variant.
    headerRow->addWidget(headerColumn(Symbol::terminalFill, QString(), QString(), &m_pairingTitle, &m_pairingSubtitle, header), 1);
    m_pairingTitle->setObjectName(QStringLiteral("pairingTitle"));
    m_pairingSubtitle->setObjectName(QStringLiteral("pairingSubtitle"));
    m_copyPairing = new LiquidGlassButton(QString(), Symbol::docOnDocFill,
                                          {.prominent = true, .tint = TWPalette::accentCyan(), .compact = false}, header);
    m_copyPairing->setObjectName(QStringLiteral("copyPairingButton"));
    // Copying needs a key, since the pairing text embeds it; without one the click does nothing.
    connect(m_copyPairing, &QAbstractButton::clicked, this, [this] {
        if (!m_store.macPublicKey())
            return;
        // The toast names a script or a command, following the same variant rule as pairingText.
        copy(m_store, pairingText(),
             windowsVariant() ? QStringLiteral("已复制 Windows 管理员开启脚本") : QStringLiteral("已复制一键部署命令"));
    });
    headerRow->addWidget(m_copyPairing, 0, Qt::AlignVCenter);
    // This button stands in for the copy button while no key exists, and creates the key the
    // pairing text needs.
    m_pairingNeedsKey = new LiquidGlassButton(QStringLiteral("先生成公钥"), Symbol::keyFill,
                                              {.prominent = true, .tint = TWPalette::accentCyan(), .compact = false}, header);
    m_pairingNeedsKey->setObjectName(QStringLiteral("pairingCreateKeyButton"));
    connect(m_pairingNeedsKey, &QAbstractButton::clicked, this, [this] {
        m_store.ensureMacSSHKey();
    });
    headerRow->addWidget(m_pairingNeedsKey, 0, Qt::AlignVCenter);
    card->contentLayout()->addWidget(header);

    // The rounded box behind the scrolling script; it shows and hides with it.
    auto* scriptPanel = new RoundedPanel(12, TWPalette::withOpacity(Qt::black, 0.28), QColor(), card);
    auto* panelLayout = new QVBoxLayout(scriptPanel);
    panelLayout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    m_pairingBox = new QScrollArea(scriptPanel);
    scriptPanel->setObjectName(QStringLiteral("pairingScriptBox"));
    m_pairingBox->setObjectName(QStringLiteral("pairingScriptScroll"));
    m_pairingBox->setFrameShape(QFrame::NoFrame);
    // Long lines scroll sideways, and the bar says they do.
    m_pairingBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A resizable inner widget fills the viewport's width, while lines longer than that still
    // scroll sideways.
    m_pairingBox->setWidgetResizable(true);
    m_pairingBox->setAutoFillBackground(false);
    // The inner widget starts without a parent; setWidget below places it in the scroll area.
    auto* inner = new QWidget();
    inner->setAutoFillBackground(false);
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(Padding::panel, Padding::panel, Padding::panel, Padding::panel);
    m_pairingScript = snippetText(QString(), 11, inner);
    m_pairingScript->setObjectName(QStringLiteral("pairingScript"));
    innerLayout->addWidget(m_pairingScript);
    m_pairingBox->setWidget(inner);
    inner->setAutoFillBackground(false);
    // The viewport and the inner widget are left unfilled, so the panel's rounded dark fill shows
    // through behind the script.
    m_pairingBox->viewport()->setAutoFillBackground(false);
    panelLayout->addWidget(m_pairingBox);
    card->contentLayout()->addWidget(scriptPanel);
    // The hint takes the script's place while no key exists and says which key is needed.
    m_pairingHint = label(QString(), 11.5, QFont::Normal, TWPalette::secondary(), FontDesign::standard, card);
    m_pairingHint->setObjectName(QStringLiteral("pairingHint"));
    card->contentLayout()->addWidget(m_pairingHint);
    parent->layout()->addWidget(card);
}

void PairingAndGuideView::buildSnippetRow(QWidget* parent)
{
    auto* rowWidget = new QWidget(parent);
    auto* layout = row(rowWidget, ConcentricContentCard::besideSpacing(Spacing::wide));
    // A compact table row for each snippet card: its symbol, title, text, toast and a Latin-1 name
    // used to build the card's object name.
    struct Snippet {
        Symbol symbol;
        QString title;
        const std::string& text;
        QString toast;
        const char* name;
    };
    const Snippet snippets[] = {
        {Symbol::boltBatteryblockFill, QStringLiteral("Windows 防休眠 + 自启加固"), BootstrapScriptBuilder::windowsAntiSleepScript(),
         QStringLiteral("已复制 Windows 防休眠脚本"), "antiSleep"},
        {Symbol::networkBadgeShieldHalfFilled, QStringLiteral("Clash / 代理 TUN 防劫持规则"),
         BootstrapScriptBuilder::clashTunBypassSnippet(), QStringLiteral("已复制 TUN 绕过规则"), "tunBypass"},
    };
    for (const Snippet& snippet : snippets) {
        auto* card = new ConcentricContentCard(CardShape::section, std::nullopt, rowWidget);
        // For example, name "antiSleep" gives the object name "antiSleepCard".
        card->setObjectName(QString::fromLatin1(snippet.name) + QStringLiteral("Card"));
        card->contentLayout()->setSpacing(Spacing::regular);
        auto* header = new QWidget(card);
        auto* headerRow = row(header, Spacing::compact);
        headerRow->addWidget(symbolLabel(snippet.symbol, snippet.title, 13.5, QFont::Bold, TWPalette::primary(), header));
        headerRow->addStretch(1);
        auto* button = new LiquidGlassButton(QStringLiteral("复制"),
                                             {.prominent = false, .tint = TWPalette::accentCyan(), .compact = true}, header);
        button->setObjectName(QStringLiteral("copyButton"));
        // Text and toast are copied into locals and captured by value, so each button's slot holds
        // its own copies.
        const std::string text = snippet.text;
        const QString toast = snippet.toast;
        connect(button, &QAbstractButton::clicked, this, [this, text, toast] { copy(m_store, text, toast); });
        headerRow->addWidget(button);
        card->contentLayout()->addWidget(header);
        card->contentLayout()->addWidget(snippetBox(snippetText(qs(snippet.text), 11, card), card));
        card->contentLayout()->addStretch(1);
        // AlignTop with stretch 1: the two cards share the row's width equally and keep their own
        // heights instead of matching each other's.
        layout->addWidget(card, 1, Qt::AlignTop);
    }
    parent->layout()->addWidget(rowWidget);
}

void PairingAndGuideView::buildWOLCard(QWidget* parent)
{
    // The wake card carries the warning tint. refreshWOL shows it only for a Windows-hinted host.
    m_wolCard = new ConcentricContentCard(CardShape::major, TWPalette::warningPrimary(), parent);
    m_wolCard->setObjectName(QStringLiteral("wolCard"));
    m_wolCard->contentLayout()->setSpacing(Spacing::relaxed);
    auto* header = new QWidget(m_wolCard);
    auto* headerRow = row(header, Spacing::compact);
    headerRow->addWidget(headerColumn(Symbol::powerCircleFill, QStringLiteral("Wake-on-LAN 远程唤醒（Windows 关机/睡眠 → 一键唤醒）"),
                                      QStringLiteral("主机离线时不必起身按电源键：Tidewatch 向局域网广播魔术包，网卡收到后自动开机。需先在 Windows 上运行开启脚本一次。"),
                                      nullptr, nullptr, header),
                         1);
    auto* copyScript = new LiquidGlassButton(QStringLiteral("复制开启脚本"), Symbol::docOnDocFill,
                                             {.prominent = true, .tint = TWPalette::warningPrimary(), .compact = false}, header);
    copyScript->setObjectName(QStringLiteral("copyWOLScriptButton"));
    connect(copyScript, &QAbstractButton::clicked, this, [this] {
        copy(m_store, BootstrapScriptBuilder::windowsEnableWoLScript(), QStringLiteral("已复制 Windows WoL 开启脚本"));
    });
    headerRow->addWidget(copyScript, 0, Qt::AlignVCenter);
    m_wolCard->contentLayout()->addWidget(header);

    auto* input = new QWidget(m_wolCard);
    auto* inputRow = row(input, Spacing::regular);
    auto* fieldBox = new RoundedPanel(10, TWPalette::withOpacity(Qt::black, 0.2), QColor(), input);
    auto* fieldRow = row(fieldBox, Spacing::cell);
    // Horizontal padding is the panel's and vertical padding the row's, so the field box stays
    // slimmer than the cards' content.
    fieldRow->setContentsMargins(Padding::panel, Padding::row, Padding::panel, Padding::row);
    fieldRow->addWidget(symbolIcon(Symbol::network, 11.5, TWPalette::warningPrimary(), fieldBox));
    m_wolField = new QLineEdit(fieldBox);
    m_wolField->setObjectName(QStringLiteral("wolMACField"));
    m_wolField->setFrame(false);
    m_wolField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    m_wolField->setFont(DarkLook::designFont(12, QFont::Normal, FontDesign::monospaced));
    m_wolField->setPlaceholderText(QStringLiteral("填入 Windows 有线网卡 MAC（例如 84:1B:77:AA:BB:CC）"));
    fieldRow->addWidget(m_wolField, 1);
    inputRow->addWidget(fieldBox, 1);
    // The save button is enabled only while the field holds an address that normalizeMAC accepts
    // (refreshWOL).
    m_saveMAC = new LiquidGlassButton(QStringLiteral("保存"), Symbol::checkmarkCircleFill,
                                      {.prominent = false, .tint = TWPalette::accentCyan(), .compact = true}, input);
    m_saveMAC->setObjectName(QStringLiteral("saveMACButton"));
    inputRow->addWidget(m_saveMAC);
    m_sendWOL = new LiquidGlassButton(QStringLiteral("立即发送唤醒"), Symbol::power,
                                      {.prominent = true, .tint = TWPalette::connectedPrimary(), .compact = true}, input);
    m_sendWOL->setObjectName(QStringLiteral("sendWOLButton"));
    // The send button comes with a saved address: its place is kept so "保存"
    // never moves and the send never stands where another button just was.
    keepRoomWhenHidden(m_sendWOL);
    inputRow->addWidget(m_sendWOL);
    m_wolCard->contentLayout()->addWidget(input);
    // Every edit reruns refreshWOL, so the save button's enabled state tracks the field's validity
    // as the user types.
    connect(m_wolField, &QLineEdit::textChanged, this, [this] { refreshWOL(); });
    // Return in the field saves just like the save button, and an invalid entry gets the same
    // error toast.
    connect(m_wolField, &QLineEdit::returnPressed, this, [this] { saveMACIfValid(); });
    connect(m_saveMAC, &QAbstractButton::clicked, this, [this] { saveMACIfValid(); });
    // The magic packet goes to the selected host's saved address, through the store.
    connect(m_sendWOL, &QAbstractButton::clicked, this, [this] {
        if (const auto h = host())
            m_store.sendWakeOnLAN(*h);
    });

    auto* status = new QWidget(m_wolCard);
    auto* statusRow = row(status, Spacing::compact);
    m_wolBadge = new GlassBadgePill(QString(), Symbol::exclamationmarkCircleFill, TWPalette::warningPrimary(), status);
    m_wolBadge->setObjectName(QStringLiteral("wolStatusBadge"));
    // The badge's place is as wide as its widest text: the note beside it wraps
    // the same way before and after a save, so the cards below keep their places.
    auto* badgePlace = new QWidget(status);
    auto* badgeRow = row(badgePlace, Spacing::none);
    badgeRow->addWidget(m_wolBadge);
    badgeRow->addStretch(1);
    // The width is fixed once from widestWakeBadge, and the stretch after the badge leaves the
    // rest of that width empty.
    badgePlace->setFixedWidth(widestWakeBadge(*m_wolBadge));
    statusRow->addWidget(badgePlace);
    auto* note = label(qs(DesktopTexts::wakeOnLANNote), 10.5,
                       QFont::Normal, tertiary(), FontDesign::standard, status);
    note->setWordWrap(true);
    statusRow->addWidget(note, 1);
    m_wolCard->contentLayout()->addWidget(status);
    parent->layout()->addWidget(m_wolCard);
}

QWidget* PairingAndGuideView::repairActionButton(const QString& title, const QString& subtitle, Symbol icon,
                                                 const QColor& tint, const char* name, void (AppStore::*action)())
{
    // Created without a parent; it becomes a child of the repair row when the caller adds it to
    // that row's layout.
    auto* button = new PlainButton(nullptr);
    button->setObjectName(QString::fromLatin1(name));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = row(button, Spacing::regular);
    layout->setContentsMargins(Padding::cell, Padding::cell, Padding::cell, Padding::cell);
    auto* iconBox = new RoundedPanel(9, TWPalette::withOpacity(tint, 0.16), QColor(), button);
    iconBox->setFixedSize(32, 32);
    auto* iconLayout = new QHBoxLayout(iconBox);
    iconLayout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    iconLayout->addWidget(symbolIcon(icon, 14, tint, iconBox), 0, Qt::AlignCenter);
    layout->addWidget(iconBox);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(Spacing::line);
    texts->addWidget(label(title, 12, QFont::DemiBold, TWPalette::primary(), FontDesign::standard, button));
    texts->addWidget(label(subtitle, 10, QFont::Normal, TWPalette::secondary(), FontDesign::standard, button));
    layout->addLayout(texts, 1);
    // All children made above stop taking mouse events, so every press lands on the button itself
    // and triggers clicked. Children added after this loop would not get that attribute.
    for (QWidget* child : button->findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The lambda captures the store's address and a pointer to an AppStore member function, and
    // calls that action on the store with no arguments.
    connect(button, &QAbstractButton::clicked, this, [store = &m_store, action] {
        (store->*action)();
    });
    return button;
}

void PairingAndGuideView::buildRepairCard(QWidget* parent)
{
    auto* card = new ConcentricContentCard(CardShape::section, std::nullopt, parent);
    card->setObjectName(QStringLiteral("repairCard"));
    card->contentLayout()->setSpacing(Spacing::relaxed);
    auto* header = new QWidget(card);
    auto* headerRow = row(header, Spacing::compact);
    headerRow->addWidget(symbolLabel(Symbol::wrenchAndScrewdriverFill, qs(DesktopTexts::repairCardTitle), 13.5, QFont::Bold,
                                     TWPalette::primary(), header));
    headerRow->addStretch(1);
    headerRow->addWidget(label(QStringLiteral("连接异常时按顺序尝试"), 10.5, QFont::Normal, tertiary(), FontDesign::standard, header));
    card->contentLayout()->addWidget(header);
    auto* actions = new QWidget(card);
    auto* actionsRow = row(actions, Spacing::regular);
    // The three actions sit side by side with equal stretch, in the order the header tells the
    // user to try them.
    actionsRow->addWidget(repairActionButton(QStringLiteral("清理僵尸连接套接字"), QStringLiteral("移除 ~/.ssh/cm-* 残留"),
                                             Symbol::trashCircleFill, TWPalette::accentCyan(), "repairClearSockets",
                                             &AppStore::clearControlMasterSockets),
                          1);
    actionsRow->addWidget(repairActionButton(QStringLiteral("重启 Tailscale 网络栈"), QStringLiteral("down + up 重建隧道"),
                                             Symbol::arrowTriangle2CirclepathCircleFill, TWPalette::accentIndigo(),
                                             "repairRestartTailscale", &AppStore::restartTailscaleStack),
                          1);
    actionsRow->addWidget(repairActionButton(QStringLiteral("重测网络环境"), QStringLiteral("netcheck + 节点探测"),
                                             Symbol::antennaRadiowavesLeftAndRightCircleFill, TWPalette::connectedPrimary(),
                                             "repairNetworkCheck", &AppStore::refreshNetworkEnvironment),
                          1);
    card->contentLayout()->addWidget(actions);
    parent->layout()->addWidget(card);
}

void PairingAndGuideView::buildScenarioCard(QWidget* parent)
{
    auto* card = new ConcentricContentCard(CardShape::major, std::nullopt, parent);
    card->setObjectName(QStringLiteral("scenarioCard"));
    card->contentLayout()->setSpacing(Spacing::group);
    card->contentLayout()->addWidget(symbolLabel(Symbol::shieldLefthalfFilledBadgeCheckmark,
                                                 QStringLiteral("连接什么时候会掉？全场景防掉线百科"), 14, QFont::Bold,
                                                 TWPalette::primary(), card));
    auto* list = new QWidget(card);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    listLayout->setSpacing(Spacing::regular);
    // One entry per scenario the builder returns, each named "scenario." followed by the
    // scenario's id, with its symbol, title, cause and remedy.
    for (const DropPreventionScenario& scenario : BootstrapScriptBuilder::dropScenarios()) {
        auto* entry = new RoundedPanel(13, TWPalette::withOpacity(TWPalette::primary(), 0.035), QColor(), list);
        entry->setObjectName(qs("scenario." + scenario.id));
        auto* layout = row(entry, Spacing::relaxed);
        layout->setContentsMargins(Padding::panel, Padding::panel, Padding::panel, Padding::panel);
        auto* iconBox = new RoundedPanel(10, TWPalette::withOpacity(TWPalette::accentCyan(), 0.14), QColor(), entry);
        iconBox->setFixedSize(34, 34);
        auto* iconLayout = new QHBoxLayout(iconBox);
        iconLayout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
        iconLayout->addWidget(symbolIcon(scenario.symbol, 15, TWPalette::accentCyan(), iconBox), 0, Qt::AlignCenter);
        layout->addWidget(iconBox, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(Spacing::caption);
        texts->addWidget(label(qs(scenario.title), 12.5, QFont::Bold, TWPalette::primary(), FontDesign::standard, entry));
        auto* trigger = label(QStringLiteral("原因：") + qs(scenario.trigger), 11.5, QFont::Normal, TWPalette::secondary(),
                              FontDesign::standard, entry);
        trigger->setWordWrap(true);
        texts->addWidget(trigger);
        auto* prevention = label(QStringLiteral("解法：") + qs(scenario.prevention), 11.5, QFont::Medium,
                                 TWPalette::connectedPrimary(), FontDesign::standard, entry);
        prevention->setWordWrap(true);
        texts->addWidget(prevention);
        layout->addLayout(texts, 1);
        listLayout->addWidget(entry);
    }
    card->contentLayout()->addWidget(list);
    parent->layout()->addWidget(card);
}

// --- State -----------------------------------------------------------------------------------

void PairingAndGuideView::refresh()
{
    // The key decides which widget of each pair is shown: copy or create, script or hint, copy
    // pairing or create key first.
    const bool hasKey = m_store.macPublicKey().has_value();
    showWidget(m_copyKey, hasKey);
    showWidget(m_createKey, !hasKey);
    // With no path from the store, the default Ed25519 public key path is shown.
    setText(m_keyPath, qs(m_store.macPublicKeyPath().value_or("~/.ssh/id_ed25519.pub")));
    setText(m_keyText, qs(m_store.macPublicKey().value_or(std::string())));

    const bool windows = windowsVariant();
    setText(m_pairingTitle, windows ? QStringLiteral("Windows 管理员一键开启 OpenSSH 脚本")
                                    : QStringLiteral("macOS / Linux 免密公钥一键部署命令"));
    setText(m_pairingSubtitle,
            windows ? QStringLiteral("在 Windows 按 Win + X → 点击「终端 (管理员)」粘贴回车即可，自动完成安装、设为 PowerShell 与授权公钥")
                    : qs(DesktopTexts::deployCommandSubtitle));
    const QString copyText = windows ? QStringLiteral("一键复制脚本") : QStringLiteral("一键复制命令");
    // Only a changed label is set, because refresh runs on every listened store change.
    if (m_copyPairing->text() != copyText)
        m_copyPairing->setText(copyText);
    showWidget(m_copyPairing, hasKey);
    showWidget(m_pairingNeedsKey, !hasKey);
    showWidget(m_pairingBox->parentWidget(), hasKey);
    showWidget(m_pairingHint, !hasKey);
    if (hasKey) {
        setText(m_pairingScript, qs(pairingText()));
        // The Windows script's box is fixed at 190, with max and min equal, and scrolls inside.
        // The one-line command's box has no maximum.
        m_pairingBox->setMaximumHeight(windows ? 190 : QWIDGETSIZE_MAX);
        // The one-line command's box has room for its sideways bar below the line.
        m_pairingBox->setMinimumHeight(windows ? 190
                                               : m_pairingScript->sizeHint().height() + 2 * Padding::panel
                                                     + m_pairingBox->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    } else {
        // The hint says which text is waiting for a key: the Windows script or the deploy command.
        setText(m_pairingHint, windows ? qs(DesktopTexts::windowsScriptNeedsKey) : qs(DesktopTexts::deployCommandNeedsKey));
    }
    // The wake card is refreshed last, because it depends on the same selected host.
    refreshWOL();
}

void PairingAndGuideView::refreshWOL()
{
    const auto h = host();
    // The wake card appears only for a selected host with the Windows hint; for any other case the
    // function stops after hiding it.
    const bool shown = h && h->isWindowsHint;
    showWidget(m_wolCard, shown);
    if (!shown)
        return;
    const auto saved = m_store.wolMAC(*h);
    // Validity is checked on the field's current text, not the saved value, so the button follows
    // what would be saved.
    const bool valid = WakeOnLANService::normalizeMAC(m_wolField->text().toStdString()).has_value();
    enableWidget(m_saveMAC, valid);
    // The send button appears only once an address is saved, and its room is kept while hidden.
    showWidget(m_sendWOL, saved.has_value());
    if (saved) {
        // A saved address shows in the green badge with a shield check; none saved shows the
        // warning badge.
        m_wolBadge->setText(QStringLiteral("已配置 ") + qs(*saved));
        m_wolBadge->setSystemImage(Symbol::checkmarkShieldFill);
        m_wolBadge->setTint(TWPalette::connectedPrimary());
    } else {
        m_wolBadge->setText(QStringLiteral("尚未配置 MAC"));
        m_wolBadge->setSystemImage(Symbol::exclamationmarkCircleFill);
        m_wolBadge->setTint(TWPalette::warningPrimary());
    }
}

void PairingAndGuideView::syncWOLInput()
{
    const auto h = host();
    // With no selected host the field keeps whatever it holds.
    if (!h)
        return;
    // The field shows the selected host's own address; another host's would be
    // saved for this one by the next "保存".
    const QString text = qs(m_store.wolMAC(*h).value_or(std::string()));
    if (m_wolField->text() != text)
        m_wolField->setText(text);
}

void PairingAndGuideView::saveMACIfValid()
{
    const auto h = host();
    const auto normalised = WakeOnLANService::normalizeMAC(m_wolField->text().toStdString());
    // A missing host and an invalid address both end with the same format error toast (the true
    // argument), and nothing is saved.
    if (!h || !normalised) {
        m_store.showToast("MAC 格式不正确，应为 6 组十六进制（如 84:1B:77:AA:BB:CC）", true);
        return;
    }
    // The field is rewritten with the normalised form first; its textChanged signal reruns
    // refreshWOL before the store saves the address.
    m_wolField->setText(qs(*normalised));
    // The address is stored for this host; the store's hostMetaChanged for it then refreshes the
    // wake card again.
    m_store.setWOLMAC(*normalised, *h);
}

} // namespace tw
