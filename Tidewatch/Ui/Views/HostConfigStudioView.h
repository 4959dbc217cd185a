#pragma once

// The configuration tab: a form over a draft of the selected host, the live
// block that a save writes, and save / delete.
//
// The draft remembers which fields the user has edited. While it has none it
// follows the store's record of the host (a reload of the file, another
// view's save). Once it has, the other fields still follow the store and a
// save puts only the edited fields onto the record the store holds at that
// moment, so an edit made elsewhere meanwhile is never overwritten. The
// store knows which host has such edits: when another program renames that
// host's block they stay with it (the tab says so); when its block is gone
// they stay in view, unsaveable, until the user selects a host. The draft
// may outlive the view (HostConfigDraft): a view built on the same draft
// shows the edits where the last one left them.
//
// A field the block does not give shows the value ssh takes from another
// line (or ssh's own default), with that line named under its card; an edit
// turns it into the block's own line. Where an earlier line still wins over
// the block's line, typed or read, the card says what ssh uses instead.

#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Model/Models.h"
#include "Ui/Views/HostConfigDraft.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // A view with a draft of its own.
    explicit HostConfigStudioView(AppStore& store, QWidget* parent = nullptr);
    // A view over a draft that an earlier view may have left edits in.
    HostConfigStudioView(AppStore& store, std::shared_ptr<HostConfigDraft> draft, QWidget* parent = nullptr);

    using Field = HostConfigDraft::Field;

    const std::optional<SSHHostConfig>& draft() const { return m_state->host; }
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
    // Under each card: the values its fields show from other lines than the
    // block's own, each with the line it comes from.
    void showSources(const std::optional<SSHHostConfig>& stored,
                     const std::optional<SSHConfigResolver::Resolution>& resolution);
    void updatePreview();
    void updatePeerMenu();
    // Under the fields: where ssh uses another value than the block's own
    // line, that value and the line it comes from; hidden when there is none.
    void showSSHValues(const std::optional<SSHHostConfig>& stored,
                       const std::optional<SSHConfigResolver::Resolution>& resolution);
    // The block's fields (read or typed) that an earlier line overrides.
    std::vector<SSHConfigResolver::Shadowed> shadowedFields(const SSHHostConfig& stored,
                                                            const SSHConfigResolver::Resolution& resolution);
    void edit(Field field, const std::function<void(SSHHostConfig&)>& apply);
    // The sharing switch: on, it also sets the program's socket path and
    // persistence where ssh would have none, so the sharing really happens.
    void setSharing(bool on);
    void markEdited(Field field);
    // Tells the store whether the draft holds typed edits.
    void reportEdits();
    bool holdsVanishedHost() const;
    // Above the fields: the draft's host renamed or gone in the file.
    void showDiskNotice();
    // Above the fields (or under the placeholder): why a save would be refused now.
    void showLoadProblem();
    SSHHostConfig withEdits(SSHHostConfig base) const;
    // What a save would hand the store: its record now, the edits and the typed aliases on top.
    SSHHostConfig editedCopy(const SSHHostConfig& stored) const;

    // What ssh would make of the configuration with the draft's block in place
    // of the stored one, read up to that block: enough to tell which of the
    // block's lines an earlier line overrides. Kept while the store's hosts
    // and the block's lines (not their values) stay the same.
    struct DraftResolution {
        std::string key;
        SSHConfigResolver::Resolution resolution;
        int blockFirstLine = 0; // where the block starts in the text read
        bool valid = false;
    };
    const DraftResolution& draftResolution(const SSHHostConfig& host);

    AppStore& m_store;
    std::shared_ptr<HostConfigDraft> m_state;
    DraftResolution m_draftResolution;
    unsigned m_hostsGeneration = 0;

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
    QLabel* m_connectionSources = nullptr;
    QLabel* m_keepAliveSources = nullptr;
    QLabel* m_diskNotice = nullptr;
    QLabel* m_loadNotice = nullptr;
    QLabel* m_placeholderLoadNotice = nullptr;
    QPointer<QMessageBox> m_deleteDialog;
};

// The aliases typed in the field: split at white space, empty pieces dropped.
std::vector<std::string> parseAliasesText(const QString& text);

} // namespace tw
