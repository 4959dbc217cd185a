#include "Ui/Sidebar/NewHostSheet.h"

#include "Ui/DesignSystem/DesignSystem.h"
#include "Ui/Views/ViewText.h"

#include "Store/AppStore.h"

#include "TidewatchCore/Config/HostSave.h"
#include "TidewatchCore/Config/HostValidation.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>
#include <QToolButton>

namespace tw {

namespace {

// QString::trimmed takes every Unicode space and line separator, as the form asks.
std::string trimmedText(const QLineEdit* field) { return field->text().trimmed().toStdString(); }

// The address an alias is checked with before one is typed: one the store
// takes, so only the alias can be refused.
constexpr const char* addressTakenAsItIs = "127.0.0.1";

} // namespace

NewHostSheet::NewHostSheet(AppStore& store, QWidget* parent)
    : QDialog(parent), m_store(store), m_alias(new QLineEdit(this)), m_hostName(new QLineEdit(this)),
      m_user(new QLineEdit(QString::fromUtf8(defaultWindowsUserName.data(), int(defaultWindowsUserName.size())), this)),
      m_port(new QSpinBox(this)), m_windows(new ToggleSwitch(QStringLiteral("Windows 目标主机 (启用管理员配对引导)"), this)),
      m_fill(new GlassMenuButton(QStringLiteral("从 Tailscale 填充"), GlassMenuButton::Look::bordered, this)),
      m_hint(new QLabel(QStringLiteral("别名与地址为必填"), this)),
      m_aliasNotice(ViewText::warningNotice("aliasNotice", this)),
      m_hostNameNotice(ViewText::warningNotice("hostNameNotice", this)),
      m_userNotice(ViewText::warningNotice("userNotice", this)),
      m_sheetNotice(ViewText::warningNotice("sheetNotice", this)),
      m_cancel(new LiquidGlassButton(QStringLiteral("取消"), {false, TWPalette::accentCyan(), false}, this)),
      m_save(new LiquidGlassButton(QStringLiteral("保存并探测"), {true, TWPalette::accentCyan(), false}, this))
{
    setObjectName(QStringLiteral("newHostSheet"));
    setWindowTitle(QStringLiteral("添加 SSH 主机"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetWidth, sheetHeight);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(Padding::sheet, Padding::sheet, Padding::sheet, Padding::sheet);
    column->setSpacing(Spacing::wide);
    column->addLayout(buildTitleRow(store.unconfiguredTailscalePeers()));
    column->addWidget(buildForm());
    column->addStretch(1);
    column->addWidget(m_sheetNotice);
    column->addLayout(buildFooter());

    for (QLineEdit* field : {m_alias, m_hostName, m_user})
        connect(field, &QLineEdit::textChanged, this, [this] {
            // What the last attempt was told no longer stands once the typing changes.
            showSheetNotice({});
            followFields();
        });
    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(m_save, &QAbstractButton::clicked, this, &NewHostSheet::save);
    followFields();
}

QLayout* NewHostSheet::buildTitleRow(const std::vector<TailscalePeer>& peers)
{
    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("添加 SSH 主机"), this);
    title->setObjectName(QStringLiteral("sheetTitle"));
    title->setFont(DarkLook::designFont(17, QFont::Bold));
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    m_fill->setObjectName(QStringLiteral("fillFromTailscale"));
    auto* fillMenu = new QMenu(m_fill);
    fillMenu->setObjectName(QStringLiteral("fillFromTailscaleMenu"));
    m_fill->setMenu(fillMenu);
    titleRow->addWidget(m_fill);

    // Peers are listed as the sheet opens; each item keeps its own copy.
    for (const TailscalePeer& peer : peers) {
        QAction* item = fillMenu->addAction(PlainText::mnemonicText(QString::fromStdString(peer.shortDNSName() + " · " + peer.ipv4())));
        connect(item, &QAction::triggered, this, [this, peer] { fillFromPeer(peer); });
    }
    m_fill->setVisible(!peers.empty());
    return titleRow;
}

QWidget* NewHostSheet::buildForm()
{
    auto* group = new RoundedPanel(10, TWPalette::withOpacity(TWPalette::primary(), 0.05), QColor(255, 255, 255, 26),
                                   this);
    group->setObjectName(QStringLiteral("newHostForm"));
    auto* form = new QFormLayout(group);
    form->setContentsMargins(Padding::tileLarge, Padding::panel, Padding::tileLarge, Padding::panel);
    form->setHorizontalSpacing(Spacing::relaxed);
    form->setVerticalSpacing(Spacing::regular);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_alias->setObjectName(QStringLiteral("aliasField"));
    m_hostName->setObjectName(QStringLiteral("hostNameField"));
    m_user->setObjectName(QStringLiteral("userField"));
    m_port->setObjectName(QStringLiteral("portField"));
    m_windows->setObjectName(QStringLiteral("windowsSwitch"));
    // ssh takes 1 to 65535 and the reader drops any other port; the field keeps
    // to that range rather than write a value that would not come back.
    m_port->setRange(1, 65535);
    m_port->setValue(22);
    m_port->setGroupSeparatorShown(false);
    m_port->setButtonSymbols(QAbstractSpinBox::NoButtons);
    m_windows->setChecked(true);
    // Each reason stands under its field across the form's width; a hidden one takes no room.
    form->addRow(QStringLiteral("别名 (例如 win-gpu)"), m_alias);
    form->addRow(m_aliasNotice);
    form->addRow(QStringLiteral("IP 或域名 (例如 %1)").arg(QString::fromUtf8(exampleAddress)), m_hostName);
    form->addRow(m_hostNameNotice);
    form->addRow(QStringLiteral("用户名"), m_user);
    form->addRow(m_userNotice);
    form->addRow(QStringLiteral("端口"), m_port);
    form->addRow(m_windows);
    return group;
}

QLayout* NewHostSheet::buildFooter()
{
    auto* footer = new QHBoxLayout;
    footer->setSpacing(Spacing::regular);
    m_hint->setObjectName(QStringLiteral("requiredHint"));
    m_hint->setFont(DarkLook::designFont(11));
    QPalette hintPalette = m_hint->palette();
    hintPalette.setColor(QPalette::WindowText, TWPalette::secondary());
    m_hint->setPalette(hintPalette);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_save->setObjectName(QStringLiteral("saveButton"));
    footer->addWidget(m_hint);
    footer->addStretch(1);
    footer->addWidget(m_cancel);
    footer->addWidget(m_save);
    return footer;
}

bool NewHostSheet::hasRequiredFields() const
{
    return !trimmedText(m_alias).empty() && !trimmedText(m_hostName).empty();
}

std::optional<NewHostSheet::Refusal> NewHostSheet::refusal() const
{
    // The store's own checks, on the host the fields make so far: the alias
    // with an address it takes, then the typed address, then the user too.
    // The first field refused is the one told; the next shows once it is mended.
    const SSHHostConfig draft = draftHost();
    const auto problem = [this](const SSHHostConfig& host) { return HostSave::refusal(m_store.sshDocument(), host); };
    SSHHostConfig host = draft;
    host.hostName = addressTakenAsItIs;
    host.user.clear();
    if (draft.aliases.front().empty()) {
        host.aliases.clear();
    } else if (auto found = problem(host)) {
        return Refusal{m_alias, std::move(*found)};
    }
    if (draft.hostName.empty())
        return std::nullopt;
    host.hostName = draft.hostName;
    if (auto found = problem(host))
        return Refusal{m_hostName, std::move(*found)};
    host.user = draft.user;
    if (auto found = problem(host))
        return Refusal{m_user, std::move(*found)};
    return std::nullopt;
}

bool NewHostSheet::canSave() const { return hasRequiredFields() && !refusal(); }

QLabel* NewHostSheet::noticeFor(const QLineEdit* field) const
{
    if (field == m_alias)
        return m_aliasNotice;
    if (field == m_hostName)
        return m_hostNameNotice;
    if (field == m_user)
        return m_userNotice;
    return nullptr;
}

void NewHostSheet::followFields()
{
    const bool required = hasRequiredFields();
    const std::optional<Refusal> refused = refusal();
    for (QLineEdit* field : {m_alias, m_hostName, m_user})
        ViewText::showNotice(noticeFor(field),
                             refused && refused->field == field ? QString::fromStdString(refused->reason) : QString());
    m_hint->setVisible(!required);
    const bool ready = required && !refused;
    m_save->setEnabled(ready);
    // A disabled button still shows its tooltip: it says why.
    QString why;
    if (refused)
        why = QString::fromStdString("无法保存: " + refused->reason);
    else if (!required)
        why = m_hint->text();
    PlainText::setToolTip(m_save, why);
}

void NewHostSheet::showSheetNotice(const std::string& text)
{
    ViewText::showNotice(m_sheetNotice, QString::fromStdString(text));
}

SSHHostConfig NewHostSheet::draftHost() const
{
    SSHHostConfig host = AppStore::standardManagedHost();
    host.aliases = {trimmedText(m_alias)};
    host.hostName = trimmedText(m_hostName);
    host.user = trimmedText(m_user);
    host.port = m_port->value();
    host.isWindowsHint = m_windows->isChecked();
    return host;
}

void NewHostSheet::fillFromPeer(const TailscalePeer& peer)
{
    // A peer chooses its own addresses: one that is no address never reaches the field.
    if (const auto problem = HostValidation::peerAddressProblem(peer)) {
        m_store.showToast("无法填入: " + *problem, true);
        showSheetNotice("无法填入: " + *problem);
        return;
    }
    m_alias->setText(QString::fromStdString(peer.shortDNSName()));
    m_hostName->setText(QString::fromStdString(peer.ipv4()));
    m_windows->setChecked(peer.isWindows());
}

void NewHostSheet::save()
{
    if (!canSave())
        return;
    // The save is synchronous; a refused or failed one has already shown its error toast.
    if (m_store.saveHost(draftHost())) {
        accept();
        return;
    }
    // The store told its reason in a toast the sheet covers: it is told here too.
    if (m_store.toastIsError() && m_store.toastMessage())
        showSheetNotice(*m_store.toastMessage());
}

void NewHostSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        save();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace tw
