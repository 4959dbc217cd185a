#pragma once

// The main menu's commands. Each one turns into a store operation, a
// clipboard write or a request for the main window; with the store gone, or a
// host command without any host, it does nothing at all.

#include "Store/AppStore.h"

#include <QObject>
#include <QPointer>

namespace tw {

class MenuActionHandler : public QObject {
    Q_OBJECT

public:
    explicit MenuActionHandler(QObject* parent = nullptr);

    // Held weakly; none until launch sets it.
    QPointer<AppStore> store;

    void newHost();
    void openSettings();
    void connectTerminal();
    void openEditor();
    void toggleTunnel();
    void copySSHCommand();
    void copyHostIP();
    void refreshNow();
    void openTailscale();
    // tag: the tab's position in WorkspaceTab's cases; anything else is ignored.
    void switchTab(int tag);

    // Ctrl+Return: the focused command field's run button when it can run,
    // else connectTerminal.
    void commandReturn();

    // The text "复制 ssh 命令" copies for an alias: one shell word, so a
    // pasted alias with spaces or quotes still names the one host.
    static std::string sshCommandText(const std::string& alias);
};

} // namespace tw
