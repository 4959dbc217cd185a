#pragma once

// The tray popover's content: the selected host's live state, its two most
// used actions and a recovery button where one helps, chips to switch hosts,
// and a footer to re-probe, open the main window or quit. It reads the store
// at each change and acts only through the store, the clipboard and quit.

#include "Store/AppStore.h"

#include <QWidget>

#include <array>

class QLabel;
class QLayout;

namespace tw {

class ElidedLabel;
class GlassBadgePill;
class LiquidGlassButton;
class LivePulseDot;

class MenuBarPopoverView : public QWidget {
    Q_OBJECT

public:
    static constexpr int fixedWidth = 356;
    static constexpr std::size_t maxChips = 4;
    // The probe's hint shows on one line, its whole text in the tooltip.
    static constexpr int errorHintLines = 1;

    explicit MenuBarPopoverView(AppStore& store, QWidget* parent = nullptr);

    // "user@host:port", the user part only when there is one.
    static std::string addressLine(const SSHHostConfig& host);

    enum class Recovery { none, wakeOnLAN, copyWindowsScript, createKey };
    static Recovery recovery(ProbeHealth health, const SSHHostConfig& host, bool hasWakeAddress, bool hasMacKey);

signals:
    // An action that leaves the popover asks the surrounding popup to close.
    void closeRequested();

private:
    QLayout* buildHeader();
    QWidget* buildHostCard();
    QLayout* buildStatusRow();
    QWidget* buildConnectingNote();
    QWidget* buildChipRow();
    QLayout* buildFooter();

    void reserveRooms();
    void refresh();
    void refreshCard(const SSHHostConfig& host);
    void refreshChips();
    std::optional<SSHHostConfig> currentHost() const;

    void connectTerminal();
    void toggleTunnel();
    void runRecovery();
    void reprobe();
    void openConsole();

    AppStore& m_store;
    Recovery m_recovery = Recovery::none;
    std::array<Uuid, maxChips> m_chipHostIDs{};

    GlassBadgePill* m_badge = nullptr;
    QWidget* m_card = nullptr;
    LivePulseDot* m_pulseDot = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_address = nullptr;
    QLabel* m_latency = nullptr;
    ElidedLabel* m_errorHint = nullptr;
    LiquidGlassButton* m_terminalButton = nullptr;
    LiquidGlassButton* m_tunnelButton = nullptr;
    QWidget* m_connectingNote = nullptr;
    ElidedLabel* m_connectingText = nullptr;
    LiquidGlassButton* m_recoveryButton = nullptr;
    QWidget* m_chipRow = nullptr;
    std::array<LiquidGlassButton*, maxChips> m_chips{};
};

} // namespace tw
