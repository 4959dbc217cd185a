#pragma once

// The pairing and guides tab: the local public key, the pairing script for the
// selected host, two snippets, the Wake-on-LAN card of a Windows host, the
// repair toolkit and the table of connection drops. Its own state is the text
// of the Wake-on-LAN address field, which follows the selected host.

#include "TidewatchCore/Model/Models.h"

#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QScrollArea;

namespace tw {

class AppStore;
class ConcentricContentCard;
class GlassBadgePill;
class LiquidGlassButton;

class PairingAndGuideView : public QWidget {
    Q_OBJECT
public:
    explicit PairingAndGuideView(AppStore& store, QWidget* parent = nullptr);

    // The pairing card's text for the current state: the Windows script or the
    // deploy command, exactly as the builder gives it.
    std::string pairingText() const;
    bool windowsVariant() const;

private:
    void buildKeyCard(QWidget* parent);
    void buildPairingCard(QWidget* parent);
    void buildSnippetRow(QWidget* parent);
    void buildWOLCard(QWidget* parent);
    void buildRepairCard(QWidget* parent);
    void buildScenarioCard(QWidget* parent);
    QWidget* repairActionButton(const QString& title, const QString& subtitle, Symbol icon, const QColor& tint,
                                const char* name, void (AppStore::*action)());

    void refresh();
    void refreshWOL();
    void syncWOLInput();
    void saveMACIfValid();
    std::optional<SSHHostConfig> host() const;

    AppStore& m_store;

    LiquidGlassButton* m_copyKey = nullptr;
    LiquidGlassButton* m_createKey = nullptr;
    QLabel* m_keyPath = nullptr;
    QLabel* m_keyText = nullptr;

    QLabel* m_pairingTitle = nullptr;
    QLabel* m_pairingSubtitle = nullptr;
    LiquidGlassButton* m_copyPairing = nullptr;
    LiquidGlassButton* m_pairingNeedsKey = nullptr;
    QScrollArea* m_pairingBox = nullptr;
    QLabel* m_pairingScript = nullptr;
    QLabel* m_pairingHint = nullptr;

    ConcentricContentCard* m_wolCard = nullptr;
    QLineEdit* m_wolField = nullptr;
    LiquidGlassButton* m_saveMAC = nullptr;
    LiquidGlassButton* m_sendWOL = nullptr;
    GlassBadgePill* m_wolBadge = nullptr;
};

} // namespace tw
