/*
 * Configuration tab that edits the selected ~/.ssh/config host through a shared HostConfigDraft.
 * Each user edit lands in the draft's copy of the host, marks the field as edited and, where it
 * has one, its SSHHostField bit as set by the user, reports unsaved edits to the store, and
 * redraws with showDraft(). syncWithStore() reloads the draft when the selection changes and, when
 * the store changes the same host, puts the typed fields back over the new record with
 * withEdits(). showDraft() fills each field from the draft or, for fields the block lacks and the
 * user has not typed, from ssh's resolution, then refreshes the preview and the notices. Saving
 * applies the edits on top of the store's current record. Shadowing checks for typed values
 * resolve a built configuration text, cached by draftResolution().
 */
#include "Ui/Views/HostConfigStudioView.h"

#include "Store/AppStore.h"
#include "Store/Launchers.h"
#include "TidewatchCore/Config/HostSave.h"
#include "TidewatchCore/Config/HostValidation.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/ViewText.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

// Splits on any whitespace and drops empty runs: "  win  win-studio\t" gives {"win",
// "win-studio"}, and blank text gives an empty list.
std::vector<std::string> parseAliasesText(const QString& text)
{
    std::vector<std::string> aliases;
    QString piece;
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (!piece.isEmpty())
                aliases.push_back(piece.toStdString());
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.isEmpty())
        aliases.push_back(piece.toStdString());
    return aliases;
}

namespace {

using ViewText::plainLabel;
using ViewText::qs;
using ViewText::showNotice;
using ViewText::warningNotice;

using ViewText::symbolTitle;

// A caption 4 points above its field.
QWidget* captioned(const QString& caption, QWidget* field, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    layout->setSpacing(Spacing::label);
    layout->addWidget(plainLabel(caption, 11, QFont::Medium, true, box));
    layout->addWidget(field);
    return box;
}

// A note in the secondary colour, hidden while it has nothing to say.
QLabel* plainNotice(const char* name, QWidget* parent)
{
    QLabel* label = plainLabel(QString(), 11, QFont::Normal, true, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->hide();
    return label;
}

QLineEdit* field(const char* name, const QString& placeholder, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setPlaceholderText(placeholder);
    edit->setFont(DarkLook::designFont(12.5, QFont::Normal, DarkLook::FontDesign::monospaced));
    return edit;
}

void setTextIfDifferent(QLineEdit* edit, const QString& text)
{
    if (edit->text() != text)
        edit->setText(text);
}

// An integer field shows the bound value unless what is typed already parses to it
// (so "030" being typed is not rewritten under the cursor); a field the user
// emptied stands for 0, the value gone.
void showInteger(QLineEdit* edit, std::int64_t value, bool typedIn)
{
    // Cases: typed "030" with value 30 parses equal and is left as typed; an emptied field the
    // user is typing in stays empty while the value is 0; "abc", or a value changed elsewhere, is
    // replaced by the number.
    const QString text = edit->text().trimmed();
    if (typedIn && text.isEmpty() && value == 0)
        return;
    bool ok = false;
    const qlonglong typed = text.toLongLong(&ok);
    if (!ok || typed != value)
        edit->setText(QString::number(value));
}

using Field = HostConfigDraft::Field;
using Resolution = SSHConfigResolver::Resolution;
using Value = SSHConfigResolver::Value;

// The fields a block gives: the ones read from its lines and the ones a save
// writes as the user set them. A record the reader did not make (a host just
// added, one built in memory) marks none; its block is what the writer made
// of it, so that is read back instead.
unsigned blockFields(const SSHHostConfig& host)
{
    // A record with no block bits is serialized and parsed back. If that yields exactly one host,
    // its bits stand in; otherwise none are read. The user's bits are always added on top.
    unsigned read = host.fieldsInBlock;
    if (read == 0) {
        const std::vector<SSHHostConfig> written = SSHConfigEngine::parse(SSHConfigEngine::serializeHost(host)).hosts();
        if (written.size() == 1)
            read = written.front().fieldsInBlock;
    }
    return read | host.fieldsSetByUser;
}

// Every value the resolver follows, by the ssh keyword naming it.
struct Keyword {
    const char* name;
    Value Resolution::*value;
    unsigned field;
};
// Lists the keywords the resolver follows. keywordNamed, keywordOf and the notices all walk this
// list, and keywordOf falls back to its first entry.
constexpr Keyword keywords[] = {
    {"HostName", &Resolution::hostName, SSHHostField::hostName},
    {"User", &Resolution::user, SSHHostField::user},
    {"Port", &Resolution::port, SSHHostField::port},
    {"IdentityFile", &Resolution::identityFile, SSHHostField::identityFile},
    {"ProxyJump", &Resolution::proxyJump, SSHHostField::proxyJump},
    {"ServerAliveInterval", &Resolution::serverAliveInterval, SSHHostField::serverAliveInterval},
    {"ServerAliveCountMax", &Resolution::serverAliveCountMax, SSHHostField::serverAliveCountMax},
    {"ConnectTimeout", &Resolution::connectTimeout, SSHHostField::connectTimeout},
    {"ControlMaster", &Resolution::controlMaster, SSHHostField::controlMaster},
    {"ControlPath", &Resolution::controlPath, SSHHostField::controlPath},
    {"ControlPersist", &Resolution::controlPersist, SSHHostField::controlPersist},
};

// Matches without regard to case: "hostname" and "HOSTNAME" both find HostName. A keyword not
// listed, such as ProxyCommand, gives nullptr.
const Keyword* keywordNamed(const std::string& name)
{
    for (const Keyword& keyword : keywords)
        if (text::toLowerASCII(name) == text::toLowerASCII(keyword.name))
            return &keyword;
    return nullptr;
}

// A bit that has no entry, including the 0 that aliases and the Windows flag map to, falls back to
// the HostName entry.
const Keyword& keywordOf(unsigned field)
{
    for (const Keyword& keyword : keywords)
        if (keyword.field == field)
            return keyword;
    return keywords[0];
}

// The block's lines without their values: which lines it has, in order.
std::string lineLayout(const std::string& block)
{
    std::string layout;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        if (end == std::string::npos)
            end = block.size();
        const std::size_t word = block.find_first_not_of(" \t", start);
        if (word < end)
            layout.append(block, word, std::min(block.find_first_of(" \t=", word), end) - word);
        layout.push_back('\n');
        start = end + 1;
    }
    return layout;
}

} // namespace

// A standalone view gets its own draft, which no other view shares.
HostConfigStudioView::HostConfigStudioView(AppStore& store, QWidget* parent)
    : HostConfigStudioView(store, std::make_shared<HostConfigDraft>(), parent)
{
}

// A shared draft keeps typed edits across views that are rebuilt around the same pointer.
HostConfigStudioView::HostConfigStudioView(AppStore& store, std::shared_ptr<HostConfigDraft> draft, QWidget* parent)
    : QWidget(parent), m_store(store), m_state(std::move(draft))
{
    setObjectName(QStringLiteral("HostConfigStudioView"));
    QWidget* placeholder = buildPlaceholder();
    m_content = new QWidget(this);
    auto* column = placeholderOrContentColumn(this, placeholder, m_content);

    column->addWidget(buildHeaderCard());
    auto* body = new QHBoxLayout();
    body->setSpacing(ConcentricContentCard::besideSpacing(Spacing::wide));
    column->addLayout(body);
    auto* left = new QVBoxLayout();
    left->setSpacing(ConcentricContentCard::stackedSpacing(Spacing::group));
    body->addLayout(left, 1);
    left->addWidget(buildConnectionCard());
    left->addWidget(buildKeepAliveCard());
    left->addStretch(1);
    body->addWidget(buildPreviewCard(), 0, Qt::AlignTop);

    // The fields emit textEdited and clicked only for user actions, not for setText or setChecked,
    // so the values syncWithStore writes below do not come back as edits.
    followEdits();
    connect(&m_store, &AppStore::hostsChanged, this, [this] {
        // Each new host list bumps the generation in draftResolution's cache key, so a resolution
        // built from the old file is never reused.
        ++m_hostsGeneration;
        syncWithStore();
    });
    connect(&m_store, &AppStore::selectedHostIDChanged, this, [this] { syncWithStore(); });
    connect(&m_store, &AppStore::tailscaleChanged, this, [this] { updatePeerMenu(); });
    connect(&m_store, &AppStore::configLoadProblemChanged, this, [this] { showLoadProblem(); });
    syncWithStore();
    updatePeerMenu();
    showLoadProblem();
}

QWidget* HostConfigStudioView::buildPlaceholder()
{
    // Shown in place of the content while no host is selected, with its own copy of the
    // load-problem notice.
    m_placeholder = new ConcentricContentCard(CardShape::major, std::nullopt, this);
    m_placeholder->setObjectName(QStringLiteral("studioPlaceholder"));
    auto* none = plainLabel(QStringLiteral("请在左侧选择要编辑的 SSH 主机。"), 13, QFont::Normal, true, m_placeholder);
    none->setMinimumHeight(160);
    none->setAlignment(Qt::AlignCenter);
    m_placeholder->contentLayout()->addWidget(none);
    m_placeholderLoadNotice = warningNotice("placeholderLoadNotice", m_placeholder);
    m_placeholderLoadNotice->setAlignment(Qt::AlignCenter);
    m_placeholder->contentLayout()->addWidget(m_placeholderLoadNotice);
    return m_placeholder;
}

QWidget* HostConfigStudioView::buildHeaderCard()
{
    auto* header = new ConcentricContentCard(CardShape::section, std::nullopt, m_content);
    auto* headerRow = new QHBoxLayout();
    headerRow->setSpacing(Spacing::regular);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(Spacing::caption);
    titles->addWidget(plainLabel(QStringLiteral("可视化 SSH 配置工作室"), 16, QFont::Bold, false, header));
    auto* subtitle = plainLabel(QStringLiteral("直接编辑 ~/.ssh/config · 自动保留顶部 OrbStack Include 与未知自定义指令"),
                                11.5, QFont::Normal, true, header);
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    headerRow->addLayout(titles, 1);
    headerRow->addStretch(1);
    auto* remove = new LiquidGlassButton(QStringLiteral("删除主机"), Symbol::trash,
                                         LiquidGlassButtonStyle{false, TWPalette::accentCyan(), false}, header);
    remove->setObjectName(QStringLiteral("deleteHostButton"));
    auto* save = new LiquidGlassButton(QStringLiteral("保存并应用"), Symbol::checkmarkCircleFill,
                                       LiquidGlassButtonStyle{true, TWPalette::accentCyan(), false}, header);
    save->setObjectName(QStringLiteral("saveHostButton"));
    headerRow->addWidget(remove);
    headerRow->addWidget(save);
    header->contentLayout()->addLayout(headerRow);
    m_diskNotice = warningNotice("diskChangeNotice", header);
    header->contentLayout()->addWidget(m_diskNotice);
    m_loadNotice = warningNotice("configLoadNotice", header);
    header->contentLayout()->addWidget(m_loadNotice);
    connect(remove, &QAbstractButton::clicked, this, [this] { openDeleteConfirmation(); });
    connect(save, &QAbstractButton::clicked, this, [this] { saveAndApply(); });
    return header;
}

QWidget* HostConfigStudioView::buildConnectionCard()
{
    auto* connection = new ConcentricContentCard(CardShape::section, std::nullopt, m_content);
    auto* c = connection->contentLayout();
    c->setSpacing(Spacing::relaxed);
    c->addWidget(symbolTitle(QStringLiteral("连接端点与身份"), Symbol::personTextRectangleFill, connection));
    m_aliases = field("aliasesField", QStringLiteral("例如 win win-studio"), connection);
    c->addWidget(captioned(QStringLiteral("SSH 别名 (空格分隔)"), m_aliases, connection));
    auto* hostRow = new QWidget(connection);
    auto* hostLayout = new QHBoxLayout(hostRow);
    hostLayout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    hostLayout->setSpacing(Spacing::compact);
    m_hostName = field("hostNameField", QStringLiteral("100.101.102.103"), hostRow);
    hostLayout->addWidget(m_hostName, 1);
    m_peerMenu = new GlassMenuButton(QStringLiteral("选 Tailscale"), GlassMenuButton::Look::bordered, hostRow);
    m_peerMenu->setObjectName(QStringLiteral("peerMenuButton"));
    // The menu starts empty; updatePeerMenu fills it and hides the button while there are no
    // peers.
    m_peerMenu->setMenu(new QMenu(m_peerMenu));
    hostLayout->addWidget(m_peerMenu);
    c->addWidget(captioned(QStringLiteral("目标 IP / Tailscale 域名"), hostRow, connection));
    auto* userRow = new QHBoxLayout();
    userRow->setSpacing(Spacing::relaxed);
    m_user = field("userField", QStringLiteral("Administrator"), connection);
    m_port = field("portField", QStringLiteral("22"), connection);
    m_port->setFixedWidth(90);
    userRow->addWidget(captioned(QStringLiteral("登录用户名 (User)"), m_user, connection), 1);
    userRow->addWidget(captioned(QStringLiteral("SSH 端口"), m_port, connection));
    c->addLayout(userRow);
    m_identityFile = field("identityFileField", QStringLiteral("~/.ssh/id_ed25519"), connection);
    c->addWidget(captioned(QStringLiteral("私钥文件 (IdentityFile)"), m_identityFile, connection));
    m_proxyJump = field("proxyJumpField", QStringLiteral("留空表示直连"), connection);
    c->addWidget(captioned(QStringLiteral("跳板机 (ProxyJump，可选)"), m_proxyJump, connection));
    m_windows = new ToggleSwitch(QStringLiteral("Windows 目标（启用 Windows PowerShell 配对与防休眠辅助）"), connection);
    m_windows->setObjectName(QStringLiteral("windowsSwitch"));
    m_windows->setFont(DarkLook::designFont(12));
    // A narrow window clips the long label rather than widening the tab.
    m_windows->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    c->addWidget(m_windows);
    // Values the fields show from other lines than the block's own.
    m_connectionSources = plainNotice("connectionSourcesNote", connection);
    c->addWidget(m_connectionSources);
    // Where ssh overrides the block's own line.
    m_sshValues = warningNotice("sshValuesNotice", connection);
    c->addWidget(m_sshValues);
    return connection;
}

QWidget* HostConfigStudioView::buildKeepAliveCard()
{
    auto* keepAlive = new ConcentricContentCard(CardShape::section, std::nullopt, m_content);
    auto* k = keepAlive->contentLayout();
    k->setSpacing(Spacing::relaxed);
    k->addWidget(symbolTitle(QStringLiteral("防掉线心跳与复用加速"), Symbol::boltShieldFill, keepAlive));
    auto* masterRow = new QHBoxLayout();
    masterRow->setSpacing(Spacing::compact);
    m_controlMaster = new ToggleSwitch(QString(), keepAlive);
    m_controlMaster->setObjectName(QStringLiteral("controlMasterSwitch"));
    masterRow->addWidget(m_controlMaster, 0, Qt::AlignTop);
    auto* masterText = new QVBoxLayout();
    masterText->setSpacing(Spacing::line);
    masterText->addWidget(plainLabel(QStringLiteral("开启 ControlMaster 连接复用"), 12.5, QFont::DemiBold, false, keepAlive));
    auto* masterDetail = plainLabel(QStringLiteral("AI Agent 连续执行多次 ssh 命令时共享同一加密通道，延迟接近 0ms"), 11,
                                    QFont::Normal, true, keepAlive);
    masterDetail->setWordWrap(true);
    masterText->addWidget(masterDetail);
    masterRow->addLayout(masterText, 1);
    k->addLayout(masterRow);
    auto* numbers = new QHBoxLayout();
    numbers->setSpacing(Spacing::relaxed);
    m_interval = field("serverAliveIntervalField", QStringLiteral("30"), keepAlive);
    m_countMax = field("serverAliveCountMaxField", QStringLiteral("3"), keepAlive);
    m_persist = field("controlPersistField", QStringLiteral("10m"), keepAlive);
    numbers->addWidget(captioned(QStringLiteral("心跳间隔 (秒)"), m_interval, keepAlive));
    numbers->addWidget(captioned(QStringLiteral("最大容忍丢失"), m_countMax, keepAlive));
    numbers->addWidget(captioned(QStringLiteral("复用保活时长"), m_persist, keepAlive));
    k->addLayout(numbers);
    m_keepAliveSources = plainNotice("keepAliveSourcesNote", keepAlive);
    k->addWidget(m_keepAliveSources);
    return keepAlive;
}

QWidget* HostConfigStudioView::buildPreviewCard()
{
    auto* previewCard = new ConcentricContentCard(CardShape::section, std::nullopt, m_content);
    // The preview column keeps one width whatever the window does; long lines scroll instead of
    // widening it.
    previewCard->setFixedWidth(372);
    auto* p = previewCard->contentLayout();
    p->setSpacing(Spacing::relaxed);
    auto* previewHeader = new QHBoxLayout();
    previewHeader->addWidget(symbolTitle(QStringLiteral("生成的 ~/.ssh/config 片段"), Symbol::docPlaintextFill, previewCard), 1);
    auto* copy = new LiquidGlassButton(QStringLiteral("复制命令"), LiquidGlassButtonStyle{false, TWPalette::accentCyan(), true},
                                       previewCard);
    copy->setObjectName(QStringLiteral("copyCommandButton"));
    previewHeader->addWidget(copy);
    p->addLayout(previewHeader);
    connect(copy, &QAbstractButton::clicked, this, [this] { copyConnectCommand(); });

    m_preview = new QLabel(previewCard);
    m_preview->setObjectName(QStringLiteral("previewText"));
    // Plain text, so configuration lines show literally and are never read as rich text.
    m_preview->setTextFormat(Qt::PlainText);
    m_preview->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_preview->setFont(DarkLook::designFont(11.5, QFont::Normal, DarkLook::FontDesign::monospaced));
    m_preview->setContentsMargins(Padding::tileLarge, Padding::tileLarge, Padding::tileLarge, Padding::tileLarge);
    m_preview->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The rounded box behind the scrolling preview.
    auto* previewBox = new RoundedPanel(12, TWPalette::withOpacity(Qt::black, 0.28), QColor(), previewCard);
    auto* boxLayout = new QVBoxLayout(previewBox);
    boxLayout->setContentsMargins(Padding::none, Padding::none, Padding::none, Padding::none);
    auto* scroll = new QScrollArea(previewBox);
    scroll->setObjectName(QStringLiteral("previewScroll"));
    scroll->setWidget(m_preview);
    m_preview->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidgetResizable(true);
    // A long line or a long block scrolls, and its bar says so.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumHeight(300);
    boxLayout->addWidget(scroll);
    p->addWidget(previewBox);
    auto* noteRow = new QHBoxLayout();
    noteRow->setSpacing(Spacing::compact);
    auto* lock = new QLabel(previewCard);
    lock->setPixmap(Symbols::pixmap(Symbol::lockShieldFill, 13, TWPalette::connectedPrimary()));
    // Down to the first line's cap height.
    lock->setContentsMargins(0, Spacing::line, 0, 0);
    noteRow->addWidget(lock, 0, Qt::AlignTop);
    auto* note = plainLabel(QStringLiteral("保存时自动执行 chmod 600 权限保护并生成 .tidewatch.bak 备份，绝不破坏顶部 Include "
                                           "~/.orbstack/ssh/config。"),
                            11, QFont::Normal, true, previewCard);
    note->setWordWrap(true);
    noteRow->addWidget(note, 1);
    p->addLayout(noteRow);
    p->addStretch(1);
    return previewCard;
}

// Every field's edit lands in the draft and marks the field as the user's.
void HostConfigStudioView::followEdits()
{
    // An alias edit only keeps the raw text. It is parsed in editedCopy and previewHost, and skips
    // edit(), so it sets no fieldsSetByUser bit; aliases map to none anyway.
    connect(m_aliases, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_state->aliasesText = text;
        m_state->edited.insert(Field::aliases);
        reportEdits();
        showDraft();
    });
    // Text fields store the typed string as it is, spaces included.
    auto text = [this](QLineEdit* line, Field f, std::string SSHHostConfig::*member) {
        connect(line, &QLineEdit::textEdited, this, [this, f, member](const QString& value) {
            this->edit(f, [&](SSHHostConfig& host) { host.*member = value.toStdString(); });
        });
    };
    // An emptied keep-alive field clears the value (the block's line goes);
    // a port has to stay a port.
    auto integer = [this](QLineEdit* line, Field f, std::int64_t SSHHostConfig::*member) {
        connect(line, &QLineEdit::textEdited, this, [this, f, member](const QString& value) {
            // Unparsable input such as "12a", and an emptied port, change nothing: the draft keeps
            // its value and the field is not marked edited.
            bool ok = false;
            qlonglong parsed = value.trimmed().toLongLong(&ok);
            if (!ok && value.trimmed().isEmpty() && f != Field::port) {
                parsed = 0;
                ok = true;
            }
            if (ok)
                this->edit(f, [&](SSHHostConfig& host) { host.*member = parsed; });
        });
    };
    auto flag = [this](QCheckBox* box, Field f, bool SSHHostConfig::*member) {
        // clicked, unlike toggled, does not fire for setChecked, so only the user's clicks reach
        // here.
        connect(box, &QAbstractButton::clicked, this, [this, f, member](bool on) {
            this->edit(f, [&](SSHHostConfig& host) { host.*member = on; });
        });
    };
    text(m_hostName, Field::hostName, &SSHHostConfig::hostName);
    text(m_user, Field::user, &SSHHostConfig::user);
    integer(m_port, Field::port, &SSHHostConfig::port);
    text(m_identityFile, Field::identityFile, &SSHHostConfig::identityFile);
    text(m_proxyJump, Field::proxyJump, &SSHHostConfig::proxyJump);
    flag(m_windows, Field::isWindowsHint, &SSHHostConfig::isWindowsHint);
    // ControlMaster goes through setSharing instead of flag, because turning it on may also fill
    // in the socket path and persist time.
    connect(m_controlMaster, &QAbstractButton::clicked, this, [this](bool on) { setSharing(on); });
    integer(m_interval, Field::serverAliveInterval, &SSHHostConfig::serverAliveInterval);
    integer(m_countMax, Field::serverAliveCountMax, &SSHHostConfig::serverAliveCountMax);
    text(m_persist, Field::controlPersist, &SSHHostConfig::controlPersist);
}

void HostConfigStudioView::edit(Field field, const std::function<void(SSHHostConfig&)>& apply)
{
    // Without a loaded host there is nothing to edit, and markEdited would dereference an empty
    // optional.
    if (!m_state->host)
        return;
    apply(*m_state->host);
    // Typed over, it is the user's value now.
    m_state->sharingDefaults.erase(field);
    markEdited(field);
    reportEdits();
    showDraft();
}

void HostConfigStudioView::markEdited(Field field)
{
    m_state->edited.insert(field);
    // Callers must have checked that host is set. Aliases and the Windows flag add no bit here.
    m_state->host->fieldsSetByUser |= configField(field);
}

// Turning sharing on fills ControlPath and ControlPersist from standardManagedHost, but only where
// the stored block lacks the line, the user has not typed one, and ssh gets no value from another
// line. Each filled field is remembered in sharingDefaults. For example, a block with no
// ControlPath and no other line setting one gets the default path. Turning sharing off undoes just
// those fills, taking back the stored values. Without a stored host, only ControlMaster changes.
void HostConfigStudioView::setSharing(bool on)
{
    HostConfigDraft& d = *m_state;
    if (!d.host)
        return;
    d.host->controlMaster = on;
    markEdited(Field::controlMaster);
    const std::optional<SSHHostConfig> stored = m_store.currentHost(d.host->id);
    if (on && stored) {
        // Sharing needs a socket path; without one ssh would make no master.
        const Resolution resolution = m_store.sshResolution(*stored);
        const SSHHostConfig defaults = AppStore::standardManagedHost();
        // "ControlPath none" from another line is no path either.
        auto fillIn = [&](Field f, const Value& ssh, std::string SSHHostConfig::*member) {
            // A ControlPath that is set but empty counts as not given, so the default path is
            // filled in.
            const bool given = ssh.isSet && !(f == Field::controlPath && ssh.text.empty());
            if ((blockFields(*stored) & configField(f)) || d.edited.count(f) || given)
                return;
            (*d.host).*member = defaults.*member;
            markEdited(f);
            d.sharingDefaults.insert(f);
        };
        fillIn(Field::controlPath, resolution.controlPath, &SSHHostConfig::controlPath);
        fillIn(Field::controlPersist, resolution.controlPersist, &SSHHostConfig::controlPersist);
    } else if (!on) {
        // Only fields the switch filled are here: edit() removes a field from this set once the
        // user types into it, so typed values survive switching sharing off.
        for (const Field f : d.sharingDefaults) {
            d.edited.erase(f);
            d.host->fieldsSetByUser &= ~configField(f);
            if (stored && f == Field::controlPath)
                d.host->controlPath = stored->controlPath;
            if (stored && f == Field::controlPersist)
                d.host->controlPersist = stored->controlPersist;
        }
        d.sharingDefaults.clear();
    }
    reportEdits();
    showDraft();
}

void HostConfigStudioView::reportEdits()
{
    // The store learns either this host's id or that no host has unsaved edits.
    m_store.setHostWithUnsavedEdits(m_state->hasEdits() ? std::optional<Uuid>(m_state->host->id) : std::nullopt);
}

bool HostConfigStudioView::holdsVanishedHost() const
{
    return m_state->holdsVanishedHost(m_store);
}

// Copies only the edited fields from the draft onto base and marks their bits. Every other field
// keeps base's value, which lets typed edits ride on top of a newer stored record. Aliases are
// skipped here and come from the typed text instead.
SSHHostConfig HostConfigStudioView::withEdits(SSHHostConfig base) const
{
    if (!m_state->host)
        return base;
    const SSHHostConfig& d = *m_state->host;
    for (const Field f : m_state->edited) {
        base.fieldsSetByUser |= configField(f);
        switch (f) {
        case Field::hostName: base.hostName = d.hostName; break;
        case Field::user: base.user = d.user; break;
        case Field::port: base.port = d.port; break;
        case Field::identityFile: base.identityFile = d.identityFile; break;
        case Field::proxyJump: base.proxyJump = d.proxyJump; break;
        case Field::isWindowsHint: base.isWindowsHint = d.isWindowsHint; break;
        case Field::controlMaster: base.controlMaster = d.controlMaster; break;
        case Field::serverAliveInterval: base.serverAliveInterval = d.serverAliveInterval; break;
        case Field::serverAliveCountMax: base.serverAliveCountMax = d.serverAliveCountMax; break;
        case Field::controlPersist: base.controlPersist = d.controlPersist; break;
        case Field::controlPath: base.controlPath = d.controlPath; break;
        case Field::aliases: break; // taken from the typed text
        }
    }
    return base;
}

SSHHostConfig HostConfigStudioView::editedCopy(const SSHHostConfig& stored) const
{
    // A blanked aliases field parses to nothing and leaves the stored aliases in place.
    SSHHostConfig copy = withEdits(stored);
    // Only typed aliases come from the field: one the file spells in another
    // encoding shows decoded there, and must stay as the file has it.
    std::vector<std::string> aliases =
        m_state->edited.count(Field::aliases) ? parseAliasesText(m_state->aliasesText) : std::vector<std::string>{};
    if (!aliases.empty())
        copy.aliases = std::move(aliases);
    return copy;
}

// Loading discards every edit and fill-in and tells the store there are no unsaved edits.
void HostConfigStudioView::loadHost(const SSHHostConfig& host)
{
    HostConfigDraft& d = *m_state;
    d.host = host;
    d.edited.clear();
    d.sharingDefaults.clear();
    d.aliasesText = qs(host.aliasesJoined());
    d.loadedAliases = host.aliases;
    reportEdits();
    showDraft();
}

void HostConfigStudioView::syncWithStore()
{
    // A vanished host with edits stays on screen instead of the placeholder, so the user can see
    // what cannot be saved.
    if (holdsVanishedHost()) {
        m_placeholder->hide();
        m_content->show();
        showDraft();
        return;
    }
    const std::optional<SSHHostConfig> host = m_store.selectedHost();
    m_placeholder->setVisible(!host);
    m_content->setVisible(bool(host));
    if (!host)
        return;
    HostConfigDraft& d = *m_state;
    // Another host is selected: the draft is reloaded from it and any earlier edits are dropped.
    if (!d.host || d.host->id != host->id) {
        loadHost(*host);
        return;
    }
    // The same host with new content in the store: follow it, keeping what the
    // user has typed.
    if (d.edited.empty()) {
        // No edits: any difference in the store's record replaces the draft outright.
        if (*d.host != *host)
            loadHost(*host);
        else
            showDraft();
        return;
    }
    // With edits, the store's new record wins for untouched fields, and the typed ones are put
    // back on top.
    d.host = withEdits(*host);
    if (!d.edited.count(Field::aliases))
        d.aliasesText = qs(host->aliasesJoined());
    showDraft();
}

void HostConfigStudioView::showDraft()
{
    const HostConfigDraft& d = *m_state;
    // Nothing is shown until a host has been loaded.
    if (!d.host)
        return;
    const SSHHostConfig& h = *d.host;
    const std::optional<SSHHostConfig> stored = m_store.currentHost(h.id);
    std::optional<Resolution> resolution;
    if (stored)
        resolution = m_store.sshResolution(*stored);
    // A host missing from the store has no resolution, so every field shows the draft's own value.
    const unsigned given = stored ? blockFields(*stored) : 0;
    // A field the block does not give, and the user has not typed into,
    // shows what ssh takes instead: another line's value or ssh's default.
    auto fromSSH = [&](Field f) -> const Value* {
        if (!resolution || (given & configField(f)) || d.edited.count(f))
            return nullptr;
        return &((*resolution).*keywordOf(configField(f)).value);
    };
    auto showText = [&](QLineEdit* edit, Field f, const std::string& own) {
        const Value* ssh = fromSSH(f);
        // Unset anywhere: ssh's own default, which no field spells (the local user, the default keys).
        const std::string& shown = !ssh ? own : ssh->isSet ? ssh->text : f == Field::hostName ? own : std::string();
        setTextIfDifferent(edit, qs(shown));
    };
    auto showNumber = [&](QLineEdit* edit, Field f, std::int64_t own, std::int64_t (Resolution::*ssh)() const) {
        // The number comes from the resolution's getter when ssh supplies the value, and from the
        // draft otherwise. Whether the user typed here decides whether an emptied field is kept.
        showInteger(edit, fromSSH(f) ? ((*resolution).*ssh)() : own, d.edited.count(f) > 0);
    };

    setTextIfDifferent(m_aliases, d.aliasesText);
    showText(m_hostName, Field::hostName, h.hostName);
    showText(m_user, Field::user, h.user);
    showNumber(m_port, Field::port, h.port, &Resolution::portNumber);
    showText(m_identityFile, Field::identityFile, h.identityFile);
    showText(m_proxyJump, Field::proxyJump, h.proxyJump);
    if (m_windows->isChecked() != h.isWindowsHint)
        m_windows->setChecked(h.isWindowsHint);
    // A block without a ControlMaster line shows whether ssh would share connections according to
    // its other lines.
    const bool sharing = fromSSH(Field::controlMaster) ? resolution->sharesConnections() : h.controlMaster;
    if (m_controlMaster->isChecked() != sharing)
        m_controlMaster->setChecked(sharing);
    showNumber(m_interval, Field::serverAliveInterval, h.serverAliveInterval, &Resolution::serverAliveIntervalSeconds);
    showNumber(m_countMax, Field::serverAliveCountMax, h.serverAliveCountMax, &Resolution::serverAliveCountMaxNumber);
    showText(m_persist, Field::controlPersist, h.controlPersist);
    updatePreview();
    showSources(stored, resolution);
    showSSHValues(stored, resolution);
    showDiskNotice();
}

// Each field that neither the block nor the user gives, and that ssh sets with certainty, gets a
// line naming the value and where it comes from. Uncertain values are reported by showSSHValues
// instead.
void HostConfigStudioView::showSources(const std::optional<SSHHostConfig>& stored,
                                       const std::optional<Resolution>& resolution)
{
    QStringList connection;
    QStringList keepAlive;
    if (stored && resolution) {
        const std::string& configPath = m_store.environment().paths.sshConfigPath;
        // In the order of the cards' fields; the socket path and the time-out have none.
        const std::pair<unsigned, QStringList*> shown[] = {
            {SSHHostField::hostName, &connection},
            {SSHHostField::user, &connection},
            {SSHHostField::port, &connection},
            {SSHHostField::identityFile, &connection},
            {SSHHostField::proxyJump, &connection},
            {SSHHostField::controlMaster, &keepAlive},
            {SSHHostField::controlPath, &keepAlive},
            {SSHHostField::serverAliveInterval, &keepAlive},
            {SSHHostField::serverAliveCountMax, &keepAlive},
            {SSHHostField::controlPersist, &keepAlive},
            {SSHHostField::connectTimeout, &keepAlive},
        };
        // A typed field counts as given, so its "from another line" note goes away as soon as the
        // user types.
        const unsigned typed = m_state->host ? m_state->host->fieldsSetByUser : 0;
        const unsigned given = blockFields(*stored) | typed;
        for (const auto& [field, lines] : shown) {
            const Keyword& keyword = keywordOf(field);
            const Value& value = (*resolution).*keyword.value;
            if (!(given & field) && value.isSet && !value.uncertain)
                *lines << qs(std::string(keyword.name) + " " + value.text + " · 来自 "
                             + SSHConfigResolver::describe(value.source, configPath));
        }
    }
    showNotice(m_connectionSources, connection.join(QLatin1Char('\n')));
    showNotice(m_keepAliveSources, keepAlive.join(QLatin1Char('\n')));
}

// Two cases: the host is gone from the file, or the file renamed the host while edits are pending.
// A rename is spotted by comparing the stored aliases with those captured when the draft was
// loaded.
void HostConfigStudioView::showDiskNotice()
{
    QString text;
    const HostConfigDraft& d = *m_state;
    const std::optional<SSHHostConfig> stored = d.host ? m_store.currentHost(d.host->id) : std::nullopt;
    const std::string was = text::join(d.loadedAliases, " ");
    if (holdsVanishedHost())
        text = qs("「" + was + "」已不在 ~/.ssh/config 中（被其他程序删除或改名），这里未保存的修改无法保存；"
                  "在左侧选择其他主机即可放弃。");
    else if (stored && !d.edited.empty() && stored->aliases != d.loadedAliases)
        text = qs("「" + was + "」已在 ~/.ssh/config 中改名为「" + stored->aliasesJoined()
                  + "」；未保存的修改仍在，保存时写入改名后的主机。");
    // An empty text hides the notice.
    showNotice(m_diskNotice, text);
}

void HostConfigStudioView::showLoadProblem()
{
    // The store refuses every save and delete while the file can't be read:
    // said here for as long as that lasts, not only in the toast.
    const std::optional<std::string>& problem = m_store.configLoadProblem();
    // The same text goes to both notices, so it shows whether or not a host is selected.
    const QString text = problem ? qs(*problem + "；在它可读之前，保存与删除都会被拒绝。") : QString();
    showNotice(m_loadNotice, text);
    showNotice(m_placeholderLoadNotice, text);
}

// Gathers, in order: a validation problem with the edited copy, ssh's refusal to read the file,
// the block's own lines that ssh overrides, and every value that depends on runtime conditions.
void HostConfigStudioView::showSSHValues(const std::optional<SSHHostConfig>& stored,
                                         const std::optional<Resolution>& resolution)
{
    QStringList lines;
    // A typed value the save would refuse, said before the save is tried.
    if (stored && !m_state->edited.empty())
        if (const auto problem = HostValidation::validateHost(editedCopy(*stored)))
            lines << qs(*problem + "；保存时会被拒绝。");
    if (stored && resolution) {
        const std::string& configPath = m_store.environment().paths.sshConfigPath;
        if (!resolution->refusal.empty())
            lines << qs("ssh 拒绝读取此配置：" + resolution->refusal);
        for (const auto& shadowed : shadowedFields(*stored, *resolution))
            lines << qs("ssh 实际使用 " + shadowed.field + " " + shadowed.sshValue + " · 生效值来自 "
                        + SSHConfigResolver::describe(shadowed.source, configPath));
        for (const Keyword& keyword : keywords)
            if (((*resolution).*keyword.value).uncertain)
                lines << qs(std::string(keyword.name) + " 取决于 Match exec 等运行时条件，ssh 连接时才能确定");
    }
    showNotice(m_sshValues, lines.join(QLatin1Char('\n')));
}

std::vector<SSHConfigResolver::Shadowed> HostConfigStudioView::shadowedFields(const SSHHostConfig& stored,
                                                                             const Resolution& resolution)
{
    // Only the block's own fields can be overridden; the others already show
    // ssh's value with its line.
    auto own = [](std::vector<SSHConfigResolver::Shadowed> found, unsigned fields) {
        // A known keyword outside the block's fields is dropped. Keywords not in the list, such as
        // ProxyCommand, always stay.
        std::erase_if(found, [&](const SSHConfigResolver::Shadowed& shadowed) {
            const Keyword* keyword = keywordNamed(shadowed.field);
            return keyword && !(fields & keyword->field);
        });
        return found;
    };
    // Without edits, the file on disk is the truth, so its own resolution is checked.
    if (m_state->edited.empty())
        return own(SSHConfigResolver::shadowedFields(stored, resolution), blockFields(stored));

    // Typed values are not in the file yet: which of the block's lines an
    // earlier line overrides is read from the text a save would write.
    const SSHHostConfig host = editedCopy(stored);
    const DraftResolution& draft = draftResolution(host);
    // If the block could not be placed in the built text, no overrides are reported.
    if (!draft.valid)
        return {};
    const std::string& configPath = m_store.environment().paths.sshConfigPath;
    // The same destination in the file as it is, for the lines' numbers there:
    // every line that overrides the block stands before it, unchanged by the edit.
    const Resolution onDisk = m_store.sshResolution(host);
    std::vector<SSHConfigResolver::Shadowed> found;
    for (SSHConfigResolver::Shadowed shadowed : SSHConfigResolver::shadowedFields(host, draft.resolution)) {
        // A ProxyCommand that voids the typed jump host may be one of the block's own lines.
        const bool command = shadowed.field == "ProxyCommand";
        // Within the built text, lines from the block's first line on belong to the block itself
        // and cannot shadow it. ProxyCommand is the exception.
        if (!command && shadowed.source.file == configPath && shadowed.source.line >= draft.blockFirstLine)
            continue; // the block's own line: what was typed
        const Keyword* keyword = keywordNamed(shadowed.field);
        const Value* value = keyword ? &(onDisk.*keyword->value) : command ? &onDisk.proxyCommand : nullptr;
        const Value* typed = keyword ? &(draft.resolution.*keyword->value) : &draft.resolution.proxyCommand;
        // When the file on disk yields the same value, its source replaces the built text's, so
        // the notice names a real line of the file. Otherwise the source from the built text
        // stays.
        if (value && value->isSet && value->text == typed->text)
            shadowed.source = value->source;
        found.push_back(std::move(shadowed));
    }
    return own(std::move(found), blockFields(host));
}

// The result is cached under a key of the hosts generation, the primary alias and the block's line
// layout. For example, "3\nwin\nHost\nHostName\n" is reused until the file reloads, the alias
// changes, or a line is added or removed. Editing a value inside an existing line keeps the same
// key.
const HostConfigStudioView::DraftResolution& HostConfigStudioView::draftResolution(const SSHHostConfig& host)
{
    const std::string block = SSHConfigEngine::serializeHost(host);
    const std::string key = std::to_string(m_hostsGeneration) + "\n" + host.primaryAlias() + "\n" + lineLayout(block);
    if (m_draftResolution.key == key)
        return m_draftResolution;
    m_draftResolution = DraftResolution{};
    m_draftResolution.key = key;

    // The configuration up to the host's block, with the draft in its place:
    // lines after it can't override it, and neither can another host's block
    // that doesn't name it (ssh passes over those). The lines keep no numbers
    // of their own here; the ones told come from the file as it is.
    const SSHConfigDocument& document = m_store.sshDocument();
    // Host patterns are compared without regard to case, so "Win" names the same destination as
    // "win".
    const std::string destination = text::toLowerASCII(host.primaryAlias());
    SSHConfigDocument upToBlock;
    upToBlock.preambleLines = document.preambleLines;
    bool found = false;
    for (const SSHConfigEntry& entry : document.entries) {
        const SSHHostConfig* other = entry.hostConfig();
        if (other && other->id == host.id) {
            upToBlock.entries.push_back(SSHConfigEntry::host(host));
            found = true;
            break;
        }
        // Another host's block is copied only if one of its aliases is the destination. Entries
        // that are not host blocks are always copied.
        if (other && std::none_of(other->aliases.begin(), other->aliases.end(), [&](const std::string& alias) {
                return text::toLowerASCII(alias) == destination;
            }))
            continue;
        upToBlock.entries.push_back(entry);
    }
    // When the host is missing from the document, the invalid result is cached under this key.
    if (!found)
        return m_draftResolution;
    const std::string text = SSHConfigEngine::serialize(upToBlock);
    const std::size_t at = text.rfind(block);
    if (at == std::string::npos)
        return m_draftResolution;
    m_draftResolution.blockFirstLine = 1 + int(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n'));
    m_draftResolution.resolution =
        SSHConfigResolver::fromText(text, m_store.environment().paths.sshConfigPath).resolve(host.primaryAlias());
    m_draftResolution.valid = true;
    return m_draftResolution;
}

SSHHostConfig HostConfigStudioView::previewHost() const
{
    // Falls back to the selected host, then to an empty record, so the preview always has
    // something to serialize.
    SSHHostConfig host = m_state->host ? *m_state->host : m_store.selectedHost().value_or(SSHHostConfig{});
    std::vector<std::string> aliases =
        m_state->edited.count(Field::aliases) ? parseAliasesText(m_state->aliasesText) : std::vector<std::string>{};
    if (!aliases.empty())
        host.aliases = std::move(aliases);
    return host;
}

QString HostConfigStudioView::previewText() const { return m_preview->text(); }

void HostConfigStudioView::updatePreview()
{
    if (!m_state->host)
        return;
    const QString text = PlainText::shownLines(qs(SSHConfigEngine::serializeHost(previewHost())));
    // Identical text is not set again.
    if (m_preview->text() != text)
        m_preview->setText(text);
}

void HostConfigStudioView::updatePeerMenu()
{
    const auto& peers = m_store.tailscale().peers;
    // The menu is rebuilt from scratch on every Tailscale change, so no earlier actions remain.
    m_peerMenu->setVisible(!peers.empty());
    QMenu* menu = m_peerMenu->menu();
    menu->clear();
    for (const TailscalePeer& peer : peers) {
        QAction* action = menu->addAction(PlainText::mnemonicText(qs(peer.shortDNSName() + " (" + peer.ipv4() + ")")));
        // The lambda holds its own copy of the peer, so it stays usable after the peer list
        // changes.
        connect(action, &QAction::triggered, this, [this, peer] { fillFromPeer(peer); });
    }
}

void HostConfigStudioView::fillFromPeer(const TailscalePeer& peer)
{
    if (!m_state->host)
        return;
    // A peer chooses its own addresses: one that is no address never reaches the field.
    if (const auto problem = HostValidation::peerAddressProblem(peer)) {
        m_store.showToast("无法填入: " + *problem, true);
        return;
    }
    // Fills in the peer's IPv4 address and its Windows flag, and marks both edited; only HostName
    // carries a bit.
    m_state->host->hostName = peer.ipv4();
    m_state->host->isWindowsHint = peer.isWindows();
    markEdited(Field::hostName);
    markEdited(Field::isWindowsHint);
    reportEdits();
    showDraft();
}

void HostConfigStudioView::saveAndApply()
{
    HostConfigDraft& d = *m_state;
    if (holdsVanishedHost()) {
        // Written nowhere: not as a new host, not over another one.
        m_store.showToast("保存失败: " + HostSave::goneRefusal(text::join(d.loadedAliases, " ")), true);
        return;
    }
    const std::optional<SSHHostConfig> shown = m_store.selectedHost();
    // The draft is saved only when it belongs to the host currently selected.
    if (!d.host || !shown || shown->id != d.host->id)
        return;
    // The store's record as it is now, with only what was edited here on top.
    const SSHHostConfig copy = editedCopy(*shown);
    // Stored into the draft before the save, so a refused or failed save leaves the merged edits
    // in place.
    d.host = copy;
    // A refused or failed save leaves the edits, to be saved again. A save
    // onto a host renamed meanwhile keeps the file's new name.
    if (const std::optional<SSHHostConfig> saved = m_store.saveHost(copy))
        loadHost(*saved);
}

void HostConfigStudioView::openDeleteConfirmation()
{
    if (holdsVanishedHost()) {
        m_store.showToast("删除失败: 该主机已不在 ~/.ssh/config 中", true);
        return;
    }
    const std::optional<SSHHostConfig> host = m_store.selectedHost();
    if (!host)
        return;
    // Any earlier dialog still tracked is scheduled for deletion before a new one opens.
    if (m_deleteDialog)
        m_deleteDialog->deleteLater();
    // The dialog acts on the host it names, whatever is selected when it closes.
    const Uuid hostID = host->id;
    const std::string alias = host->primaryAlias();
    auto* dialog = new QMessageBox(this);
    dialog->setObjectName(QStringLiteral("studioDeleteConfirmation"));
    dialog->setIcon(QMessageBox::Warning);
    dialog->setTextFormat(Qt::PlainText);
    const QString title = QStringLiteral("确定删除主机「") + qs(alias) + QStringLiteral("」？");
    dialog->setWindowTitle(PlainText::windowTitle(title));
    dialog->setText(PlainText::shown(title));
    QPushButton* remove = dialog->addButton(QStringLiteral("删除"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("studioDeleteConfirmButton"));
    QPushButton* cancel = dialog->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("studioDeleteCancelButton"));
    dialog->setDefaultButton(cancel);
    dialog->setEscapeButton(cancel);
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog deletes itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The guarded pointer goes null if the store is destroyed, so a late click deletes nothing.
    QPointer<AppStore> store(&m_store);
    connect(remove, &QAbstractButton::clicked, this, [store, hostID] {
        if (store)
            store->deleteHost(hostID);
    });
    m_deleteDialog = dialog;
    dialog->open();
}

void HostConfigStudioView::copyConnectCommand()
{
    if (!m_state->host)
        return;
    const std::string alias = previewHost().primaryAlias();
    // Pasted into a shell, so quoted like every other copied command.
    m_store.copyToClipboard(Launchers::sshCommand(alias), "已复制 ssh " + alias);
}

} // namespace tw
