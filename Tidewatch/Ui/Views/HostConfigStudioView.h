#pragma once

// The configuration tab: a form over a draft of the selected host, the live
// block that a save writes, and save / delete.
//
// The draft remembers which fields the user has edited. While it has none it
// follows the store's record of the host (a reload of the file, another
// view's save). Once it has, the other fields still follow the store and a
// save puts only the edited fields onto the record the store holds at that
// moment, so an edit made elsewhere meanwhile is never overwritten.

#include "TidewatchCore/Models.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QToolButton;

namespace tw {

class AppStore;
class ConcentricContentCard;

class HostConfigStudioView : public QWidget {
    Q_OBJECT

public:
    explicit HostConfigStudioView(AppStore& store, QWidget* parent = nullptr);

    // The fields a user can edit; aliases are edited through their own text.
    enum class Field {
        hostName, user, port, identityFile, proxyJump, isWindowsHint, controlMaster,
        serverAliveInterval, serverAliveCountMax, controlPersist, aliases
    };

    const std::optional<SSHHostConfig>& draft() const { return m_draft; }
    // What the preview shows: the draft with the typed aliases.
    SSHHostConfig previewHost() const;
    QString previewText() const;

    void saveAndApply();
    void openDeleteConfirmation();
    void copyConnectCommand();
    void fillFromPeer(const TailscalePeer& peer);

private:
    QWidget* buildPlaceholder();
    QWidget* buildHeaderCard();
    QWidget* buildConnectionCard();
    QWidget* buildKeepAliveCard();
    QWidget* buildPreviewCard();
    void followEdits();

    void syncWithStore();
    void loadHost(const SSHHostConfig& host);
    void showDraft();
    void updatePreview();
    void updatePeerMenu();
    // Under the fields: where ssh uses another value than the block's own
    // line, that value and the line it comes from; hidden when there is none.
    void showSSHValues();
    void edit(Field field, const std::function<void(SSHHostConfig&)>& apply);
    SSHHostConfig withEdits(SSHHostConfig base) const;

    AppStore& m_store;
    std::optional<SSHHostConfig> m_draft;
    std::set<Field> m_edited;
    QString m_aliasesText;

    ConcentricContentCard* m_placeholder = nullptr;
    QWidget* m_content = nullptr;
    QLineEdit* m_aliases = nullptr;
    QLineEdit* m_hostName = nullptr;
    QToolButton* m_peerMenu = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_port = nullptr;
    QLineEdit* m_identityFile = nullptr;
    QLineEdit* m_proxyJump = nullptr;
    QCheckBox* m_windows = nullptr;
    QCheckBox* m_controlMaster = nullptr;
    QLineEdit* m_interval = nullptr;
    QLineEdit* m_countMax = nullptr;
    QLineEdit* m_persist = nullptr;
    QLabel* m_preview = nullptr;
    QLabel* m_sshValues = nullptr;
    QPointer<QMessageBox> m_deleteDialog;
};

// The aliases typed in the field: split at white space, empty pieces dropped.
std::vector<std::string> parseAliasesText(const QString& text);

} // namespace tw
