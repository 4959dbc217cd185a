#include "Ui/Views/HostConfigStudioView.h"

#include "Store/AppStore.h"
#include "Store/Launchers.h"
#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/TextUtil.h"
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

namespace tw {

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

// A note in the warning colour, hidden while it has nothing to say.
QLabel* warningNotice(const char* name, QWidget* parent)
{
    QLabel* label = plainLabel(QString(), 11, QFont::Medium, false, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    ViewText::setTextColour(label, TWPalette::warningPrimary());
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
// (so "030" being typed is not rewritten under the cursor).
void showInteger(QLineEdit* edit, std::int64_t value)
{
    bool ok = false;
    const qlonglong typed = edit->text().trimmed().toLongLong(&ok);
    if (!ok || typed != value)
        edit->setText(QString::number(value));
}

} // namespace

HostConfigStudioView::HostConfigStudioView(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store)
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

    followEdits();
    connect(&m_store, &AppStore::hostsChanged, this, [this] { syncWithStore(); });
    connect(&m_store, &AppStore::selectedHostIDChanged, this, [this] { syncWithStore(); });
    connect(&m_store, &AppStore::tailscaleChanged, this, [this] { updatePeerMenu(); });
    syncWithStore();
    updatePeerMenu();
}

QWidget* HostConfigStudioView::buildPlaceholder()
{
    m_placeholder = new ConcentricContentCard(CardShape::major, std::nullopt, this);
    m_placeholder->setObjectName(QStringLiteral("studioPlaceholder"));
    auto* none = plainLabel(QStringLiteral("请在左侧选择要编辑的 SSH 主机。"), 13, QFont::Normal, true, m_placeholder);
    none->setMinimumHeight(160);
    none->setAlignment(Qt::AlignCenter);
    m_placeholder->contentLayout()->addWidget(none);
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
    // Values ssh takes from other lines than the block's own.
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
    return keepAlive;
}

QWidget* HostConfigStudioView::buildPreviewCard()
{
    auto* previewCard = new ConcentricContentCard(CardShape::section, std::nullopt, m_content);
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
    scroll->setWidget(m_preview);
    m_preview->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
    connect(m_aliases, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_aliasesText = text;
        m_edited.insert(Field::aliases);
        reportEdits();
        updatePreview();
    });
    auto text = [this](QLineEdit* line, Field f, std::string SSHHostConfig::*member) {
        connect(line, &QLineEdit::textEdited, this, [this, f, member](const QString& value) {
            this->edit(f, [&](SSHHostConfig& host) { host.*member = value.toStdString(); });
        });
    };
    auto integer = [this](QLineEdit* line, Field f, std::int64_t SSHHostConfig::*member) {
        connect(line, &QLineEdit::textEdited, this, [this, f, member](const QString& value) {
            bool ok = false;
            const qlonglong parsed = value.trimmed().toLongLong(&ok);
            if (ok)
                this->edit(f, [&](SSHHostConfig& host) { host.*member = parsed; });
        });
    };
    auto flag = [this](QCheckBox* box, Field f, bool SSHHostConfig::*member) {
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
    flag(m_controlMaster, Field::controlMaster, &SSHHostConfig::controlMaster);
    integer(m_interval, Field::serverAliveInterval, &SSHHostConfig::serverAliveInterval);
    integer(m_countMax, Field::serverAliveCountMax, &SSHHostConfig::serverAliveCountMax);
    text(m_persist, Field::controlPersist, &SSHHostConfig::controlPersist);
}

void HostConfigStudioView::edit(Field field, const std::function<void(SSHHostConfig&)>& apply)
{
    if (!m_draft)
        return;
    apply(*m_draft);
    m_edited.insert(field);
    reportEdits();
    updatePreview();
}

void HostConfigStudioView::reportEdits()
{
    m_store.setHostWithUnsavedEdits(m_draft && !m_edited.empty() ? std::optional<Uuid>(m_draft->id) : std::nullopt);
}

bool HostConfigStudioView::holdsVanishedHost() const
{
    return m_draft && !m_edited.empty() && m_store.selectedHostID() == m_draft->id && !m_store.currentHost(m_draft->id);
}

SSHHostConfig HostConfigStudioView::withEdits(SSHHostConfig base) const
{
    if (!m_draft)
        return base;
    const SSHHostConfig& d = *m_draft;
    for (const Field f : m_edited) {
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
        case Field::aliases: break; // taken from the typed text
        }
    }
    return base;
}

void HostConfigStudioView::loadHost(const SSHHostConfig& host)
{
    m_draft = host;
    m_edited.clear();
    m_aliasesText = qs(host.aliasesJoined());
    m_loadedAliases = host.aliases;
    reportEdits();
    showDraft();
}

void HostConfigStudioView::syncWithStore()
{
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
    if (!m_draft || m_draft->id != host->id) {
        loadHost(*host);
        return;
    }
    // The same host with new content in the store: follow it, keeping what the
    // user has typed.
    if (m_edited.empty()) {
        if (*m_draft != *host)
            loadHost(*host);
        return;
    }
    m_draft = withEdits(*host);
    if (!m_edited.count(Field::aliases))
        m_aliasesText = qs(host->aliasesJoined());
    showDraft();
}

void HostConfigStudioView::showDraft()
{
    if (!m_draft)
        return;
    const SSHHostConfig& d = *m_draft;
    setTextIfDifferent(m_aliases, m_aliasesText);
    setTextIfDifferent(m_hostName, qs(d.hostName));
    setTextIfDifferent(m_user, qs(d.user));
    showInteger(m_port, d.port);
    setTextIfDifferent(m_identityFile, qs(d.identityFile));
    setTextIfDifferent(m_proxyJump, qs(d.proxyJump));
    if (m_windows->isChecked() != d.isWindowsHint)
        m_windows->setChecked(d.isWindowsHint);
    if (m_controlMaster->isChecked() != d.controlMaster)
        m_controlMaster->setChecked(d.controlMaster);
    showInteger(m_interval, d.serverAliveInterval);
    showInteger(m_countMax, d.serverAliveCountMax);
    setTextIfDifferent(m_persist, qs(d.controlPersist));
    updatePreview();
    showSSHValues();
    showDiskNotice();
}

void HostConfigStudioView::showDiskNotice()
{
    QString text;
    const std::optional<SSHHostConfig> stored = m_draft ? m_store.currentHost(m_draft->id) : std::nullopt;
    const std::string was = text::join(m_loadedAliases, " ");
    if (holdsVanishedHost())
        text = qs("「" + was + "」已不在 ~/.ssh/config 中（被其他程序删除或改名），这里未保存的修改无法保存；"
                  "在左侧选择其他主机即可放弃。");
    else if (stored && !m_edited.empty() && stored->aliases != m_loadedAliases)
        text = qs("「" + was + "」已在 ~/.ssh/config 中改名为「" + stored->aliasesJoined()
                  + "」；未保存的修改仍在，保存时写入改名后的主机。");
    if (m_diskNotice->text() != text)
        m_diskNotice->setText(text);
    m_diskNotice->setVisible(!text.isEmpty());
}

void HostConfigStudioView::showSSHValues()
{
    const std::optional<SSHHostConfig> stored = m_draft ? m_store.currentHost(m_draft->id) : std::nullopt;
    QStringList lines;
    if (stored) {
        const SSHConfigResolver::Resolution resolution = m_store.sshResolution(*stored);
        if (!resolution.refusal.empty())
            lines << qs("ssh 拒绝读取此配置：" + resolution.refusal);
        for (const auto& shadowed : SSHConfigResolver::shadowedFields(*stored, resolution))
            lines << qs("ssh 实际使用 " + shadowed.field + " " + shadowed.sshValue + " · 生效值来自 "
                        + SSHConfigResolver::describe(shadowed.source, m_store.environment().paths.sshConfigPath));
        const std::pair<const char*, const SSHConfigResolver::Value*> values[] = {
            {"HostName", &resolution.hostName}, {"User", &resolution.user}, {"Port", &resolution.port},
            {"IdentityFile", &resolution.identityFile}, {"ProxyJump", &resolution.proxyJump}};
        for (const auto& [name, value] : values)
            if (value->uncertain)
                lines << qs(std::string(name) + " 取决于 Match exec 等运行时条件，ssh 连接时才能确定");
    }
    const QString text = lines.join(QLatin1Char('\n'));
    if (m_sshValues->text() != text)
        m_sshValues->setText(text);
    m_sshValues->setVisible(!text.isEmpty());
}

SSHHostConfig HostConfigStudioView::previewHost() const
{
    SSHHostConfig host = m_draft ? *m_draft : m_store.selectedHost().value_or(SSHHostConfig{});
    std::vector<std::string> aliases = parseAliasesText(m_aliasesText);
    if (!aliases.empty())
        host.aliases = std::move(aliases);
    return host;
}

QString HostConfigStudioView::previewText() const { return m_preview->text(); }

void HostConfigStudioView::updatePreview()
{
    if (!m_draft)
        return;
    const QString text = qs(SSHConfigEngine::serializeHost(previewHost()));
    if (m_preview->text() != text)
        m_preview->setText(text);
}

void HostConfigStudioView::updatePeerMenu()
{
    const auto& peers = m_store.tailscale().peers;
    m_peerMenu->setVisible(!peers.empty());
    QMenu* menu = m_peerMenu->menu();
    menu->clear();
    for (const TailscalePeer& peer : peers) {
        QAction* action = menu->addAction(qs(peer.shortDNSName() + " (" + peer.ipv4() + ")"));
        connect(action, &QAction::triggered, this, [this, peer] { fillFromPeer(peer); });
    }
}

void HostConfigStudioView::fillFromPeer(const TailscalePeer& peer)
{
    if (!m_draft)
        return;
    m_draft->hostName = peer.ipv4();
    m_draft->isWindowsHint = peer.isWindows();
    m_edited.insert(Field::hostName);
    m_edited.insert(Field::isWindowsHint);
    reportEdits();
    showDraft();
}

void HostConfigStudioView::saveAndApply()
{
    if (holdsVanishedHost()) {
        // Written nowhere: not as a new host, not over another one.
        m_store.showToast("保存失败: 「" + text::join(m_loadedAliases, " ") + "」已在 ~/.ssh/config 中被改名或删除，修改未写入",
                          true);
        return;
    }
    const std::optional<SSHHostConfig> shown = m_store.selectedHost();
    if (!m_draft || !shown || shown->id != m_draft->id)
        return;
    // The store's record as it is now, with only what was edited here on top.
    SSHHostConfig copy = withEdits(*shown);
    std::vector<std::string> aliases = parseAliasesText(m_aliasesText);
    if (!aliases.empty())
        copy.aliases = std::move(aliases);
    m_draft = copy;
    m_store.saveHost(copy);
    // A failed save leaves the store as it was: the edits stay and can be saved
    // again. A save onto a host renamed meanwhile keeps the file's new name.
    const std::optional<SSHHostConfig> stored = m_store.currentHost(copy.id);
    if (stored && withEdits(*stored) == *stored && (!m_edited.count(Field::aliases) || stored->aliases == copy.aliases))
        loadHost(*stored);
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
    dialog->setWindowTitle(title);
    dialog->setText(title);
    QPushButton* remove = dialog->addButton(QStringLiteral("删除"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("studioDeleteConfirmButton"));
    QPushButton* cancel = dialog->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("studioDeleteCancelButton"));
    dialog->setDefaultButton(cancel);
    dialog->setEscapeButton(cancel);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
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
    if (!m_draft)
        return;
    const std::string alias = previewHost().primaryAlias();
    // Pasted into a shell, so quoted like every other copied command.
    m_store.copyToClipboard(Launchers::sshCommand(alias), "已复制 ssh " + alias);
}

} // namespace tw
