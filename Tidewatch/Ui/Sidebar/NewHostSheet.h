#pragma once

// The sheet in which a managed host is added by hand: alias, address, user,
// port and the Windows flag, the first two and the flag optionally filled from
// a tailnet peer no host covers yet. "保存并探测" builds the standard new host
// and hands it to the store; the sheet closes only once the host is in the
// store's document.
//
// The sheet is modal, so a toast in the window behind it goes unseen: the
// sheet says itself why it can't save. As the user types, the first field
// whose value the store would refuse (alias, then address, then user) shows
// the store's reason under it, the save button is disabled and its tooltip
// says why; a save the store still refuses (the file can't be written) and a
// peer that can't be filled in leave the typing in place and say why above
// the buttons.

#include "TidewatchCore/Model/Models.h"

#include <QDialog>

#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLayout;
class QLineEdit;
class QSpinBox;
class QToolButton;

namespace tw {

class AppStore;
class LiquidGlassButton;

class NewHostSheet : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 460;
    static constexpr int sheetHeight = 380;
    static constexpr const char* exampleAddress = "100.101.12.34";

    explicit NewHostSheet(AppStore& store, QWidget* parent = nullptr);

    // Both alias and address hold more than white space.
    bool hasRequiredFields() const;
    // A field whose value as typed the store would refuse, and why (its
    // message), the first one in the form's order; none when it would take them.
    struct Refusal {
        QLineEdit* field = nullptr;
        std::string reason;
    };
    std::optional<Refusal> refusal() const;
    // The required fields are there and nothing typed would be refused.
    bool canSave() const;
    // The host a save would hand to the store.
    SSHHostConfig draftHost() const;
    // Alias, address and the Windows flag from peer; user and port stay.
    void fillFromPeer(const TailscalePeer& peer);
    // Does nothing while canSave() is false.
    void save();

    QLineEdit* aliasField() const { return m_alias; }
    QLineEdit* hostNameField() const { return m_hostName; }
    QLineEdit* userField() const { return m_user; }
    QSpinBox* portField() const { return m_port; }
    QCheckBox* windowsSwitch() const { return m_windows; }
    QToolButton* fillMenuButton() const { return m_fill; }
    QLabel* requiredHint() const { return m_hint; }
    // The reason under a field, hidden while the field's value would be taken.
    QLabel* noticeFor(const QLineEdit* field) const;
    // Why the last save or fill did not go through, above the buttons.
    QLabel* sheetNotice() const { return m_sheetNotice; }
    LiquidGlassButton* cancelButton() const { return m_cancel; }
    LiquidGlassButton* saveButton() const { return m_save; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLayout* buildTitleRow(const std::vector<TailscalePeer>& peers);
    QWidget* buildForm();
    QLayout* buildFooter();
    void followFields();
    void showSheetNotice(const std::string& text);

    AppStore& m_store;
    QLineEdit* m_alias;
    QLineEdit* m_hostName;
    QLineEdit* m_user;
    QSpinBox* m_port;
    QCheckBox* m_windows;
    QToolButton* m_fill;
    QLabel* m_hint;
    QLabel* m_aliasNotice;
    QLabel* m_hostNameNotice;
    QLabel* m_userNotice;
    QLabel* m_sheetNotice;
    LiquidGlassButton* m_cancel;
    LiquidGlassButton* m_save;
};

} // namespace tw
