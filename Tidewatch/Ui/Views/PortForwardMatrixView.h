#pragma once

// The tunnels tab: the selected host's background tunnel, the local ports its
// forwards find taken, the built-in presets, its rules and a form for a custom
// rule. Rules live in the store only; every change goes through saveHost on
// the record the store holds when the button is pressed.

#include "TidewatchCore/Model/Models.h"

#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace tw {

class AppStore;
class ConcentricContentCard;
class LiquidGlassButton;
class LivePulseDot;

class PortForwardMatrixView : public QWidget {
    Q_OBJECT

public:
    explicit PortForwardMatrixView(AppStore& store, QWidget* parent = nullptr);

    // Whether a rule of the host already listens where the form's rule would.
    bool isDuplicate(const SSHHostConfig& host) const;

    static constexpr int presetMinimumWidth = 225;

private:
    QWidget* buildPlaceholder();
    QWidget* buildDaemonCard();
    QWidget* buildConflictBanner();
    QWidget* buildPresetsCard();
    QWidget* buildRulesCard();
    QWidget* buildCustomRuleCard();
    void followStore();

    void rebuild();
    void updateDaemonCard();
    void rebuildBanner(const SSHHostConfig& host);
    void rebuildPresets(const SSHHostConfig& host);
    void rebuildRules(const SSHHostConfig& host);
    void updateCustomForm();
    // The rule the custom form adds (a fresh id each time).
    PortForwardRule customRule() const;

    void addPreset(const Uuid& hostID, const PortForwardRule& preset);
    void addCustomRule(const Uuid& hostID);
    void toggleRule(const Uuid& ruleID, bool enabled, const Uuid& hostID);
    void removeRule(const Uuid& ruleID, const Uuid& hostID);

    AppStore& m_store;
    PortForwardKind m_newKind = PortForwardKind::local;
    QString m_newLabel;
    std::int64_t m_newLocalPort = 8080;
    std::int64_t m_newRemotePort = 8080;
    QString m_newRemoteHost = QStringLiteral("127.0.0.1");
    // The newLocalPort text as typed, for the fallback label.
    QString m_newLocalPortText = QStringLiteral("8080");

    std::optional<SSHHostConfig> m_shown;
    ConcentricContentCard* m_placeholder = nullptr;
    QWidget* m_content = nullptr;
    ConcentricContentCard* m_daemonCard = nullptr;
    LivePulseDot* m_dot = nullptr;
    QLabel* m_daemonTitle = nullptr;
    QLabel* m_daemonStatus = nullptr;
    QLabel* m_daemonDetail = nullptr;
    LiquidGlassButton* m_daemonButton = nullptr;
    ConcentricContentCard* m_banner = nullptr;
    QLabel* m_bannerTitle = nullptr;
    QLabel* m_bannerList = nullptr;
    std::int64_t m_bannerPort = 0;
    QWidget* m_presetGrid = nullptr;
    // Whether the rule rows were built for a running tunnel, and how often they were built.
    bool m_rulesShowRunning = false;
    unsigned m_rulesBuilds = 0;
    QLabel* m_rulesCount = nullptr;
    QWidget* m_rulesList = nullptr;
    QLabel* m_duplicateLabel = nullptr;
    QComboBox* m_kindPicker = nullptr;
    QLineEdit* m_labelField = nullptr;
    QLineEdit* m_localPortField = nullptr;
    QLineEdit* m_remoteHostField = nullptr;
    QLineEdit* m_remotePortField = nullptr;
    LiquidGlassButton* m_addButton = nullptr;
};

// The port a forward listens on: on this machine for local and dynamic
// forwards, on the remote side for remote ones.
std::int64_t listeningPort(PortForwardKind kind, std::int64_t localPort, std::int64_t remotePort);

} // namespace tw
