#pragma once

// The sheet in which a managed host is added by hand: alias, address, user,
// port and the Windows flag, the first two and the flag optionally filled from
// a tailnet peer no host covers yet. "保存并探测" builds the standard new host
// and hands it to the store; the sheet closes only once the host is in the
// store's document, so a refused save leaves the typing in place beside the
// store's error toast.

#include "TidewatchCore/Model/Models.h"

#include <QDialog>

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
    LiquidGlassButton* cancelButton() const { return m_cancel; }
    LiquidGlassButton* saveButton() const { return m_save; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLayout* buildTitleRow(const std::vector<TailscalePeer>& peers);
    QWidget* buildForm();
    QLayout* buildFooter();
    void followFields();

    AppStore& m_store;
    QLineEdit* m_alias;
    QLineEdit* m_hostName;
    QLineEdit* m_user;
    QSpinBox* m_port;
    QCheckBox* m_windows;
    QToolButton* m_fill;
    QLabel* m_hint;
    LiquidGlassButton* m_cancel;
    LiquidGlassButton* m_save;
};

} // namespace tw
